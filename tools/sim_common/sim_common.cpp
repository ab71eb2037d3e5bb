#include "sim_common.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>
#include <utility>

namespace ronavi::sim {
namespace {

std::atomic<bool> g_stop{false};

// An empty path means no port file was asked for and counts as success.
bool write_port_file(const std::string& path, int port) {
  if (path.empty()) return true;
  std::string tmp = path + ".tmp";
  {
    // The inner scope closes the stream before the rename, so the number is flushed and the file
    // is no longer open.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << port << "\n";
    if (!f) return false;
  }
  // On Windows rename fails when the target exists, so a file left by an earlier run has to go
  // first.
  std::remove(path.c_str());
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

SimServer::SimServer(platform::ServerHandler handler, platform::ServerLimits limits)
    : server_(std::move(handler), limits) {}

SimServer::~SimServer() { stop(); }

bool SimServer::start(int port) {
  if (!server_.start(port)) return false;
  on_started();
  return true;
}

void SimServer::stop() { server_.stop(); }

std::string SimServer::base_url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

bool loopback_host(const platform::ServerRequest& req) {
  std::string host = req.header("Host").value_or("");
  // Drops the port: "localhost:8080" gives "localhost". Without a colon rfind returns npos and the
  // whole text stays; a missing Host header becomes "" and is refused.
  std::string name = host.substr(0, host.rfind(':'));
  return name == "127.0.0.1" || name == "localhost";
}

platform::ServerResponse json_answer(int status, const Json& body) {
  return platform::ServerResponse::text(status, json::dump_compact(body), "application/json; charset=utf-8");
}

bool take_listen_flag(std::string_view flag, const char* value, ListenArgs& out) {
  if (flag == "--port")
    out.port = std::atoi(value);
  else if (flag == "--port-file")
    out.port_file = value;
  else
    return false;
  return true;
}

int serve_until_signal(const char* name, SimServer& server, const ListenArgs& listen) {
  if (!server.start(listen.port)) {
    std::fprintf(stderr, "%s: %s\n", name, server.error_text().c_str());
    return 1;
  }
  if (!write_port_file(listen.port_file, server.port())) {
    std::fprintf(stderr, "%s: cannot write %s\n", name, listen.port_file.c_str());
    return 1;
  }
  std::printf("%s listening on %s\n", name, server.base_url().c_str());
  std::fflush(stdout);
  // A lambda without captures converts to the plain function pointer signal() takes, which is why
  // the flag lives at namespace scope.
  std::signal(SIGINT, [](int) { g_stop = true; });
  std::signal(SIGTERM, [](int) { g_stop = true; });
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.stop();
  return 0;
}

}  // namespace ronavi::sim
