// ronavi-portal-sim: the campus portal simulator as a program, for
// development, demos and process tests. See docs/portal-sim.md.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "portal_sim.h"

namespace {

// Returns 2 so that main can hand the result straight back as the exit status.
int usage() {
  std::fprintf(stderr,
               "usage: ronavi-portal-sim [--port N] [--port-file PATH] [--account UID:PASSWORD]...\n"
               "                         [--session ACCOUNT] [--login-answer NAME [--waitsec N]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ronavi;
  // Declared before the server, which keeps a reference to it and so must be destroyed first.
  sim::Portal portal;
  sim::ListenArgs listen;
  sim::LoginAnswer answer = sim::LoginAnswer::normal;
  int waitsec = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Each flag takes a value, so this consumes two arguments per round; a last flag without one
    // ends in the usage text.
    const char* v = i + 1 < argc ? argv[++i] : nullptr;
    if (!v) return usage();
    if (sim::take_listen_flag(a, v, listen)) continue;
    if (a == "--account") {
      // The account holds no ":", the password may.
      std::string s = v;
      // Splits at the first colon: "2023:a:b" gives account "2023" and password "a:b", while ":x"
      // is refused for its empty account.
      size_t colon = s.find(':');
      if (colon == std::string::npos || colon == 0) return usage();
      portal.add_account(s.substr(0, colon), s.substr(colon + 1));
    } else if (a == "--session") {
      portal.set_session(std::string(v));
    } else if (a == "--login-answer") {
      auto ans = sim::login_answer_from(v);
      if (!ans) return usage();
      answer = *ans;
    } else if (a == "--waitsec") {
      waitsec = std::atoi(v);
    } else {
      return usage();
    }
  }

  // Applied after the loop so that --login-answer and --waitsec may come in either order.
  portal.set_login_answer(answer, waitsec);
  sim::PortalServer server(portal);
  return sim::serve_until_signal("ronavi-portal-sim", server, listen);
}
