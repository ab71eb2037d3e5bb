#include "core/watch.h"

#include <algorithm>

#include "core/config.h"
#include "core/logsetup.h"
#include "platform/clock.h"
#include "platform/ports.h"

namespace ronavi::watch {
namespace {

const Logger LOG{"ronavi.core.watch"};

}  // namespace

void Debouncer::event(double now) {
  if (!pending_) first_ = now;
  pending_ = true;
  last_ = now;
}

void Debouncer::on_network(double now) { event(now); }

void Debouncer::on_resume(double now) {
  event(now);
  wake_ = true;
}

// Events that came during the pass are due as they would have been: at
// once when their quiet period is already over.
void Debouncer::on_pass_end(double) { running_ = false; }

std::optional<double> Debouncer::due_at() const {
  if (!pending_) return std::nullopt;
  return std::min(last_ + QUIET_S, first_ + MAX_WAIT_S);
}

std::optional<PassKind> Debouncer::take(double now) {
  if (running_ || !pending_ || now < *due_at()) return std::nullopt;
  PassKind k = wake_ ? PassKind::wake : PassKind::network;
  pending_ = wake_ = false;
  running_ = true;
  return k;
}

int run(const platform::Ports& ports, EventSource& events, const std::function<Json()>& load_config) {
  const platform::Clock& clock = ports.clock;
  Debouncer deb;
  bool said_off = false;
  while (true) {
    double timeout = -1;
    if (!deb.running())
      if (auto due = deb.due_at()) timeout = std::max(0.0, *due - clock.monotonic());
    Event ev = events.wait(timeout);
    double now = clock.monotonic();
    if (ev.kind == Event::stop) {
      LOG.info("watch: 收到停止信号,退出");
      return 0;
    }
    if (ev.kind == Event::pass_ended) deb.on_pass_end(now);
    if (ev.kind == Event::network || ev.kind == Event::resume) {
      // Read on each event, so the switches apply without a restart. An
      // unreadable file leaves the decision to the pass, which reads it too.
      Json cfg = Json::object();
      try {
        cfg = load_config();
      } catch (const std::exception& e) {
        LOG.warning(std::string("watch: 读不了配置: ") + e.what());
      }
      if (!config::typed(cfg).master) {
        if (!said_off) LOG.info("watch: 总开关关着,网络事件不触发检查");
        said_off = true;
        continue;
      }
      said_off = false;
      if (ev.kind == Event::resume && config::typed(cfg).wake_login)
        deb.on_resume(now);
      else
        deb.on_network(now);
    }
    if (auto kind = deb.take(now)) {
      std::string trigger = *kind == PassKind::wake ? "wake" : "network";
      if (!events.start_pass(trigger)) {
        LOG.warning("watch: 启动 " + trigger + " 检查失败");
        deb.on_pass_end(now);
      }
    }
  }
}

}  // namespace ronavi::watch
