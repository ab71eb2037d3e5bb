#include "platform/linux/session_bus.h"

#include <time.h>

#include <cerrno>
#include <cstring>

namespace ronavi::platform::linux_backend {
namespace {

uint64_t now_usec() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

std::string errno_text(int r) { return std::strerror(r < 0 ? -r : r); }

}  // namespace

std::string BusError::text(const char* fallback) const {
  if (e.message && *e.message) return e.message;
  if (e.name && *e.name) return e.name;
  return fallback;
}

BusPtr open_session_bus(double timeout_s, std::string& error) {
  // DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus; no autolaunch.
  sd_bus* raw = nullptr;
  int r = sd_bus_open_user(&raw);
  if (r == -ENOMEDIUM) {
    error = "没有会话总线(DBUS_SESSION_BUS_ADDRESS 和 XDG_RUNTIME_DIR 都未设置)";
    return nullptr;
  }
  if (r < 0) {
    error = "会话总线连不上: " + errno_text(r);
    return nullptr;
  }
  BusPtr bus(raw);
  const uint64_t budget = to_usec(timeout_s);
  if ((r = sd_bus_set_method_call_timeout(raw, budget)) < 0) {
    error = "会话总线连不上: " + errno_text(r);
    return nullptr;
  }
  // sd_bus_call would wait for the handshake with the library's own
  // time-outs (a minute and more); this wait keeps to the budget.
  const uint64_t deadline = now_usec() + budget;
  while ((r = sd_bus_is_ready(raw)) == 0) {
    r = sd_bus_process(raw, nullptr);
    if (r < 0) break;
    if (r > 0) continue;
    uint64_t now = now_usec();
    if (now >= deadline) {
      error = "会话总线超时";
      return nullptr;
    }
    r = sd_bus_wait(raw, deadline - now);
    if (r < 0) break;
  }
  if (r < 0) {
    error = "会话总线连不上: " + errno_text(r);
    return nullptr;
  }
  return bus;
}

MessagePtr new_method_call(sd_bus* bus, const char* dest, const char* path, const char* iface, const char* member) {
  sd_bus_message* m = nullptr;
  if (sd_bus_message_new_method_call(bus, &m, dest, path, iface, member) < 0) return nullptr;
  MessagePtr out(m);
  if (sd_bus_message_set_auto_start(m, 0) < 0) return nullptr;
  return out;
}

uint64_t to_usec(double seconds) {
  double us = seconds * 1e6;
  return us < 1 ? 1 : static_cast<uint64_t>(us);
}

bool service_absent(const BusError& err) {
  return sd_bus_error_has_names(&err.e, SD_BUS_ERROR_SERVICE_UNKNOWN, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
}

}  // namespace ronavi::platform::linux_backend
