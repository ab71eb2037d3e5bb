#include <limits.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "platform/env.h"

namespace ronavi::platform {

// A variable set to nothing gives an empty string, not nullopt.
std::optional<std::string> env_get(const std::string& name) {
  const char* v = ::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void env_set(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void env_unset(const std::string& name) { ::unsetenv(name.c_str()); }

std::string home_dir() {
  // An empty HOME counts as unset and falls through to the password entry.
  if (const char* h = ::getenv("HOME"); h && *h) return h;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

std::string temp_dir() {
  if (const char* t = ::getenv("TMPDIR"); t && *t) return t;
  return "/tmp";
}

std::string local_data_dir() {
  if (const char* l = ::getenv("LOCALAPPDATA"); l && *l) return l;
  if (const char* x = ::getenv("XDG_DATA_HOME"); x && *x) return x;
  return home_dir() + "/.local/share";
}

std::string executable_path() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

long process_id() { return static_cast<long>(::getpid()); }

std::string login_name() {
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_name) return pw->pw_name;
  return {};
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace ronavi::platform
