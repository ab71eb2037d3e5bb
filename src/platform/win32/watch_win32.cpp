// Windows has no resident watcher: the Ronavi-Network task starts the
// network pass when a network connects.

#include <cstdio>

#include "core/watch.h"

namespace ronavi::watch {

int run_system(const platform::Ports&, const std::function<Json()>&) {
  std::fputs("ronavi: --watch 只在 Linux 上用;Windows 上由计划任务 Ronavi-Network 在连上网络时检查登录\n", stderr);
  return 2;
}

}  // namespace ronavi::watch
