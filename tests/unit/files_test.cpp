/*
 * Checks the atomic file write in a real temporary folder, once where it succeeds and once where
 * the final replacement fails. Both tests compare the sorted folder listing with a single expected
 * name, so a leftover temporary file fails them whatever it is called.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "support/temp_dir.h"

using namespace ronavi;
namespace fs = std::filesystem;

namespace {
std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}
}  // namespace

TEST(AtomicWrite, ReplacesTheTargetAndLeavesNoTemporary) {
  test::TempDataDir dir;
  // Nothing here creates "sub", so the write has to make the parent folder itself.
  fs::path target = dir / "sub" / "doc.json";
  files::atomic_write(target, "one", "state");
  files::atomic_write(target, "two", "state");
  EXPECT_EQ(*files::read(target), "two");
  EXPECT_EQ(names(dir / "sub"), std::vector<std::string>{"doc.json"});
}

TEST(AtomicWrite, FailedRenameKeepsTheTargetAndRemovesTheTemporary) {
  test::TempDataDir dir;
  fs::create_directories(dir / "busy" / "inner");  // a non-empty folder cannot be replaced by a file
  EXPECT_ANY_THROW(files::atomic_write(dir / "busy", "x", "config"));
  EXPECT_TRUE(fs::is_directory(dir / "busy" / "inner"));
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"busy"});
}
