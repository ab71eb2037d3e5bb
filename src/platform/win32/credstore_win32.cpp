// Credential store on the Windows Credential Manager: generic credentials
// of the current user. The secret is the UTF-16-LE text without a
// terminating zero; errors carry the Windows error code in decimal.

#include <windows.h>
#include <wincred.h>

#include <string>

#include "platform/credstore.h"
#include "base/win32/wstr.h"

namespace ronavi::platform {
namespace {

using wstr::narrow;
using wstr::widen;

std::string code(DWORD e) { return std::to_string(e); }

// Strict: an odd size or an unpaired surrogate is not text.
bool blob_to_utf8(const BYTE* p, DWORD n, std::string& out) {
  if (n % 2) return false;
  // The size counts bytes and a wchar_t has two on Windows, so a 6-byte blob becomes 3 units. An
  // empty blob skips the copy, so `p` may then be null.
  std::wstring w(n / 2, L'\0');
  if (n) memcpy(w.data(), p, n);
  for (size_t i = 0; i < w.size(); ++i) {
    wchar_t c = w[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // The bounds test comes first, so a high surrogate in the last place is rejected without
      // reading past the end. D83D followed by DE00 passes, and the extra step of `i` keeps DE00
      // from being judged as a lone low surrogate.
      if (i + 1 >= w.size() || w[i + 1] < 0xDC00 || w[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  out = narrow(w);
  return true;
}

class CredManStore : public CredentialStore {
 public:
  CredentialRead read(const std::string& target) override {
    using S = CredentialRead::Status;
    std::wstring t = widen(target);
    PCREDENTIALW cred = nullptr;
    // On success Windows allocates `cred` and the caller must release it with CredFree; the two
    // early returns below have nothing to free.
    if (!CredReadW(t.c_str(), CRED_TYPE_GENERIC, 0, &cred)) {
      DWORD e = GetLastError();
      if (e == ERROR_NOT_FOUND) return {S::not_found, {}, {}};
      return {S::failed, {}, code(e)};
    }
    CredentialRead r{S::found, {}, {}};
    r.entry.target = cred->TargetName ? narrow(cred->TargetName) : target;
    r.entry.user = cred->UserName ? narrow(cred->UserName) : "";
    // A blob that is not text replaces the whole result, so the target and user filled in above
    // are dropped too.
    if (!blob_to_utf8(cred->CredentialBlob, cred->CredentialBlobSize, r.entry.secret))
      r = {S::failed, {}, "blob is not UTF-16-LE text"};
    // Everything in `r` is already a copy of its own, so the buffer can go now.
    CredFree(cred);
    return r;
  }

  CredentialOp write(const std::string& target, const std::string& secret) override {
    using S = CredentialOp::Status;
    std::wstring t = widen(target);
    std::wstring blob = widen(secret);
    CREDENTIALW c{};
    c.Flags = 0;
    c.Type = CRED_TYPE_GENERIC;
    c.TargetName = t.data();
    // The size is in bytes without a terminator: "abc" gives 6, which `blob_to_utf8` turns back
    // into 3 units.
    c.CredentialBlobSize = static_cast<DWORD>(blob.size() * sizeof(wchar_t));
    c.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
    // The entry outlasts the logon session but stays on this computer.
    c.Persist = CRED_PERSIST_LOCAL_MACHINE;
    c.AttributeCount = 0;
    // Comment, Attributes, TargetAlias and UserName stay null: a compound
    // entry carries no user name.
    BOOL ok = CredWriteW(&c, 0);
    // The error code is saved before the wipe and the string building, which could change it.
    DWORD e = ok ? 0 : GetLastError();
    SecureZeroMemory(blob.data(), blob.size() * sizeof(wchar_t));
    if (!ok) return {S::failed, code(e)};
    return {S::done, {}};
  }

  CredentialOp remove(const std::string& target) override {
    using S = CredentialOp::Status;
    std::wstring t = widen(target);
    if (CredDeleteW(t.c_str(), CRED_TYPE_GENERIC, 0)) return {S::done, {}};
    DWORD e = GetLastError();
    if (e == ERROR_NOT_FOUND) return {S::not_found, {}};
    return {S::failed, code(e)};
  }

  CredentialList enumerate(const std::string& filter) override {
    std::wstring f = widen(filter);
    DWORD count = 0;
    PCREDENTIALW* list = nullptr;
    // A null filter lists every credential of the user; an empty string is therefore mapped to
    // null.
    if (!CredEnumerateW(filter.empty() ? nullptr : f.c_str(), 0, &count, &list)) {
      DWORD e = GetLastError();
      // Windows reports "no match" as an error, but for a listing it is a success with no targets.
      if (e == ERROR_NOT_FOUND) return {true, {}, {}};
      return {false, {}, code(e)};
    }
    CredentialList out{true, {}, {}};
    for (DWORD i = 0; i < count; ++i)
      if (list[i] && list[i]->TargetName) out.targets.push_back(narrow(list[i]->TargetName));
    // The array and the entries it points to are one allocation, so a single call frees them all.
    CredFree(list);
    return out;
  }
};

}  // namespace

CredentialStore& system_credential_store() {
  static CredManStore s;
  return s;
}

}  // namespace ronavi::platform
