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

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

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
    using S = CredentialRead::Status;
    Deadline dl(timeout_s_);
    Session s = open(dl);
    if (!s.service) return {S::failed, {}, s.error};
    std::string error;
    ItemList found;
    if (!search(s, dl, target, true, found, error)) return {S::failed, {}, error};
    if (!found.list) return {S::not_found, {}, {}};
    SecretItem* best = nullptr;
    for (GList* l = found.list; l; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) return {S::failed, {}, "密钥环已锁定"};
      if (!best || secret_item_get_modified(item) > secret_item_get_modified(best)) best = item;
    }
    SecretValue* value = secret_item_get_secret(best);
    if (!value) return {S::failed, {}, "secret not loaded"};
    const gchar* text = secret_value_get_text(value);
    CredentialRead r;
    if (!text) {
      r = {S::failed, {}, "secret is not text"};
    } else {
      r = {S::found, {target, attr(best, "user"), text}, {}};
    }
    secret_value_unref(value);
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
