/*
 * Opens libgio once and fills the table that other code calls GLib through. The define must
 * precede the include, or the header's redirecting macros would rewrite the member names used
 * here.
 */
#define RONAVI_GIO_LOADER
#include "platform/linux/gio_runtime.h"

#include <string>

#include "base/log.h"
#include "platform/linux/dl_resolve.h"

namespace ronavi::platform::linux_backend {

const Gio& gio() {
  static const Gio table = [] {
    Gio t;
    // gio's handle also finds the symbols of glib and gobject it links.
    void* h = ::dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* why = ::dlerror();
      Logger{"ronavi.platform.gio"}.warning(std::string("gio: GLib/GIO 加载失败,通知与密钥环写入不可用: ") + (why ? why : "?"));
      return t;
    }
    bool all = true;
// The lookup stands before `&& all`, so one miss does not skip the remaining names.
#define RONAVI_GIO_GET(name) all = dl_resolve(h, t.name, #name) && all;
    RONAVI_GIO_FUNCTIONS(RONAVI_GIO_GET)
#undef RONAVI_GIO_GET
    if (!all) {
      Logger{"ronavi.platform.gio"}.warning("gio: GLib/GIO 缺少所需的函数,通知与密钥环写入不可用");
      return Gio{};
    }
    t.ok = true;
    return t;
  }();
  return table;
}

}  // namespace ronavi::platform::linux_backend
