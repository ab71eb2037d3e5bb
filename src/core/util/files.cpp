/*
 * Converts between UTF-8 strings and filesystem paths, reads whole files, and replaces files by
 * way of a temporary sibling. atomic_write names the temporary with random_token and passes it to
 * platform::replace_file only after the bytes were written, flushed and closed without error.
 * Reading and removing report failure through their results, while atomic_write throws.
 */
#include "core/util/files.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

#include "platform/fs.h"

namespace ronavi::files {

fs::path u8path(std::string_view utf8) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string u8string(const fs::path& p) {
  std::u8string s = p.u8string();
  return std::string(reinterpret_cast<const char*>(s.data()), s.size());
}

std::optional<std::string> read(const fs::path& p) {
  try {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
  } catch (...) {
    return std::nullopt;  // e.g. a folder: reading it fails inside the stream
  }
}

std::string random_token(size_t n) {
  static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789_";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // sizeof counts the closing NUL: the array holds 38 bytes, so the highest index picked is 36,
  // the underscore.
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
  std::string s;
  for (size_t i = 0; i < n; ++i) s += alphabet[pick(rng)];
  return s;
}

void atomic_write(const fs::path& target, std::string_view bytes, std::string_view prefix) {
  fs::path dir = target.parent_path();
  if (!dir.empty()) fs::create_directories(dir);
  fs::path tmp;
  std::FILE* f = nullptr;
  // The "x" mode refuses an existing file, so a name clash draws a new token, up to 16 times.
  // Another error ends the loop at once with errno kept for the exception.
  for (int attempt = 0; attempt < 16 && !f; ++attempt) {
    tmp = dir / u8path("." + std::string(prefix) + "_" + random_token() + ".tmp");
#ifdef _WIN32
    f = _wfopen(tmp.c_str(), L"wbx");
#else
    f = std::fopen(tmp.c_str(), "wbx");
#endif
    if (!f && errno != EEXIST) break;
  }
  if (!f) throw std::system_error(errno, std::generic_category(), "create temporary in " + u8string(dir));
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  ok = (std::fflush(f) == 0) && ok;
  // fclose stands left of && so that it runs even after a failed write.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw std::runtime_error("write failed: " + u8string(tmp));
  }
  try {
    platform::replace_file(u8string(tmp), u8string(target));
  } catch (...) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
}

bool remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  // True means the path is absent, also when there was nothing to remove.
  return !fs::exists(p, ec);
}

}  // namespace ronavi::files
