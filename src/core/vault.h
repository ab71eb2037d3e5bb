#pragma once
// Credential vault: the campus password of one student number for the
// current user. The credential store is primary; a protected backup file
// in the data directory mirrors the last good password, and a state file
// shared by both processes records the store's health. Reads heal: a lost
// entry is written back from the backup, a failing store is rebuilt in
// REBUILD_ROUNDS rounds before the backup serves alone.
//
// The password leaves only as get_password's result: never in a log line,
// an error text or a file in the clear. No lock is taken; files are
// replaced atomically, so concurrent processes see whole files.

#include <optional>
#include <stdexcept>
#include <string>

namespace ronavi::platform {
struct Ports;
}  // namespace ronavi::platform

namespace ronavi::vault {

inline const std::string _SERVICE = "Ronavi";
constexpr int REBUILD_ROUNDS = 3;

inline const std::string STATE_OK = "ok";
inline const std::string STATE_REBUILDING = "rebuilding";
inline const std::string STATE_DEGRADED = "degraded";
inline const std::string STATE_FAILED = "failed";

// A password that cannot be stored, or an enumeration that failed. The
// message is the user's text and never holds the password.
class VaultError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Stores the password under "<uid>@<service>", mirrors the backup and sets
// the state to ok. Throws VaultError "学号与密码不能为空" or
// "凭据管理器操作失败(set): <error>".
void set_password(const platform::Ports& ports, const std::string& uid, const std::string& password,
                  const std::string& service = _SERVICE);

// The password, healing on the way; nullopt when there is none. Never throws.
std::optional<std::string> get_password(const platform::Ports& ports, const std::string& uid,
                                        const std::string& service = _SERVICE);

// Whether get_password gives a password (with all its side effects).
bool has_password(const platform::Ports& ports, const std::string& uid, const std::string& service = _SERVICE);

// Deletes the compound and the bare entry, and the backup when it names
// this uid. Never throws.
void delete_password(const platform::Ports& ports, const std::string& uid, const std::string& service = _SERVICE);

// Stores the new password under new_uid, then deletes old_uid's entries
// when old_uid is non-empty and differs. Throws what set_password throws.
void rekey(const platform::Ports& ports, const std::string& old_uid, const std::string& new_uid,
           const std::string& password, const std::string& service = _SERVICE);

// Deletes every entry of the service ("<service>" and "*@<service>"), its
// backup file and the state file; gives the number of entries deleted.
// Throws VaultError "凭据枚举失败: <error>" when the store cannot list.
int delete_all_service_entries(const platform::Ports& ports, const std::string& service = _SERVICE);

// One of ok, rebuilding, degraded, failed, read from the state file on
// every call. Never throws.
std::string get_state();
inline std::string state() { return get_state(); }

// vault_backup.json for the default service, vault_backup_<service>.json
// otherwise, in the data directory.
std::string backup_path(const std::string& service = _SERVICE);
// vault_state.json in the data directory.
std::string state_path();

}  // namespace ronavi::vault
