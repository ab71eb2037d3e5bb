// ronavi-feedback-sim: the program site's feedback endpoint as a program,
// for development, demos and tests. See the README.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "feedback_sim.h"

namespace {
// Returns the exit code, so main can print the text and leave in one statement.
int usage() {
  std::fprintf(stderr,
               "usage: ronavi-feedback-sim [--port N] [--port-file PATH]\n"
               "                           [--mode accept|degraded|invalid|rate_limited|server_error|silent|not_json]\n"
               "                           [--status 5xx]\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace ronavi;
  sim::FeedbackSink sink;
  sim::ListenArgs listen;
  int status = 503;
  sim::FbMode mode = sim::FbMode::accept;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[++i] : nullptr;
    if (!v) return usage();
    if (sim::take_listen_flag(a, v, listen)) continue;
    if (a == "--status")
      status = std::atoi(v);
    else if (a == "--mode") {
      auto m = sim::fb_mode_from(v);
      if (!m) return usage();
      mode = *m;
    } else
      return usage();
  }
  if (status < 500 || status > 599) return usage();
  sink.set_mode(mode, status);
  sim::FeedbackServer server(sink);
  return sim::serve_until_signal("ronavi-feedback-sim", server, listen);
}
