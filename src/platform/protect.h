#pragma once
// Data protection port: seals bytes so that only the current user on this
// machine can open them again. CryptProtectData on Windows, AES-256-GCM
// with a per-user key file on Linux.
//
// Any thread; never throws; never prompts. A blob sealed by another user,
// machine or key, or altered in any byte, does not open.

#include <optional>
#include <string>
#include <string_view>

namespace ronavi::platform {

class DataProtector {
 public:
  virtual ~DataProtector() = default;
  // The sealed form of `plain`; nullopt when sealing is impossible.
  virtual std::optional<std::string> protect(std::string_view plain) = 0;
  // The original bytes; nullopt for a blob that does not open here.
  virtual std::optional<std::string> unprotect(std::string_view blob) = 0;
  // Why the last call of this thread failed, for log lines ("" if unknown).
  virtual std::string last_error() const { return {}; }
};

DataProtector& system_data_protector();

}  // namespace ronavi::platform
