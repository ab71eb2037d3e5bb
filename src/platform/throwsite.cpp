// Where each error was thrown, for the logs and crash records. The C++
// runtime's throw entry is wrapped at link time (--wrap=__cxa_throw), so a
// handler far up the stack can still name the function that failed. A throw
// keeps only return addresses; symbols are looked up when a trace is
// written. `throw;` goes through __cxa_rethrow and keeps the first site.

#include <typeinfo>

#include "platform/stacktrace.h"

namespace ronavi::platform::throwsite {

constexpr int kFrames = 40;
constexpr unsigned kSites = 4;  // errors raised while handling another

struct Site {
  const void* obj = nullptr;
  const std::type_info* type = nullptr;
  int n = 0;
  void* frames[kFrames];
};

struct Ring {
  Site sites[kSites];
  unsigned next = 0;
};

thread_local Ring t_ring;

}  // namespace ronavi::platform::throwsite

namespace ronavi::platform {

std::vector<std::string> throw_site_frames(const void* thrown, const std::type_info& type) {
  using namespace throwsite;
  if (!thrown) return {};
  const Ring& r = t_ring;
  for (unsigned i = 1; i <= kSites; ++i) {
    const Site& s = r.sites[(r.next - i) % kSites];
    if (s.obj == thrown && s.type && *s.type == type) return describe_addresses(s.frames, s.n);
  }
  return {};
}

}  // namespace ronavi::platform

extern "C" {
[[noreturn]] void __real___cxa_throw(void* obj, std::type_info* type, void (*dest)(void*));

[[noreturn]] void __wrap___cxa_throw(void* obj, std::type_info* type, void (*dest)(void*)) {
  using namespace ronavi::platform::throwsite;
  Ring& r = t_ring;
  Site& s = r.sites[r.next % kSites];
  s.obj = nullptr;  // never a half-written match
  s.n = ronavi::platform::capture_addresses(s.frames, kFrames, 1);
  s.type = type;
  s.obj = obj;
  ++r.next;
  __real___cxa_throw(obj, type, dest);
}
}
