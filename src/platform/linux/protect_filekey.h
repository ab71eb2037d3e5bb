#pragma once
// AES-256-GCM data protector with a per-user key file.

#include <memory>
#include <string>

#include "platform/protect.h"

namespace ronavi::platform::linux_backend {

// ${XDG_CONFIG_HOME:-~/.config}/ronavi/vault.key: outside the data
// directory, so a copied data folder carries no key.
std::string default_key_path();

// A protector whose key lives in `key_path`; the file (mode 0600, folder
// 0700) is made with 32 random bytes on first use. An empty path means
// default_key_path() at each call.
std::unique_ptr<DataProtector> make_file_key_protector(const std::string& key_path = "");

}  // namespace ronavi::platform::linux_backend
