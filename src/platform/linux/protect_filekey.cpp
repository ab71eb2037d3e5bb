// Stands in for DPAPI: AES-256-GCM with a random per-user key kept in a
// file only the user can read. Blob: "RNV1" | nonce(12) | ciphertext | tag(16);
// the 4-byte header is authenticated too. Nettle rather than OpenSSL: its
// first cipher use costs nothing, where OpenSSL's builds its algorithm
// tables (about 5 ms of every keep-online run).

#include "platform/linux/protect_filekey.h"

#include <fcntl.h>
#include <nettle/gcm.h>
#include <nettle/memops.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/env.h"
#include "platform/random.h"

namespace ronavi::platform::linux_backend {
namespace {

constexpr char kMagic[] = "RNV1";
constexpr size_t kMagicLen = 4, kNonceLen = 12, kTagLen = 16, kKeyLen = 32;

thread_local std::string t_error;

std::optional<std::string> read_key(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string key(kKeyLen, '\0');
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            st.st_size == static_cast<off_t>(kKeyLen) &&
            ::read(fd, key.data(), kKeyLen) == static_cast<ssize_t>(kKeyLen);
  // Keep the key private even if someone widened the mode.
  if (ok && (st.st_mode & 077)) ::fchmod(fd, 0600);
  ::close(fd);
  if (!ok) {
    t_error = "key file unusable: " + path;
    return std::nullopt;
  }
  return key;
}

bool make_dirs(const std::string& dir) {
  if (dir.empty()) return true;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !make_dirs(dir.substr(0, slash))) return false;
  return ::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST;
}

// The key, created on first use. Two processes may race to create it: the
// new key is written to a private temporary and linked into place, which
// fails if another process won, and then the winner's key is used.
std::optional<std::string> load_or_create_key(const std::string& path) {
  if (auto k = read_key(path)) return k;
  // An existing but unusable key is never replaced: blobs made with it
  // would be lost for good.
  if (::access(path.c_str(), F_OK) == 0) return std::nullopt;
  std::string dir = path.substr(0, path.find_last_of('/'));
  if (!make_dirs(dir)) {
    t_error = std::string("cannot create key folder: ") + std::strerror(errno);
    return std::nullopt;
  }
  std::string key(kKeyLen, '\0');
  if (!secure_random(reinterpret_cast<unsigned char*>(key.data()), kKeyLen)) {
    t_error = "no random bytes";
    return std::nullopt;
  }
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  ::unlink(tmp.c_str());  // left by a crashed run of the same pid
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    t_error = std::string("cannot create key file: ") + std::strerror(errno);
    return std::nullopt;
  }
  bool ok = ::write(fd, key.data(), kKeyLen) == static_cast<ssize_t>(kKeyLen) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0) ok = errno == EEXIST;
  ::unlink(tmp.c_str());
  if (!ok) {
    t_error = std::string("cannot write key file: ") + std::strerror(errno);
    return std::nullopt;
  }
  return read_key(path);
}

class FileKeyProtector : public DataProtector {
 public:
  explicit FileKeyProtector(std::string path) : path_(std::move(path)) {}

  std::optional<std::string> protect(std::string_view plain) override {
    t_error.clear();
    auto key = load_or_create_key(path());
    if (!key) return std::nullopt;
    std::string out(kMagic, kMagicLen);
    out.resize(kMagicLen + kNonceLen + plain.size() + kTagLen);
    auto* base = reinterpret_cast<unsigned char*>(out.data());
    unsigned char* nonce = base + kMagicLen;
    unsigned char* ct = nonce + kNonceLen;
    unsigned char* tag = ct + plain.size();
    if (!secure_random(nonce, kNonceLen)) {
      t_error = "no random bytes";
      return std::nullopt;
    }
    gcm_aes256_ctx ctx;
    gcm_aes256_set_key(&ctx, reinterpret_cast<const uint8_t*>(key->data()));
    gcm_aes256_set_iv(&ctx, kNonceLen, nonce);
    gcm_aes256_update(&ctx, kMagicLen, base);
    gcm_aes256_encrypt(&ctx, plain.size(), ct, reinterpret_cast<const uint8_t*>(plain.data()));
    gcm_aes256_digest(&ctx, kTagLen, tag);
    ::explicit_bzero(&ctx, sizeof ctx);
    ::explicit_bzero(key->data(), key->size());
    return out;
  }

  std::optional<std::string> unprotect(std::string_view blob) override {
    t_error.clear();
    if (blob.size() < kMagicLen + kNonceLen + kTagLen ||
        blob.substr(0, kMagicLen) != std::string_view(kMagic, kMagicLen)) {
      t_error = "not a protected blob";
      return std::nullopt;
    }
    auto key = read_key(path());
    if (!key) return std::nullopt;
    const auto* base = reinterpret_cast<const unsigned char*>(blob.data());
    const unsigned char* nonce = base + kMagicLen;
    const unsigned char* ct = nonce + kNonceLen;
    size_t ct_len = blob.size() - kMagicLen - kNonceLen - kTagLen;
    std::string out(ct_len, '\0');
    unsigned char tag[kTagLen];
    gcm_aes256_ctx ctx;
    gcm_aes256_set_key(&ctx, reinterpret_cast<const uint8_t*>(key->data()));
    gcm_aes256_set_iv(&ctx, kNonceLen, nonce);
    gcm_aes256_update(&ctx, kMagicLen, base);
    gcm_aes256_decrypt(&ctx, ct_len, reinterpret_cast<uint8_t*>(out.data()), ct);
    gcm_aes256_digest(&ctx, kTagLen, tag);
    ::explicit_bzero(&ctx, sizeof ctx);
    ::explicit_bzero(key->data(), key->size());
    if (!memeql_sec(tag, ct + ct_len, kTagLen)) {
      ::explicit_bzero(out.data(), out.size());
      t_error = "blob does not open with this key";
      return std::nullopt;
    }
    return out;
  }

  std::string last_error() const override { return t_error; }

 private:
  std::string path() const { return path_.empty() ? default_key_path() : path_; }
  std::string path_;
};

}  // namespace

std::string default_key_path() {
  std::string base;
  if (auto x = env_get("XDG_CONFIG_HOME"); x && !x->empty() && (*x)[0] == '/')
    base = *x;
  else
    base = home_dir() + "/.config";
  return base + "/ronavi/vault.key";
}

std::unique_ptr<DataProtector> make_file_key_protector(const std::string& key_path) {
  return std::make_unique<FileKeyProtector>(key_path);
}

}  // namespace ronavi::platform::linux_backend

namespace ronavi::platform {

DataProtector& system_data_protector() {
  static DataProtector* p = linux_backend::make_file_key_protector().release();
  return *p;
}

}  // namespace ronavi::platform
