// What a task store gives back of a registered task: the Task Scheduler
// document (Windows) and the service unit with its X-Ronavi keys (Linux),
// then the revision marker in the description either carries.
#include "core/scheduler.h"
#include "fuzz_common.h"
#include "platform/linux/taskstore_systemd.h"
#include "platform/win32/task_xml.h"

using namespace ronavi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::bytes(data, size);
  platform::RegisteredTask doc = platform::win32::read_task_xml(text);
  (void)scheduler::parse_rev(doc.description);
  if (auto unit = platform::read_service(text)) (void)scheduler::parse_rev(unit->description);
  return 0;
}
