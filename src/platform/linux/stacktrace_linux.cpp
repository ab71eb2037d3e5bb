// The unwinder's walk with the dynamic symbol table (the executable is
// linked with -rdynamic). Functions without an exported symbol (static,
// anonymous namespace) show as module+offset, which addr2line resolves.
// _Unwind_Backtrace directly rather than backtrace(3): the latter opens
// libgcc_s on first use, the program links the unwinder in.
#include <execinfo.h>
#include <unwind.h>

#include <cstdint>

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

namespace {

struct Walk {
  void** out;
  int max;
  int skip;
  int n;
};

_Unwind_Reason_Code step(_Unwind_Context* ctx, void* arg) {
  auto* w = static_cast<Walk*>(arg);
  std::uintptr_t ip = _Unwind_GetIP(ctx);
  if (ip == 0 || w->n >= w->max) return _URC_END_OF_STACK;
  if (w->skip > 0) {
    --w->skip;
    return _URC_NO_REASON;
  }
  w->out[w->n++] = reinterpret_cast<void*>(ip);
  return _URC_NO_REASON;
}

}  // namespace

__attribute__((noinline)) int capture_addresses(void** out, int max, int skip) {
  if (max <= 0) return 0;
  // The walk starts in this function.
  Walk w{out, max, skip + 1, 0};
  _Unwind_Backtrace(step, &w);
  return w.n;
}

std::vector<std::string> describe_addresses(void* const* addrs, int n) {
  std::vector<std::string> out;
  try {
    if (n <= 0) return out;
    char** syms = ::backtrace_symbols(addrs, n);
    if (!syms) return out;
    for (int i = 0; i < n; ++i) out.push_back(format_frame(syms[i]));
    std::free(syms);
  } catch (...) {
    out.clear();
  }
  return out;
}

__attribute__((noinline)) std::vector<std::string> stack_frames(int skip, int max_frames) {
  if (max_frames <= 0) return {};
  std::vector<void*> addrs(static_cast<size_t>(max_frames));
  int n = capture_addresses(addrs.data(), max_frames, skip + 1);
  return describe_addresses(addrs.data(), n);
}

}  // namespace ronavi::platform
