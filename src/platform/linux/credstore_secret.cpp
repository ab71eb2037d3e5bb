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

#include <libsecret/secret.h>
#include <sys/random.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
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

namespace ronavi::platform::linux_backend {
namespace {

const SecretSchema kSchema = {
    "org.ronavi.Credential",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// Cancels the call's GCancellable when the deadline passes.
class Deadline {
 public:
  explicit Deadline(double seconds) : cancellable_(g_cancellable_new()) {
    timer_ = std::thread([this, seconds] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return done_; })) {
        fired_ = true;
        g_cancellable_cancel(cancellable_);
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
    g_object_unref(cancellable_);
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
  GHashTable* a = secret_item_get_attributes(item);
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
// (dh-ietf1024-sha256-aes128-cbc-pkcs7, with OpenSSL).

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

struct Bn {
  BIGNUM* b = BN_new();
  ~Bn() { BN_clear_free(b); }
  Bn(const Bn&) = delete;
  Bn& operator=(const Bn&) = delete;
  Bn() = default;
};

// Wipes a byte buffer that held key material or a secret.
struct Wiped {
  std::string bytes;
  ~Wiped() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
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
// costs a quarter of a full-size one; it comes straight from the kernel, so
// a run that never seals anything needs no DRBG set up.
struct DhPair {
  Bn prime, priv, pub;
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
    BN_CTX* ctx = BN_CTX_new();
    Bn two;
    ok = ctx && BN_get_rfc2409_prime_1024(prime.b) && BN_set_word(two.b, 2) && BN_bin2bn(x, sizeof x, priv.b);
    OPENSSL_cleanse(x, sizeof x);
    if (ok) {
      BN_set_flags(priv.b, BN_FLG_CONSTTIME);
      ok = BN_mod_exp(pub.b, two.b, priv.b, prime.b, ctx) == 1;
    }
    BN_CTX_free(ctx);
  }
  std::string public_bytes() const {
    std::string out(static_cast<size_t>(BN_num_bytes(pub.b)), '\0');
    BN_bn2bin(pub.b, reinterpret_cast<unsigned char*>(out.data()));
    return out;
  }
  // The AES-128 key shared with the peer: HKDF-SHA256 (no salt, no info)
  // over the shared secret padded to the prime's length. Empty when the
  // peer's key is out of range.
  std::string session_key(const std::string& peer_bytes) const {
    Bn peer, shared, top;
    BN_CTX* ctx = BN_CTX_new();
    Wiped ikm;
    ikm.bytes.assign(kPrimeBytes, '\0');
    bool good = ctx && BN_bin2bn(reinterpret_cast<const unsigned char*>(peer_bytes.data()),
                                 static_cast<int>(peer_bytes.size()), peer.b) &&
                BN_copy(top.b, prime.b) && BN_sub_word(top.b, 1) && BN_cmp(peer.b, BN_value_one()) > 0 &&
                BN_cmp(peer.b, top.b) < 0 && BN_mod_exp(shared.b, peer.b, priv.b, prime.b, ctx) == 1 &&
                BN_bn2binpad(shared.b, reinterpret_cast<unsigned char*>(ikm.bytes.data()), kPrimeBytes) ==
                    static_cast<int>(kPrimeBytes);
    BN_CTX_free(ctx);
    if (!good) return {};
    return hkdf_sha256_16(ikm.bytes);
  }

  // HKDF-SHA256 with an empty salt and info, 16 bytes out. GLib's HMAC:
  // OpenSSL's KDF objects would cost a provider fetch of their own.
  static std::string hkdf_sha256_16(const std::string& ikm) {
    const guchar zeros[32] = {};
    GHmac* extract = g_hmac_new(G_CHECKSUM_SHA256, zeros, sizeof zeros);
    g_hmac_update(extract, reinterpret_cast<const guchar*>(ikm.data()), static_cast<gssize>(ikm.size()));
    guint8 prk[32];
    gsize n = sizeof prk;
    g_hmac_get_digest(extract, prk, &n);
    g_hmac_unref(extract);
    GHmac* expand = g_hmac_new(G_CHECKSUM_SHA256, prk, n);
    const guchar one = 1;
    g_hmac_update(expand, &one, 1);
    guint8 t1[32];
    gsize m = sizeof t1;
    g_hmac_get_digest(expand, t1, &m);
    g_hmac_unref(expand);
    std::string key(reinterpret_cast<const char*>(t1), 16);
    OPENSSL_cleanse(prk, sizeof prk);
    OPENSSL_cleanse(t1, sizeof t1);
    return key;
  }
};

// AES-128-CBC with PKCS#7 padding; nullopt when it does not open.
std::optional<std::string> aes_cbc_decrypt(const std::string& key, const std::string& iv, const std::string& ct) {
  if (key.size() != 16 || iv.size() != 16 || ct.empty() || ct.size() % 16) return std::nullopt;
  std::string out(ct.size() + 16, '\0');
  int len = 0, fin = 0;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  bool ok = c &&
            EVP_DecryptInit_ex(c, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(iv.data())) == 1 &&
            EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &len,
                              reinterpret_cast<const unsigned char*>(ct.data()), static_cast<int>(ct.size())) == 1 &&
            EVP_DecryptFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + len, &fin) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  out.resize(static_cast<size_t>(len + fin));
  return out;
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

class SecretServiceStore : public CredentialStore {
 public:
  explicit SecretServiceStore(double timeout_s) : timeout_s_(timeout_s) {}

  CredentialRead read(const std::string& target) override {
    const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!addr || !*addr) return {CredentialRead::Status::failed, {}, "Secret Service 不可用(没有会话总线)"};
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
    GObj<SecretCollection> coll(secret_collection_for_alias_sync(s.service.get(), SECRET_COLLECTION_DEFAULT,
                                                                 SECRET_COLLECTION_NONE, dl.get(), &err));
    if (!coll) return {S::failed, take(err, dl, "no default collection")};
    // A locked collection would make CreateItem ask for a password.
    if (secret_collection_get_locked(coll.get())) return {S::failed, "密钥环已锁定"};
    Attrs a;
    a.set("target", target);
    SecretValue* value = secret_value_new(secret.c_str(), -1, "text/plain");
    std::string label = "Ronavi " + target;
    GObj<SecretItem> made(secret_item_create_sync(coll.get(), &kSchema, a.t, label.c_str(), value,
                                                   SECRET_ITEM_CREATE_REPLACE, dl.get(), &err));
    secret_value_unref(value);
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
      if (secret_item_get_locked(item)) continue;
      secret_item_delete_sync(item, dl.get(), nullptr);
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
      if (secret_item_get_locked(static_cast<SecretItem*>(l->data))) return {S::failed, "密钥环已锁定"};
    for (GList* l = found.list; l; l = l->next) {
      GError* err = nullptr;
      if (!secret_item_delete_sync(static_cast<SecretItem*>(l->data), dl.get(), &err))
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
    if (!secret_service_load_collections_sync(s.service.get(), dl.get(), &err))
      return {false, {}, take(err, dl, "cannot list collections")};
    GList* colls = secret_service_get_collections(s.service.get());
    CredentialList out{true, {}, {}};
    for (GList* c = colls; c && out.ok; c = c->next) {
      auto* coll = static_cast<SecretCollection*>(c->data);
      if (secret_collection_get_locked(coll)) {
        out = {false, {}, "密钥环已锁定"};
        break;
      }
      if (!secret_collection_load_items_sync(coll, dl.get(), &err)) {
        out = {false, {}, take(err, dl, "cannot list items")};
        break;
      }
      GList* items = secret_collection_get_items(coll);
      for (GList* l = items; l; l = l->next) {
        auto* item = static_cast<SecretItem*>(l->data);
        if (secret_item_get_locked(item)) {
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
    SecretService* svc = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, dl.get(), &err);
    if (!svc) {
      s.error = "Secret Service 不可用: " + take(err, dl, "open failed");
      return s;
    }
    s.service = GObj<SecretService>(svc);
    return s;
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
    out.list = secret_service_search_sync(s.service.get(), &kSchema, a.t, static_cast<SecretSearchFlags>(flags),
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
