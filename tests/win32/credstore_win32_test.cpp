// Credential Manager and DPAPI backends, against the real facilities
// (under Wine in CI).

#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include <string>

#include "base/files.h"
#include "core/vault.h"
#include "platform/ports.h"
#include "platform/credstore.h"
#include "platform/protect.h"
#include "support/temp_dir.h"

using ronavi::platform::CredentialOp;
using ronavi::platform::CredentialRead;

namespace {

const std::wstring kPrefix = L"RonaviTest-";

class CredMan : public ::testing::Test {
 protected:
  ronavi::platform::CredentialStore& store = ronavi::platform::system_credential_store();
  void SetUp() override { wipe(); }
  void TearDown() override { wipe(); }
  void wipe() {
    for (const auto& t : store.enumerate("RonaviTest-*").targets) store.remove(t);
  }
  // Writes an entry the way other programs (or older versions) may have.
  void raw_write(const std::wstring& target, const wchar_t* user, const void* blob, DWORD size) {
    CREDENTIALW c{};
    c.Type = CRED_TYPE_GENERIC;
    c.TargetName = const_cast<wchar_t*>(target.c_str());
    c.UserName = const_cast<wchar_t*>(user);
    c.CredentialBlob = static_cast<BYTE*>(const_cast<void*>(blob));
    c.CredentialBlobSize = size;
    c.Persist = CRED_PERSIST_LOCAL_MACHINE;
    ASSERT_TRUE(CredWriteW(&c, 0)) << GetLastError();
  }
};

TEST_F(CredMan, WriteStoresTheExactRecord) {
  const std::string secret = "pw 密码 \xF0\x9F\x98\x80";
  ASSERT_EQ(store.write("RonaviTest-1@Ronavi", "old").status, CredentialOp::Status::done);
  ASSERT_EQ(store.write("RonaviTest-1@Ronavi", secret).status, CredentialOp::Status::done);
  PCREDENTIALW c = nullptr;
  ASSERT_TRUE(CredReadW(L"RonaviTest-1@Ronavi", CRED_TYPE_GENERIC, 0, &c));
  EXPECT_EQ(c->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_EQ(c->Flags, 0u);
  EXPECT_EQ(c->Persist, static_cast<DWORD>(CRED_PERSIST_LOCAL_MACHINE));
  EXPECT_EQ(c->AttributeCount, 0u);
  EXPECT_TRUE(c->UserName == nullptr || c->UserName[0] == 0);
  std::wstring expect = L"pw \x5BC6\x7801 \xD83D\xDE00";
  ASSERT_EQ(c->CredentialBlobSize, expect.size() * 2) << "UTF-16-LE, no terminating zero";
  EXPECT_EQ(std::wstring(reinterpret_cast<wchar_t*>(c->CredentialBlob), expect.size()), expect);
  CredFree(c);

  auto r = store.read("RonaviTest-1@Ronavi");
  ASSERT_TRUE(r.found()) << r.error;
  EXPECT_EQ(r.entry.target, "RonaviTest-1@Ronavi");
  EXPECT_EQ(r.entry.user, "");
  EXPECT_EQ(r.entry.secret, secret);
}

TEST_F(CredMan, BareFormUserAndBadBlobs) {
  std::wstring pw = L"bare";
  raw_write(kPrefix + L"bare", L"2024000001", pw.data(), 8);
  auto r = store.read("RonaviTest-bare");
  ASSERT_TRUE(r.found());
  EXPECT_EQ(r.entry.user, "2024000001");
  EXPECT_EQ(r.entry.secret, "bare");

  raw_write(kPrefix + L"odd", nullptr, "abc", 3);
  EXPECT_TRUE(store.read("RonaviTest-odd").failed());
  wchar_t lone[] = {L'a', static_cast<wchar_t>(0xD800), L'b'};
  raw_write(kPrefix + L"surrogate", nullptr, lone, sizeof lone);
  EXPECT_TRUE(store.read("RonaviTest-surrogate").failed());
}

TEST_F(CredMan, NotFoundRemoveAndEnumerate) {
  EXPECT_EQ(store.read("RonaviTest-none").status, CredentialRead::Status::not_found);
  EXPECT_EQ(store.remove("RonaviTest-none").status, CredentialOp::Status::not_found);
  ASSERT_EQ(store.write("RonaviTest-a@Ronavi", "1").status, CredentialOp::Status::done);
  ASSERT_EQ(store.write("RonaviTest-b@RonaviUAT", "2").status, CredentialOp::Status::done);
  auto all = store.enumerate("");
  ASSERT_TRUE(all.ok) << all.error;
  int ours = 0;
  for (const auto& t : all.targets) ours += t.rfind("RonaviTest-", 0) == 0;
  EXPECT_EQ(ours, 2);
  auto some = store.enumerate("RonaviTest-a*");
  ASSERT_TRUE(some.ok);
  EXPECT_EQ(some.targets, std::vector<std::string>{"RonaviTest-a@Ronavi"});
  EXPECT_TRUE(store.enumerate("RonaviTest-zzz*").ok) << "nothing found is an empty list";
  EXPECT_EQ(store.remove("RonaviTest-a@Ronavi").status, CredentialOp::Status::done);
  EXPECT_EQ(store.read("RonaviTest-a@Ronavi").status, CredentialRead::Status::not_found);
}

TEST(Dpapi, RoundTripAndAlteredBlob) {
  auto& p = ronavi::platform::system_data_protector();
  std::string plain("p\0w\xff", 4);
  auto blob = p.protect(plain);
  ASSERT_TRUE(blob) << p.last_error();
  EXPECT_EQ(blob->find(plain), std::string::npos);
  EXPECT_EQ(p.unprotect(*blob), plain);
  std::string bad = *blob;
  bad[bad.size() - 5] ^= 0x40;
  EXPECT_FALSE(p.unprotect(bad));
  EXPECT_FALSE(p.unprotect("not a blob"));
}

TEST_F(CredMan, VaultOverTheRealBackends) {
  ronavi::test::TempDataDir dir;
  const std::string service = "RonaviTestSvc";
  ronavi::vault::set_password(ronavi::platform::system_ports(), "RonaviTest-9", "pw-9", service);
  EXPECT_EQ(ronavi::vault::get_password(ronavi::platform::system_ports(), "RonaviTest-9", service), "pw-9");
  auto backup = ronavi::files::read(ronavi::files::u8path(ronavi::vault::backup_path(service)));
  ASSERT_TRUE(backup);
  EXPECT_EQ(backup->find("pw-9"), std::string::npos);
  // Lost entry: written back from the DPAPI-protected backup.
  ASSERT_EQ(store.remove("RonaviTest-9@RonaviTestSvc").status, CredentialOp::Status::done);
  EXPECT_EQ(ronavi::vault::get_password(ronavi::platform::system_ports(), "RonaviTest-9", service), "pw-9");
  EXPECT_EQ(ronavi::vault::delete_all_service_entries(ronavi::platform::system_ports(), service), 1);
  EXPECT_EQ(store.read("RonaviTest-9@RonaviTestSvc").status, CredentialRead::Status::not_found);
  EXPECT_EQ(ronavi::vault::get_state(), "ok");
}

}  // namespace
