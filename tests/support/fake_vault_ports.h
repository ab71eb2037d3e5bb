#pragma once
// In-memory doubles of the credential store and data protector ports.
// Fields are public: a test scripts failures and reads what was asked.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/credstore.h"
#include "platform/protect.h"

namespace ronavi::test {

class MemoryCredentialStore : public platform::CredentialStore {
 public:
  std::map<std::string, platform::CredentialEntry> entries;
  // Non-empty: every call of that kind fails with this error text.
  std::string fail_read, fail_write, fail_remove, fail_enum;
  // Failure for one target only (read and write).
  std::map<std::string, std::string> fail_target;
  // When set and giving a value, that value is the read's answer.
  std::function<std::optional<platform::CredentialRead>(const std::string& target)> read_hook;
  // Called before each write (tests look at the vault's state there).
  std::function<void(const std::string& target)> on_write;
  std::vector<std::string> reads, writes, removes;
  int enums = 0;

  // Seeds an entry of the older bare form (user name = uid).
  void put_bare(const std::string& target, const std::string& user, const std::string& secret) {
    entries[target] = {target, user, secret};
  }

  platform::CredentialRead read(const std::string& target) override {
    reads.push_back(target);
    using S = platform::CredentialRead::Status;
    if (read_hook)
      if (auto r = read_hook(target)) return *r;
    if (!fail_read.empty()) return {S::failed, {}, fail_read};
    if (auto f = fail_target.find(target); f != fail_target.end()) return {S::failed, {}, f->second};
    auto it = entries.find(target);
    if (it == entries.end()) return {S::not_found, {}, {}};
    return {S::found, it->second, {}};
  }
  platform::CredentialOp write(const std::string& target, const std::string& secret) override {
    writes.push_back(target);
    if (on_write) on_write(target);
    using S = platform::CredentialOp::Status;
    if (!fail_write.empty()) return {S::failed, fail_write};
    if (auto f = fail_target.find(target); f != fail_target.end()) return {S::failed, f->second};
    entries[target] = {target, "", secret};
    return {S::done, {}};
  }
  platform::CredentialOp remove(const std::string& target) override {
    removes.push_back(target);
    using S = platform::CredentialOp::Status;
    if (!fail_remove.empty()) return {S::failed, fail_remove};
    return entries.erase(target) ? platform::CredentialOp{S::done, {}} : platform::CredentialOp{S::not_found, {}};
  }
  platform::CredentialList enumerate(const std::string& filter) override {
    ++enums;
    if (!fail_enum.empty()) return {false, {}, fail_enum};
    platform::CredentialList l{true, {}, {}};
    for (const auto& [t, e] : entries)
      if (platform::credential_filter_matches(filter, t)) l.targets.push_back(t);
    return l;
  }
};

// Seals with a key byte: a blob of another key (or an altered one) fails.
class MemoryDataProtector : public platform::DataProtector {
 public:
  explicit MemoryDataProtector(unsigned char key = 0x5A) : key_(key) {}
  bool fail_protect = false;

  std::optional<std::string> protect(std::string_view plain) override {
    if (fail_protect) return std::nullopt;
    std::string out = "MP";
    out += static_cast<char>(key_);
    unsigned char sum = 0;
    for (char c : plain) {
      out += static_cast<char>(static_cast<unsigned char>(c) ^ key_);
      sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(c));
    }
    out += static_cast<char>(sum);
    return out;
  }
  std::optional<std::string> unprotect(std::string_view blob) override {
    if (blob.size() < 4 || blob.substr(0, 2) != "MP" || static_cast<unsigned char>(blob[2]) != key_)
      return std::nullopt;
    std::string out;
    unsigned char sum = 0;
    for (size_t i = 3; i + 1 < blob.size(); ++i) {
      char c = static_cast<char>(static_cast<unsigned char>(blob[i]) ^ key_);
      out += c;
      sum = static_cast<unsigned char>(sum + static_cast<unsigned char>(c));
    }
    if (sum != static_cast<unsigned char>(blob.back())) return std::nullopt;
    return out;
  }
  std::string last_error() const override { return fail_protect ? "sealing refused" : ""; }

 private:
  unsigned char key_;
};

}  // namespace ronavi::test
