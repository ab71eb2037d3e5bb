/*
 * Finds the window module beside the running executable, loads it and calls its one exported
 * factory. A path without a directory, a failed load or a missing entry symbol gives null with the
 * reason in why_not. Once the entry is called, the module reports through why_not itself.
 */
#include "app/linux/window_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include "core/logsetup.h"
#include "platform/env.h"

namespace ronavi::app::linux_gtk {

std::unique_ptr<WindowShell> load_window(std::string* why_not) {
  static const Logger log{"ronavi.app.window"};
  auto fail = [&](const std::string& reason) -> std::unique_ptr<WindowShell> {
    if (why_not) *why_not = reason;
    return nullptr;
  };
  // Only next to the running executable: never a path from the
  // environment or the working directory.
  std::string exe = platform::executable_path();
  size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return fail("找不到窗口模块(程序路径未知)");
  std::string dir = exe.substr(0, slash);
  for (const std::string& path : {dir + "/ronavi-window.so"}) {
    if (::access(path.c_str(), F_OK) != 0) continue;
    // Never closed: GTK cannot be unloaded.
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* e = ::dlerror();
      log.error(std::string("window: 窗口模块载入失败: ") + (e ? e : "?"));
      return fail("窗口模块载入失败(可能缺少 GTK 3 或 WebKitGTK 4.1)");
    }
    using Entry = WindowShell* (*)(std::string*);
    // The name and the signature are a contract with the module: dlsym returns an untyped address,
    // so the cast would hide a mismatch.
    auto entry = reinterpret_cast<Entry>(::dlsym(h, "ronavi_gtk_window_v1"));
    if (!entry) return fail("窗口模块不完整");
    return std::unique_ptr<WindowShell>(entry(why_not));
  }
  return fail("找不到窗口模块 ronavi-window.so");
}

}  // namespace ronavi::app::linux_gtk
