// Linux credential store and data protector against the real facilities:
// gnome-keyring's Secret Service on the private bus of
// run_on_private_bus.sh, OpenSSL and the file system.

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "core/vault.h"
#include "platform/linux/credstore_secret.h"
#include "platform/linux/protect_filekey.h"
#include "support/temp_dir.h"
#include "support/test_ports.h"

// Runs the Linux credential store and the file-key protector against real services, with the vault
// on top of both in two of the tests. Parent tests start this same binary again through
// run_child(), with RONAVI_CHILD set and a changed environment, to meet a missing bus, an unowned
// name or a locked keyring; the SecretStoreChild tests are the bodies that run there, and their
// result comes back as the exit status. The SecretStore fixture empties the store before each
// test, so its tests run only on the private bus. FileKey tests need no bus and work in a random
// temporary directory.
extern char** environ;

namespace fs = std::filesystem;
using ronavi::platform::CredentialOp;
using ronavi::platform::CredentialRead;
using ronavi::platform::CredentialStore;
using ronavi::platform::linux_backend::make_file_key_protector;
using ronavi::platform::linux_backend::make_secret_service_store;

namespace {

double now_s() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Tells the private bus by RONAVI_BUS_ROOT. The SecretStore fixture removes every target it can
// enumerate, so without this gate a run on a desktop session would delete entries from the user's
// own keyring.
bool on_private_bus() { return std::getenv("RONAVI_BUS_ROOT") != nullptr; }

// A macro because GTEST_SKIP() returns from the function it stands in; inside a helper it would
// end only the helper. Used in SetUp(), it keeps the test body from running as well.
#define REQUIRE_BUS() \
  if (!on_private_bus()) GTEST_SKIP() << "run through tests/linux/run_on_private_bus.sh"

// Runs a program with changes to the environment (nullopt removes a
// variable); gives its exit status, -1 when it could not run.
int run(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& changes = {},
        const std::string& input = "") {
  std::vector<std::string> env;
  // Inherited variables named in `changes` are dropped first and the new values appended after, so
  // no name appears twice. With {"A", nullopt} an inherited "A=1" is left out and nothing takes
  // its place.
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!changes.count(kv.substr(0, kv.find('=')))) env.push_back(kv);
  }
  for (const auto& [k, v] : changes)
    if (v) env.push_back(k + "=" + *v);
  // Both arrays hold bare pointers into `argv` and `env`, so neither vector may change from here
  // until the spawn has returned. The null at the end of each is required by posix_spawnp.
  std::vector<char*> a, envp;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  // The child must not keep the write end: while any copy of it is open, a child reading its
  // standard input would never see the end of it.
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(fds[0]);
  if (rc == 0 && !input.empty()) {
    ssize_t w = write(fds[1], input.data(), input.size());
    (void)w;
  }
  // Closing the last write end gives the child its end of input, also when `input` is empty. It
  // has to come before waitpid(), or a child that reads to the end and a parent that waits for it
  // would block each other.
  close(fds[1]);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal has no exit status and gives -1, the same as one that could not be
  // started, so a crash never passes for status 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Resolved here in the parent because /proc/self/exe names whichever process opens it: handed on
// as it is through a runner script, it would mean the script's interpreter.
std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// Runs one test of this file in a child process with another environment.
int run_child(const std::string& test, const std::map<std::string, std::optional<std::string>>& changes,
              const std::vector<std::string>& prefix = {}) {
  // `prefix` goes in front of the test binary, so a runner script gets the binary and its filter
  // as arguments. gtest also exits with 0 when a test is skipped, so RONAVI_CHILD must be set for
  // the status to say anything about the child test's checks.
  std::vector<std::string> argv = prefix;
  argv.push_back(self_exe());
  argv.push_back("--gtest_filter=" + test);
  auto all = changes;
  all["RONAVI_CHILD"] = "1";
  return run(argv, all);
}

bool is_child() { return std::getenv("RONAVI_CHILD") != nullptr; }

// Status checks that show the store's error when they fail.
template <class Result, class Status>
::testing::AssertionResult has_status(const Result& r, Status want) {
  if (r.status == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "status " << static_cast<int>(r.status) << ", error: " << r.error;
}

class SecretStore : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_BUS();
    store = make_secret_service_store(3.0);
    // There is no matching TearDown: entries a test leaves behind are removed here before the next
    // one starts, which is what lets the tests count targets exactly.
    for (const auto& t : store->enumerate("").targets) store->remove(t);
  }
  std::unique_ptr<CredentialStore> store;
};

TEST_F(SecretStore, WriteReadOverwriteRemoveEnumerate) {
  const std::string t = "2024000001@Ronavi";
  EXPECT_TRUE(has_status(store->read(t), CredentialRead::Status::not_found));
  EXPECT_TRUE(has_status(store->write(t, "first"), CredentialOp::Status::done));
  EXPECT_TRUE(has_status(store->write(t, "密码 two"), CredentialOp::Status::done));
  auto r = store->read(t);
  ASSERT_TRUE(r.found()) << r.error;
  EXPECT_EQ(r.entry.target, t);
  EXPECT_EQ(r.entry.user, "");
  EXPECT_EQ(r.entry.secret, "密码 two");

  ASSERT_TRUE(has_status(store->write("2024000002@RonaviUAT", "x"), CredentialOp::Status::done));
  auto all = store->enumerate("");
  ASSERT_TRUE(all.ok) << all.error;
  EXPECT_EQ(all.targets.size(), 2u) << "an overwrite leaves one item";
  auto some = store->enumerate("*@Ronavi");
  ASSERT_TRUE(some.ok);
  EXPECT_TRUE(some.targets.empty()) << "a filter is a prefix match";
  some = store->enumerate("2024000001*");
  EXPECT_EQ(some.targets, std::vector<std::string>{t});

  EXPECT_TRUE(has_status(store->remove(t), CredentialOp::Status::done));
  EXPECT_TRUE(has_status(store->read(t), CredentialRead::Status::not_found));
  EXPECT_TRUE(has_status(store->remove(t), CredentialOp::Status::not_found));
}

TEST_F(SecretStore, FindsEntriesSeededBySecretTool) {
  ASSERT_EQ(run({"secret-tool", "store", "--label=x", "target", "2024000003@Ronavi"}, {}, "seeded-pw"), 0);
  ASSERT_EQ(run({"secret-tool", "store", "--label=y", "target", "Ronavi", "user", "2024000003"}, {}, "bare-pw"), 0);
  auto c = store->read("2024000003@Ronavi");
  ASSERT_TRUE(c.found()) << c.error;
  EXPECT_EQ(c.entry.secret, "seeded-pw");
  auto b = store->read("Ronavi");
  ASSERT_TRUE(b.found()) << b.error;
  EXPECT_EQ(b.entry.user, "2024000003");
  EXPECT_EQ(b.entry.secret, "bare-pw");

  // Our write replaces the seeded item rather than adding a second one.
  ASSERT_TRUE(has_status(store->write("2024000003@Ronavi", "new-pw"), CredentialOp::Status::done));
  EXPECT_EQ(store->read("2024000003@Ronavi").entry.secret, "new-pw");
  auto all = store->enumerate("");
  EXPECT_EQ(all.targets.size(), 2u);
}

TEST_F(SecretStore, VaultOverTheRealBackends) {
  ronavi::test::TempDataDir dir;
  auto protector = make_file_key_protector();
  ronavi::test::TestPorts ports;
  ports.use(*store).use(*protector);
  ASSERT_EQ(run({"secret-tool", "store", "--label=x", "target", "2024000004@Ronavi"}, {}, "v-pw"), 0);
  EXPECT_EQ(ronavi::vault::get_password(ports, "2024000004"), "v-pw");
  auto backup = ronavi::files::read(ronavi::files::u8path(ronavi::vault::backup_path()));
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->find("v-pw"), std::string::npos);

  // The entry vanishes: it comes back from the backup.
  ASSERT_TRUE(has_status(store->remove("2024000004@Ronavi"), CredentialOp::Status::done));
  EXPECT_EQ(ronavi::vault::get_password(ports, "2024000004"), "v-pw");
  EXPECT_TRUE(store->read("2024000004@Ronavi").found());

  EXPECT_EQ(ronavi::vault::delete_all_service_entries(ports), 1);
  EXPECT_TRUE(has_status(store->read("2024000004@Ronavi"), CredentialRead::Status::not_found));
}

// A Secret Service that stops answering: every call ends at its deadline.
TEST_F(SecretStore, HungServiceTimesOut) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_TRUE(bus);
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  GVariant* v =
      g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  g_object_unref(bus);
  ASSERT_TRUE(v);
  guint32 pid = 0;
  g_variant_get(v, "(u)", &pid);
  g_variant_unref(v);
  auto quick = make_secret_service_store(0.5);
  ASSERT_EQ(kill(static_cast<pid_t>(pid), SIGSTOP), 0);
  double t0 = now_s();
  auto r = quick->read("2024000005@Ronavi");
  auto w = quick->write("2024000005@Ronavi", "x");
  double took = now_s() - t0;
  kill(static_cast<pid_t>(pid), SIGCONT);
  EXPECT_TRUE(r.failed());
  EXPECT_TRUE(w.failed());
  EXPECT_NE(r.error.find("超时"), std::string::npos) << r.error;
  EXPECT_LT(took, 3.0);
}

// --- a store that is not there ----------------------------------------------

// In a child process whose bus has no Secret Service: every call fails at
// once, and the vault degrades to its backup.
TEST(SecretStoreChild, AbsentServiceIsBroken) {
  if (!is_child()) GTEST_SKIP() << "started by SecretStoreAbsent";
  auto store = make_secret_service_store(3.0);
  double t0 = now_s();
  auto r = store->read("2024000006@Ronavi");
  EXPECT_TRUE(r.failed());
  EXPECT_TRUE(store->write("2024000006@Ronavi", "x").failed());
  EXPECT_TRUE(store->remove("2024000006@Ronavi").failed());
  EXPECT_FALSE(store->enumerate("").ok);
  EXPECT_LT(now_s() - t0, 2.0) << r.error;
  EXPECT_NE(r.error.find("Secret Service 不可用"), std::string::npos) << r.error;

  // The vault on top: no backup gives failed, a backup gives degraded.
  ronavi::test::TempDataDir dir;
  auto protector = make_file_key_protector();
  ronavi::test::TestPorts ports;
  ports.use(*store).use(*protector);
  EXPECT_EQ(ronavi::vault::get_password(ports, "2024000006"), std::nullopt);
  EXPECT_EQ(ronavi::vault::get_state(), "failed");
  EXPECT_THROW(ronavi::vault::set_password(ports, "2024000006", "pw"), ronavi::vault::VaultError);
  std::ofstream(ronavi::files::u8path(ronavi::vault::backup_path())) << R"({"uid": "2024000006", "password": "pw"})";
  EXPECT_EQ(ronavi::vault::get_password(ports, "2024000006"), "pw");
  EXPECT_EQ(ronavi::vault::get_state(), "degraded");
}

TEST(SecretStoreAbsent, NoBusNoSocketNoOwner) {
  REQUIRE_BUS();
  if (is_child()) GTEST_SKIP();
  const std::string child = "SecretStoreChild.AbsentServiceIsBroken";
  EXPECT_EQ(run_child(child, {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}}), 0) << "no session bus";
  std::string gone = std::string("unix:path=") + std::getenv("RONAVI_BUS_ROOT") + "/run/no-such-socket";
  EXPECT_EQ(run_child(child, {{"DBUS_SESSION_BUS_ADDRESS", gone}}), 0) << "no socket";

  // A bus of its own on which nothing owns org.freedesktop.secrets (and
  // nothing can be started).
  std::string addr_file = std::string(std::getenv("RONAVI_BUS_ROOT")) + "/empty-bus.addr";
  std::string script =
      "exec dbus-daemon --config-file=\"$RONAVI_BUS_CONFIG\" --nofork --nopidfile --print-address=3 3>\"" + addr_file +
      "\" 2>/dev/null";
  pid_t pid = 0;
  std::vector<char*> a = {const_cast<char*>("sh"), const_cast<char*>("-c"), script.data(), nullptr};
  ASSERT_EQ(posix_spawnp(&pid, "sh", nullptr, nullptr, a.data(), environ), 0);
  std::string addr;
  for (int i = 0; i < 100 && addr.empty(); ++i) {
    usleep(50000);
    std::ifstream in(addr_file);
    std::getline(in, addr);
  }
  ASSERT_FALSE(addr.empty());
  EXPECT_EQ(run_child(child, {{"DBUS_SESSION_BUS_ADDRESS", addr}}), 0) << "name not owned";
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

// A bus that takes the connection and never answers the handshake: the
// call still ends at its deadline.
TEST(SecretStoreSilentBus, HandshakeThatNeverEndsTimesOut) {
  fs::path dir = fs::temp_directory_path() / ("ronavi-silent-" + ronavi::files::random_token(8));
  fs::create_directories(dir);
  std::string sock_path = (dir / "bus").string();
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);  // connects succeed from the backlog; nothing is ever read
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string saved = old ? old : "";
  setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + sock_path).c_str(), 1);
  auto store = make_secret_service_store(0.5);
  double t0 = now_s();
  auto r = store->read("2024000009@Ronavi");
  auto w = store->write("2024000009@Ronavi", "x");
  double took = now_s() - t0;
  if (old)
    setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  else
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  close(fd);
  fs::remove_all(dir);
  EXPECT_TRUE(r.failed());
  EXPECT_TRUE(w.failed());
  EXPECT_NE(r.error.find("Secret Service 不可用"), std::string::npos) << r.error;
  EXPECT_NE(r.error.find("超时"), std::string::npos) << r.error;
  EXPECT_LT(took, 2.0);
}

// --- a locked collection -------------------------------------------------------

// On a bus of its own (the lock cannot be undone without a prompt).
TEST(SecretStoreChild, LockedCollectionIsBroken) {
  if (!is_child() || !on_private_bus()) GTEST_SKIP() << "started by SecretStoreLocked";
  auto store = make_secret_service_store(3.0);
  ASSERT_TRUE(has_status(store->write("2024000007@Ronavi", "x"), CredentialOp::Status::done));
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, nullptr);
  ASSERT_TRUE(svc);
  GList* colls = secret_service_get_collections(svc);
  ASSERT_TRUE(colls);
  GList* locked = nullptr;
  int n = secret_service_lock_sync(svc, colls, nullptr, &locked, nullptr);
  g_list_free_full(colls, g_object_unref);
  g_list_free_full(locked, g_object_unref);
  ASSERT_GT(n, 0);
  double t0 = now_s();
  auto r = store->read("2024000007@Ronavi");
  EXPECT_TRUE(r.failed());
  EXPECT_EQ(r.error, "密钥环已锁定");
  EXPECT_TRUE(store->write("2024000007@Ronavi", "y").failed());
  EXPECT_TRUE(store->remove("2024000007@Ronavi").failed());
  EXPECT_FALSE(store->enumerate("").ok);
  EXPECT_LT(now_s() - t0, 2.0) << "no prompt, no wait";
  g_object_unref(svc);
}

TEST(SecretStoreLocked, LockedCollection) {
  REQUIRE_BUS();
  if (is_child()) GTEST_SKIP();
  std::string runner = std::string(RONAVI_SOURCE_DIR) + "/tests/linux/run_on_private_bus.sh";
  // The runner script gives the child a separate bus. Locking the keyring of the current one would
  // make the SecretStore tests that run later fail.
  EXPECT_EQ(run_child("SecretStoreChild.LockedCollectionIsBroken", {}, {runner}), 0);
}

// --- data protector -------------------------------------------------------------

class FileKey : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("ronavi-key-" + ronavi::files::random_token(10));
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }
  fs::path root;
};

TEST_F(FileKey, RoundTripAndBlobForm) {
  std::string key = (root / "cfg/ronavi/vault.key").string();
  auto p = make_file_key_protector(key);
  // Making the protector touches no file; the first protect() creates the key together with its
  // missing parent directories.
  EXPECT_FALSE(fs::exists(key));
  // The length 3 is needed to keep the zero byte and what follows it. The last text ends in a byte
  // that is not valid UTF-8, so the protector has to treat its input as plain bytes.
  for (std::string plain : {std::string(""), std::string("p\0w", 3), std::string("密码-UTF16\x01\xff")}) {
    auto blob = p->protect(plain);
    ASSERT_TRUE(blob) << p->last_error();
    EXPECT_EQ(blob->substr(0, 4), "RNV1");
    // Marker, nonce, ciphertext and GCM tag: the empty text gives 4 + 12 + 0 + 16 = 32 bytes, the
    // three-byte one 35.
    EXPECT_EQ(blob->size(), 4 + 12 + plain.size() + 16);
    auto back = p->unprotect(*blob);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, plain);
  }
  EXPECT_NE(*p->protect("same"), *p->protect("same")) << "a fresh nonce each time";

  struct stat st {};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(stat((root / "cfg/ronavi").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A backup sealed by an earlier build (AES-256-GCM through OpenSSL) must
// still open: the blob form is a stored file format.
TEST_F(FileKey, OpensABlobSealedByAnotherAesGcmImplementation) {
  std::string key_path = (root / "fixed.key").string();
  std::string key;
  for (int i = 0; i < 32; ++i) key += static_cast<char>(i);
  { std::ofstream(key_path, std::ios::binary) << key; }
  ASSERT_EQ(::chmod(key_path.c_str(), 0600), 0);
  auto unhex = [](std::string_view h) {
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
      out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
    return out;
  };
  std::string blob = "RNV1" + unhex("a0a1a2a3a4a5a6a7a8a9aaab") + unhex("03b7facae54a22cf154eb6") +
                     unhex("9007f99f7692c798b6749292fdf0786f");
  auto p = make_file_key_protector(key_path);
  auto back = p->unprotect(blob);
  ASSERT_TRUE(back) << p->last_error();
  EXPECT_EQ(*back, "密码 pw+1");
}

TEST_F(FileKey, OtherKeyOrAlteredBlobDoesNotOpen) {
  auto a = make_file_key_protector((root / "a.key").string());
  auto b = make_file_key_protector((root / "b.key").string());
  auto blob = a->protect("secret");
  ASSERT_TRUE(blob);
  EXPECT_FALSE(b->unprotect(*blob));
  // One flipped bit in each part of the 38-byte blob: 0 lies in the marker, 5 in the nonce (4 to
  // 15), 20 in the ciphertext (16 to 21), and the last byte in the tag.
  for (size_t i : {size_t{0}, size_t{5}, size_t{20}, blob->size() - 1}) {
    std::string bad = *blob;
    bad[i] ^= 0x01;
    EXPECT_FALSE(a->unprotect(bad)) << i;
  }
  // 20 bytes are fewer than the 32 that even an empty text needs.
  EXPECT_FALSE(a->unprotect(blob->substr(0, 20)));
  EXPECT_FALSE(a->unprotect(""));
}

TEST_F(FileKey, DefaultKeyLivesInConfigHomeAndIsNeverReplaced) {
  std::string old = std::getenv("XDG_CONFIG_HOME") ? std::getenv("XDG_CONFIG_HOME") : "";
  setenv("XDG_CONFIG_HOME", (root / "xdg").c_str(), 1);
  EXPECT_EQ(ronavi::platform::linux_backend::default_key_path(), (root / "xdg/ronavi/vault.key").string());
  auto p = make_file_key_protector();
  ASSERT_TRUE(p->protect("x"));
  EXPECT_TRUE(fs::exists(root / "xdg/ronavi/vault.key"));

  // A damaged key is left alone: sealing fails instead of losing old blobs.
  std::ofstream(root / "xdg/ronavi/vault.key", std::ios::trunc) << "short";
  // The same protector sealed a text a moment ago, so this also shows that the key file is read
  // again and not kept from the first call.
  EXPECT_FALSE(p->protect("x"));
  EXPECT_EQ(*ronavi::files::read(root / "xdg/ronavi/vault.key"), "short");
  // Tests in this process share the environment, and others use the default key path too. An empty
  // value and an unset one are both restored as unset.
  if (old.empty())
    unsetenv("XDG_CONFIG_HOME");
  else
    setenv("XDG_CONFIG_HOME", old.c_str(), 1);
}

TEST_F(FileKey, WidenedKeyModeIsTightened) {
  auto p = make_file_key_protector((root / "k.key").string());
  auto blob = p->protect("x");
  ASSERT_TRUE(blob);
  chmod((root / "k.key").c_str(), 0644);
  // Opening succeeds in spite of the wider mode, and the same call sets the key file back to 0600.
  EXPECT_TRUE(p->unprotect(*blob));
  struct stat st {};
  stat((root / "k.key").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
