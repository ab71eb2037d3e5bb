// Credential store on the freedesktop Secret Service through libsecret.
//
// Maps the Credential Manager's generic entries onto Secret Service items:
// the attribute `target` carries the target name, `user` the user name of
// a bare-form entry. Lookups match by attributes only (the schema does not
// match its name), so items made by other tools, e.g.
//   secret-tool store --label=x target <uid>@Ronavi
// are found.
//
// A scheduled run must never hang or show a dialog: a call needs the bus in
// DBUS_SESSION_BUS_ADDRESS (no autolaunch of another one, no exit-on-close),
// refuses when org.freedesktop.secrets has no owner (nothing is
// auto-started), never unlocks (a locked item or collection is a failure)
// and is cancelled at a deadline.

#include "platform/linux/credstore_secret.h"

#include <dlfcn.h>
#include <libsecret/secret.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <gmp.h>
#include <nettle/aes.h>
#include <nettle/cbc.h>
#include <nettle/hmac.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/dl_resolve.h"
#include "platform/linux/gio_runtime.h"

namespace ronavi::platform::linux_backend {
namespace {

// libsecret is loaded on first use: a keep-online run only reads, which
// the code above does without it, and a library that is not mapped costs
// the run nothing (with libgcrypt behind it, half a megabyte).
#define RONAVI_SECRET_FUNCTIONS(X)                                                        \
  X(secret_collection_for_alias_sync) X(secret_collection_get_items) X(secret_collection_get_locked) \
  X(secret_collection_load_items_sync) X(secret_item_create_sync) X(secret_item_delete_sync)      \
  X(secret_item_get_attributes) X(secret_item_get_locked) X(secret_service_get_collections)       \
  X(secret_service_get_type) X(secret_service_load_collections_sync) X(secret_service_open_sync)  \
  X(secret_service_search_sync) X(secret_value_new) X(secret_value_unref)

struct LibSecret {
#define RONAVI_SECRET_MEMBER(name) decltype(&::name) name = nullptr;
  RONAVI_SECRET_FUNCTIONS(RONAVI_SECRET_MEMBER)
#undef RONAVI_SECRET_MEMBER
  bool ok = false;
};

const LibSecret& lib() {
  static const LibSecret l = [] {
    LibSecret x;
    void* h = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!h) return x;
    bool all = true;
#define RONAVI_SECRET_GET(name) all = dl_resolve(h, x.name, #name) && all;
    RONAVI_SECRET_FUNCTIONS(RONAVI_SECRET_GET)
#undef RONAVI_SECRET_GET
    x.ok = all;
    return x;
  }();
  return l;
}

const SecretSchema kSchema = {
    "org.ronavi.Credential",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Cancels the call's GCancellable when the deadline passes. Without GIO
// there is none (and no call to cancel: the store refuses first).
class Deadline {
 public:
  explicit Deadline(double seconds) : cancellable_(gio_ready() ? g_cancellable_new() : nullptr) {
    timer_ = std::thread([this, seconds] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return done_; })) {
        fired_ = true;
        if (cancellable_) g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~Deadline() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    timer_.join();
    if (cancellable_) g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }
  bool fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  GCancellable* cancellable_;
  std::thread timer_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
};

template <class T>
struct GObj {
  T* p = nullptr;
  GObj() = default;
  explicit GObj(T* v) : p(v) {}
  ~GObj() {
    if (p) g_object_unref(p);
  }
  GObj(const GObj&) = delete;
  GObj& operator=(const GObj&) = delete;
  GObj(GObj&& o) noexcept : p(o.p) { o.p = nullptr; }
  GObj& operator=(GObj&& o) noexcept {
    if (this != &o) {
      if (p) g_object_unref(p);
      p = o.p;
      o.p = nullptr;
    }
    return *this;
  }
  T* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

struct ItemList {
  GList* list = nullptr;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
};

struct Attrs {
  GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
  ~Attrs() { g_hash_table_unref(t); }
  void set(const char* k, const std::string& v) { g_hash_table_insert(t, g_strdup(k), g_strdup(v.c_str())); }
};

std::string attr(SecretItem* item, const char* key) {
  GHashTable* a = lib().secret_item_get_attributes(item);
  if (!a) return {};
  auto* v = static_cast<const char*>(g_hash_table_lookup(a, key));
  std::string s = v ? v : "";
  g_hash_table_unref(a);
  return s;
}

// --- the read path over plain D-Bus calls -------------------------------------
//
// A keep-online run reads one secret and exits; libsecret's proxy objects
// cost a dozen extra bus round trips (match rules, owner and property
// fetches) and its DH in libgcrypt is slow. The read speaks the Secret
// Service interface directly: OpenSession, SearchItems, one item's
// properties, GetSecrets. The secret still travels encrypted
// (dh-ietf1024-sha256-aes128-cbc-pkcs7, with GMP and Nettle).

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kDhAlgorithm = "dh-ietf1024-sha256-aes128-cbc-pkcs7";
constexpr size_t kPrimeBytes = 128;

struct Variant {
  GVariant* v = nullptr;
  Variant() = default;
  explicit Variant(GVariant* x) : v(x) {}
  ~Variant() {
    if (v) g_variant_unref(v);
  }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  explicit operator bool() const { return v != nullptr; }
};

// A GMP integer that is wiped before it is freed (key material).
struct Mpz {
  mpz_t z;
  Mpz() { mpz_init(z); }
  ~Mpz() {
    if (size_t n = mpz_size(z)) ::explicit_bzero(mpz_limbs_modify(z, static_cast<mp_size_t>(n)), n * sizeof(mp_limb_t));
    mpz_clear(z);
  }
  Mpz(const Mpz&) = delete;
  Mpz& operator=(const Mpz&) = delete;
};

// Wipes a byte buffer that held key material or a secret.
struct Wiped {
  std::string bytes;
  ~Wiped() {
    if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
  }
};

GVariant* byte_array(const unsigned char* data, size_t n) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, n, 1);
}

std::string bytes_of(GVariant* ay) {
  gsize n = 0;
  const void* p = g_variant_get_fixed_array(ay, &n, 1);
  return std::string(static_cast<const char*>(p), n);
}

// One DH key pair in the 1024-bit MODP group (RFC 2409 group 2, generator 2).
// A 256-bit private exponent keeps well above the group's strength and
// costs a quarter of a full-size one; it comes straight from the kernel.
// GMP's constant-time powm: OpenSSL here would be the one library of the
// run that must be loaded before the first line of work.
constexpr const char* kPrime1024Hex =
    "FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
    "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
    "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF";

std::string to_bytes(const mpz_t z, size_t width) {
  size_t n = (mpz_sizeinbase(z, 2) + 7) / 8;
  if (n > width) return {};
  std::string out(width, '\0');
  size_t written = 0;
  mpz_export(reinterpret_cast<unsigned char*>(out.data()) + (width - n), &written, 1, 1, 1, 0, z);
  return out;
}

struct DhPair {
  Mpz prime, priv, pub;
  bool ok = false;
  DhPair() {
    unsigned char x[32];
    size_t got = 0;
    while (got < sizeof x) {
      ssize_t n = ::getrandom(x + got, sizeof x - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      got += static_cast<size_t>(n);
    }
    x[0] |= 0x80;  // exactly 256 bits, never 0 or 1
    mpz_set_str(prime.z, kPrime1024Hex, 16);
    mpz_import(priv.z, sizeof x, 1, 1, 1, 0, x);
    ::explicit_bzero(x, sizeof x);
    Mpz two;
    mpz_set_ui(two.z, 2);
    mpz_powm_sec(pub.z, two.z, priv.z, prime.z);
    ok = true;
  }
  std::string public_bytes() const {
    size_t n = (mpz_sizeinbase(pub.z, 2) + 7) / 8;
    return to_bytes(pub.z, n);
  }
  // The AES-128 key shared with the peer: HKDF-SHA256 (no salt, no info)
  // over the shared secret padded to the prime's length. Empty when the
  // peer's key is out of range.
  std::string session_key(const std::string& peer_bytes) const {
    if (peer_bytes.empty() || peer_bytes.size() > kPrimeBytes) return {};
    Mpz peer, shared, top;
    mpz_import(peer.z, peer_bytes.size(), 1, 1, 1, 0, peer_bytes.data());
    mpz_sub_ui(top.z, prime.z, 1);
    if (mpz_cmp_ui(peer.z, 1) <= 0 || mpz_cmp(peer.z, top.z) >= 0) return {};
    mpz_powm_sec(shared.z, peer.z, priv.z, prime.z);
    Wiped ikm;
    ikm.bytes = to_bytes(shared.z, kPrimeBytes);
    if (ikm.bytes.empty()) return {};
    return hkdf_sha256_16(ikm.bytes);
  }

  // HKDF-SHA256 with an empty salt and info, 16 bytes out.
  static std::string hkdf_sha256_16(const std::string& ikm) {
    const uint8_t zeros[SHA256_DIGEST_SIZE] = {};
    hmac_sha256_ctx mac;
    hmac_sha256_set_key(&mac, sizeof zeros, zeros);
    hmac_sha256_update(&mac, ikm.size(), reinterpret_cast<const uint8_t*>(ikm.data()));
    uint8_t prk[SHA256_DIGEST_SIZE];
    hmac_sha256_digest(&mac, sizeof prk, prk);
    hmac_sha256_set_key(&mac, sizeof prk, prk);
    const uint8_t one = 1;
    hmac_sha256_update(&mac, 1, &one);
    uint8_t t1[SHA256_DIGEST_SIZE];
    hmac_sha256_digest(&mac, sizeof t1, t1);
    std::string key(reinterpret_cast<const char*>(t1), 16);
    ::explicit_bzero(&mac, sizeof mac);
    ::explicit_bzero(prk, sizeof prk);
    ::explicit_bzero(t1, sizeof t1);
    return key;
  }
};

// AES-128-CBC with PKCS#7 padding; nullopt when it does not open. Nettle:
// OpenSSL's first cipher use would build its algorithm tables first.
std::optional<std::string> aes_cbc_decrypt(const std::string& key, const std::string& iv, const std::string& ct) {
  if (key.size() != 16 || iv.size() != 16 || ct.empty() || ct.size() % 16) return std::nullopt;
  std::string out(ct.size(), '\0');
  aes128_ctx ctx;
  aes128_set_decrypt_key(&ctx, reinterpret_cast<const uint8_t*>(key.data()));
  uint8_t chain[AES_BLOCK_SIZE];
  std::memcpy(chain, iv.data(), sizeof chain);
  cbc_decrypt(&ctx, reinterpret_cast<nettle_cipher_func*>(aes128_decrypt), AES_BLOCK_SIZE, chain, ct.size(),
              reinterpret_cast<uint8_t*>(out.data()), reinterpret_cast<const uint8_t*>(ct.data()));
  ::explicit_bzero(&ctx, sizeof ctx);
  size_t pad = static_cast<unsigned char>(out.back());
  bool ok = pad >= 1 && pad <= AES_BLOCK_SIZE && pad <= out.size();
  for (size_t i = 0; ok && i < pad; ++i) ok = static_cast<unsigned char>(out[out.size() - 1 - i]) == pad;
  if (!ok) {
    ::explicit_bzero(out.data(), out.size());
    return std::nullopt;
  }
  std::string plain(out.data(), out.size() - pad);
  ::explicit_bzero(out.data(), out.size());
  return plain;
}

// An open session with the service: its object path and, unless the
// service only offers plain transfer, the AES key.
struct SecretSession {
  std::string path;
  Wiped key;
};

bool no_owner_error(const GError* err) {
  if (!err) return false;
  if (g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
      g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))
    return true;
  return false;
}

bool not_supported_error(const GError* err) {
  return err && g_error_matches(err, G_DBUS_ERROR, G_DBUS_ERROR_NOT_SUPPORTED);
}

// One call's session with the service; `error` says why it is unusable.
struct Session {
  GObj<GDBusConnection> bus;
  GObj<SecretService> service;
  std::string error;
};

// --- a small D-Bus client for the read ------------------------------------------
//
// GDBus alone (its worker thread, type system and message machinery) costs
// a scheduled run more memory than the rest of the run together. The read
// needs five calls of fixed shape over the session bus's UNIX socket, so it
// speaks the wire protocol itself: SASL EXTERNAL, little-endian messages,
// only the types these calls use. Anything it does not understand (another
// transport, an odd answer) sends the read down the GDBus path instead.

class MiniBus {
 public:
  struct Reply {
    bool error = false;
    std::string error_name, error_text;
    std::string sig;
    std::string body;
    bool big_endian = false;
  };

  MiniBus(double seconds) : deadline_(now_s() + seconds) {}
  ~MiniBus() {
    if (fd_ >= 0) ::close(fd_);
  }
  MiniBus(const MiniBus&) = delete;
  MiniBus& operator=(const MiniBus&) = delete;

  bool timed_out() const { return timed_out_; }

  // Connects, authenticates and says Hello; false when this client cannot
  // use the address (the caller falls back).
  bool open(const char* address) {
    for (const std::string& entry : split(address, ';')) {
      auto sock = unix_address(entry);
      if (!sock) continue;
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd_ < 0) return false;
      if (::connect(fd_, reinterpret_cast<const sockaddr*>(&sock->addr), sock->len) == 0 && auth()) return true;
      ::close(fd_);
      fd_ = -1;
    }
    return false;
  }

  // Sends a method call to the Secret Service; its serial, 0 on failure.
  uint32_t send_call(const char* dest, const char* path, const char* iface, const char* member, const std::string& sig,
                     const std::string& body, bool no_reply = false) {
    uint32_t serial = ++serial_;
    std::string fields;
    auto field = [&](uint8_t code, char type, const std::string& value) {
      pad(fields, 8);
      fields += static_cast<char>(code);
      fields += '\x01';
      fields += type;
      fields += '\0';
      if (type == 'g') {
        fields += static_cast<char>(value.size());
        fields += value;
        fields += '\0';
      } else {
        put_string(fields, value);
      }
    };
    field(1, 'o', path);
    field(2, 's', iface);
    field(3, 's', member);
    field(6, 's', dest);
    if (!sig.empty()) field(8, 'g', sig);
    std::string msg = "l";
    msg += '\x01';                                           // method call
    msg += static_cast<char>(0x02 | (no_reply ? 0x01 : 0));  // no auto start
    msg += '\x01';                                           // protocol version
    put_u32(msg, static_cast<uint32_t>(body.size()));
    put_u32(msg, serial);
    put_u32(msg, static_cast<uint32_t>(fields.size()));
    msg += fields;
    pad(msg, 8);
    msg += body;
    return write_all(msg) ? serial : 0;
  }

  // Reads messages until the answer to `serial` (others are dropped or
  // kept for a later wait_for).
  bool wait_for(uint32_t serial, Reply& out) {
    for (;;) {
      if (auto it = kept_.find(serial); it != kept_.end()) {
        out = std::move(it->second);
        kept_.erase(it);
        return true;
      }
      uint32_t reply_to = 0;
      Reply r;
      if (!read_message(reply_to, r)) return false;
      if (reply_to) kept_[reply_to] = std::move(r);
    }
  }

  // --- marshalling --------------------------------------------------------

  static void pad(std::string& b, size_t a) {
    while (b.size() % a) b += '\0';
  }
  static void put_u32(std::string& b, uint32_t v) {
    pad(b, 4);
    for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  static void put_string(std::string& b, const std::string& s) {
    put_u32(b, static_cast<uint32_t>(s.size()));
    b += s;
    b += '\0';
  }
  static void put_bytes(std::string& b, const std::string& s) {
    put_u32(b, static_cast<uint32_t>(s.size()));
    b += s;
  }

  // Reads a body of the types the calls answer with. Every get returns
  // false past the end or on a malformed value.
  class Reader {
   public:
    Reader(const std::string& b, bool big) : b_(b), big_(big) {}
    bool align(size_t a) {
      size_t p = (pos_ + a - 1) / a * a;
      if (p > b_.size()) return false;
      pos_ = p;
      return true;
    }
    bool u32(uint32_t& v) {
      if (!align(4) || pos_ + 4 > b_.size()) return false;
      v = 0;
      for (int i = 0; i < 4; ++i) {
        uint32_t byte = static_cast<unsigned char>(b_[pos_ + (big_ ? 3 - i : i)]);
        v |= byte << (8 * i);
      }
      pos_ += 4;
      return true;
    }
    bool u64(uint64_t& v) {
      if (!align(8) || pos_ + 8 > b_.size()) return false;
      v = 0;
      for (int i = 0; i < 8; ++i) {
        uint64_t byte = static_cast<unsigned char>(b_[pos_ + (big_ ? 7 - i : i)]);
        v |= byte << (8 * i);
      }
      pos_ += 8;
      return true;
    }
    bool str(std::string& s) {  // s, o
      uint32_t n = 0;
      if (!u32(n) || n > b_.size() - pos_ || pos_ + n >= b_.size() || b_[pos_ + n] != '\0') return false;
      s.assign(b_, pos_, n);
      pos_ += n + 1;
      return true;
    }
    bool sig(std::string& s) {  // g
      if (pos_ >= b_.size()) return false;
      size_t n = static_cast<unsigned char>(b_[pos_]);
      if (pos_ + 1 + n >= b_.size() || b_[pos_ + 1 + n] != '\0') return false;
      s.assign(b_, pos_ + 1, n);
      pos_ += n + 2;
      return true;
    }
    bool bytes(std::string& s) {  // ay
      uint32_t n = 0;
      if (!u32(n) || n > b_.size() - pos_) return false;
      s.assign(b_, pos_, n);
      pos_ += n;
      return true;
    }
    // An array: calls `each` until its end (elements aligned to `a`).
    template <class F>
    bool array(size_t a, F each) {
      uint32_t n = 0;
      if (!u32(n) || !align(a) || n > b_.size() - pos_) return false;
      size_t end = pos_ + n;
      while (pos_ < end)
        if (!each() || pos_ > end) return false;
      return true;
    }
    // Skips one complete value of the type that starts at sig[i].
    bool skip(const std::string& sig, size_t& i, int depth = 0) {
      if (i >= sig.size() || depth > 32) return false;
      char c = sig[i++];
      switch (c) {
        case 'y': return advance(1, 1);
        case 'n': case 'q': return advance(2, 2);
        case 'b': case 'i': case 'u': case 'h': return advance(4, 4);
        case 'x': case 't': case 'd': return advance(8, 8);
        case 's': case 'o': { std::string s; return str(s); }
        case 'g': { std::string s; return this->sig(s); }
        case 'v': {
          std::string inner;
          size_t j = 0;
          return this->sig(inner) && skip(inner, j, depth + 1) && j == inner.size();
        }
        case 'a': {
          size_t elem = i;
          size_t probe = i;
          if (!type_end(sig, probe)) return false;
          i = probe;
          uint32_t n = 0;
          if (!u32(n) || !align(alignment(sig[elem])) || n > b_.size() - pos_) return false;
          pos_ += n;  // the content need not be looked at
          return true;
        }
        case '(': case '{': {
          if (!align(8)) return false;
          char close = c == '(' ? ')' : '}';
          while (i < sig.size() && sig[i] != close)
            if (!skip(sig, i, depth + 1)) return false;
          if (i >= sig.size()) return false;
          ++i;
          return true;
        }
        default: return false;
      }
    }
    size_t pos() const { return pos_; }
    void seek(size_t p) { pos_ = std::min(p, b_.size()); }

   private:
    bool advance(size_t a, size_t n) {
      if (!align(a) || pos_ + n > b_.size()) return false;
      pos_ += n;
      return true;
    }
    static size_t alignment(char c) {
      switch (c) {
        case 'y': case 'g': case 'v': return 1;
        case 'n': case 'q': return 2;
        case 'x': case 't': case 'd': case '(': case '{': return 8;
        default: return 4;
      }
    }
    // Moves `i` past one complete type of the signature.
    static bool type_end(const std::string& sig, size_t& i, int depth = 0) {
      if (i >= sig.size() || depth > 32) return false;
      char c = sig[i++];
      if (c == 'a') return type_end(sig, i, depth + 1);
      if (c == '(' || c == '{') {
        char close = c == '(' ? ')' : '}';
        while (i < sig.size() && sig[i] != close)
          if (!type_end(sig, i, depth + 1)) return false;
        if (i >= sig.size()) return false;
        ++i;
      }
      return true;
    }
    const std::string& b_;
    bool big_;
    size_t pos_ = 0;
  };

 private:
  struct UnixAddr {
    sockaddr_un addr{};
    socklen_t len = 0;
  };

  static double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  }

  static std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out;
    size_t from = 0;
    for (;;) {
      size_t at = s.find(sep, from);
      out.push_back(s.substr(from, at == std::string::npos ? std::string::npos : at - from));
      if (at == std::string::npos) return out;
      from = at + 1;
    }
  }

  static std::optional<std::string> unescape(const std::string& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) {
      if (v[i] != '%') {
        out += v[i];
        continue;
      }
      if (i + 2 >= v.size() || !std::isxdigit(static_cast<unsigned char>(v[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(v[i + 2])))
        return std::nullopt;
      out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
    return out;
  }

  // "unix:path=..." or "unix:abstract=..."; nullopt for anything else.
  static std::optional<UnixAddr> unix_address(const std::string& entry) {
    if (!entry.starts_with("unix:")) return std::nullopt;
    std::optional<std::string> path;
    bool abstract = false;
    for (const std::string& kv : split(entry.substr(5), ',')) {
      size_t eq = kv.find('=');
      if (eq == std::string::npos) return std::nullopt;
      std::string key = kv.substr(0, eq);
      auto value = unescape(kv.substr(eq + 1));
      if (!value) return std::nullopt;
      if (key == "path" || key == "abstract") {
        path = *value;
        abstract = key == "abstract";
      } else if (key != "guid") {
        return std::nullopt;
      }
    }
    UnixAddr a;
    a.addr.sun_family = AF_UNIX;
    if (!path || path->empty() || path->size() + (abstract ? 1 : 0) >= sizeof a.addr.sun_path) return std::nullopt;
    std::memcpy(a.addr.sun_path + (abstract ? 1 : 0), path->data(), path->size());
    a.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path->size() + (abstract ? 1 : 0) +
                                   (abstract ? 0 : 1));
    return a;
  }

  bool wait_io(short events) {
    for (;;) {
      double left = deadline_ - now_s();
      if (left <= 0) {
        timed_out_ = true;
        return false;
      }
      pollfd p{fd_, events, 0};
      int r = ::poll(&p, 1, static_cast<int>(left * 1000) + 1);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

  bool write_all(std::string_view data) {
    while (!data.empty()) {
      if (!wait_io(POLLOUT)) return false;
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  bool read_exact(size_t n, std::string& out) {
    while (buf_.size() < n) {
      if (!wait_io(POLLIN)) return false;
      char tmp[8192];
      ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(got));
    }
    out.assign(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }

  bool read_line(std::string& line) {
    for (;;) {
      size_t nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        return true;
      }
      if (buf_.size() > 4096 || !wait_io(POLLIN)) return false;
      char tmp[512];
      ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(got));
    }
  }

  // AUTH, BEGIN and Hello in one go, then the bus's OK: the bus keeps the
  // bytes after BEGIN for the message stream, so the handshake costs one
  // round trip. Hello's answer is not awaited: a bus that refuses it closes
  // the connection and the next wait fails.
  bool auth() {
    std::string uid = std::to_string(::geteuid()), hex;
    for (unsigned char c : uid) hex += fmt_hex(c);
    std::string line;
    return write_all(std::string("\0AUTH EXTERNAL ", 15) + hex + "\r\nBEGIN\r\n") &&
           send_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello", "", "") &&
           read_line(line) && line.starts_with("OK ");
  }

  static std::string fmt_hex(unsigned char c) {
    const char* d = "0123456789abcdef";
    return {d[c >> 4], d[c & 15]};
  }

  // One message off the socket; `reply_to` is its REPLY_SERIAL (0: none).
  bool read_message(uint32_t& reply_to, Reply& r) {
    std::string head;
    if (!read_exact(16, head)) return false;
    if (head[0] != 'l' && head[0] != 'B') return false;
    r.big_endian = head[0] == 'B';
    uint8_t type = static_cast<uint8_t>(head[1]);
    uint32_t body_len = 0, serial = 0, fields_len = 0;
    Reader t(head, r.big_endian);
    t.seek(4);
    if (!t.u32(body_len) || !t.u32(serial) || !t.u32(fields_len)) return false;
    if (body_len > (64u << 20) || fields_len > (1u << 20)) return false;
    size_t padded = (fields_len + 7) / 8 * 8;
    std::string rest;
    if (!read_exact(padded + body_len, rest)) return false;
    head += rest.substr(0, padded);  // the header fields at their own offsets
    Reader f(head, r.big_endian);
    f.seek(16);
    const size_t end = 16 + fields_len;
    while (f.pos() < end) {
      if (!f.align(8) || f.pos() >= end) break;
      uint8_t code = static_cast<uint8_t>(head[f.pos()]);
      f.seek(f.pos() + 1);
      std::string vsig;
      if (!f.sig(vsig)) return false;
      if (code == 5 && vsig == "u") {
        if (!f.u32(reply_to)) return false;
      } else if (code == 4 && vsig == "s") {
        if (!f.str(r.error_name)) return false;
      } else if (code == 8 && vsig == "g") {
        if (!f.sig(r.sig)) return false;
      } else {
        size_t i = 0;
        if (!f.skip(vsig, i)) return false;
      }
    }
    r.body = rest.substr(padded);
    r.error = type == 3;
    if (r.error && r.sig.starts_with("s")) {
      Reader b(r.body, r.big_endian);
      b.str(r.error_text);
    }
    if (type != 2 && type != 3) reply_to = 0;  // signals are dropped
    return true;
  }

  int fd_ = -1;
  uint32_t serial_ = 0;
  double deadline_;
  bool timed_out_ = false;
  std::string buf_;
  std::map<uint32_t, Reply> kept_;
};

class SecretServiceStore : public CredentialStore {
 public:
  explicit SecretServiceStore(double timeout_s) : timeout_s_(timeout_s) {}

  CredentialRead read(const std::string& target) override {
    const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!addr || !*addr) return {CredentialRead::Status::failed, {}, "Secret Service 不可用(没有会话总线)"};
    if (auto r = read_mini(addr, target)) return *r;
    if (!gio_ready()) return {CredentialRead::Status::failed, {}, "Secret Service 不可用(GLib/GIO 无法加载)"};
    Loop loop(timeout_s_);
    std::string error;
    GDBusConnection* bus = loop.bus(error);
    if (!bus) return {CredentialRead::Status::failed, {}, error};
    SecretSession session;
    CredentialRead r = read_fast(loop, target, session);
    // The service forgets the session when we leave the bus anyway; a
    // long-lived process closes it without waiting for the answer.
    if (!session.path.empty())
      g_dbus_connection_call(bus, kSecrets, session.path.c_str(), "org.freedesktop.Secret.Session", "Close",
                             nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, nullptr, nullptr);
    return r;
  }

  CredentialOp write(const std::string& target, const std::string& secret) override {
    using S = CredentialOp::Status;
    Deadline dl(timeout_s_);
    Session s = open(dl);
    if (!s.service) return {S::failed, s.error};
    GError* err = nullptr;
    GObj<SecretCollection> coll(lib().secret_collection_for_alias_sync(s.service.get(), SECRET_COLLECTION_DEFAULT,
                                                                 SECRET_COLLECTION_NONE, dl.get(), &err));
    if (!coll) return {S::failed, take(err, dl, "no default collection")};
    // A locked collection would make CreateItem ask for a password.
    if (lib().secret_collection_get_locked(coll.get())) return {S::failed, "密钥环已锁定"};
    Attrs a;
    a.set("target", target);
    SecretValue* value = lib().secret_value_new(secret.c_str(), -1, "text/plain");
    std::string label = "Ronavi " + target;
    GObj<SecretItem> made(lib().secret_item_create_sync(coll.get(), &kSchema, a.t, label.c_str(), value,
                                                   SECRET_ITEM_CREATE_REPLACE, dl.get(), &err));
    lib().secret_value_unref(value);
    if (!made) return {S::failed, take(err, dl, "create failed")};
    // Other items of this target (another attribute set, another
    // collection, a bare form) would keep an older value alive.
    std::string error;
    ItemList all;
    if (!search(s, dl, target, false, all, error)) return {S::done, {}};
    const char* mine = g_dbus_proxy_get_object_path(G_DBUS_PROXY(made.get()));
    for (GList* l = all.list; l; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (g_strcmp0(g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)), mine) == 0) continue;
      if (lib().secret_item_get_locked(item)) continue;
      lib().secret_item_delete_sync(item, dl.get(), nullptr);
    }
    return {S::done, {}};
  }

  CredentialOp remove(const std::string& target) override {
    using S = CredentialOp::Status;
    Deadline dl(timeout_s_);
    Session s = open(dl);
    if (!s.service) return {S::failed, s.error};
    std::string error;
    ItemList found;
    if (!search(s, dl, target, false, found, error)) return {S::failed, error};
    if (!found.list) return {S::not_found, {}};
    for (GList* l = found.list; l; l = l->next)
      if (lib().secret_item_get_locked(static_cast<SecretItem*>(l->data))) return {S::failed, "密钥环已锁定"};
    for (GList* l = found.list; l; l = l->next) {
      GError* err = nullptr;
      if (!lib().secret_item_delete_sync(static_cast<SecretItem*>(l->data), dl.get(), &err))
        return {S::failed, take(err, dl, "delete failed")};
    }
    return {S::done, {}};
  }

  CredentialList enumerate(const std::string& filter) override {
    Deadline dl(timeout_s_);
    Session s = open(dl);
    if (!s.service) return {false, {}, s.error};
    // SearchItems needs an attribute, so walk every collection instead.
    GError* err = nullptr;
    if (!lib().secret_service_load_collections_sync(s.service.get(), dl.get(), &err))
      return {false, {}, take(err, dl, "cannot list collections")};
    GList* colls = lib().secret_service_get_collections(s.service.get());
    CredentialList out{true, {}, {}};
    for (GList* c = colls; c && out.ok; c = c->next) {
      auto* coll = static_cast<SecretCollection*>(c->data);
      if (lib().secret_collection_get_locked(coll)) {
        out = {false, {}, "密钥环已锁定"};
        break;
      }
      if (!lib().secret_collection_load_items_sync(coll, dl.get(), &err)) {
        out = {false, {}, take(err, dl, "cannot list items")};
        break;
      }
      GList* items = lib().secret_collection_get_items(coll);
      for (GList* l = items; l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (lib().secret_item_get_locked(item)) {
          out = {false, {}, "密钥环已锁定"};
          break;
        }
        std::string t = attr(item, "target");
        if (t.empty() || !credential_filter_matches(filter, t)) continue;
        if (std::find(out.targets.begin(), out.targets.end(), t) == out.targets.end()) out.targets.push_back(t);
      }
      g_list_free_full(items, g_object_unref);
    }
    g_list_free_full(colls, g_object_unref);
    return out;
  }

 private:
  std::string take(GError* err, Deadline& dl, const char* fallback) {
    std::string msg;
    if (dl.fired())
      msg = "Secret Service 超时";
    else
      msg = err && err->message ? err->message : fallback;
    if (err) g_error_free(err);
    return msg;
  }

  Session open(Deadline& dl) {
    Session s;
    if (!lib().ok || !gio_ready()) {
      s.error = "Secret Service 不可用(libsecret 无法加载)";
      return s;
    }
    const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!addr || !*addr) {
      s.error = "Secret Service 不可用(没有会话总线)";
      return s;
    }
    GError* err = nullptr;
    s.bus = GObj<GDBusConnection>(g_bus_get_sync(G_BUS_TYPE_SESSION, dl.get(), &err));
    if (!s.bus) {
      s.error = "Secret Service 不可用(会话总线连不上): " + take(err, dl, "connect failed");
      return s;
    }
    // A bus that goes away must not end the whole process.
    g_dbus_connection_set_exit_on_close(s.bus.get(), FALSE);
    if (g_dbus_connection_is_closed(s.bus.get())) {
      s.error = "Secret Service 不可用(会话总线已断开)";
      return s;
    }
    int ms = static_cast<int>(timeout_s_ * 1000);
    GVariant* owned = g_dbus_connection_call_sync(s.bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.freedesktop.secrets"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, ms, dl.get(), &err);
    if (!owned) {
      s.error = "Secret Service 不可用: " + take(err, dl, "NameHasOwner failed");
      return s;
    }
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    g_variant_unref(owned);
    if (!has) {
      s.error = "Secret Service 不可用(org.freedesktop.secrets 无人提供)";
      return s;
    }
    // A fresh service object per call (not libsecret's cached one), so a
    // restarted keyring is seen.
    SecretService* svc = lib().secret_service_open_sync(lib().secret_service_get_type(), nullptr, SECRET_SERVICE_OPEN_SESSION, dl.get(), &err);
    if (!svc) {
      s.error = "Secret Service 不可用: " + take(err, dl, "open failed");
      return s;
    }
    s.service = GObj<SecretService>(svc);
    return s;
  }

  // The read over MiniBus; nullopt when this client cannot do it (then the
  // GDBus path does), a result for everything the service answered.
  std::optional<CredentialRead> read_mini(const char* addr, const std::string& target) {
    using S = CredentialRead::Status;
    using M = MiniBus;
    MiniBus bus(timeout_s_);
    const CredentialRead late{S::failed, {}, "Secret Service 超时"};
    if (!bus.open(addr)) return bus.timed_out() ? std::optional(late) : std::nullopt;
    DhPair dh;
    if (!dh.ok) return std::nullopt;

    std::string open_body;
    M::put_string(open_body, kDhAlgorithm);
    open_body += std::string("\x02" "ay\0", 4);
    M::put_bytes(open_body, dh.public_bytes());
    std::string search_body;
    M::put_u32(search_body, 0);
    M::pad(search_body, 8);
    size_t first = search_body.size();
    M::put_string(search_body, "target");
    M::put_string(search_body, target);
    uint32_t len = static_cast<uint32_t>(search_body.size() - first);
    for (int i = 0; i < 4; ++i) search_body[static_cast<size_t>(i)] = static_cast<char>((len >> (8 * i)) & 0xFF);
    uint32_t opened = bus.send_call(kSecrets, kServicePath, kServiceIface, "OpenSession", "sv", open_body);
    uint32_t searched = bus.send_call(kSecrets, kServicePath, kServiceIface, "SearchItems", "a{ss}", search_body);
    M::Reply ro, rs;
    if (!opened || !searched || !bus.wait_for(opened, ro) || !bus.wait_for(searched, rs))
      return bus.timed_out() ? std::optional(late) : std::nullopt;

    auto no_owner = [](const M::Reply& r) {
      return r.error_name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
             r.error_name == "org.freedesktop.DBus.Error.NameHasNoOwner";
    };
    SecretSession session;
    if (ro.error && ro.error_name == "org.freedesktop.DBus.Error.NotSupported") {
      return std::nullopt;  // plain transfer only: the GDBus path handles that rare service
    } else if (ro.error) {
      if (no_owner(ro)) return CredentialRead{S::failed, {}, "Secret Service 不可用(org.freedesktop.secrets 无人提供)"};
      return CredentialRead{S::failed, {}, "Secret Service 不可用: " + (ro.error_text.empty() ? ro.error_name : ro.error_text)};
    } else {
      M::Reader r(ro.body, ro.big_endian);
      std::string vsig, peer;
      if (ro.sig != "vo" || !r.sig(vsig) || vsig != "ay" || !r.bytes(peer) || !r.str(session.path)) return std::nullopt;
      session.key.bytes = dh.session_key(peer);
      if (session.key.bytes.empty()) return CredentialRead{S::failed, {}, "Secret Service 不可用: key exchange failed"};
    }
    CredentialRead result = read_mini_items(bus, session, rs, target);
    bus.send_call(kSecrets, session.path.c_str(), "org.freedesktop.Secret.Session", "Close", "", "", true);
    if (result.failed() && result.error.empty()) return bus.timed_out() ? std::optional(late) : std::nullopt;
    return result;
  }

  // The items found and their secret; a failed result with no error text
  // means the answers could not be read.
  CredentialRead read_mini_items(MiniBus& bus, SecretSession& session, const MiniBus::Reply& found,
                                 const std::string& target) {
    using S = CredentialRead::Status;
    using M = MiniBus;
    const CredentialRead unreadable{S::failed, {}, {}};
    if (found.error) return {S::failed, {}, found.error_text.empty() ? "search failed" : found.error_text};
    std::vector<std::string> unlocked, locked;
    {
      M::Reader r(found.body, found.big_endian);
      auto list = [&](std::vector<std::string>& out) {
        return r.array(4, [&] {
          std::string p;
          if (!r.str(p)) return false;
          out.push_back(p);
          return true;
        });
      };
      if (found.sig != "aoao" || !list(unlocked) || !list(locked)) return unreadable;
    }
    if (!locked.empty()) return {S::failed, {}, "密钥环已锁定"};
    if (unlocked.empty()) return {S::not_found, {}, {}};

    std::vector<uint32_t> props;
    for (const auto& item : unlocked) {
      std::string body;
      M::put_string(body, "org.freedesktop.Secret.Item");
      props.push_back(bus.send_call(kSecrets, item.c_str(), "org.freedesktop.DBus.Properties", "GetAll", "s", body));
    }
    std::string items_body;
    M::put_u32(items_body, 0);
    size_t first = items_body.size();
    for (const auto& item : unlocked) M::put_string(items_body, item);
    uint32_t len = static_cast<uint32_t>(items_body.size() - first);
    for (int i = 0; i < 4; ++i) items_body[static_cast<size_t>(i)] = static_cast<char>((len >> (8 * i)) & 0xFF);
    M::put_string(items_body, session.path);
    uint32_t secrets = bus.send_call(kSecrets, kServicePath, kServiceIface, "GetSecrets", "aoo", items_body);

    size_t best = unlocked.size();
    uint64_t best_modified = 0;
    std::string best_user;
    for (size_t i = 0; i < unlocked.size(); ++i) {
      M::Reply pr;
      if (!props[i] || !bus.wait_for(props[i], pr)) return unreadable;
      if (pr.error) return {S::failed, {}, pr.error_text.empty() ? "item properties failed" : pr.error_text};
      bool is_locked = false;
      uint64_t modified = 0;
      std::string user;
      M::Reader r(pr.body, pr.big_endian);
      bool ok = pr.sig == "a{sv}" && r.array(8, [&] {
        std::string key, vsig;
        if (!r.align(8) || !r.str(key) || !r.sig(vsig)) return false;
        if (key == "Locked" && vsig == "b") {
          uint32_t b = 0;
          if (!r.u32(b)) return false;
          is_locked = b != 0;
          return true;
        }
        if (key == "Modified" && vsig == "t") return r.u64(modified);
        if (key == "Attributes" && vsig == "a{ss}") {
          return r.array(8, [&] {
            std::string k, v;
            if (!r.align(8) || !r.str(k) || !r.str(v)) return false;
            if (k == "user") user = v;
            return true;
          });
        }
        size_t at = 0;
        return r.skip(vsig, at) && at == vsig.size();
      });
      if (!ok) return unreadable;
      if (is_locked) return {S::failed, {}, "密钥环已锁定"};
      if (best != unlocked.size() && modified <= best_modified) continue;
      best = i;
      best_modified = modified;
      best_user = user;
    }
    M::Reply sr;
    if (!secrets || !bus.wait_for(secrets, sr)) return unreadable;
    if (sr.error) return {S::failed, {}, sr.error_text.empty() ? "secret not loaded" : sr.error_text};
    std::optional<std::string> params, value, content_type;
    {
      M::Reader r(sr.body, sr.big_endian);
      bool ok = sr.sig == "a{o(oayays)}" && r.array(8, [&] {
        std::string path, sess, p, v, type;
        if (!r.align(8) || !r.str(path) || !r.align(8) || !r.str(sess) || !r.bytes(p) || !r.bytes(v) || !r.str(type))
          return false;
        if (path == unlocked[best]) {
          params = std::move(p);
          value = std::move(v);
          content_type = std::move(type);
        }
        return true;
      });
      if (!ok) return unreadable;
    }
    if (!value) return {S::failed, {}, "secret not loaded"};
    Wiped guard_value;
    guard_value.bytes = *value;
    ::explicit_bzero(value->data(), value->size());
    auto opened_secret = aes_cbc_decrypt(session.key.bytes, *params, guard_value.bytes);
    if (!opened_secret) return {S::failed, {}, "secret does not decrypt"};
    Wiped plain;
    plain.bytes = std::move(*opened_secret);
    // What libsecret calls text: text/plain, or untyped bytes that are UTF-8.
    bool text = *content_type == "text/plain" ||
                ((content_type->empty() || *content_type == "application/octet-stream") &&
                 g_utf8_validate(plain.bytes.data(), static_cast<gssize>(plain.bytes.size()), nullptr));
    if (!text) return {S::failed, {}, "secret is not text"};
    return {S::found, {target, best_user, std::string(plain.bytes.c_str())}, {}};
  }

  // One read on a private main context: the bus connection, the calls
  // (sent together and awaited together, so a read costs two round trips
  // to the service; nothing is auto-started) and the deadline, which
  // cancels whatever is still out. No thread of its own.
  class Loop {
   public:
    struct Call {
      GVariant* reply = nullptr;
      GError* err = nullptr;
      bool done = false;
    };

    Loop(double seconds)
        : ms_(static_cast<int>(seconds * 1000)), ctx_(g_main_context_new()), cancel_(g_cancellable_new()) {
      g_main_context_push_thread_default(ctx_);
      timer_ = g_timeout_source_new(static_cast<guint>(std::max(1, ms_)));
      g_source_set_callback(timer_, &Loop::on_timer, this, nullptr);
      g_source_attach(timer_, ctx_);
    }
    ~Loop() {
      // Calls still out (cancelled by the deadline) finish before we go.
      g_cancellable_cancel(cancel_);
      wait();
      while (!bus_done_) g_main_context_iteration(ctx_, TRUE);
      g_source_destroy(timer_);
      g_source_unref(timer_);
      for (auto& c : calls_) {
        if (c->reply) g_variant_unref(c->reply);
        if (c->err) g_error_free(c->err);
      }
      if (bus_) g_object_unref(bus_);
      if (bus_err_) g_error_free(bus_err_);
      g_main_context_pop_thread_default(ctx_);
      g_main_context_unref(ctx_);
      g_object_unref(cancel_);
    }
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    bool fired() const { return fired_; }

    // The session bus; null with `error` set.
    GDBusConnection* bus(std::string& error) {
      bus_done_ = false;
      g_bus_get(G_BUS_TYPE_SESSION, cancel_, &Loop::on_bus, this);
      while (!bus_done_) g_main_context_iteration(ctx_, TRUE);
      if (!bus_) {
        error = "Secret Service 不可用(会话总线连不上): " + why(bus_err_, "connect failed");
        return nullptr;
      }
      // A bus that goes away must not end the whole process.
      g_dbus_connection_set_exit_on_close(bus_, FALSE);
      if (g_dbus_connection_is_closed(bus_)) {
        error = "Secret Service 不可用(会话总线已断开)";
        return nullptr;
      }
      return bus_;
    }

    Call* add(const char* path, const char* iface, const char* method, GVariant* args, const char* reply_type) {
      calls_.push_back(std::make_unique<Call>());
      Call* c = calls_.back().get();
      g_dbus_connection_call(bus_, kSecrets, path, iface, method, args, G_VARIANT_TYPE(reply_type),
                             G_DBUS_CALL_FLAGS_NO_AUTO_START, ms_, cancel_, &Loop::on_reply, c);
      return c;
    }

    // Until every call made so far has its answer (or its error).
    void wait() {
      for (;;) {
        bool all = true;
        for (auto& c : calls_) all = all && c->done;
        if (all) return;
        g_main_context_iteration(ctx_, TRUE);
      }
    }

    std::string why(const GError* err, const char* fallback) const {
      if (fired_) return "Secret Service 超时";
      return err && err->message ? err->message : fallback;
    }

   private:
    static gboolean on_timer(gpointer self) {
      auto* l = static_cast<Loop*>(self);
      l->fired_ = true;
      g_cancellable_cancel(l->cancel_);
      return G_SOURCE_REMOVE;
    }
    static void on_bus(GObject*, GAsyncResult* res, gpointer self) {
      auto* l = static_cast<Loop*>(self);
      l->bus_ = g_bus_get_finish(res, &l->bus_err_);
      l->bus_done_ = true;
    }
    static void on_reply(GObject* src, GAsyncResult* res, gpointer data) {
      auto* c = static_cast<Call*>(data);
      c->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &c->err);
      c->done = true;
    }

    int ms_;
    GMainContext* ctx_;
    GCancellable* cancel_;
    GSource* timer_ = nullptr;
    bool fired_ = false;
    GDBusConnection* bus_ = nullptr;
    GError* bus_err_ = nullptr;
    bool bus_done_ = true;
    std::vector<std::unique_ptr<Call>> calls_;
  };

  // Why the service could not be used, from the error of its first call.
  static std::string unusable(const GError* err, const Loop& loop) {
    if (!loop.fired() && no_owner_error(err)) return "Secret Service 不可用(org.freedesktop.secrets 无人提供)";
    return "Secret Service 不可用: " + loop.why(err, "open failed");
  }

  // The session from an OpenSession answer; false when it is unusable.
  bool session_from(GVariant* reply, const DhPair* dh, SecretSession& out) {
    GVariant* output = nullptr;
    const char* path = nullptr;
    g_variant_get(reply, "(v&o)", &output, &path);
    Variant out_v(output);
    out.path = path;
    if (!dh) return true;
    if (!g_variant_is_of_type(output, G_VARIANT_TYPE_BYTESTRING)) return false;
    out.key.bytes = dh->session_key(bytes_of(output));
    return !out.key.bytes.empty();
  }

  CredentialRead read_fast(Loop& loop, const std::string& target, SecretSession& session) {
    using S = CredentialRead::Status;
    DhPair dh;
    if (!dh.ok) return {S::failed, {}, "Secret Service 不可用: key exchange failed"};
    std::string mine = dh.public_bytes();
    auto* opened = loop.add(kServicePath, kServiceIface, "OpenSession",
                             g_variant_new("(sv)", kDhAlgorithm,
                                           byte_array(reinterpret_cast<const unsigned char*>(mine.data()), mine.size())),
                             "(vo)");
    GVariantBuilder attrs;
    g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attrs, "{ss}", "target", target.c_str());
    auto* found = loop.add(kServicePath, kServiceIface, "SearchItems", g_variant_new("(a{ss})", &attrs), "(aoao)");
    loop.wait();
    if (!opened->reply && not_supported_error(opened->err)) {
      // A service without the encrypted transfer: as libsecret does, fall
      // back to plain.
      auto* plain = loop.add(kServicePath, kServiceIface, "OpenSession",
                              g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
      loop.wait();
      if (!plain->reply) return {S::failed, {}, unusable(plain->err, loop)};
      session_from(plain->reply, nullptr, session);
    } else if (!opened->reply) {
      return {S::failed, {}, unusable(opened->err, loop)};
    } else if (!session_from(opened->reply, &dh, session)) {
      return {S::failed, {}, "Secret Service 不可用: key exchange failed"};
    }
    if (!found->reply) return {S::failed, {}, loop.why(found->err, "search failed")};
    Variant unlocked(g_variant_get_child_value(found->reply, 0));
    Variant locked(g_variant_get_child_value(found->reply, 1));
    if (g_variant_n_children(locked.v) > 0) return {S::failed, {}, "密钥环已锁定"};
    size_t n = g_variant_n_children(unlocked.v);
    if (n == 0) return {S::not_found, {}, {}};

    // Every item's properties and secret at once; the newest item wins.
    std::vector<std::string> paths;
    std::vector<Loop::Call*> props;
    for (size_t i = 0; i < n; ++i) {
      const char* item = nullptr;
      g_variant_get_child(unlocked.v, i, "&o", &item);
      paths.emplace_back(item);
      props.push_back(loop.add(item, "org.freedesktop.DBus.Properties", "GetAll",
                                 g_variant_new("(s)", "org.freedesktop.Secret.Item"), "(a{sv})"));
    }
    std::vector<const char*> items;
    for (const auto& p : paths) items.push_back(p.c_str());
    items.push_back(nullptr);
    auto* secrets = loop.add(kServicePath, kServiceIface, "GetSecrets",
                               g_variant_new("(^aoo)", items.data(), session.path.c_str()), "(a{o(oayays)})");
    loop.wait();
    size_t best = n;
    guint64 best_modified = 0;
    std::string best_user;
    for (size_t i = 0; i < n; ++i) {
      if (!props[i]->reply) return {S::failed, {}, loop.why(props[i]->err, "item properties failed")};
      Variant dict(g_variant_get_child_value(props[i]->reply, 0));
      gboolean is_locked = FALSE;
      guint64 modified = 0;
      g_variant_lookup(dict.v, "Locked", "b", &is_locked);
      g_variant_lookup(dict.v, "Modified", "t", &modified);
      if (is_locked) return {S::failed, {}, "密钥环已锁定"};
      if (best != n && modified <= best_modified) continue;
      best = i;
      best_modified = modified;
      best_user.clear();
      Variant a(g_variant_lookup_value(dict.v, "Attributes", G_VARIANT_TYPE("a{ss}")));
      const char* user = nullptr;
      if (a && g_variant_lookup(a.v, "user", "&s", &user) && user) best_user = user;
    }
    if (!secrets->reply) return {S::failed, {}, loop.why(secrets->err, "secret not loaded")};
    Variant map(g_variant_get_child_value(secrets->reply, 0));
    Variant sec(g_variant_lookup_value(map.v, paths[best].c_str(), G_VARIANT_TYPE("(oayays)")));
    if (!sec) return {S::failed, {}, "secret not loaded"};
    Variant params(g_variant_get_child_value(sec.v, 1));
    Variant value(g_variant_get_child_value(sec.v, 2));
    const char* content_type = nullptr;
    g_variant_get_child(sec.v, 3, "&s", &content_type);
    Wiped plain;
    if (session.key.bytes.empty()) {
      plain.bytes = bytes_of(value.v);
    } else {
      auto opened_secret = aes_cbc_decrypt(session.key.bytes, bytes_of(params.v), bytes_of(value.v));
      if (!opened_secret) return {S::failed, {}, "secret does not decrypt"};
      plain.bytes = std::move(*opened_secret);
    }
    // What libsecret calls text: text/plain, or untyped bytes that are UTF-8.
    std::string type = content_type ? content_type : "";
    bool text = type == "text/plain" ||
                ((type.empty() || type == "application/octet-stream") &&
                 g_utf8_validate(plain.bytes.data(), static_cast<gssize>(plain.bytes.size()), nullptr));
    if (!text) return {S::failed, {}, "secret is not text"};
    // As a C string, like libsecret's text form.
    return {S::found, {target, best_user, std::string(plain.bytes.c_str())}, {}};
  }

  // Items whose `target` is `target`, in every collection, without
  // unlocking anything.
  bool search(Session& s, Deadline& dl, const std::string& target, bool load_secrets, ItemList& out,
              std::string& error) {
    Attrs a;
    a.set("target", target);
    int flags = SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
    GError* err = nullptr;
    out.list = lib().secret_service_search_sync(s.service.get(), &kSchema, a.t, static_cast<SecretSearchFlags>(flags),
                                          dl.get(), &err);
    if (err) {
      error = take(err, dl, "search failed");
      return false;
    }
    return true;
  }

  double timeout_s_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store(double timeout_s) {
  return std::make_unique<SecretServiceStore>(timeout_s);
}

}  // namespace ronavi::platform::linux_backend

namespace ronavi::platform {

CredentialStore& system_credential_store() {
  static CredentialStore* s = linux_backend::make_secret_service_store().release();
  return *s;
}

}  // namespace ronavi::platform
