#include "platform/taskstore.h"

namespace ronavi::platform {

TriggerKind kind_of(const TaskTrigger& t) {
  struct Kind {
    TriggerKind operator()(const DailyTrigger&) const { return TriggerKind::daily; }
    TriggerKind operator()(const BootTrigger&) const { return TriggerKind::boot; }
    TriggerKind operator()(const WakeTrigger&) const { return TriggerKind::wake; }
    TriggerKind operator()(const IntervalTrigger&) const { return TriggerKind::interval; }
    TriggerKind operator()(const NetworkChangeTrigger&) const { return TriggerKind::network_change; }
  };
  return std::visit(Kind{}, t);
}

}  // namespace ronavi::platform
