// ronavi-feedback-sim: the program site's feedback endpoint as a program,
// for development, demos and tests. See the README.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../sim_common/sim_main.h"
#include "feedback_sim.h"

namespace {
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
  int port = 0, status = 503;
  std::string port_file;
  sim::FbMode mode = sim::FbMode::accept;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[++i] : nullptr;
    if (!v) return usage();
    if (a == "--port") port = std::atoi(v);
    else if (a == "--port-file") port_file = v;
    else if (a == "--status") status = std::atoi(v);
    else if (a == "--mode") {
      auto m = sim::fb_mode_from(v);
      if (!m) return usage();
      mode = *m;
    } else return usage();
  }
  if (status < 500 || status > 599) return usage();
  sink.set_mode(mode, status);
  sim::FeedbackServer server(sink);
  if (!server.start(port)) {
    std::fprintf(stderr, "ronavi-feedback-sim: %s\n", server.error_text().c_str());
    return 1;
  }
  if (!sim::write_port_file(port_file, server.port())) {
    std::fprintf(stderr, "ronavi-feedback-sim: cannot write %s\n", port_file.c_str());
    return 1;
  }
  std::printf("ronavi-feedback-sim listening on %s\n", server.base_url().c_str());
  std::fflush(stdout);
  sim::wait_for_signal();
  server.stop();
  return 0;
}
