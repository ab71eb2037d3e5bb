#include "support/temp_dir.h"

#include <mutex>

#include "core/logsetup.h"
#include "base/files.h"
#include "platform/env.h"

namespace ronavi::test {

namespace fs = std::filesystem;

TempDataDir::TempDataDir() {
  if (auto v = platform::env_get("RONAVI_DATA_DIR")) {
    had_old_ = true;
    old_ = *v;
  }
  fs::path base = files::u8path(platform::temp_dir());
  path_ = base / files::u8path("ronavi-test-" + files::random_token(12));
  fs::create_directories(path_);
  platform::env_set("RONAVI_DATA_DIR", files::u8string(path_));
}

TempDataDir::~TempDataDir() {
  // Logging stops before the removal, since Windows won't delete a file that is still open.
  logsetup::shutdown();
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (had_old_)
    platform::env_set("RONAVI_DATA_DIR", old_);
  else
    platform::env_unset("RONAVI_DATA_DIR");
}

std::string TempDataDir::str() const { return files::u8string(path_); }
fs::path TempDataDir::operator/(const std::string& name) const { return path_ / files::u8path(name); }

namespace {
// Shared by all captures; it guards their lines when another thread logs during a count.
std::mutex capture_mu;
}

LogCapture::LogCapture() {
  id_ = logging::add_sink([this](logging::Level lv, const std::string& comp, const std::string& msg) {
    std::lock_guard lock(capture_mu);
    lines_.push_back(std::string(logging::level_name(lv)) + " " + comp + ": " + msg);
  });
}

LogCapture::~LogCapture() { logging::remove_sink(id_); }

bool LogCapture::contains(const std::string& needle) const { return count(needle) > 0; }

size_t LogCapture::count(const std::string& needle) const {
  std::lock_guard lock(capture_mu);
  size_t n = 0;
  for (const auto& l : lines_)
    if (l.find(needle) != std::string::npos) ++n;
  return n;
}

}  // namespace ronavi::test
