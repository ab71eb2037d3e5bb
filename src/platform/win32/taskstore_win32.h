#pragma once
// The in-process route of the Windows task store: one fresh connection to
// the Task Scheduler (Schedule.Service, root folder "\").

#include <memory>

#include "platform/taskstore_routed.h"

namespace ronavi::platform {

// Throws TaskRouteError when COM or the service is not available.
std::unique_ptr<TaskRoute> connect_task_scheduler();

}  // namespace ronavi::platform
