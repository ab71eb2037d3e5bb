// A stand-in for logind on a private bus (the one DBUS_SYSTEM_BUS_ADDRESS
// names): owns org.freedesktop.login1 and, on each SIGUSR1, announces a
// sleep and the resume after it (PrepareForSleep true, then false). Prints
// "ready" once it owns the name; ends on SIGTERM.

#include <signal.h>
#include <systemd/sd-bus.h>

#include <cstdio>

namespace {

volatile sig_atomic_t g_resume = 0, g_stop = 0;

void on_usr1(int) { g_resume = 1; }
void on_term(int) { g_stop = 1; }

int emit(sd_bus* bus, int starting) {
  return sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                            starting);
}

}  // namespace

int main() {
  signal(SIGUSR1, on_usr1);
  signal(SIGTERM, on_term);
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0 || sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) {
    std::fputs("fake_logind: no bus or name\n", stderr);
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  while (!g_stop) {
    if (g_resume) {
      g_resume = 0;
      if (emit(bus, 1) < 0 || emit(bus, 0) < 0) std::fputs("fake_logind: emit failed\n", stderr);
      sd_bus_flush(bus);
    }
    while (sd_bus_process(bus, nullptr) > 0) {
    }
    sd_bus_wait(bus, 100000);  // 0.1 s, so a signal is seen soon
  }
  sd_bus_flush_close_unref(bus);
  return 0;
}
