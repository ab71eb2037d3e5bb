#pragma once
// The campus portal simulator on an ephemeral loopback port, in-process.
// Use it as a member of a test fixture, or derive from PortalTest:
//
//   PortalFixture portal;                       // started
//   portal.add_account("2020123456", "pw");
//   drcom::login_ex(portal.base_url(), ...);
//   portal.last("/drcom/login")->param("upass");

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "portal_sim.h"

namespace ronavi::test {

class PortalFixture {
 public:
  PortalFixture();  // starts; a failed bind fails the test (ADD_FAILURE)
  ~PortalFixture();
  PortalFixture(const PortalFixture&) = delete;
  PortalFixture& operator=(const PortalFixture&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const { return server_.base_url(); }
  int port() const { return server_.port(); }
  // The model itself: every control method (sessions, answers, faults, the
  // request log).
  sim::Portal& portal() { return portal_; }

  // Shorthands for the common controls.
  void add_account(const std::string& account, const std::string& password) { portal_.add_account(account, password); }
  void set_session(std::optional<std::string> account) { portal_.set_session(std::move(account)); }
  std::optional<std::string> session() const { return portal_.session(); }
  void set_login_answer(sim::LoginAnswer a, int waitsec = 0) { portal_.set_login_answer(a, waitsec); }
  void push_login_answer(sim::LoginAnswer a, int waitsec = 0) { portal_.push_login_answer(a, waitsec); }
  // HTTP status (with an optional body) on a path, e.g. fail_with("/", 500).
  void fail_with(const std::string& path, int status, std::string body = {});
  // Accepts the connection on a path, then never answers.
  void go_silent(const std::string& path);
  void redirect(const std::string& path, const std::string& location);
  // 200 with these bytes as the body.
  void answer_raw(const std::string& path, std::string body);
  void clear_faults() { portal_.clear_faults(); }

  std::vector<sim::RequestRecord> requests() const { return portal_.requests(); }
  std::vector<sim::RequestRecord> requests_to(const std::string& path) const { return portal_.requests_to(path); }
  // The latest request to a path.
  std::optional<sim::RequestRecord> last(const std::string& path) const;
  size_t count(const std::string& path) const { return requests_to(path).size(); }

  // A base URL on which nothing listens (a port that was just closed).
  static std::string closed_base_url();

 private:
  sim::Portal portal_;
  sim::PortalServer server_;
};

// A gtest fixture holding a started simulator as `portal`.
class PortalTest : public ::testing::Test {
 protected:
  PortalFixture portal;
};

}  // namespace ronavi::test
