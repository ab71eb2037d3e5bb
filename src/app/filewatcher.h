#pragma once
// Polls the configuration, the run state, today's day log and the deep-link
// hand-off every 2 s and turns their changes into page events.

#include <memory>

namespace ronavi::app {

class RonaviApi;

class FileWatcher {
 public:
  explicit FileWatcher(RonaviApi& api);
  ~FileWatcher();  // stops
  // Starts the thread "ronavi-filewatcher"; stop() joins it.
  void start();
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ronavi::app
