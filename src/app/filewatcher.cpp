#include "app/filewatcher.h"

// Placeholder until the watcher lands.
namespace ronavi::app {

struct FileWatcher::Impl {};
FileWatcher::FileWatcher(RonaviApi&) : impl_(std::make_unique<Impl>()) {}
FileWatcher::~FileWatcher() = default;
void FileWatcher::start() {}
void FileWatcher::stop() {}

}  // namespace ronavi::app
