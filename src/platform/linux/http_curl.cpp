// HttpClient over libcurl. Each request drives its own easy handle through a
// private multi handle, so the loop can watch for silence with a finer grain
// than CURLOPT_LOW_SPEED_TIME (whole seconds) allows.

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "platform/http.h"

namespace ronavi::platform {
namespace {

constexpr size_t BLOCK = 64 * 1024;
constexpr long MAX_REDIRECTS = 10;

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Once per process, before the first handle (not thread-safe in older libcurl).
bool curl_ready() {
  static const bool ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ok;
}

std::string trim_ws(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

struct Transfer {
  const std::function<bool(std::string_view)>* on_block = nullptr;
  const HttpHeadCallback* on_head = nullptr;  // called before the first block
  size_t max_body = 0;
  HttpResponse resp;
  double last_activity = 0;
  curl_off_t last_dl = -1, last_ul = -1;
  bool too_large = false;
  bool aborted = false;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->last_activity = now_s();
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a redirect or a 100 Continue): keep only the last.
    t->resp.headers.clear();
    size_t sp = line.find(' ');
    t->resp.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0)
    t->resp.headers.emplace_back(trim_ws(line.substr(0, colon)), trim_ws(line.substr(colon + 1)));
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->last_activity = now_s();
  if (t->on_block) {
    if (t->on_head) {
      // The header callback has the final answer's status and headers by now
      // (curl hands no body of a redirect it follows).
      if (*t->on_head) (*t->on_head)(t->resp.status, t->resp.headers);
      t->on_head = nullptr;
    }
    for (size_t off = 0; off < len; off += BLOCK) {
      if (!(*t->on_block)(std::string_view(data + off, std::min(BLOCK, len - off)))) {
        t->aborted = true;
        return 0;
      }
    }
    return len;
  }
  if (t->resp.body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;
  }
  t->resp.body.append(data, len);
  return len;
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  if (dlnow != t->last_dl || ulnow != t->last_ul) {
    t->last_dl = dlnow;
    t->last_ul = ulnow;
    t->last_activity = now_s();
  }
  return 0;
}

// True once the TCP connection (and for https the TLS handshake) of the
// current hop is up: from then on silence counts as a read time-out.
bool connected(CURL* h) {
  curl_off_t tcp = 0, app = 0;
  curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &tcp);
  if (tcp <= 0) return false;
  char* scheme = nullptr;
  curl_easy_getinfo(h, CURLINFO_SCHEME, &scheme);
  if (scheme && (std::string_view(scheme) == "HTTPS" || std::string_view(scheme) == "https")) {
    curl_easy_getinfo(h, CURLINFO_APPCONNECT_TIME_T, &app);
    return app > 0;
  }
  return true;
}

HttpError classify(CURLcode rc, bool was_connected) {
  switch (rc) {
    case CURLE_OK:
      return HttpError::none;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpError::dns;
    case CURLE_COULDNT_CONNECT:
      return HttpError::refused;
    case CURLE_OPERATION_TIMEDOUT:
      return was_connected ? HttpError::read_timeout : HttpError::connect_timeout;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_USE_SSL_FAILED:
      return HttpError::tls;
    default:
      return HttpError::other;
  }
}

// Loopback never goes through a proxy from the environment.
std::string no_proxy_list() {
  std::string list = "127.0.0.1,localhost,::1";
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    const char* v = std::getenv(name);
    if (v && *v) {
      list += ",";
      list += v;
      break;
    }
  }
  return list;
}

// Seconds the whole request may take: its own deadline, else a few times
// its time-outs.
double total_deadline(const HttpRequest& req) {
  if (req.total_deadline > 0) return req.total_deadline;
  return 3 * (std::max(0.0, req.connect_timeout) + std::max(0.0, req.read_timeout));
}

class CurlClient : public HttpClient {
 public:
  HttpResponse send(const HttpRequest& req) override { return perform(req, nullptr, nullptr); }
  HttpResponse stream(const HttpRequest& req, const std::function<bool(std::string_view)>& on_block,
                      const HttpHeadCallback& on_head = {}) override {
    return perform(req, &on_block, &on_head);
  }

 private:
  HttpResponse perform(const HttpRequest& req, const std::function<bool(std::string_view)>* on_block,
                       const HttpHeadCallback* on_head) {
    Transfer t;
    t.on_block = on_block;
    t.on_head = on_head;
    t.max_body = req.max_body;

    if (!curl_ready()) {
      t.resp.error = HttpError::other;
      t.resp.error_text = "curl_global_init failed";
      return t.resp;
    }
    CURL* h = curl_easy_init();
    CURLM* m = curl_multi_init();
    if (!h || !m) {
      if (h) curl_easy_cleanup(h);
      if (m) curl_multi_cleanup(m);
      t.resp.error = HttpError::other;
      t.resp.error_text = "curl init failed";
      return t.resp;
    }
    curl_slist* hdrs = nullptr;
    bool has_expect = false;
    for (const auto& [k, v] : req.headers) {
      std::string line = k + ": " + v;
      if (v.empty()) line = k + ";";  // curl's way to send an empty header
      hdrs = curl_slist_append(hdrs, line.c_str());
      std::string lk = k;
      std::transform(lk.begin(), lk.end(), lk.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lk == "expect") has_expect = true;
    }
    if (!req.body.empty() && !has_expect) hdrs = curl_slist_append(hdrs, "Expect:");
    // A captive portal sits in front of any proxy: only requests that ask
    // for the system's proxy get libcurl's environment handling.
    std::string noproxy = req.use_system_proxy ? no_proxy_list() : std::string("*");
    double deadline = total_deadline(req);

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
    curl_easy_setopt(h, CURLOPT_NOPROXY, noproxy.c_str());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max(1.0, req.connect_timeout * 1000)));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.method != "GET" || !req.body.empty()) {
      if (!req.body.empty() || req.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      }
      if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    curl_multi_add_handle(m, h);
    t.last_activity = now_s();
    const double started = t.last_activity;
    bool read_timed_out = false;
    bool deadline_passed = false;
    bool was_connected = false;
    CURLcode rc = CURLE_OK;
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        rc = CURLE_FAILED_INIT;
        break;
      }
      if (!running) {
        int left = 0;
        rc = CURLE_GOT_NOTHING;
        while (CURLMsg* msg = curl_multi_info_read(m, &left))
          if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
        was_connected = connected(h);
        break;
      }
      double now = now_s();
      if (now - started > deadline) {
        // A server that drips a byte now and then is never silent long
        // enough for the read time-out.
        deadline_passed = true;
        break;
      }
      if (!connected(h)) {
        // The connect time-out is curl's; silence is only counted once connected.
        t.last_activity = now;
      } else {
        was_connected = true;
        if (now - t.last_activity > req.read_timeout) {
          read_timed_out = true;
          break;
        }
      }
      double left_s = std::min(req.read_timeout - (now - t.last_activity), deadline - (now - started));
      int wait_ms = static_cast<int>(std::clamp(left_s * 1000, 1.0, 50.0));
      curl_multi_poll(m, nullptr, 0, wait_ms, nullptr);
    }

    HttpResponse& r = t.resp;
    if (deadline_passed) {
      r.error = HttpError::read_timeout;
      r.error_text = "the whole request took longer than its deadline";
    } else if (read_timed_out) {
      r.error = HttpError::read_timeout;
      r.error_text = "no data within the read time-out";
    } else if (t.too_large) {
      r.error = HttpError::too_large;
      r.error_text = "answer larger than the body limit";
    } else if (t.aborted) {
      r.error = HttpError::aborted;
      r.error_text = "stopped by the receiver";
    } else {
      r.error = classify(rc, was_connected);
      if (rc != CURLE_OK) r.error_text = curl_easy_strerror(rc);
    }
    if (r.error == HttpError::none) {
      long code = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
      r.status = static_cast<int>(code);
      char* eff = nullptr;
      curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
      if (eff) r.final_url = eff;
    } else if (r.error == HttpError::too_large || r.error == HttpError::aborted) {
      // The answer came, only its body was cut short: keep its status.
      r.body.clear();
    } else {
      r.status = 0;
      r.headers.clear();
      r.body.clear();
    }
    curl_multi_remove_handle(m, h);
    curl_easy_cleanup(h);
    curl_multi_cleanup(m);
    curl_slist_free_all(hdrs);
    return r;
  }
};

}  // namespace

HttpClient& system_http_client() {
  static CurlClient client;
  return client;
}

}  // namespace ronavi::platform
