#pragma once
// Credential store port: generic secrets of the current user, keyed by a
// target name. Windows Credential Manager on Windows, the Secret Service
// (over sd-bus) on Linux.
//
// Two entry forms exist: a compound target ("<uid>@<service>", no user
// name) and an older bare target ("<service>", the user name carries the
// uid). Only the compound form is ever written.
//
// Every method may be called from any thread, blocks for a bounded time
// (a backend that cannot answer in time reports a failure), never shows a
// prompt, and never throws. Error texts name the failure (for Windows the
// system error code in decimal) and never contain a secret.

#include <string>
#include <vector>

namespace ronavi::platform {

struct CredentialEntry {
  std::string target;
  std::string user;    // "" when the entry carries no user name
  std::string secret;  // UTF-8
};

struct CredentialRead {
  enum class Status { found, not_found, failed };
  Status status = Status::failed;
  CredentialEntry entry;  // set when found
  std::string error;      // set when failed

  bool found() const { return status == Status::found; }
  bool failed() const { return status == Status::failed; }
};

struct CredentialOp {
  enum class Status { done, not_found, failed };
  Status status = Status::failed;
  std::string error;  // set when failed

  bool failed() const { return status == Status::failed; }
};

struct CredentialList {
  bool ok = false;
  std::vector<std::string> targets;
  std::string error;  // set when !ok
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The entry stored under exactly this target. not_found when there is
  // none; failed when the store could not be asked (unavailable, locked,
  // timed out) or the stored secret is not valid text.
  virtual CredentialRead read(const std::string& target) = 0;

  // Stores `secret` under `target` in the compound form (no user name),
  // replacing whatever entry had this target, so no older value survives.
  // done or failed (never not_found).
  virtual CredentialOp write(const std::string& target, const std::string& secret) = 0;

  // Deletes the entry of this target. done when one was deleted, not_found
  // when there was none, failed otherwise.
  virtual CredentialOp remove(const std::string& target) = 0;

  // Target names of the current user's entries. `filter` "" lists all;
  // otherwise a literal name, optionally ending in one "*" that matches any
  // rest (the Credential Manager's filter form). No entry is an empty list,
  // not a failure.
  virtual CredentialList enumerate(const std::string& filter = "") = 0;
};

// True when `target` matches an enumerate() filter.
bool credential_filter_matches(const std::string& filter, const std::string& target);

// The process-wide backend of this platform.
CredentialStore& system_credential_store();

}  // namespace ronavi::platform
