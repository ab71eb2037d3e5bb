/*
 * Checks that the data, log, update and static paths follow the environment. Each test builds an
 * Env first, then overwrites variables and calls the look-ups, so an expectation depends on the
 * values set last. The process environment is shared by the tests, which is why Env puts it back
 * when it goes out of scope. Expected paths come from join, so they carry the platform's own
 * separator.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "core/paths.h"
#include "base/files.h"
#include "platform/env.h"

namespace ronavi {
namespace {

// Pins the variables the look-ups read and restores them afterwards.
struct Env {
  static constexpr const char* kNames[] = {"RONAVI_DATA_DIR", "LOCALAPPDATA", "RONAVI_STATIC_DIR", "XDG_DATA_HOME"};
  // Holds one entry per name, in kNames order, since the destructor pairs them by index. An empty
  // entry means the variable was not set, so it is unset again instead of being left as an empty
  // string.
  std::vector<std::optional<std::string>> old;
  Env() {
    for (const char* n : kNames) old.push_back(platform::env_get(n));
  }
  ~Env() {
    for (size_t i = 0; i < old.size(); ++i) {
      if (old[i])
        platform::env_set(kNames[i], *old[i]);
      else
        platform::env_unset(kNames[i]);
    }
  }
};

// On POSIX join({"/la", "Ronavi"}) gives "/la/Ronavi". An absolute later part would replace what
// came before it, so only the first part may be absolute.
std::string join(std::initializer_list<std::string> parts) {
  std::filesystem::path p;
  for (const auto& s : parts) p /= files::u8path(s);
  return files::u8string(p);
}

TEST(Paths, DataDirectoryChoice) {
  Env pin;
  platform::env_set("LOCALAPPDATA", "/la");
  platform::env_set("RONAVI_DATA_DIR", "/custom/dir");
  EXPECT_EQ(paths::data_dir(), "/custom/dir");  // unchanged
  platform::env_set("RONAVI_DATA_DIR", "/other");
  EXPECT_EQ(paths::data_dir(), "/other");  // read on every call
  platform::env_set("RONAVI_DATA_DIR", "");
  EXPECT_EQ(paths::data_dir(), join({"/la", "Ronavi"}));  // empty counts as absent
  EXPECT_EQ(paths::uat_data_dir(), join({"/la", "RonaviUAT"}));
  platform::env_unset("RONAVI_DATA_DIR");
  platform::env_set("LOCALAPPDATA", "");
  std::string home = platform::home_dir();
#ifdef _WIN32
  EXPECT_EQ(paths::data_dir(), join({home, "AppData", "Local", "Ronavi"}));
#else
  // A value from the machine running the tests would win over the home directory, so it has to go
  // first.
  platform::env_unset("XDG_DATA_HOME");
  EXPECT_EQ(paths::data_dir(), join({home, ".local", "share", "Ronavi"}));
  platform::env_set("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(paths::data_dir(), join({"/xdg", "Ronavi"}));
  EXPECT_EQ(paths::uat_data_dir(), join({"/xdg", "RonaviUAT"}));
#endif
}

TEST(Paths, FilesInsideTheDataDirectory) {
  Env pin;
  platform::env_set("RONAVI_DATA_DIR", "/d");
  // The look-ups run while this array is being filled, so the data directory must already be set.
  struct {
    std::string got, want;
  } cases[] = {
      {paths::config_path(), join({"/d", "config_v2.json"})},
      {paths::state_path(), join({"/d", "ensure_state.json"})},
      {paths::logs_dir(), join({"/d", "logs"})},
      {paths::run_log_path(), join({"/d", "ronavi.log"})},
      {paths::update_state_path(), join({"/d", "update_state.json"})},
      {paths::updates_dir(), join({"/d", "updates"})},
      {paths::pending_installer_path(), join({"/d", "updates", "pending_installer.json"})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Paths, LookUpsCreateNothing) {
  Env pin;
  auto dir = std::filesystem::temp_directory_path() / ("ronavi-paths-" + files::random_token(10));
  platform::env_set("RONAVI_DATA_DIR", files::u8string(dir));
  paths::config_path();
  paths::pending_installer_path();
  paths::run_log_path();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(Paths, StaticDirectory) {
  Env pin;
  platform::env_set("RONAVI_STATIC_DIR", "/front");
  EXPECT_EQ(paths::static_dir(), "/front");
  platform::env_set("RONAVI_STATIC_DIR", "");
  EXPECT_TRUE(paths::static_dir().ends_with(join({"app", "static"})));
}

}  // namespace
}  // namespace ronavi
