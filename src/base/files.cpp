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

void create_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (dir.empty() || fs::is_directory(dir, ec)) return;
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) create_private_dirs(parent);
  if (!files::create_private_dir(u8string(dir)) && !fs::is_directory(dir, ec))
    throw std::system_error(std::make_error_code(std::errc::not_a_directory), u8string(dir));
}

bool create_private_dirs(const fs::path& dir, std::error_code& ec) noexcept {
  ec.clear();
  try {
    create_private_dirs(dir);
    return true;
  } catch (const std::system_error& e) {
    ec = e.code();
  } catch (...) {
    ec = std::make_error_code(std::errc::io_error);
  }
  return false;
}

void atomic_write(const fs::path& target, std::string_view bytes, std::string_view prefix) {
  fs::path dir = target.parent_path();
  create_private_dirs(dir);
  fs::path tmp;
  bool created = false;
  for (int attempt = 0; attempt < 16 && !created; ++attempt) {
    std::string name(1, '.');
    name.append(prefix).append(1, '_').append(random_token()).append(".tmp");
    tmp = dir / u8path(name);
    created = files::write_new_file(u8string(tmp), bytes);  // removes its file when writing fails
  }
  if (!created) throw std::runtime_error("no free temporary name in " + u8string(dir));
  try {
    files::replace_file(u8string(tmp), u8string(target));
  } catch (...) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
}

void write_in_place(const fs::path& target, std::string_view bytes) {
  create_private_dirs(target.parent_path());
  files::write_in_place(u8string(target), bytes);
}

bool remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  return !fs::exists(p, ec);
}

}  // namespace ronavi::files
