// backtrace(3) with the dynamic symbol table (the executable is linked with
// -rdynamic). Functions without an exported symbol (static, anonymous
// namespace) show as module+offset, which addr2line resolves.
#include <execinfo.h>

#include <cstdlib>
#include <string>

#include "platform/stacktrace.h"

namespace ronavi::platform {
namespace {

std::string basename_of(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "module(symbol+0xoff) [0xaddr]" -> "symbol+0xoff (module)" / "module+0xoff".
// The absolute address is left out: it says nothing across runs.
std::string format_frame(const char* raw) {
  std::string s = raw;
  auto open = s.find('(');
  auto close = s.find(')', open == std::string::npos ? 0 : open);
  if (open == std::string::npos || close == std::string::npos) {
    auto sp = s.find(" [");
    return basename_of(s.substr(0, sp));
  }
  std::string module = basename_of(s.substr(0, open));
  std::string inner = s.substr(open + 1, close - open - 1);
  auto plus = inner.rfind('+');
  std::string sym = plus == std::string::npos ? inner : inner.substr(0, plus);
  std::string off = plus == std::string::npos ? "" : inner.substr(plus);
  if (sym.empty()) return module + off;
  return demangle(sym.c_str()) + off + " (" + module + ")";
}

}  // namespace

std::vector<std::string> stack_frames(int skip, int max_frames) {
  std::vector<std::string> out;
  try {
    if (max_frames <= 0) return out;
    std::vector<void*> addrs(static_cast<size_t>(max_frames + skip + 1));
    int n = ::backtrace(addrs.data(), static_cast<int>(addrs.size()));
    char** syms = ::backtrace_symbols(addrs.data(), n);
    if (!syms) return out;
    for (int i = skip + 1; i < n && static_cast<int>(out.size()) < max_frames; ++i) out.push_back(format_frame(syms[i]));
    std::free(syms);
  } catch (...) {
    out.clear();
  }
  return out;
}

}  // namespace ronavi::platform
