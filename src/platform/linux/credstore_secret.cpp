// Credential store on the freedesktop Secret Service, over sd-bus.
//
// Maps the Credential Manager's generic entries onto Secret Service items:
// the attribute `target` carries the target name, `user` the user name of
// a bare-form entry. Lookups match by attributes only (not by schema), so
// items made by other tools, e.g.
//   secret-tool store --label=x target <uid>@Ronavi
// are found.
//
// A scheduled run must never hang or show a dialog: every operation has
// one time budget for its connection (when it needs a new one) and all its
// calls, nothing is
// auto-started, nothing is unlocked, and a call that asks for a prompt is
// a failure. The transfer session is `plain`: the secret crosses only the
// local bus, to a process of the same user that would hand it to us anyway.

#include "platform/linux/credstore_secret.h"

#include <string.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "platform/linux/session_bus.h"

namespace ronavi::platform::linux_backend {
namespace {

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceIface = "org.freedesktop.Secret.Service";
constexpr const char* kCollectionIface = "org.freedesktop.Secret.Collection";
constexpr const char* kItemIface = "org.freedesktop.Secret.Item";
constexpr const char* kSessionIface = "org.freedesktop.Secret.Session";
constexpr const char* kPropertiesIface = "org.freedesktop.DBus.Properties";
// What libsecret writes as `xdg:schema` for our items.
constexpr const char* kSchemaName = "org.ronavi.Credential";
constexpr const char* kNoPath = "/";

const std::string kLocked = "密钥环已锁定";
const std::string kPromptRefused = "Secret Service 要求用户确认,后台不弹窗";

double now_s() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A byte buffer that held a secret, wiped before it is freed.
struct Wiped {
  std::string bytes;
  ~Wiped() {
    if (!bytes.empty()) ::explicit_bzero(bytes.data(), bytes.size());
  }
};

// Reads an array of strings or object paths.
bool read_strings(sd_bus_message* m, std::vector<std::string>& out) {
  char** list = nullptr;
  if (sd_bus_message_read_strv(m, &list) < 0) return false;
  for (char** p = list; p && *p; ++p) {
    out.emplace_back(*p);
    std::free(*p);
  }
  std::free(list);
  return true;
}

struct ItemProps {
  bool locked = false;
  uint64_t modified = 0;
  std::string target, user;
};

struct SearchResult {
  std::vector<std::string> unlocked, locked;
};

// The store's connection, kept between operations: gnome-keyring loses
// track of a caller now and then when one connection closes just as the
// next one sends its first call. A connection that failed in any way is
// closed, and the next operation opens a new one.
struct KeptBus {
  std::mutex lock;  // one operation at a time on the connection
  BusPtr bus;
};

// Whether a kept connection can take another operation. Messages nobody
// waits for (the bus's NameAcquired) are dropped on the way.
bool still_usable(sd_bus* bus) {
  if (sd_bus_is_open(bus) <= 0) return false;
  int r;
  while ((r = sd_bus_process(bus, nullptr)) > 0) {
  }
  return r == 0 && sd_bus_is_open(bus) > 0;
}

// One operation on the kept connection and the time budget that its calls
// share. After the first failure every call fails with that error.
class SecretClient {
 public:
  SecretClient(KeptBus& kept, double timeout_s) : deadline_(now_s() + timeout_s), kept_(kept), hold_(kept.lock) {
    if (kept_.bus && !still_usable(kept_.bus.get())) kept_.bus.reset();
    if (!kept_.bus) {
      std::string why;
      kept_.bus = open_session_bus(timeout_s, why);
      if (!kept_.bus) error_ = "Secret Service 不可用(" + why + ")";
    }
  }
  ~SecretClient() {
    if (!ok()) kept_.bus.reset();
  }
  SecretClient(const SecretClient&) = delete;
  SecretClient& operator=(const SecretClient&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  void fail(std::string why) {
    if (error_.empty()) error_ = std::move(why);
  }

  // A call to the service, to be filled and handed to call().
  MessagePtr method(const char* path, const char* iface, const char* member) {
    if (!ok()) return nullptr;
    MessagePtr m = new_method_call(kept_.bus.get(), kSecrets, path, iface, member);
    if (!m) fail(std::string("Secret Service 调用无法构造: ") + member);
    return m;
  }

  // Sends `m` and waits for its answer within what is left of the budget.
  MessagePtr call(MessagePtr m, int built = 0) {
    if (!ok()) return nullptr;
    const char* member = m ? sd_bus_message_get_member(m.get()) : "?";
    if (!m || built < 0) {
      fail(std::string("Secret Service 调用无法构造: ") + member);
      return nullptr;
    }
    double left = deadline_ - now_s();
    if (left <= 0) {
      fail("Secret Service 超时");
      return nullptr;
    }
    BusError err;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call(kept_.bus.get(), m.get(), to_usec(left), err.get(), &reply);
    if (r >= 0) return MessagePtr(reply);
    if (r == -ETIMEDOUT)
      fail("Secret Service 超时");
    else if (service_absent(err))
      fail("Secret Service 不可用(org.freedesktop.secrets 无人提供)");
    else
      fail("Secret Service 出错(" + std::string(member) + "): " + err.text("调用失败"));
    return nullptr;
  }

  // A property of an object of the service; the reply stands at its value.
  MessagePtr property(const std::string& path, const char* iface, const char* name, const char* type) {
    MessagePtr m = method(path.c_str(), kPropertiesIface, "Get");
    if (!m) return nullptr;
    int built = sd_bus_message_append(m.get(), "ss", iface, name);
    MessagePtr reply = call(std::move(m), built);
    if (reply && sd_bus_message_enter_container(reply.get(), 'v', type) <= 0) {
      unreadable("Get");
      return nullptr;
    }
    return reply;
  }

  bool bool_property(const std::string& path, const char* iface, const char* name, bool& out) {
    MessagePtr reply = property(path, iface, name, "b");
    int b = 0;
    if (!reply) return false;
    if (sd_bus_message_read(reply.get(), "b", &b) <= 0) return unreadable("Get");
    out = b != 0;
    return true;
  }

  bool paths_property(const std::string& path, const char* iface, const char* name, std::vector<std::string>& out) {
    MessagePtr reply = property(path, iface, name, "ao");
    if (!reply) return false;
    return read_strings(reply.get(), out) || unreadable("Get");
  }

  // The path of a `plain` transfer session; "" on failure.
  std::string open_session() {
    MessagePtr m = method(kServicePath, kServiceIface, "OpenSession");
    if (!m) return "";
    int built = sd_bus_message_append(m.get(), "sv", "plain", "s", "");
    MessagePtr reply = call(std::move(m), built);
    const char* path = nullptr;
    if (!reply) return "";
    if (sd_bus_message_skip(reply.get(), "v") < 0 || sd_bus_message_read(reply.get(), "o", &path) <= 0) {
      unreadable("OpenSession");
      return "";
    }
    return path;
  }

  // Ends a transfer session; sessions otherwise last as long as the kept
  // connection. Sent without waiting for an answer: nothing depends on it,
  // and the service closes a session by itself when its connection goes.
  void close_session(const std::string& session) {
    if (session.empty() || !ok()) return;
    MessagePtr m = method(session.c_str(), kSessionIface, "Close");
    if (!m || sd_bus_message_set_expect_reply(m.get(), 0) < 0 || sd_bus_send(kept_.bus.get(), m.get(), nullptr) < 0)
      fail("Secret Service 会话关不上");
  }

  // Items whose attribute `target` is `target`, in every collection.
  bool search(const std::string& target, SearchResult& out) {
    MessagePtr m = method(kServicePath, kServiceIface, "SearchItems");
    if (!m) return false;
    int built = sd_bus_message_append(m.get(), "a{ss}", 1, "target", target.c_str());
    MessagePtr reply = call(std::move(m), built);
    if (!reply) return false;
    return (read_strings(reply.get(), out.unlocked) && read_strings(reply.get(), out.locked)) ||
           unreadable("SearchItems");
  }

  // Locked, Modified and the two attributes of one item.
  bool item_props(const std::string& item, ItemProps& out) {
    MessagePtr m = method(item.c_str(), kPropertiesIface, "GetAll");
    if (!m) return false;
    int built = sd_bus_message_append(m.get(), "s", kItemIface);
    MessagePtr reply = call(std::move(m), built);
    if (!reply) return false;
    return read_item_props(reply.get(), out) || unreadable("GetAll");
  }

  // The item's secret and its content type.
  bool secret(const std::string& item, const std::string& session, Wiped& value, std::string& content_type) {
    MessagePtr m = method(item.c_str(), kItemIface, "GetSecret");
    if (!m) return false;
    int built = sd_bus_message_append(m.get(), "o", session.c_str());
    MessagePtr reply = call(std::move(m), built);
    if (!reply) return false;
    sd_bus_message_sensitive(reply.get());  // wiped when freed
    const void* bytes = nullptr;
    size_t n = 0;
    const char* type = nullptr;
    if (sd_bus_message_enter_container(reply.get(), 'r', "oayays") <= 0 ||
        sd_bus_message_skip(reply.get(), "oay") < 0 || sd_bus_message_read_array(reply.get(), 'y', &bytes, &n) < 0 ||
        sd_bus_message_read(reply.get(), "s", &type) <= 0)
      return unreadable("GetSecret");
    value.bytes.assign(static_cast<const char*>(bytes), n);
    content_type = type;
    return true;
  }

  // Deletes one item; false when the service wants a prompt for it.
  bool remove(const std::string& item) {
    MessagePtr reply = call(method(item.c_str(), kItemIface, "Delete"));
    const char* prompt = nullptr;
    if (!reply) return false;
    if (sd_bus_message_read(reply.get(), "o", &prompt) <= 0) return unreadable("Delete");
    if (std::string(prompt) != kNoPath) {
      fail(kPromptRefused);
      return false;
    }
    return true;
  }

  // Creates or replaces our item for `target` in `collection`; its path.
  std::string create(const std::string& collection, const std::string& session, const std::string& target,
                     const std::string& secret) {
    MessagePtr m = method(collection.c_str(), kCollectionIface, "CreateItem");
    if (!m) return "";
    sd_bus_message* c = m.get();
    sd_bus_message_sensitive(c);
    std::string label = "Ronavi " + target;
    // As a C string, like libsecret's text form.
    size_t len = std::char_traits<char>::length(secret.c_str());
    int r = sd_bus_message_append(c, "a{sv}", 2, "org.freedesktop.Secret.Item.Label", "s", label.c_str(),
                                  "org.freedesktop.Secret.Item.Attributes", "a{ss}", 2, "target", target.c_str(),
                                  "xdg:schema", kSchemaName);
    if (r >= 0) r = sd_bus_message_open_container(c, 'r', "oayays");
    if (r >= 0) r = sd_bus_message_append(c, "o", session.c_str());
    if (r >= 0) r = sd_bus_message_append_array(c, 'y', "", 0);
    if (r >= 0) r = sd_bus_message_append_array(c, 'y', secret.data(), len);
    if (r >= 0) r = sd_bus_message_append(c, "s", "text/plain");
    if (r >= 0) r = sd_bus_message_close_container(c);
    if (r >= 0) r = sd_bus_message_append(c, "b", 1);
    MessagePtr reply = call(std::move(m), r);
    const char* item = nullptr;
    const char* prompt = nullptr;
    if (!reply) return "";
    if (sd_bus_message_read(reply.get(), "oo", &item, &prompt) <= 0) {
      unreadable("CreateItem");
      return "";
    }
    if (std::string(item) == kNoPath) {
      fail(kPromptRefused);
      return "";
    }
    return item;
  }

  // The collection behind the alias "default"; "" when there is none.
  std::string default_collection() {
    MessagePtr m = method(kServicePath, kServiceIface, "ReadAlias");
    if (!m) return "";
    int built = sd_bus_message_append(m.get(), "s", "default");
    MessagePtr reply = call(std::move(m), built);
    const char* path = nullptr;
    if (!reply) return "";
    if (sd_bus_message_read(reply.get(), "o", &path) <= 0) {
      unreadable("ReadAlias");
      return "";
    }
    if (std::string(path) == kNoPath) {
      fail("Secret Service 没有默认集合");
      return "";
    }
    return path;
  }

 private:
  bool unreadable(const char* member) {
    fail(std::string("Secret Service 的回答读不懂(") + member + ")");
    return false;
  }

  // a{sv}: the keys we need; others, and values of another type, skipped.
  static bool read_item_props(sd_bus_message* m, ItemProps& out) {
    if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return false;
    int r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
      const char* key = nullptr;
      char type = 0;
      const char* contents = nullptr;
      if (sd_bus_message_read(m, "s", &key) <= 0 || sd_bus_message_peek_type(m, &type, &contents) <= 0) return false;
      std::string k = key, sig = contents ? contents : "";
      if (k == "Locked" && sig == "b") {
        int b = 0;
        if (sd_bus_message_read(m, "v", "b", &b) <= 0) return false;
        out.locked = b != 0;
      } else if (k == "Modified" && sig == "t") {
        if (sd_bus_message_read(m, "v", "t", &out.modified) <= 0) return false;
      } else if (k == "Attributes" && sig == "a{ss}") {
        if (sd_bus_message_enter_container(m, 'v', "a{ss}") <= 0 || sd_bus_message_enter_container(m, 'a', "{ss}") <= 0)
          return false;
        const char* name = nullptr;
        const char* value = nullptr;
        while ((r = sd_bus_message_read(m, "{ss}", &name, &value)) > 0) {
          if (std::string(name) == "target") out.target = value;
          if (std::string(name) == "user") out.user = value;
        }
        if (r < 0 || sd_bus_message_exit_container(m) < 0 || sd_bus_message_exit_container(m) < 0) return false;
      } else if (sd_bus_message_skip(m, "v") < 0) {
        return false;
      }
      if (sd_bus_message_exit_container(m) < 0) return false;
    }
    return r >= 0 && sd_bus_message_exit_container(m) >= 0;
  }

  double deadline_;
  KeptBus& kept_;
  std::lock_guard<std::mutex> hold_;
  std::string error_;
};

// What libsecret calls text: text/plain, or untyped bytes that are UTF-8.
bool is_text(const std::string& content_type, const std::string& bytes) {
  if (content_type == "text/plain") return true;
  if (!content_type.empty() && content_type != "application/octet-stream") return false;
  return bytes.find('\0') == std::string::npos && utf8::sanitize(bytes) == bytes;
}

// Closes the operation's transfer session when the operation ends.
struct SessionGuard {
  SecretClient& client;
  std::string path;
  ~SessionGuard() { client.close_session(path); }
};

class SecretServiceStore : public CredentialStore {
 public:
  explicit SecretServiceStore(double timeout_s) : timeout_s_(timeout_s) {}

  CredentialRead read(const std::string& target) override {
    using S = CredentialRead::Status;
    SecretClient c(bus_, timeout_s_);
    SessionGuard session{c, c.open_session()};
    SearchResult found;
    if (session.path.empty() || !c.search(target, found)) return {S::failed, {}, c.error()};
    if (!found.locked.empty()) return {S::failed, {}, kLocked};
    if (found.unlocked.empty()) return {S::not_found, {}, {}};
    // The newest item wins.
    const std::string* best = nullptr;
    ItemProps best_props;
    for (const auto& item : found.unlocked) {
      ItemProps p;
      if (!c.item_props(item, p)) return {S::failed, {}, c.error()};
      if (p.locked) return {S::failed, {}, kLocked};
      if (best && p.modified <= best_props.modified) continue;
      best = &item;
      best_props = p;
    }
    Wiped value;
    std::string content_type;
    if (!c.secret(*best, session.path, value, content_type)) return {S::failed, {}, c.error()};
    if (!is_text(content_type, value.bytes)) return {S::failed, {}, "保存的密码不是文本"};
    // As a C string, like libsecret's text form.
    return {S::found, {target, best_props.user, std::string(value.bytes.c_str())}, {}};
  }

  CredentialOp write(const std::string& target, const std::string& secret) override {
    using S = CredentialOp::Status;
    SecretClient c(bus_, timeout_s_);
    std::string collection = c.default_collection();
    bool locked = false;
    if (collection.empty() || !c.bool_property(collection, kCollectionIface, "Locked", locked))
      return {S::failed, c.error()};
    // A locked collection would make CreateItem ask for a password.
    if (locked) return {S::failed, kLocked};
    SessionGuard session{c, c.open_session()};
    std::string mine = session.path.empty() ? "" : c.create(collection, session.path, target, secret);
    if (mine.empty()) return {S::failed, c.error()};
    // Other items of this target (another attribute set, another
    // collection, a bare form) would keep an older value alive. Best effort:
    // the new value is stored whatever happens here.
    SearchResult all;
    if (!c.search(target, all)) return {S::done, {}};
    for (const auto& item : all.unlocked)
      if (item != mine && !c.remove(item)) break;
    return {S::done, {}};
  }

  CredentialOp remove(const std::string& target) override {
    using S = CredentialOp::Status;
    SecretClient c(bus_, timeout_s_);
    SearchResult found;
    if (!c.search(target, found)) return {S::failed, c.error()};
    if (!found.locked.empty()) return {S::failed, kLocked};
    if (found.unlocked.empty()) return {S::not_found, {}};
    for (const auto& item : found.unlocked)
      if (!c.remove(item)) return {S::failed, c.error()};
    return {S::done, {}};
  }

  CredentialList enumerate(const std::string& filter) override {
    SecretClient c(bus_, timeout_s_);
    // SearchItems needs an attribute, so walk every collection instead.
    std::vector<std::string> collections;
    if (!c.paths_property(kServicePath, kServiceIface, "Collections", collections)) return {false, {}, c.error()};
    CredentialList out{true, {}, {}};
    for (const auto& coll : collections) {
      bool locked = false;
      std::vector<std::string> items;
      if (!c.bool_property(coll, kCollectionIface, "Locked", locked)) return {false, {}, c.error()};
      if (locked) return {false, {}, kLocked};
      if (!c.paths_property(coll, kCollectionIface, "Items", items)) return {false, {}, c.error()};
      for (const auto& item : items) {
        ItemProps p;
        if (!c.item_props(item, p)) return {false, {}, c.error()};
        if (p.locked) return {false, {}, kLocked};
        if (p.target.empty() || !credential_filter_matches(filter, p.target)) continue;
        if (std::find(out.targets.begin(), out.targets.end(), p.target) == out.targets.end())
          out.targets.push_back(p.target);
      }
    }
    return out;
  }

 private:
  double timeout_s_;
  KeptBus bus_;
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
