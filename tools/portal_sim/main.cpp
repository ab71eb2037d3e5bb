// ronavi-portal-sim: the campus portal simulator as a program, for
// development, demos and process tests. See docs/portal-sim.md.

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "portal_sim.h"

namespace {

std::atomic<bool> g_stop{false};
void on_signal(int) { g_stop = true; }

int usage() {
  std::fprintf(stderr,
               "usage: ronavi-portal-sim [--port N] [--port-file PATH] [--account UID:PASSWORD]...\n"
               "                         [--session ACCOUNT] [--login-answer NAME [--waitsec N]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ronavi;
  sim::Portal portal;
  int port = 0;
  std::string port_file;
  sim::LoginAnswer answer = sim::LoginAnswer::normal;
  int waitsec = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--port") {
      const char* v = value();
      if (!v) return usage();
      port = std::atoi(v);
    } else if (a == "--port-file") {
      const char* v = value();
      if (!v) return usage();
      port_file = v;
    } else if (a == "--account") {
      const char* v = value();
      if (!v) return usage();
      // The account holds no ":", the password may.
      std::string s = v;
      size_t colon = s.find(':');
      if (colon == std::string::npos || colon == 0) return usage();
      portal.add_account(s.substr(0, colon), s.substr(colon + 1));
    } else if (a == "--session") {
      const char* v = value();
      if (!v) return usage();
      portal.set_session(std::string(v));
    } else if (a == "--login-answer") {
      const char* v = value();
      auto ans = v ? sim::login_answer_from(v) : std::nullopt;
      if (!ans) return usage();
      answer = *ans;
    } else if (a == "--waitsec") {
      const char* v = value();
      if (!v) return usage();
      waitsec = std::atoi(v);
    } else {
      return usage();
    }
  }

  portal.set_login_answer(answer, waitsec);
  sim::PortalServer server(portal);
  if (!server.start(port)) {
    std::fprintf(stderr, "ronavi-portal-sim: %s\n", server.error_text().c_str());
    return 1;
  }
  if (!port_file.empty()) {
    // Written whole under a temporary name, so a reader never sees half a number.
    std::string tmp = port_file + ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f << server.port() << "\n";
      if (!f) {
        std::fprintf(stderr, "ronavi-portal-sim: cannot write %s\n", port_file.c_str());
        return 1;
      }
    }
    std::remove(port_file.c_str());
    if (std::rename(tmp.c_str(), port_file.c_str()) != 0) {
      std::fprintf(stderr, "ronavi-portal-sim: cannot write %s\n", port_file.c_str());
      return 1;
    }
  }
  std::printf("ronavi-portal-sim listening on %s\n", server.base_url().c_str());
  std::fflush(stdout);

  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.stop();
  return 0;
}
