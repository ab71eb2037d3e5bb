// Test program: one feedback submission through the real queue, as the
// page's send button makes it. Usage: ronavi_fb_submit <kind> <what> [<contact>]
// Prints the outcome as JSON; exit 0 unless the submission itself failed.
#include <cstdio>
#include <exception>

#include "core/feedback.h"
#include "platform/ports.h"
#include "core/logsetup.h"

int main(int argc, char** argv) {
  using namespace ronavi;
  if (argc < 3) {
    std::fprintf(stderr, "usage: ronavi_fb_submit <problem|suggestion> <what> [<contact>]\n");
    return 2;
  }
  logsetup::setup();
  Json kind = Json::array({argv[1]});
  std::string what = argv[2], contact = argc > 3 ? argv[3] : "";
  if (auto msg = feedback::validate_input(kind, what, contact)) {
    std::printf("%s\n", json::dump_compact(Json{{"invalid", *msg}}).c_str());
    return 3;
  }
  try {
    std::printf("%s\n",
                json::dump_compact(feedback::submit(platform::system_ports(), kind, what, contact).to_json()).c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "submit failed: %s\n", e.what());
    return 1;
  }
}
