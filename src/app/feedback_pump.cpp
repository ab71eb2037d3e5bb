#include "app/feedback_pump.h"

#include <fmt/format.h>

#include <thread>

#include "core/crashlog.h"
#include "core/logsetup.h"
#include "platform/clock.h"
#include "platform/ports.h"
#include "platform/threadname.h"

namespace ronavi::app {

int pump_feedback(double delay, const platform::Ports& ports, const feedback::Options& options) {
  const Logger log{"ronavi.app.gui"};
  ports.sleeper.sleep(delay);
  try {
    auto outcomes = feedback::pump(ports, options);
    if (!outcomes.empty()) log.info(fmt::format("gui: 反馈补发 {} 条", outcomes.size()));
    return static_cast<int>(outcomes.size());
  } catch (const std::exception& e) {
    log.exception("gui: 反馈补发失败", crashlog::format_trace(e));
  } catch (...) {
    log.error("gui: 反馈补发失败");
  }
  return 0;
}

void pump_feedback_async(double delay, const platform::Ports& ports) {
  crashlog::spawn("ronavi-fb-pump", [delay, ports] {
    platform::set_thread_name("ronavi-fb-pump");
    pump_feedback(delay, ports);
  }).detach();
}

}  // namespace ronavi::app
