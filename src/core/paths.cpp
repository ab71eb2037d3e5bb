#include "core/paths.h"

#include <filesystem>

#include "base/files.h"
#include "platform/env.h"

namespace ronavi::paths {
namespace {

std::string join(const std::string& a, const std::string& b) {
  return files::u8string(files::u8path(a) / files::u8path(b));
}

// An unset variable and an empty one look the same to callers, so both fall through to the next
// choice.
std::string nonempty_env(const char* name) {
  auto v = platform::env_get(name);
  return v ? *v : std::string();
}

// The folder that holds the default data directory.
std::string base_dir() { return platform::local_data_dir(); }

}  // namespace

std::string data_dir() {
  // The override is the data directory itself; "Ronavi" is appended only to the default base.
  if (std::string d = nonempty_env("RONAVI_DATA_DIR"); !d.empty()) return d;
  return join(base_dir(), "Ronavi");
}

std::string uat_data_dir() { return join(base_dir(), "RonaviUAT"); }

std::string in_data_dir(const std::string& name) { return join(data_dir(), name); }
std::string config_path() { return in_data_dir("config_v2.json"); }
std::string state_path() { return in_data_dir("ensure_state.json"); }
std::string logs_dir() { return in_data_dir("logs"); }
std::string run_log_path() { return in_data_dir("ronavi.log"); }
std::string update_state_path() { return in_data_dir("update_state.json"); }
std::string updates_dir() { return in_data_dir("updates"); }
std::string pending_installer_path() { return join(updates_dir(), "pending_installer.json"); }

std::string static_dir() {
  if (std::string d = nonempty_env("RONAVI_STATIC_DIR"); !d.empty()) return d;
  namespace fs = std::filesystem;
  // Starts from the program's own folder, so the working directory does not matter.
  fs::path exe_dir = files::u8path(platform::executable_path()).parent_path();
  fs::path installed = exe_dir / "app" / "static";
  // With an error code, a failed check does not throw but counts as not installed.
  std::error_code ec;
  if (fs::exists(installed, ec)) return files::u8string(installed);
  // A build tree: the source tree's copy.
  return files::u8string(files::u8path(RONAVI_SOURCE_DIR) / "src" / "app" / "static");
}

}  // namespace ronavi::paths
