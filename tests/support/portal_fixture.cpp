/*
 * Runs the portal simulator for tests on a port the system picks and turns plain requests for
 * trouble into fault records. The constructor starts the server on the portal model, and a failed
 * start marks the running test as failed. The fault helpers fill in the fields their kind uses and
 * hand the record to the model under a path.
 */
#include "support/portal_fixture.h"

#include "platform/http_server.h"

namespace ronavi::test {

PortalFixture::PortalFixture() : server_(portal_) {
  if (!server_.start(0)) ADD_FAILURE() << "portal simulator did not start: " << server_.error_text();
}

PortalFixture::~PortalFixture() { server_.stop(); }

void PortalFixture::fail_with(const std::string& path, int status, std::string body) {
  sim::Fault f;
  f.kind = sim::Fault::Kind::status;
  f.status = status;
  f.body = std::move(body);
  portal_.set_fault(path, f);
}

void PortalFixture::go_silent(const std::string& path) {
  sim::Fault f;
  f.kind = sim::Fault::Kind::silent;
  portal_.set_fault(path, f);
}

void PortalFixture::redirect(const std::string& path, const std::string& location) {
  sim::Fault f;
  f.kind = sim::Fault::Kind::redirect;
  f.location = location;
  portal_.set_fault(path, f);
}

void PortalFixture::answer_raw(const std::string& path, std::string body) {
  sim::Fault f;
  f.kind = sim::Fault::Kind::body;
  f.body = std::move(body);
  portal_.set_fault(path, f);
}

std::optional<sim::RequestRecord> PortalFixture::last(const std::string& path) const {
  auto all = requests_to(path);
  if (all.empty()) return std::nullopt;
  return all.back();
}

// Binds a free port, notes its number while the server is up, then stops it so that connections
// there are refused.
std::string PortalFixture::closed_base_url() {
  platform::HttpServer probe([](const platform::ServerRequest&) { return platform::ServerResponse::hang_up(); });
  if (!probe.start(0)) return "http://127.0.0.1:9";
  int port = probe.port();
  probe.stop();
  return "http://127.0.0.1:" + std::to_string(port);
}

}  // namespace ronavi::test
