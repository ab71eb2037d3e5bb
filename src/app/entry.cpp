#include "app/entry.h"

#include <cstdio>

#include "core/logsetup.h"

namespace ronavi::entry {

int main(const std::vector<std::string>& args) {
  (void)args;
  logsetup::setup();
  std::fprintf(stderr, "ronavi: this mode is not built yet\n");
  return 2;
}

}  // namespace ronavi::entry
