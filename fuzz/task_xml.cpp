// A task document as the judges and the systemd translation read it (the
// query of a task store gives back whatever is registered).
#include "core/scheduler.h"
#include "base/xml.h"
#include "fuzz_common.h"
#include "platform/linux/taskstore_systemd.h"

using namespace ronavi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string xml(fuzz::bytes(data, size));
  (void)scheduler::parse_rev(xml);
  (void)scheduler::action_command(xml);
  (void)scheduler::drop_triggers(xml);
  (void)xml::unescape(xml);
  std::string why;
  (void)platform::translate_task("Ronavi", xml, why);
  return 0;
}
