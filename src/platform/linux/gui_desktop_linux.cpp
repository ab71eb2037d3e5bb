/*
 * Turns SIGINT, SIGTERM or a request_stop call into the end of one blocking wait. The signal path
 * only sets a flag, which wait_for_stop notices at its next tick; request_stop sets a second flag
 * under the mutex and wakes the waiter at once.
 */
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "platform/gui_desktop.h"

namespace ronavi::platform {
namespace {

volatile sig_atomic_t g_signalled = 0;
std::mutex g_mu;
std::condition_variable g_cv;
bool g_requested = false;

void on_signal(int) { g_signalled = 1; }

}  // namespace

ActivateResult activate_window(const std::string&, std::string*) { return ActivateResult::not_found; }

void show_error_message(const std::string& text, const std::string& caption) {
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  std::fflush(stderr);
}

void arm_stop_requests(const std::string&) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void wait_for_stop() {
  std::unique_lock lk(g_mu);
  // A signal handler may not touch the condition variable: look at its
  // flag every tick.
  while (!g_requested && !g_signalled) g_cv.wait_for(lk, std::chrono::milliseconds(100));
}

void request_stop() {
  // Holding the mutex keeps the notify from falling between the waiter's test of the flag and its
  // sleep.
  std::lock_guard lk(g_mu);
  g_requested = true;
  g_cv.notify_all();
}

}  // namespace ronavi::platform
