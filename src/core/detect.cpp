#include "core/detect.h"

#include <fmt/format.h>

#include <cmath>

#include "core/config.h"
#include "core/drcom.h"
#include "core/logsetup.h"
#include "base/utf8.h"
#include "platform/textcodec.h"

namespace ronavi::detect {
namespace {

const Logger log{"ronavi.core.detect"};

// The result refers either to `cfg` or to `holder`, so the caller's holder must live as long as
// the reference is used.
const Json& or_loaded(const Json& cfg, Json& holder) {
  if (!cfg.is_null()) return cfg;
  holder = config::load();
  return holder;
}

platform::HttpRequest page_request(const std::string& base, double timeout) {
  platform::HttpRequest req;
  req.url = base + "/";
  req.headers = {{"User-Agent", drcom::UA}};
  req.connect_timeout = timeout;
  req.read_timeout = timeout;
  return req;
}

}  // namespace

const char* to_text(ProbeState s) {
  switch (s) {
    case ProbeState::logged_in:
      return "logged_in";
    case ProbeState::not_logged_in:
      return "not_logged_in";
    case ProbeState::unreachable:
      return "unreachable";
    case ProbeState::waiting:
      return "waiting";
  }
  return "unreachable";
}

Json ProbeResult::to_json() const {
  Json j = Json::object();
  j["state"] = to_text(state);
  j["detail"] = detail;
  j["ssid"] = ssid ? Json(*ssid) : Json(nullptr);
  j["server"] = server;
  return j;
}

Json HttpProbeResult::to_json() const {
  Json j = Json::object();
  j["state"] = to_text(state);
  j["detail"] = detail;
  return j;
}

std::string base_url(const Json& cfg) { return config::typed(cfg).url; }

bool any_network_up(const platform::Ports& ports) {
  auto ssid = ports.wlan.current_ssid();
  if (ssid && !ssid->empty()) return true;
  try {
    return ports.sys.has_default_route();
  } catch (const std::exception& e) {
    // A broken route query must never hold the probe back: let HTTP decide.
    log.warning(std::string("detect: route 查询失败: ") + e.what());
    return true;
  }
}

bool page_logged_in(std::string_view html) {
  std::string lower = utf8::ascii_lower(html);  // byte positions stay the same
  // The next line end and closing tag are kept between candidates, so the
  // page is scanned once however many "<title>" it holds.
  size_t eol = 0, close = 0;
  // A known position is searched again only once the scan has passed it. A known npos stays valid,
  // since a later start cannot find what an earlier one did not.
  bool eol_known = false, close_known = false;
  for (size_t open = lower.find("<title>"); open != std::string::npos; open = lower.find("<title>", open + 1)) {
    size_t from = open + 7;
    if (!eol_known || (eol != std::string::npos && eol < from)) {
      eol = lower.find('\n', from);
      eol_known = true;
    }
    if (!close_known || (close != std::string::npos && close < from)) {
      close = lower.find("</title>", from);
      close_known = true;
    }
    if (close == std::string::npos) return false;
    // The title is broken across lines, so it does not count and the next candidate is tried. The
    // first title that closes on its own line decides alone.
    if (eol != std::string::npos && eol < close) continue;
    return html.substr(from, close - from).find("注销") != std::string_view::npos;
  }
  return false;
}

HttpProbeResult http_probe(const platform::Ports& ports, std::string_view base, double timeout, const Json& cfg_in) {
  Json holder;
  const Json& cfg = or_loaded(cfg_in, holder);
  std::string b = base.empty() ? base_url(cfg) : std::string(base);
  auto resp = ports.http.send(page_request(b, timeout));
  if (resp.error == platform::HttpError::too_large && resp.status > 0 && resp.status < 400) {
    // The portal answered, only with far more than its page: it is there,
    // and such a page is not the small logged-in page, so let a login decide.
    log.warning(
        fmt::format("detect: 探测 {}/ 应答超出大小上限,按未登录处理 server={}", b, config::typed(cfg).server_name));
    return {ProbeState::not_logged_in, ""};
  }
  if (drcom::request_failed(resp)) {
    // Connected but no answer in time: the portal is busy. Anything else
    // (connect time-out included) means it cannot be reached at all.
    const char* detail = resp.error == platform::HttpError::read_timeout ? DETAIL_TIMEOUT : DETAIL_REFUSED;
    std::string text = resp.answered() ? fmt::format("HTTP {}", resp.status) : resp.error_text;
    log.warning(fmt::format("detect: 探测 {}/ 失败 server={} kind={} err={} detail={}", b,
                            config::typed(cfg).server_name, drcom::failure_kind(resp),
                            drcom::scrub_uids(utf8::head(text, 80)), detail));
    return {ProbeState::unreachable, detail};
  }
  bool in = page_logged_in(platform::decode_gbk(resp.body));
  return {in ? ProbeState::logged_in : ProbeState::not_logged_in, ""};
}

ProbeResult probe(const platform::Ports& ports, const Json& cfg_in) {
  const platform::Clock& clock = ports.clock;
  Json holder;
  const Json& cfg = or_loaded(cfg_in, holder);
  std::string server = config::typed(cfg).server_name;
  if (!any_network_up(ports)) return ProbeResult{ProbeState::waiting, "", std::nullopt, server};
  double started = clock.monotonic();
  auto hp = http_probe(ports, {}, PROBE_TIMEOUT, cfg);
  ProbeResult r{hp.state, hp.detail, ports.wlan.current_ssid(), server};
  if (r.ssid && r.ssid->empty()) r.ssid.reset();
  long long ms = std::llround((clock.monotonic() - started) * 1000);
  if (r.state == ProbeState::unreachable || ms > 2000)
    log.warning(fmt::format("detect[diag probe]: state={} detail={} elapsed={}ms target={}", to_text(r.state), r.detail,
                            ms, server));
  return r;
}

bool server_reachable(const platform::Ports& ports, std::string_view base, const Json& cfg) {
  return http_probe(ports, base, PROBE_TIMEOUT, cfg).state != ProbeState::unreachable;
}

bool wait_for_gate(const platform::Ports& ports, std::string_view base, double timeout, double interval,
                   const Json& cfg_in, const std::function<void()>& progress) {
  const platform::Clock& clock = ports.clock;
  Json holder;
  const Json& cfg = or_loaded(cfg_in, holder);
  double deadline = clock.now() + timeout;
  for (;;) {
    if (server_reachable(ports, base, cfg)) return true;
    if (progress) progress();
    if (clock.now() >= deadline) return false;
    ports.sleeper.sleep(interval);
  }
}

std::optional<std::string> portal_html(const platform::Ports& ports, const Json& cfg_in, double timeout) {
  Json holder;
  const Json& cfg = or_loaded(cfg_in, holder);
  auto resp = ports.http.send(page_request(base_url(cfg), timeout));
  if (drcom::request_failed(resp)) {
    log.info(fmt::format("detect: 门户页取回失败({})", drcom::failure_kind(resp)));
    return std::nullopt;
  }
  return platform::decode_gbk(resp.body);
}

}  // namespace ronavi::detect
