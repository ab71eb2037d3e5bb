#pragma once
// What the simulators share: a model's handler on a loopback server, the
// admin-path helpers, and the program's start (port file, listening line,
// serving until SIGINT / SIGTERM).

#include <string>
#include <string_view>

#include "base/json.h"
#include "platform/http_server.h"

namespace ronavi::sim {

class SimServer {
 public:
  // `handler` must not use the derived server: it may still run while the
  // base stops the server.
  explicit SimServer(platform::ServerHandler handler, platform::ServerLimits limits = {});
  virtual ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  bool start(int port = 0);
  void stop();
  int port() const { return server_.port(); }
  std::string base_url() const;
  const std::string& error_text() const { return server_.error_text(); }

 protected:
  // Lets a model learn where it is served, before the first request.
  virtual void on_started() {}

 private:
  platform::HttpServer server_;
};

// The admin paths hold what clients sent: a page that reaches the port
// under a foreign host name (DNS rebinding) is refused.
bool loopback_host(const platform::ServerRequest& req);

// Compact JSON, UTF-8.
platform::ServerResponse json_answer(int status, const Json& body);

// /__sim/state: GET answers the state; any other method applies the body
// (empty: {}) as a change and answers the new state.
template <class Model>
platform::ServerResponse state_answer(Model& model, const platform::ServerRequest& req) {
  if (req.method == "GET") return json_answer(200, model.state_json());
  auto body = json::parse(req.body.empty() ? std::string_view("{}") : std::string_view(req.body));
  if (!body) return json_answer(400, Json{{"error", "body is not JSON"}});
  std::string err;
  if (!model.apply_json(*body, &err)) return json_answer(400, Json{{"error", err}});
  return json_answer(200, model.state_json());
}

struct ListenArgs {
  int port = 0;
  std::string port_file;
};

// Takes "--port N" and "--port-file PATH"; false for any other flag.
bool take_listen_flag(std::string_view flag, const char* value, ListenArgs& out);

// Starts `server` on the asked port, writes the port file (whole, so a
// reader never sees half a number), prints "<name> listening on <url>" and
// serves until SIGINT / SIGTERM. The program's exit code.
int serve_until_signal(const char* name, SimServer& server, const ListenArgs& listen);

}  // namespace ronavi::sim
