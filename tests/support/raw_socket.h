#pragma once
// A bare TCP client for the loopback server tests: sends exactly the bytes
// a test gives (malformed heads, slow or half requests) and reads what
// comes back.

#include <string>
#include <string_view>

namespace ronavi::test {

class RawSocket {
 public:
  explicit RawSocket(int port);  // connects to 127.0.0.1:port
  ~RawSocket();
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  bool connected() const { return fd_ != -1; }
  bool send(std::string_view bytes);
  // Reads until the peer closes or `timeout_s` passes without data.
  std::string read_all(double timeout_s = 5);
  // Reads until `needle` has arrived (true) or the peer closes / the
  // timeout passes (false); everything read is kept in received().
  bool read_until(std::string_view needle, double timeout_s = 5);
  const std::string& received() const { return got_; }
  void close();

 private:
  long long fd_ = -1;
  std::string got_;
};

// Binds a second socket to 127.0.0.1:port with every sharing option the
// system has (SO_REUSEADDR, and SO_REUSEPORT where it exists); true when
// that succeeded.
bool can_bind_shared(int port);

}  // namespace ronavi::test
