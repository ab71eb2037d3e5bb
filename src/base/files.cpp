/*
 * Converts paths to and from UTF-8, reads whole files, and replaces files through a temporary
 * written beside the target. Readers of the target see either the old content or the complete new
 * one, because the bytes are written in full before the rename.
 */
#include "base/files.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

#include "base/fs.h"
#include "base/newfile.h"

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
  // One generator per thread, so concurrent callers need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The bounds are inclusive: 37 characters plus the terminator make sizeof 38, so the last index
  // is 36.
  std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 2);
  std::string s;
  for (size_t i = 0; i < n; ++i) s += alphabet[pick(rng)];
  return s;
}

void atomic_write(const fs::path& target, std::string_view bytes, std::string_view prefix) {
  fs::path dir = target.parent_path();
  if (!dir.empty()) fs::create_directories(dir);
  fs::path tmp;
  bool created = false;
  // A false result means the name is taken, so another is drawn, up to 16 times; other failures
  // throw out of the loop.
  for (int attempt = 0; attempt < 16 && !created; ++attempt) {
    std::string name(1, '.');
    name.append(prefix).append(1, '_').append(random_token()).append(".tmp");
    tmp = dir / u8path(name);
    created = platform::write_new_file(u8string(tmp), bytes);  // removes its file when writing fails
  }
  if (!created) throw std::runtime_error("no free temporary name in " + u8string(dir));
  try {
    platform::replace_file(u8string(tmp), u8string(target));
  } catch (...) {
    // Cleanup uses an error code so that a failed removal cannot replace the rename error being
    // rethrown.
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
}

bool remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  return !fs::exists(p, ec);
}

}  // namespace ronavi::files
