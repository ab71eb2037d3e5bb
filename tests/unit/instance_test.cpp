// The GUI's single-instance lock (with doubles of the create/close
// operations, and the system's own object) and the second launch's
// deep-link hand-off.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/gui.h"
#include "app/instance.h"
#include "core/paths.h"
#include "platform/env.h"
#include "platform/instance_lock.h"
#include "support/temp_dir.h"
#include "support/test_ports.h"

namespace ronavi {
namespace {

namespace gui = app::gui;

// Records the closed handles and answers with what the test has set. The callbacks from ops()
// capture `this` and read the fields when called, so a FakeMutex has to outlive the lock built on
// it, and a test may change close_ok while the lock is held.
struct FakeMutex {
  std::intptr_t next_handle = 7;
  unsigned long error = 0;
  std::vector<std::intptr_t> closed;
  bool close_ok = true;
  app::SingleInstance::Ops ops() {
    return {[this](const std::string&, unsigned long& e) {
              e = error;
              return next_handle;
            },
            [this](std::intptr_t h) {
              closed.push_back(h);
              return close_ok;
            }};
  }
};

TEST(SingleInstance, AnExistingMutexClosesTheHandleAndFails) {
  FakeMutex m;
  m.error = platform::LOCK_ALREADY_EXISTS;
  app::SingleInstance lock("Local\\Ronavi-GUI", m.ops());
  EXPECT_FALSE(lock.acquire());
  EXPECT_FALSE(lock.held());
  // The refused open still returned handle 7. It has to be closed at once, since an open handle
  // keeps the named mutex alive after its first owner has gone.
  EXPECT_EQ(m.closed, std::vector<std::intptr_t>{7});
}

TEST(SingleInstance, NoHandleIsLoggedAndFails) {
  test::TempDataDir dir;
  test::LogCapture logs;
  FakeMutex m;
  m.next_handle = platform::NO_LOCK_HANDLE;
  m.error = 5;
  app::SingleInstance lock("Local\\Ronavi-GUI", m.ops());
  EXPECT_FALSE(lock.acquire());
  EXPECT_TRUE(logs.contains("CreateMutex 失败: err=5")) << logs.lines().size();
  EXPECT_TRUE(m.closed.empty());
}

TEST(SingleInstance, HeldUntilReleasedAndReleasedOnce) {
  test::TempDataDir dir;
  test::LogCapture logs;
  FakeMutex m;
  m.error = 0;
  {
    app::SingleInstance lock("Local\\Ronavi-GUI", m.ops());
    EXPECT_TRUE(lock.acquire());
    EXPECT_TRUE(lock.held());
    EXPECT_TRUE(m.closed.empty());
    // A failing close is logged, yet the handle counts as given up: the second release() and the
    // end of the scope add no further close. The inner scope destroys the lock before the final
    // count of 1 is checked.
    m.close_ok = false;
    lock.release();
    EXPECT_TRUE(logs.contains("CloseHandle 失败"));
    lock.release();
  }
  EXPECT_EQ(m.closed.size(), 1u);
}

TEST(SingleInstance, TheSystemObjectAdmitsOneHolder) {
  test::TempDataDir dir;
#ifdef _WIN32
  // The process id keeps test runs going on side by side from taking each other's lock.
  std::string name = "Local\\Ronavi-Test-" + std::to_string(platform::process_id());
#else
  std::string name = (dir / "gui.lock").string();
#endif
  app::SingleInstance a(name, app::SingleInstance::system_ops());
  app::SingleInstance b(name, app::SingleInstance::system_ops());
  ASSERT_TRUE(a.acquire());
  EXPECT_FALSE(b.acquire());
  EXPECT_FALSE(b.held());
  a.release();
  EXPECT_TRUE(b.acquire());
}

TEST(DeepLinkHandoff, ExactBytes) {
  EXPECT_EQ(gui::pending_view_bytes(1790000000.25, "settings", ""), R"({"ts": 1790000000.25, "view": "settings"})");
  EXPECT_EQ(gui::pending_view_bytes(1790000000.5, "", "v-status"), R"({"ts": 1790000000.5, "open_route": "v-status"})");
  EXPECT_EQ(gui::pending_view_bytes(1.5, "main", "v-form"), R"({"ts": 1.5, "view": "main", "open_route": "v-form"})");
  EXPECT_EQ(gui::pending_view_bytes(1.5, "设置", ""), R"({"ts": 1.5, "view": "\u8bbe\u7f6e"})");
  EXPECT_TRUE(gui::launch_object("", "").is_null());
  EXPECT_EQ(gui::launch_object("creds", ""), Json::parse(R"({"view": "creds"})"));
}

TEST(DeepLinkHandoff, WrittenInPlaceWithoutAnything) {
  test::TempDataDir dir;
  std::filesystem::remove_all(dir.path());  // made on demand
  test::TestPorts ports;
  ports.clock.set(1790000000.5);
  gui::forward_deep_link(ports, "settings", "");
  std::ifstream f(dir / "pending_view.json", std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  EXPECT_EQ(ss.str(), R"({"ts": 1790000000.5, "view": "settings"})");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace ronavi
