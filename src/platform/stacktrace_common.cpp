/*
 * Turns mangled names readable through the C++ ABI's demangler, whose malloc'd result is released
 * with free; null gives an empty string.
 */
#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "platform/stacktrace.h"

namespace ronavi::platform {

std::string demangle(const char* name) {
  if (!name || !*name) return {};
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  if (status == 0 && out) return out.get();
  return name;
}

}  // namespace ronavi::platform
