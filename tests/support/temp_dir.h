#pragma once
// A fresh data directory per test: RONAVI_DATA_DIR points at it while the
// object lives, and everything in it is removed afterwards.

#include <filesystem>
#include <string>
#include <vector>

namespace ronavi::test {

class TempDataDir {
 public:
  TempDataDir();
  ~TempDataDir();
  const std::filesystem::path& path() const { return path_; }
  std::string str() const;
  std::filesystem::path operator/(const std::string& name) const;

 private:
  std::filesystem::path path_;
  bool had_old_ = false;
  std::string old_;
};

// Captures engineering-log lines ("LEVEL component: message") while alive.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  const std::vector<std::string>& lines() const { return lines_; }
  // True when some captured line contains `needle`.
  bool contains(const std::string& needle) const;
  size_t count(const std::string& needle) const;

 private:
  int id_;
  std::vector<std::string> lines_;
};

}  // namespace ronavi::test
