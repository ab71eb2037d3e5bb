// DPAPI in the current user's scope, without any prompt.

#include <windows.h>
#include <wincrypt.h>

#include <string>

#include "platform/protect.h"

namespace ronavi::platform {
namespace {

// Kept per thread: each call clears it first, so last_error() describes the latest call on the
// same thread and stays empty after a success.
thread_local std::string t_error;

class DpapiProtector : public DataProtector {
 public:
  std::optional<std::string> protect(std::string_view plain) override {
    t_error.clear();
    // The const_cast only satisfies DATA_BLOB's non-const pointer; the input is read, not changed.
    // cbData is 32 bits wide, so the input must be under 4 GiB.
    DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      t_error = std::to_string(GetLastError());
      return std::nullopt;
    }
    // DPAPI allocates the output buffer and the caller must release it with LocalFree, so the
    // bytes are copied out first.
    std::string r(reinterpret_cast<const char*>(out.pbData), out.cbData);
    LocalFree(out.pbData);
    return r;
  }

  std::optional<std::string> unprotect(std::string_view blob) override {
    t_error.clear();
    DATA_BLOB in{static_cast<DWORD>(blob.size()), reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      t_error = std::to_string(GetLastError());
      return std::nullopt;
    }
    std::string r(reinterpret_cast<const char*>(out.pbData), out.cbData);
    // The plaintext is wiped before its memory goes back to the heap; unlike memset, this call is
    // not optimised away.
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return r;
  }

  std::string last_error() const override { return t_error; }
};

}  // namespace

DataProtector& system_data_protector() {
  static DpapiProtector p;
  return p;
}

}  // namespace ronavi::platform
