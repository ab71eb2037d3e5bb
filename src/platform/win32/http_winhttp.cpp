// HttpClient over WinHTTP. One session per request keeps requests
// independent (own agent string and time-outs) and thread-safe.

#include <winsock2.h>
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/utf8.h"
#include "platform/http.h"
#include "base/win32/wstr.h"

namespace ronavi::platform {
namespace {

using wstr::narrow;
using wstr::widen;

// Upper limit of one read, and so of one piece handed to a streaming receiver.
constexpr DWORD BLOCK = 64 * 1024;

// Owns one WinHTTP handle and closes it once, which is why it cannot be copied. Setting `h` to
// null gives up ownership; `perform` relies on that when the watchdog has closed the request.
struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET x) : h(x) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
};

enum class Phase { connect, receive };

HttpError classify(DWORD code, Phase phase) {
  switch (code) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return HttpError::dns;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return HttpError::refused;
    case WSAECONNREFUSED:
      return HttpError::refused;
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:  // Wine passes the socket's own code through
      return phase == Phase::connect ? HttpError::connect_timeout : HttpError::read_timeout;
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
      return HttpError::tls;
    default:
      return HttpError::other;
  }
}

std::string trim_ws(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

// Where the request went: WINHTTP_OPTION_URL is not answered by every
// implementation (Wine), so the redirect notifications are followed too.
void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD) {
  if (status != WINHTTP_CALLBACK_STATUS_REDIRECT || !context || !info) return;
  auto* url = reinterpret_cast<std::string*>(context);
  *url = resolve_location(*url, narrow(static_cast<const wchar_t*>(info)));
}

DWORD ms(double seconds) { return static_cast<DWORD>(std::clamp(seconds * 1000, 1.0, 2147483647.0)); }

// Seconds the whole request may take: its own deadline, else a few times
// its time-outs.
double total_deadline(const HttpRequest& req) {
  if (req.total_deadline > 0) return req.total_deadline;
  // With 10 s to connect and 30 s to read this gives 3 * (10 + 30) = 120 s. Negative time-outs
  // count as zero.
  return 3 * (std::max(0.0, req.connect_timeout) + std::max(0.0, req.read_timeout));
}

// Closes the request handle when the whole-request deadline passes: that
// ends a blocking WinHTTP call on a server that drips a byte now and then
// (the per-call time-outs never fire for it). The loop also checks
// expired() between calls, for implementations that do not cancel.
class Watchdog {
 public:
  Watchdog(HINTERNET request, double seconds)
      : request_(request),
        until_(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::chrono::duration<double>(seconds))) {
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_until(lock, until_, [this] { return done_; })) {
        expired_ = true;
        WinHttpCloseHandle(request_);
      }
    });
  }
  ~Watchdog() { stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  // Ends the watch; true when the watchdog closed the handle.
  bool stop() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    return expired_;
  }
  bool expired() {
    std::lock_guard lock(mu_);
    return expired_ || std::chrono::steady_clock::now() >= until_;
  }

 private:
  HINTERNET request_;
  std::chrono::steady_clock::time_point until_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool expired_ = false;
  std::thread thread_;
};

class WinHttpClient : public HttpClient {
 public:
  // Without a receiver `perform` collects the body in the response, up to `max_body`.
  HttpResponse send(const HttpRequest& req) override { return perform(req, nullptr, nullptr); }
  // The body goes to `on_block` piece by piece; it is not stored in the response and `max_body` is
  // not applied.
  HttpResponse stream(const HttpRequest& req, const std::function<bool(std::string_view)>& on_block,
                      const HttpHeadCallback& on_head = {}) override {
    return perform(req, &on_block, &on_head);
  }

 private:
  static HttpResponse fail(HttpError e, DWORD code, const char* where) {
    HttpResponse r;
    r.error = e;
    r.error_text = std::string(where) + " failed (WinHTTP error " + std::to_string(code) + ")";
    return r;
  }

  HttpResponse perform(const HttpRequest& req, const std::function<bool(std::string_view)>* on_block,
                       const HttpHeadCallback* on_head) {
    std::wstring wurl = widen(req.url);
    URL_COMPONENTS uc{};
    uc.dwStructSize = sizeof uc;
    uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wurl.c_str(), 0, 0, &uc) ||
        (uc.nScheme != INTERNET_SCHEME_HTTP && uc.nScheme != INTERNET_SCHEME_HTTPS))
      return fail(HttpError::other, GetLastError(), "URL parsing");
    std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
    std::wstring path(uc.lpszUrlPath, uc.dwUrlPathLength);
    path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
    if (path.empty()) path = L"/";

    std::wstring agent = L"Ronavi";
    std::wstring extra;
    for (const auto& [k, v] : req.headers) {
      if (utf8::ascii_iequals(k, "User-Agent")) {
        agent = widen(v);
        continue;
      }
      extra += widen(k) + L": " + widen(v) + L"\r\n";
    }

    // A captive portal sits in front of any proxy: only requests that ask
    // for the system's proxy go through it.
    DWORD access = req.use_system_proxy ? WINHTTP_ACCESS_TYPE_DEFAULT_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY;
    Handle session(WinHttpOpen(agent.c_str(), access, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session.h) return fail(HttpError::other, GetLastError(), "WinHttpOpen");
    DWORD cto = ms(req.connect_timeout), rto = ms(req.read_timeout);
    WinHttpSetTimeouts(session.h, static_cast<int>(cto), static_cast<int>(cto), static_cast<int>(rto),
                       static_cast<int>(rto));
    Handle conn(WinHttpConnect(session.h, host.c_str(), uc.nPort, 0));
    if (!conn.h) return fail(classify(GetLastError(), Phase::connect), GetLastError(), "WinHttpConnect");
    std::wstring method = widen(req.method);
    Handle rq(WinHttpOpenRequest(conn.h, method.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                 WINHTTP_DEFAULT_ACCEPT_TYPES,
                                 uc.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    if (!rq.h) return fail(HttpError::other, GetLastError(), "WinHttpOpenRequest");
    // Waiting for the answer's head has its own time-out (90 s by default);
    // the head must come within the read time-out like any other silence.
    DWORD head_ms = rto;
    WinHttpSetOption(rq.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &head_ms, sizeof head_ms);
    if (!req.follow_redirects) {
      DWORD feature = WINHTTP_DISABLE_REDIRECTS;
      WinHttpSetOption(rq.h, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof feature);
    }
    if (!extra.empty() && !WinHttpAddRequestHeaders(rq.h, extra.c_str(), static_cast<DWORD>(-1),
                                                    WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
      return fail(HttpError::other, GetLastError(), "WinHttpAddRequestHeaders");

    std::string where = req.url;
    WinHttpSetStatusCallback(rq.h, on_status, WINHTTP_CALLBACK_FLAG_REDIRECT, 0);

    // From here the request handle may be closed by the watchdog: it is
    // released only after the watch has ended.
    HINTERNET h = rq.h;
    Watchdog watch(h, total_deadline(req));
    struct Release {
      Handle& rq;
      Watchdog& watch;
      ~Release() {
        if (watch.stop()) rq.h = nullptr;  // already closed
      }
    } release{rq, watch};
    auto timed_out = [&](const char* where_text) { return fail(HttpError::read_timeout, 0, where_text); };

    DWORD blen = static_cast<DWORD>(req.body.size());
    LPVOID bptr = blen ? const_cast<char*>(req.body.data()) : WINHTTP_NO_REQUEST_DATA;
    if (!WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, bptr, blen, blen,
                            reinterpret_cast<DWORD_PTR>(&where))) {
      DWORD e = GetLastError();
      if (watch.expired()) return timed_out("the request within its deadline");
      return fail(classify(e, Phase::connect), e, "sending the request");
    }
    if (!WinHttpReceiveResponse(h, nullptr)) {
      DWORD e = GetLastError();
      if (watch.expired()) return timed_out("the answer within its deadline");
      return fail(classify(e, Phase::receive), e, "receiving the answer");
    }

    HttpResponse r;
    DWORD status = 0, slen = sizeof status;
    WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX, &status,
                        &slen, WINHTTP_NO_HEADER_INDEX);
    r.status = static_cast<int>(status);
    DWORD hlen = 0;
    WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &hlen, WINHTTP_NO_HEADER_INDEX);
    if (hlen) {
      std::wstring raw(hlen / sizeof(wchar_t) + 1, L'\0');
      if (WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &hlen,
                              WINHTTP_NO_HEADER_INDEX)) {
        raw.resize(hlen / sizeof(wchar_t));
        std::string text = narrow(raw);
        size_t pos = text.find("\r\n");  // skip the status line
        while (pos != std::string::npos && pos + 2 < text.size()) {
          size_t start = pos + 2;
          size_t end = text.find("\r\n", start);
          std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
          size_t colon = line.find(':');
          if (colon != std::string_view::npos && colon > 0)
            r.headers.emplace_back(trim_ws(line.substr(0, colon)), trim_ws(line.substr(colon + 1)));
          pos = end;
        }
      }
    }
    // Wine does not report the needed size for a null buffer: offer one.
    std::wstring u(2048, L'\0');
    DWORD ulen = static_cast<DWORD>(u.size() * sizeof(wchar_t));
    bool got_url = WinHttpQueryOption(h, WINHTTP_OPTION_URL, u.data(), &ulen);
    if (!got_url && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
      u.assign(ulen / sizeof(wchar_t) + 1, L'\0');
      got_url = WinHttpQueryOption(h, WINHTTP_OPTION_URL, u.data(), &ulen);
    }
    if (got_url) {
      u.resize(std::min<size_t>(u.size(), ulen / sizeof(wchar_t)));
      while (!u.empty() && u.back() == L'\0') u.pop_back();
      r.final_url = narrow(u);
    } else {
      r.final_url = where;
    }

    // A body cut short keeps the answer's status and headers.
    auto cut_short = [&](HttpError e, const char* what) {
      HttpResponse c = fail(e, 0, what);
      c.status = r.status;
      c.headers = std::move(r.headers);
      c.final_url = std::move(r.final_url);
      return c;
    };
    if (on_head && *on_head) (*on_head)(r.status, r.headers);
    std::string buf(BLOCK, '\0');
    for (;;) {
      if (watch.expired()) return timed_out("the body within the request's deadline");
      DWORD avail = 0;
      if (!WinHttpQueryDataAvailable(h, &avail)) {
        DWORD e = GetLastError();
        if (watch.expired()) return timed_out("the body within the request's deadline");
        return fail(classify(e, Phase::receive), e, "reading the body");
      }
      if (avail == 0) break;
      DWORD want = std::min(avail, BLOCK), got = 0;
      if (!WinHttpReadData(h, buf.data(), want, &got)) {
        DWORD e = GetLastError();
        if (watch.expired()) return timed_out("the body within the request's deadline");
        return fail(classify(e, Phase::receive), e, "reading the body");
      }
      if (got == 0) break;
      std::string_view piece(buf.data(), got);
      if (on_block) {
        if (!(*on_block)(piece)) return cut_short(HttpError::aborted, "the receiver stopped");
      } else {
        if (r.body.size() + got > req.max_body) return cut_short(HttpError::too_large, "reading within the body limit");
        r.body.append(piece);
      }
    }
    r.error = HttpError::none;
    return r;
  }
};

}  // namespace

// One client can serve all callers, since `perform` keeps its state in local variables.
HttpClient& system_http_client() {
  static WinHttpClient client;
  return client;
}

}  // namespace ronavi::platform
