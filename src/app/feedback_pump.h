#pragma once
// Delivery of queued feedback from the GUI process: 2.5 s after start and,
// from the file watcher, 0.5 s after the network came back.

#include "core/feedback.h"

namespace ronavi::platform {
struct Ports;
}

namespace ronavi::app {

// Sleeps `delay` seconds, pumps the queue once and logs what it did; the
// number of items handled (0 after a failure). Never throws.
int pump_feedback(double delay, const platform::Ports& ports, const feedback::Options& options = {});
// The same on a daemon thread named "ronavi-fb-pump"; returns at once.
// `ports` must refer to ports that live as long as the process.
void pump_feedback_async(double delay, const platform::Ports& ports);

}  // namespace ronavi::app
