#pragma once
// SHA-256 of a byte stream: Nettle on Linux, BCrypt on Windows.

#include <memory>
#include <string>
#include <string_view>

namespace ronavi::platform {

class Sha256 {
 public:
  Sha256();  // throws std::runtime_error when the facility cannot be set up
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  // Lower-case hexadecimal digest; the object is spent afterwards.
  std::string hex_digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ronavi::platform
