// The default browser through the shell's "open" verb.

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "platform/desktop.h"
#include "base/win32/wstr.h"

namespace ronavi::platform {
namespace {

class ShellDesktop : public Desktop {
 public:
  bool open_url(const std::string& url) override {
    if (!browser_url(url)) return false;
    try {
      std::wstring w = wstr::widen(url);
      // ShellExecute may use COM; a thread that has none gets it for the call.
      HRESULT co = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
      HINSTANCE r = ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
      if (SUCCEEDED(co)) CoUninitialize();
      return reinterpret_cast<INT_PTR>(r) > 32;
    } catch (...) {
      return false;
    }
  }
};

}  // namespace

Desktop& system_desktop() {
  static ShellDesktop d;
  return d;
}

}  // namespace ronavi::platform
