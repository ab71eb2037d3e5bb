#pragma once
// The session bus for the Linux backends (sd-bus from libsystemd).
//
// A background run must never hang and never start anything: the bus is
// the one in DBUS_SESSION_BUS_ADDRESS (else $XDG_RUNTIME_DIR/bus), never
// one launched for the purpose; a connection is ready within its time
// budget or reported as unusable; calls never auto-start a service.

#include <systemd/sd-bus.h>

#include <cstdint>
#include <memory>
#include <string>

namespace ronavi::platform::linux_backend {

// No flush on close: sd_bus_flush waits for a handshake without our
// budget. Every message we send is a call whose answer we waited for, so
// nothing is left unsent.
struct BusCloser {
  void operator()(sd_bus* b) const { sd_bus_close_unref(b); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

// sd_bus_error that frees itself.
struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  BusError() = default;
  ~BusError() { sd_bus_error_free(&e); }
  BusError(const BusError&) = delete;
  BusError& operator=(const BusError&) = delete;
  sd_bus_error* get() { return &e; }
  std::string name() const { return e.name ? e.name : ""; }
  // The message, else the name, else `fallback`.
  std::string text(const char* fallback) const;
};

// A new connection, authenticated and greeted by the bus within
// `timeout_s` seconds; null with `error` (Chinese, no prefix) otherwise.
// Calls without a timeout of their own get the same budget.
BusPtr open_session_bus(double timeout_s, std::string& error);

// A method call that never auto-starts its service; null when it cannot be
// built (out of memory, a bad name).
MessagePtr new_method_call(sd_bus* bus, const char* dest, const char* path, const char* iface, const char* member);

// Seconds to microseconds for sd_bus_call (at least 1: 0 means the default).
uint64_t to_usec(double seconds);

// The error says the service is not on the bus (nobody owns the name).
bool service_absent(const BusError& err);

}  // namespace ronavi::platform::linux_backend
