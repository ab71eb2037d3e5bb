// The data directory's files are the user's alone on Linux: every writer
// makes folders 0700 and files 0600 whatever the umask, and the start-up
// tightening closes what an older version or a loose umask left open.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/fs.h"
#include "base/newfile.h"
#include "core/crashlog.h"
#include "core/datafiles.h"
#include "core/logstore.h"
#include "core/paths.h"
#include "support/temp_dir.h"

using namespace ronavi;
namespace fs = std::filesystem;

namespace {

int mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

struct Umask {
  mode_t old;
  explicit Umask(mode_t m) : old(::umask(m)) {}
  ~Umask() { ::umask(old); }
};

void make_loose(const fs::path& p, const std::string& bytes = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << bytes;
  ::chmod(p.c_str(), 0664);
}

}  // namespace

TEST(PrivateFiles, EveryWriterUnderCommonUmasks) {
  for (mode_t mask : {mode_t{002}, mode_t{022}}) {
    SCOPED_TRACE(mask == 002 ? "umask 002" : "umask 022");
    test::TempDataDir dir;
    Umask um(mask);
    fs::path data = dir.path() / "fresh" / "Ronavi";

    files::atomic_write(data / "ensure_state.json", "{}", "state");
    EXPECT_EQ(mode_of(dir.path() / "fresh"), 0700);
    EXPECT_EQ(mode_of(data), 0700);
    EXPECT_EQ(mode_of(data / "ensure_state.json"), 0600);

    files::atomic_write(data / "feedback_queue" / "a.json", "{}", "fb");
    EXPECT_EQ(mode_of(data / "feedback_queue"), 0700);
    EXPECT_EQ(mode_of(data / "feedback_queue" / "a.json"), 0600);

    ASSERT_TRUE(files::write_new_file(files::u8string(data / "feedback_queue" / ".a.claim"), "1"));
    EXPECT_EQ(mode_of(data / "feedback_queue" / ".a.claim"), 0600);

    files::write_in_place(data / "pending_view.json", "{}");
    EXPECT_EQ(mode_of(data / "pending_view.json"), 0600);
    make_loose(data / "update_state.json");
    files::write_in_place(data / "update_state.json", "{}");
    EXPECT_EQ(mode_of(data / "update_state.json"), 0600) << "an existing file is written private too";

    files::AppendFile log;
    ASSERT_TRUE(log.open(files::u8string(data / "ronavi.log")));
    EXPECT_EQ(mode_of(data / "ronavi.log"), 0600);
    make_loose(data / "ronavi.log.1");
    ASSERT_TRUE(log.open(files::u8string(data / "ronavi.log.1")));
    EXPECT_EQ(mode_of(data / "ronavi.log.1"), 0600) << "an existing log is opened private";

    // Core writers through the real data directory.
    logstore::append("ok", "网络可达", 1.8e9);
    EXPECT_EQ(mode_of(paths::logs_dir()), 0700);
    for (const auto& e : fs::directory_iterator(paths::logs_dir())) EXPECT_EQ(mode_of(e.path()), 0600) << e.path();
    std::string crash = crashlog::record_trace("boom");
    ASSERT_FALSE(crash.empty());
    EXPECT_EQ(mode_of(fs::path(crash).parent_path()), 0700);
    EXPECT_EQ(mode_of(crash), 0600);
  }
}

TEST(PrivateFiles, StartUpTighteningTouchesOnlyOurOwn) {
  test::TempDataDir dir;
  Umask um(002);
  fs::path data = dir.path();
  ::chmod(data.c_str(), 0775);
  const char* own[] = {"config_v2.json",
                       "ronavi.log",
                       "vault_state.json",
                       "logs/2026-12-21.jsonl",
                       "crashes/crash-20261221-070000-1-001.json",
                       "feedback_queue/x.json",
                       "updates/pending_installer.json",
                       "updates/ronavi-setup-2.3.0.exe"};
  for (const char* n : own) make_loose(data / n);
  for (const char* d : {"logs", "crashes", "feedback_queue", "updates"}) ::chmod((data / d).c_str(), 0775);
  ::chmod((data / "updates/ronavi-setup-2.3.0.exe").c_str(), 0775);
  make_loose(data / "notes.txt");  // the user's, in a folder they chose
  make_loose(data / "logs/readme.txt");
  fs::create_directories(data / "photos");
  ::chmod((data / "photos").c_str(), 0775);
  make_loose(dir.path().parent_path() / (dir.path().filename().string() + "-outside.txt"));
  fs::path outside = dir.path().parent_path() / (dir.path().filename().string() + "-outside.txt");
  fs::create_symlink(outside, data / "heartbeat.json");  // a link named like ours

  EXPECT_TRUE(datafiles::make_private(data));

  EXPECT_EQ(mode_of(data), 0700);
  for (const char* n : own) EXPECT_EQ(mode_of(data / n), 0600) << n;
  for (const char* d : {"logs", "crashes", "feedback_queue", "updates"}) EXPECT_EQ(mode_of(data / d), 0700) << d;
  EXPECT_EQ(mode_of(data / "notes.txt"), 0664);
  EXPECT_EQ(mode_of(data / "logs/readme.txt"), 0664);
  EXPECT_EQ(mode_of(data / "photos"), 0775);
  EXPECT_EQ(mode_of(outside), 0664) << "a link is not followed";
  fs::remove(outside);

  EXPECT_TRUE(datafiles::make_private(dir.path() / "missing")) << "nothing stored yet is nothing to do";
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}
#endif
