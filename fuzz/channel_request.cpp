// The head of a request to the window's channel (request line, headers,
// declared length) and the front-end file it may name.
#include "fuzz_common.h"
#include "platform/http_server.h"

using namespace ronavi;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string root = [] {
    auto dir = fuzz::data_dir() / "static";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "index.html") << "<html></html>";
    return dir.string();
  }();
  platform::ServerRequest req;
  size_t length = 0;
  if (platform::parse_request_head(fuzz::bytes(data, size), req, length) != 0) return 0;
  if (auto path = platform::static_file_path(root, req.path)) {
    // Nothing outside the front-end folder is ever served.
    if (path->compare(0, root.size(), root) != 0) __builtin_trap();
  }
  (void)req.header("Host");
  return 0;
}
