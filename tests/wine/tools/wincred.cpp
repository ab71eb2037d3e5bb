// Test program for the installer tests, on the real Credential Manager.
//   ronavi_wincred store <uid>   stores the password read from standard
//                                input through the program's vault
//   ronavi_wincred count         prints how many entries the program's
//                                credential service holds
#include <windows.h>
// windows.h first
#include <wincred.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "core/vault.h"
#include "platform/ports.h"

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "store" && argc == 3) {
    std::string pw;
    std::getline(std::cin, pw);
    ronavi::vault::set_password(ronavi::platform::system_ports(), argv[2], pw);
    return ronavi::vault::has_password(ronavi::platform::system_ports(), argv[2]) ? 0 : 1;
  }
  if (cmd == "count" && argc == 2) {
    // A filter may only end in "*": take all and match the suffix here.
    DWORD n = 0, ours = 0;
    PCREDENTIALW* creds = nullptr;
    if (CredEnumerateW(nullptr, 0, &n, &creds)) {
      const std::wstring suffix = L"@Ronavi";
      for (DWORD i = 0; i < n; ++i) {
        std::wstring t = creds[i]->TargetName ? creds[i]->TargetName : L"";
        if (t.size() >= suffix.size() && t.compare(t.size() - suffix.size(), suffix.size(), suffix) == 0) ++ours;
      }
      CredFree(creds);
    } else if (GetLastError() != ERROR_NOT_FOUND) {
      return 1;
    }
    std::printf("%lu\n", static_cast<unsigned long>(ours));
    return 0;
  }
  std::fprintf(stderr, "usage: ronavi_wincred store <uid> | count\n");
  return 2;
}
