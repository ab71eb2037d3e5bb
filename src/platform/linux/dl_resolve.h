// Filling a table of function pointers from a library opened at run time.
#pragma once

#include <dlfcn.h>

namespace ronavi::platform::linux_backend {

// Resolves `name` in the library `h` into `fn`; false when it is missing.
template <class F>
bool dl_resolve(void* h, F*& fn, const char* name) {
  fn = reinterpret_cast<F*>(::dlsym(h, name));
  return fn != nullptr;
}

}  // namespace ronavi::platform::linux_backend
