#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/json.h"
#include "core/vault.h"
#include "support/test_ports.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
namespace vault = ronavi::vault;
using ronavi::Json;
using ronavi::platform::CredentialRead;
using ronavi::test::MemoryCredentialStore;
using ronavi::test::MemoryDataProtector;

namespace {

const std::string UID = "2023123456";
const std::string OTHER = "2019888777";
// Covers ASCII, Chinese and a character outside the basic plane, which takes two units in UTF-16,
// the form in which the backup seals the password.
const std::string PW = "S3cret密码!\xF0\x9F\x98\x80";
// Level and logger name as they stand in front of a captured line, so tests can compare whole
// lines.
const std::string W = "WARNING ronavi.core.vault: ";
const std::string I = "INFO ronavi.core.vault: ";
const std::string E = "ERROR ronavi.core.vault: ";

class Vault : public ::testing::Test {
 protected:
  ronavi::test::TempDataDir dir;
  ronavi::test::TestPorts ports;
  MemoryCredentialStore& store = ports.credentials;
  MemoryDataProtector& protector = ports.protector;
  ronavi::test::LogCapture log;

  void TearDown() override {
    // The password reaches no log line and no file in the clear.
    for (const auto& l : log.lines()) EXPECT_EQ(l.find(PW), std::string::npos) << l;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      auto bytes = ronavi::files::read(e.path());
      if (bytes) {
        EXPECT_EQ(bytes->find(PW), std::string::npos) << e.path();
      }
    }
  }

  std::string compound(const std::string& uid = UID) { return uid + "@Ronavi"; }
  std::optional<Json> backup(const std::string& service = "Ronavi") {
    auto t = ronavi::files::read(ronavi::files::u8path(vault::backup_path(service)));
    if (!t) return std::nullopt;
    return ronavi::json::parse(*t);
  }
  // A backup as the vault writes it, for another account or password.
  void seed_backup(const std::string& uid, const std::string& password) {
    ronavi::test::TestPorts other;  // a store of its own, the same protector
    other.use(protector);
    vault::set_password(other, uid, password);
  }
  void write_file(const std::string& path, const std::string& text) {
    std::ofstream(ronavi::files::u8path(path), std::ios::binary) << text;
  }
  void set_state(const std::string& s) { write_file(vault::state_path(), "{\"vault_state\": \"" + s + "\"}"); }
  bool has_state_file() { return fs::exists(ronavi::files::u8path(vault::state_path())); }
  // Makes every store call fail as a dead Secret Service / Credential Manager would.
  void break_store() { store.fail_read = store.fail_write = store.fail_remove = store.fail_enum = "1312"; }
};

TEST_F(Vault, SetStoresCompoundEntryAndProtectedBackup) {
  vault::set_password(ports, UID, PW);
  ASSERT_EQ(store.entries.count(compound()), 1u);
  EXPECT_EQ(store.entries[compound()].user, "");
  EXPECT_EQ(store.entries[compound()].secret, PW);

  auto text = ronavi::files::read(ronavi::files::u8path(vault::backup_path()));
  ASSERT_TRUE(text);
  auto doc = ronavi::json::parse(*text);
  ASSERT_TRUE(doc && doc->is_object());
  EXPECT_EQ(*text,
            "{\"uid\": \"" + UID + "\", \"password_dpapi\": \"" + (*doc)["password_dpapi"].get<std::string>() + "\"}");
  // Base64 of the sealed UTF-16-LE password.
  EXPECT_EQ((*doc)["password_dpapi"].get<std::string>().size() % 4, 0u);
  EXPECT_FALSE(doc->contains("password"));
  EXPECT_FALSE(has_state_file()) << "ok is the missing file";
  EXPECT_EQ(vault::get_state(), "ok");
  EXPECT_TRUE(log.lines().empty());

  // A read of an unchanged password rewrites nothing.
  auto p = ronavi::files::u8path(vault::backup_path());
  fs::last_write_time(p, fs::last_write_time(p) - std::chrono::hours(1));
  auto old = fs::last_write_time(p);
  EXPECT_EQ(vault::get_password(ports, UID), PW);
  EXPECT_TRUE(vault::has_password(ports, UID));
  EXPECT_EQ(fs::last_write_time(p), old);
  EXPECT_FALSE(has_state_file());
}

TEST_F(Vault, EmptyStudentNumberOrPassword) {
  EXPECT_EQ(vault::get_password(ports, ""), std::nullopt);
  EXPECT_FALSE(vault::has_password(ports, ""));
  vault::delete_password(ports, "");
  EXPECT_TRUE(store.reads.empty());
  EXPECT_TRUE(store.removes.empty());
  for (auto [u, p] : {std::pair{std::string(""), PW}, {UID, std::string("")}}) {
    try {
      vault::set_password(ports, u, p);
      ADD_FAILURE() << "no VaultError";
    } catch (const vault::VaultError& e) {
      EXPECT_STREQ(e.what(), "学号与密码不能为空");
    }
  }
  EXPECT_TRUE(store.writes.empty());
}

TEST_F(Vault, SetFailureRaisesWithErrorCodeOnly) {
  store.fail_write = "1312";
  set_state("degraded");
  try {
    vault::set_password(ports, UID, PW);
    ADD_FAILURE() << "no VaultError";
  } catch (const vault::VaultError& e) {
    EXPECT_STREQ(e.what(), "凭据管理器操作失败(set): 1312");
  }
  EXPECT_FALSE(backup());
  EXPECT_EQ(vault::get_state(), "degraded");
}

TEST_F(Vault, SetPasswordStateAndBackupForAnotherService) {
  set_state("failed");
  vault::set_password(ports, "UAT_FAKE", PW, "RonaviUAT");
  EXPECT_EQ(store.entries.count("UAT_FAKE@RonaviUAT"), 1u);
  EXPECT_EQ(fs::path(vault::backup_path("RonaviUAT")).filename(), "vault_backup_RonaviUAT.json");
  EXPECT_EQ(fs::path(vault::backup_path()).filename(), "vault_backup.json");
  EXPECT_TRUE(backup("RonaviUAT"));
  EXPECT_FALSE(backup());
  EXPECT_EQ(vault::get_state(), "ok");
  EXPECT_EQ(*ronavi::files::read(ronavi::files::u8path(vault::state_path())), "{\"vault_state\": \"ok\"}");
}

TEST_F(Vault, BareEntryOfThisAccountIsWrittenBackAsCompound) {
  store.put_bare("Ronavi", UID, PW);
  set_state("degraded");
  EXPECT_EQ(vault::get_password(ports, UID), PW);
  EXPECT_EQ(store.entries[compound()].secret, PW);
  EXPECT_EQ(store.entries.count("Ronavi"), 1u) << "the bare entry stays";
  EXPECT_EQ((*backup())["uid"], UID);
  EXPECT_EQ(vault::get_state(), "ok");
  EXPECT_TRUE(log.contains(I + "vault: 裸形态命中,复合条目已回写自收敛(uid=2023…)"));
}

TEST_F(Vault, BareEntryOfAnotherOrNoUserIsNoEntry) {
  for (std::string user : {OTHER, std::string("")}) {
    store.entries.clear();
    store.put_bare("Ronavi", user, PW);
    EXPECT_EQ(vault::get_password(ports, UID), std::nullopt) << user;
    EXPECT_EQ(store.entries.count(compound()), 0u);
  }
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Vault, BareWriteBackFailureStillGivesPassword) {
  store.put_bare("Ronavi", UID, PW);
  store.fail_write = "5";
  EXPECT_EQ(vault::get_password(ports, UID), PW);
  EXPECT_TRUE(log.contains(W + "vault: 裸形态回写复合失败(uid=2023…): 5"));
}

TEST_F(Vault, CompoundReadFailureWithMatchingBareIsPlainSuccess) {
  store.put_bare("Ronavi", UID, PW);
  store.fail_target[compound()] = "1312";
  set_state("rebuilding");
  EXPECT_EQ(vault::get_password(ports, UID), PW);
  EXPECT_EQ(vault::get_state(), "ok");
  EXPECT_TRUE(log.contains(W + "vault: 复合读失败(uid=2023…): 1312"));
  EXPECT_EQ(log.count("重建"), 0u);
}

TEST_F(Vault, MissingEntryHealsFromBackupOfSameAccount) {
  seed_backup(UID, PW);
  set_state("degraded");
  EXPECT_EQ(vault::get_password(ports, UID), PW);
  EXPECT_EQ(store.entries[compound()].secret, PW);
  EXPECT_EQ(vault::get_state(), "ok");
  EXPECT_EQ(log.lines(), std::vector<std::string>{I + "vault: 条目丢失,备份自愈回写(uid=2023…)"});
}

TEST_F(Vault, MissingEntryHealWriteFailureStillServes) {
  seed_backup(UID, PW);
  set_state("degraded");
  store.fail_write = "1783";
  EXPECT_EQ(vault::get_password(ports, UID), PW);
  EXPECT_EQ(vault::get_state(), "degraded");
  EXPECT_TRUE(log.contains(W + "vault: 条目丢失,备份自愈回写失败(仍供血): 1783"));
}

TEST_F(Vault, MissingEntryAndBackupOfAnotherAccount) {
  seed_backup(OTHER, PW);
  auto before = *ronavi::files::read(ronavi::files::u8path(vault::backup_path()));
  EXPECT_EQ(vault::get_password(ports, UID), std::nullopt);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{W + "vault: 备份 uid(2019…)≠ 请求 uid(2023…),不供血不清备份(换学号后的旧备份?)"});
  EXPECT_EQ(*ronavi::files::read(ronavi::files::u8path(vault::backup_path())), before);
  EXPECT_FALSE(has_state_file());
  EXPECT_TRUE(store.writes.empty());
}

TEST_F(Vault, NothingAnywhereIsNotConfigured) {
  EXPECT_FALSE(vault::has_password(ports, UID));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_FALSE(has_state_file());
  EXPECT_FALSE(backup());
}

// The three scenarios of a store that is broken on every call.
TEST_F(Vault, BrokenStoreWithBackupRebuildsThenDegrades) {
  seed_backup(UID, PW);
  break_store();
  std::vector<std::string> states_at_write;
  store.on_write = [&](const std::string&) { states_at_write.push_back(vault::get_state()); };
  EXPECT_EQ(vault::get_password(ports, UID), PW);
  EXPECT_EQ(states_at_write, (std::vector<std::string>{"rebuilding", "rebuilding", "rebuilding"}));
  EXPECT_EQ(vault::get_state(), "degraded");
  for (int n = 1; n <= 3; ++n)
    EXPECT_EQ(log.count(W + "vault: 重建第 " + std::to_string(n) + " 轮失败: 1312"), 1u) << n;
  EXPECT_TRUE(log.contains(W + "vault: 3 轮重建未成,备份库接管(vault_state=degraded)"));
  EXPECT_TRUE(log.contains(W + "vault: 复合读失败(uid=2023…): 1312"));
  EXPECT_TRUE(log.contains(W + "vault: 裸读失败(uid=2023…): 1312"));
  // Still broken: the next call runs the rounds again and keeps serving.
  EXPECT_TRUE(vault::has_password(ports, UID));
  EXPECT_EQ(log.count("重建第 1 轮失败"), 2u);
}

TEST_F(Vault, BrokenStoreWithBackupOfAnotherAccount) {
  seed_backup(OTHER, PW);
  break_store();
  EXPECT_EQ(vault::get_password(ports, UID), std::nullopt);
  EXPECT_EQ(store.writes, std::vector<std::string>(3, compound(OTHER)));
  EXPECT_EQ(vault::get_state(), "degraded");
}

TEST_F(Vault, BrokenStoreWithoutBackupFails) {
  break_store();
  EXPECT_EQ(vault::get_password(ports, UID), std::nullopt);
  EXPECT_EQ(vault::get_state(), "failed");
  EXPECT_TRUE(log.contains(E + "vault: 凭据管理器与备份库都不可用(vault_state=failed)"));
  EXPECT_TRUE(store.writes.empty());
}

TEST_F(Vault, RebuildRoundConfirmedByReadBack) {
  seed_backup(UID, PW);
  int compound_reads = 0;
  // The first read fails, later rounds read back another or the right value.
  store.read_hook = [&](const std::string& t) -> std::optional<CredentialRead> {
    if (t != compound()) return std::nullopt;
    ++compound_reads;
    if (compound_reads == 1) return CredentialRead{CredentialRead::Status::failed, {}, "1312"};
    if (compound_reads == 2) return CredentialRead{CredentialRead::Status::found, {t, "", "stale"}, {}};
    return std::nullopt;
  };
  EXPECT_EQ(vault::get_password(ports, UID), PW);
  EXPECT_EQ(store.writes.size(), 2u);
  EXPECT_EQ(vault::get_state(), "ok");
  EXPECT_TRUE(log.contains(I + "vault: 凭据管理器第 2 轮重建成功(vault_state=ok)"));
  EXPECT_EQ(log.count("轮失败"), 0u) << "a wrong read-back has no line of its own";
}

TEST_F(Vault, PlainBackupIsUsedAndRewrittenProtected) {
  write_file(vault::backup_path(), "{\"uid\": \"" + UID + "\", \"password\": \"pl41n\"}");
  EXPECT_EQ(vault::get_password(ports, UID), "pl41n");
  auto doc = backup();
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["uid"], UID);
  EXPECT_TRUE(doc->contains("password_dpapi"));
  EXPECT_FALSE(doc->contains("password"));
  EXPECT_EQ(ronavi::files::read(ronavi::files::u8path(vault::backup_path()))->find("pl41n"), std::string::npos);
  // And the rewritten form still opens.
  store.entries.clear();
  EXPECT_EQ(vault::get_password(ports, UID), "pl41n");
}

TEST_F(Vault, UnusableBackupsCountAsNone) {
  break_store();
  // A backup sealed for another user or machine.
  MemoryDataProtector other_key(0x33);
  {
    ronavi::test::TestPorts sealed_elsewhere;
    sealed_elsewhere.use(other_key);
    vault::set_password(sealed_elsewhere, UID, "x");
  }
  std::string foreign = *ronavi::files::read(ronavi::files::u8path(vault::backup_path()));
  std::vector<std::string> texts = {"not json",
                                    "[1, 2]",
                                    "{\"uid\": \"\", \"password\": \"x\"}",
                                    "{\"uid\": \"" + UID + "\"}",
                                    "{\"uid\": \"" + UID + "\", \"password_dpapi\": \"@@@@\"}",
                                    foreign,
                                    "{\"uid\": 5, \"password\": \"x\"}"};
  for (const auto& text : texts) {
    write_file(vault::backup_path(), text);
    EXPECT_EQ(vault::get_password(ports, UID), std::nullopt) << text;
    EXPECT_EQ(vault::get_state(), "failed") << text;
    set_state("ok");
  }
}

TEST_F(Vault, FailedFileWritesAreLoggedNotRaised) {
  fs::create_directories(ronavi::files::u8path(vault::backup_path()));  // a folder where the file belongs
  vault::set_password(ports, UID, PW);
  EXPECT_TRUE(log.contains(W + "vault: 落盘失败(vault_backup.json): "));
  fs::remove(ronavi::files::u8path(vault::backup_path()));

  protector.fail_protect = true;
  vault::set_password(ports, UID, PW);
  EXPECT_TRUE(log.contains(W + "vault: 落盘失败(vault_backup.json): sealing refused"));
  EXPECT_FALSE(backup());
  // No temporary is left behind.
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_NE(e.path().extension(), ".tmp") << e.path();
}

TEST_F(Vault, DeletePasswordRemovesBothFormsAndOwnBackup) {
  vault::set_password(ports, UID, PW);
  store.put_bare("Ronavi", OTHER, "x");
  vault::delete_password(ports, UID);
  EXPECT_EQ(store.removes, (std::vector<std::string>{compound(), "Ronavi"}));
  EXPECT_TRUE(store.entries.empty());
  EXPECT_FALSE(backup());

  seed_backup(OTHER, PW);
  vault::delete_password(ports, UID);
  EXPECT_TRUE(backup()) << "another account's backup stays";
  EXPECT_TRUE(log.lines().empty()) << "missing entries are no failure";
}

TEST_F(Vault, DeleteFailureLogsAndTriesNextTarget) {
  store.fail_remove = "1312";
  set_state("degraded");
  vault::delete_password(ports, UID);
  EXPECT_EQ(store.removes.size(), 2u);
  EXPECT_TRUE(log.contains(W + "vault: delete 失败(target=2023123456@R…): 1312"));
  EXPECT_TRUE(log.contains(W + "vault: delete 失败(target=Ronavi…): 1312"));
  EXPECT_EQ(vault::get_state(), "degraded");
}

TEST_F(Vault, Rekey) {
  vault::set_password(ports, OTHER, "old");
  vault::rekey(ports, OTHER, UID, PW);
  EXPECT_EQ(store.entries.count(compound(OTHER)), 0u);
  EXPECT_EQ(store.entries[compound()].secret, PW);
  EXPECT_EQ((*backup())["uid"], UID) << "the new account's backup survives the delete";

  store.removes.clear();
  vault::rekey(ports, UID, UID, PW);
  vault::rekey(ports, "", UID, PW);
  EXPECT_TRUE(store.removes.empty());

  store.fail_write = "5";
  EXPECT_THROW(vault::rekey(ports, UID, OTHER, PW), vault::VaultError);
  EXPECT_EQ(store.entries.count(compound()), 1u) << "old entry untouched";
}

TEST_F(Vault, DeleteAllServiceEntries) {
  vault::set_password(ports, UID, PW);
  vault::set_password(ports, "UAT_FAKE", "p", "RonaviUAT");
  store.put_bare("Ronavi", UID, "p");
  store.put_bare("Other", UID, "p");
  store.put_bare("ronavi", UID, "p");
  set_state("degraded");
  EXPECT_EQ(vault::delete_all_service_entries(ports), 2);
  std::vector<std::string> left;
  for (auto& [t, e] : store.entries) left.push_back(t);
  EXPECT_EQ(left, (std::vector<std::string>{"Other", "UAT_FAKE@RonaviUAT", "ronavi"}));
  EXPECT_FALSE(backup());
  EXPECT_FALSE(has_state_file());
  EXPECT_TRUE(backup("RonaviUAT"));

  store.entries.clear();
  set_state("failed");
  vault::set_password(ports, UID, PW);
  store.entries.clear();
  EXPECT_EQ(vault::delete_all_service_entries(ports), 0);
  EXPECT_FALSE(backup());
}

TEST_F(Vault, DeleteAllEnumerationFailureDeletesNothing) {
  vault::set_password(ports, UID, PW);
  set_state("degraded");
  store.fail_enum = "1312";
  try {
    vault::delete_all_service_entries(ports);
    ADD_FAILURE() << "no VaultError";
  } catch (const vault::VaultError& e) {
    EXPECT_STREQ(e.what(), "凭据枚举失败: 1312");
  }
  EXPECT_TRUE(store.removes.empty());
  EXPECT_TRUE(backup());
  EXPECT_TRUE(has_state_file());
}

TEST_F(Vault, StateFileReadsAsOkUnlessOneOfTheFour) {
  // Only the four known words are taken from the file. An unknown word, a number, an array,
  // cut-off JSON and an empty file all read as ok, just as a missing file does.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"{\"vault_state\": \"ok\"}", "ok"},
      {"{\"vault_state\": \"rebuilding\"}", "rebuilding"},
      {"{\"vault_state\": \"degraded\"}", "degraded"},
      {"{\"vault_state\": \"failed\"}", "failed"},
      {"{\"vault_state\": \"broken\"}", "ok"},
      {"{\"vault_state\": 3}", "ok"},
      {"[\"failed\"]", "ok"},
      {"{\"vault_state\": \"fail", "ok"},
      {"", "ok"},
  };
  for (const auto& c : cases) {
    write_file(vault::state_path(), c.text);
    EXPECT_EQ(vault::state(), c.want) << c.text;
  }
}

}  // namespace
