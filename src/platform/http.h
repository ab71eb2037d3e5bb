#pragma once
// HTTP client port. libcurl on Linux, WinHTTP on Windows.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ronavi::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;          // e.g. {"User-Agent", ...}, {"Range", "bytes=100-"}
  std::string body;             // sent when non-empty (POST); set Content-Type yourself
  double connect_timeout = 10;  // seconds until the TCP (and TLS) connect must be done
  double read_timeout = 10;     // longest silence while waiting for / reading the answer
  // false: a redirect is the answer itself (3xx, its Location among the
  // headers; for stream() its body, if any, goes to on_block after on_head),
  // so that a caller can judge each hop before it makes it.
  bool follow_redirects = true;
  // Answers larger than this end with HttpError::too_large (send only).
  std::size_t max_body = 4u << 20;
  // Campus-portal requests must go direct: a captive portal sits in front
  // of any proxy. The update site and the feedback endpoint keep the
  // system's proxy.
  bool use_system_proxy = false;
  // Whole request, connect to last byte; 0 = a few times the time-outs.
  // Ends as read_timeout when it runs out.
  double total_deadline = 0;
};

// A Location value resolved against the URL it came from (a value with a
// scheme of its own is taken as it is).
std::string resolve_location(const std::string& base, const std::string& location);

// First header with this name, compared case-insensitively.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name);

using HttpHeadCallback = std::function<void(int status, const HttpHeaders& headers)>;

enum class HttpError {
  none,             // an HTTP answer arrived (any status)
  dns,              // the host name did not resolve
  refused,          // nothing listens on the port
  connect_timeout,  // connect did not finish in time
  read_timeout,     // connected, then silence longer than read_timeout
  tls,              // TLS handshake or certificate failure
  too_large,        // body beyond max_body
  aborted,          // the stream callback asked to stop
  other,            // any other transport failure (reset, bad URL, ...)
};

const char* http_error_name(HttpError e);  // "dns", "refused", ...

struct HttpResponse {
  HttpError error = HttpError::other;
  std::string error_text;  // the backend's own words, for logs (never the URL)
  int status = 0;          // 0 when no answer came
  HttpHeaders headers;     // of the final answer, names as sent
  std::string body;        // empty for stream()
  std::string final_url;   // after redirects; may hold secrets of the query, so never log it

  bool answered() const { return error == HttpError::none; }
  // First header with this name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Performs one request and reads the whole body. Never throws for network
  // failures: they come back as `error`. Any thread; blocks.
  virtual HttpResponse send(const HttpRequest& req) = 0;
  // Like send, but hands the body to `on_block` in blocks of at most 64 KiB
  // as it arrives; `on_block` returning false aborts (HttpError::aborted).
  // max_body does not apply. `on_head`, when set, sees the final answer's
  // status and headers once, before its first block (a download's size).
  virtual HttpResponse stream(const HttpRequest& req, const std::function<bool(std::string_view)>& on_block,
                              const HttpHeadCallback& on_head = {}) = 0;
};

// The real client of this platform (shared, thread-safe).
HttpClient& system_http_client();

}  // namespace ronavi::platform
