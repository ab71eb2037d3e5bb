// CaptureStackBackTrace with dbghelp symbols (SymFromAddr, and source lines
// where the module carries them). dbghelp is single-threaded: one lock.
#include <windows.h>
// windows.h first
#include <dbghelp.h>

#include <mutex>
#include <string>

#include "platform/stacktrace.h"
#include "base/win32/wstr.h"

namespace ronavi::platform {
namespace {

std::mutex& dbghelp_mu() {
  // Never deleted, so a trace taken during process exit still finds a live mutex.
  static std::mutex* m = new std::mutex;
  return *m;
}

std::string hex(unsigned long long v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%llx", v);
  return buf;
}

std::string module_of(DWORD64 addr, DWORD64* base) {
  HMODULE mod = nullptr;
  *base = 0;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(addr), &mod))
    return "?";
  *base = reinterpret_cast<DWORD64>(mod);
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(mod, buf, MAX_PATH);
  std::string path = wstr::narrow(std::wstring_view(buf, n));
  auto slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Kept out of line so that this function has a frame of its own, which the + 1 drops; skip 0
// starts at the caller. out needs room for min(128, max) entries.
__attribute__((noinline)) int capture_addresses(void** out, int max, int skip) {
  if (max <= 0) return 0;
  USHORT want = static_cast<USHORT>(std::min(128, max));
  return CaptureStackBackTrace(static_cast<DWORD>(skip + 1), want, out, nullptr);
}

// Gives one line per address in the same order, or an empty list if anything throws.
std::vector<std::string> describe_addresses(void* const* addrs, int n) {
  std::vector<std::string> out;
  try {
    std::lock_guard lock(dbghelp_mu());
    HANDLE proc = GetCurrentProcess();
    // Runs once, under the lock. If it fails, every frame takes the module-and-offset form below.
    static bool inited = [proc] {
      SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS | SYMOPT_LOAD_LINES);
      return SymInitialize(proc, nullptr, TRUE) != 0;
    }();
    for (int i = 0; i < n; ++i) {
      DWORD64 addr = reinterpret_cast<DWORD64>(addrs[i]);
      DWORD64 base = 0;
      std::string module = module_of(addr, &base);
      std::string frame;
      // SYMBOL_INFO ends in a variable-length name; the extra 512 bytes leave room for 511
      // characters and the terminator.
      alignas(SYMBOL_INFO) char buf[sizeof(SYMBOL_INFO) + 512];
      auto* sym = reinterpret_cast<SYMBOL_INFO*>(buf);
      sym->SizeOfStruct = sizeof(SYMBOL_INFO);
      sym->MaxNameLen = 511;
      DWORD64 disp = 0;
      if (inited && SymFromAddr(proc, addr, &disp, sym)) {
        frame = demangle(sym->Name) + "+" + hex(disp) + " (" + module + ")";
        IMAGEHLP_LINE64 line{};
        line.SizeOfStruct = sizeof line;
        DWORD ldisp = 0;
        if (SymGetLineFromAddr64(proc, addr, &ldisp, &line) && line.FileName) {
          std::string file = line.FileName;
          auto slash = file.find_last_of("\\/");
          if (slash != std::string::npos) file = file.substr(slash + 1);
          frame += " at " + file + ":" + std::to_string(line.LineNumber);
        }
      } else {
        // An offset does not depend on where the module was loaded: 0x7ff612341000 with base
        // 0x7ff612340000 gives +0x1000.
        frame = module + "+" + hex(addr - base);
      }
      out.push_back(std::move(frame));
    }
  } catch (...) {
    out.clear();
  }
  return out;
}

// The extra skip hides this frame, so skip 0 starts at the caller of stack_frames.
__attribute__((noinline)) std::vector<std::string> stack_frames(int skip, int max_frames) {
  if (max_frames <= 0) return {};
  void* addrs[128];
  int n = capture_addresses(addrs, std::min(128, max_frames), skip + 1);
  return describe_addresses(addrs, n);
}

}  // namespace ronavi::platform
