#include "core/vault.h"

#include <exception>

#include <fmt/format.h>

#include "core/logsetup.h"
#include "core/paths.h"
#include "base/files.h"
#include "base/json.h"
#include "base/utf8.h"
#include "platform/credstore.h"
#include "platform/protect.h"
#include "platform/ports.h"

namespace ronavi::vault {
namespace {

const Logger L{"ronavi.core.vault"};

// Account numbers in log lines: the first four characters only.
std::string u4(const std::string& uid) { return utf8::head(uid, 4); }

std::string compound(const std::string& uid, const std::string& service) { return uid + "@" + service; }

// --- byte forms ---------------------------------------------------------

std::string utf16le(const std::string& utf8) {
  std::string out;
  for (char32_t cp : utf8::decode(utf8)) {
    auto put = [&](char16_t u) {
      out += static_cast<char>(u & 0xFF);
      out += static_cast<char>(u >> 8);
    };
    // Code points above the 16-bit range become a surrogate pair: U+1F600 less 0x10000 is 0xF600,
    // giving 0xD83D and 0xDE00, stored as bytes 3D D8 00 DE.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(static_cast<char16_t>(0xD800 + (cp >> 10)));
      put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      put(static_cast<char16_t>(cp));
    }
  }
  return out;
}

// Strict: an odd length or an unpaired surrogate is not text.
std::optional<std::string> from_utf16le(std::string_view b) {
  if (b.size() % 2) return std::nullopt;
  std::u32string cps;
  for (size_t i = 0; i < b.size(); i += 2) {
    char32_t u = static_cast<unsigned char>(b[i]) | (static_cast<unsigned char>(b[i + 1]) << 8);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate needs two more bytes. The size is even, so this fires just when the high
      // surrogate is the last unit.
      if (i + 3 >= b.size()) return std::nullopt;
      char32_t lo = static_cast<unsigned char>(b[i + 2]) | (static_cast<unsigned char>(b[i + 3]) << 8);
      if (lo < 0xDC00 || lo > 0xDFFF) return std::nullopt;
      // Reverses the split in utf16le: 0xD83D and 0xDE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      // The extra step of i then skips the low half.
      cps += 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      cps += u;
    }
  }
  return utf8::encode(cps);
}

const char B64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string b64encode(std::string_view in) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += B64[v >> 18];
    out += B64[(v >> 12) & 63];
    out += B64[(v >> 6) & 63];
    out += B64[v & 63];
  }
  // One or two bytes are left over. They are placed at the top of the 24-bit group and the output
  // is filled up with "=": the single byte "M" (0x4D) gives indexes 19 and 16, hence "TQ==".
  if (size_t rest = in.size() - i) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += B64[v >> 18];
    out += B64[(v >> 12) & 63];
    out += rest == 2 ? B64[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Strict decoding: a length that is not a multiple of 4, a character outside the alphabet or
// misplaced padding gives nullopt. Line breaks are refused too, and empty input gives an empty
// string.
std::optional<std::string> b64decode(std::string_view in) {
  if (in.size() % 4) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    int pad = 0;
    unsigned v = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = in[i + k];
      // Padding counts only in the last group, at its fourth place, or at its third when the
      // fourth is "=" as well. Any other "=" falls through to val, which rejects it.
      if (c == '=' && i + 4 == in.size() && k >= 2 && (k == 3 || in[i + 3] == '=')) {
        ++pad;
        v <<= 6;
        continue;
      }
      int d = val(c);
      if (d < 0 || pad) return std::nullopt;
      v = (v << 6) | static_cast<unsigned>(d);
    }
    // Each padding character drops one output byte. "TQ==" gathers 0x4D0000 with pad 2, so only
    // 0x4D is written.
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

// --- files ----------------------------------------------------------------

std::string bare_name(const std::string& path) { return files::u8string(files::u8path(path).filename()); }

// Swallows the exception from atomic_write, so a full disk or a locked file cannot make a password
// read or store fail. Callers are not told; the log line names the file without its folder.
void write_file(const std::string& path, const std::string& bytes) {
  try {
    files::atomic_write(files::u8path(path), bytes, "vault");
  } catch (const std::exception& e) {
    L.warning(fmt::format("vault: 落盘失败({}): {}", bare_name(path), e.what()));
  }
}

void write_backup(const platform::Ports& p, const std::string& uid, const std::string& password,
                  const std::string& service) {
  std::string path = backup_path(service);
  auto sealed = p.protector.protect(utf16le(password));
  if (!sealed) {
    std::string why = p.protector.last_error();
    L.warning(fmt::format("vault: 落盘失败({}): {}", bare_name(path), why.empty() ? "protect failed" : why));
    return;
  }
  Json doc = Json::object();
  doc["uid"] = uid;
  doc["password_dpapi"] = b64encode(*sealed);
  write_file(path, json::dump_compact(doc));
}

struct Backup {
  std::string uid;
  std::string password;
};

std::optional<Json> read_json_object(const std::string& path) {
  auto text = files::read(files::u8path(path));
  if (!text) return std::nullopt;
  auto doc = json::parse(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

// A usable backup, or nullopt for anything else (never an error). A plain
// form is rewritten in the protected form as soon as it has been read.
std::optional<Backup> read_backup(const platform::Ports& p, const std::string& service) {
  auto doc = read_json_object(backup_path(service));
  if (!doc) return std::nullopt;
  auto uid = doc->find("uid");
  if (uid == doc->end() || !uid->is_string() || uid->get<std::string>().empty()) return std::nullopt;
  Backup b{uid->get<std::string>(), {}};
  if (auto sealed = doc->find("password_dpapi"); sealed != doc->end()) {
    if (!sealed->is_string()) return std::nullopt;
    auto blob = b64decode(sealed->get<std::string>());
    if (!blob) return std::nullopt;
    auto plain = p.protector.unprotect(*blob);
    if (!plain) return std::nullopt;
    auto pw = from_utf16le(*plain);
    if (!pw || pw->empty()) return std::nullopt;
    b.password = *pw;
    return b;
  }
  auto plain = doc->find("password");
  if (plain == doc->end() || !plain->is_string() || plain->get<std::string>().empty()) return std::nullopt;
  b.password = plain->get<std::string>();
  write_backup(p, b.uid, b.password, service);
  return b;
}

void mirror_backup(const platform::Ports& p, const std::string& uid, const std::string& password,
                   const std::string& service) {
  // A plain form has been rewritten protected by read_backup already.
  auto b = read_backup(p, service);
  if (b && b->uid == uid && b->password == password) return;
  write_backup(p, uid, password, service);
}

void set_state(const std::string& value) {
  // A missing or unreadable state file reads as ok, so setting ok then writes nothing.
  if (get_state() == value) return;
  Json doc = Json::object();
  doc["vault_state"] = value;
  write_file(state_path(), json::dump_compact(doc));
}

// --- the chain -------------------------------------------------------------

struct Fetched {
  // No password with broken false means the store answered and has no entry; broken true means it
  // could not be read. get_password picks its recovery path by this difference.
  std::optional<std::string> password;
  bool broken = false;
};

Fetched fetch(const platform::Ports& p, const std::string& uid, const std::string& service) {
  Fetched f;
  auto c = p.credentials.read(compound(uid, service));
  if (c.found()) return {c.entry.secret, false};
  if (c.failed()) {
    f.broken = true;
    L.warning(fmt::format("vault: 复合读失败(uid={}…): {}", u4(uid), c.error));
  }
  auto b = p.credentials.read(service);
  if (b.failed()) {
    L.warning(fmt::format("vault: 裸读失败(uid={}…): {}", u4(uid), b.error));
    return {std::nullopt, true};
  }
  if (b.found() && b.entry.user == uid) {
    auto w = p.credentials.write(compound(uid, service), b.entry.secret);
    if (w.failed())
      L.warning(fmt::format("vault: 裸形态回写复合失败(uid={}…): {}", u4(uid), w.error));
    else
      L.info(fmt::format("vault: 裸形态命中,复合条目已回写自收敛(uid={}…)", u4(uid)));
    return {b.entry.secret, false};
  }
  return f;
}

std::optional<std::string> selfheal_missing_entry(const platform::Ports& p, const std::string& uid,
                                                  const std::string& service) {
  auto b = read_backup(p, service);
  if (!b) return std::nullopt;
  if (b->uid != uid) {
    L.warning(
        fmt::format("vault: 备份 uid({}…)≠ 请求 uid({}…),不供血不清备份(换学号后的旧备份?)", u4(b->uid), u4(uid)));
    return std::nullopt;
  }
  auto w = p.credentials.write(compound(uid, service), b->password);
  if (w.failed()) {
    L.warning(fmt::format("vault: 条目丢失,备份自愈回写失败(仍供血): {}", w.error));
    return b->password;
  }
  set_state(STATE_OK);
  L.info(fmt::format("vault: 条目丢失,备份自愈回写(uid={}…)", u4(uid)));
  return b->password;
}

std::optional<std::string> rebuild_or_degrade(const platform::Ports& p, const std::string& uid,
                                              const std::string& service) {
  auto b = read_backup(p, service);
  if (!b) {
    set_state(STATE_FAILED);
    L.error("vault: 凭据管理器与备份库都不可用(vault_state=failed)");
    return std::nullopt;
  }
  auto result = [&]() -> std::optional<std::string> {
    if (b->uid == uid) return b->password;
    return std::nullopt;
  };
  set_state(STATE_REBUILDING);
  for (int round = 1; round <= REBUILD_ROUNDS; ++round) {
    auto w = p.credentials.write(compound(b->uid, service), b->password);
    if (w.failed()) {
      L.warning(fmt::format("vault: 重建第 {} 轮失败: {}", round, w.error));
      continue;
    }
    auto f = fetch(p, b->uid, service);
    if (!f.broken && f.password && *f.password == b->password) {
      mirror_backup(p, b->uid, b->password, service);
      set_state(STATE_OK);
      L.info(fmt::format("vault: 凭据管理器第 {} 轮重建成功(vault_state=ok)", round));
      return result();
    }
  }
  set_state(STATE_DEGRADED);
  L.warning(fmt::format("vault: {} 轮重建未成,备份库接管(vault_state=degraded)", REBUILD_ROUNDS));
  return result();
}

}  // namespace

std::string backup_path(const std::string& service) {
  if (service == _SERVICE) return paths::in_data_dir("vault_backup.json");
  return paths::in_data_dir("vault_backup_" + service + ".json");
}

std::string state_path() { return paths::in_data_dir("vault_state.json"); }

std::string get_state() {
  auto doc = read_json_object(state_path());
  if (!doc) return STATE_OK;
  auto v = doc->find("vault_state");
  if (v == doc->end() || !v->is_string()) return STATE_OK;
  std::string s = v->get<std::string>();
  // Any other text, such as a value from a damaged file, counts as ok, so callers meet only the
  // four known states.
  if (s == STATE_OK || s == STATE_REBUILDING || s == STATE_DEGRADED || s == STATE_FAILED) return s;
  return STATE_OK;
}

void set_password(const platform::Ports& p, const std::string& uid, const std::string& password,
                  const std::string& service) {
  if (uid.empty() || password.empty()) throw VaultError("学号与密码不能为空");
  auto w = p.credentials.write(compound(uid, service), password);
  if (w.failed()) throw VaultError("凭据管理器操作失败(set): " + w.error);
  mirror_backup(p, uid, password, service);
  set_state(STATE_OK);
}

std::optional<std::string> get_password(const platform::Ports& p, const std::string& uid, const std::string& service) {
  if (uid.empty()) return std::nullopt;
  Fetched f = fetch(p, uid, service);
  if (!f.broken && f.password) {
    mirror_backup(p, uid, *f.password, service);
    set_state(STATE_OK);
    return f.password;
  }
  if (!f.broken) return selfheal_missing_entry(p, uid, service);
  return rebuild_or_degrade(p, uid, service);
}

bool has_password(const platform::Ports& p, const std::string& uid, const std::string& service) {
  return get_password(p, uid, service).has_value();
}

void delete_password(const platform::Ports& p, const std::string& uid, const std::string& service) {
  if (uid.empty()) return;
  for (const std::string& target : {compound(uid, service), service}) {
    auto r = p.credentials.remove(target);
    if (r.failed()) L.warning(fmt::format("vault: delete 失败(target={}…): {}", utf8::head(target, 12), r.error));
  }
  // The backup goes only with its own account; its secret need not open.
  if (auto doc = read_json_object(backup_path(service))) {
    auto u = doc->find("uid");
    if (u != doc->end() && u->is_string() && u->get<std::string>() == uid)
      files::remove_quietly(files::u8path(backup_path(service)));
  }
}

void rekey(const platform::Ports& p, const std::string& old_uid, const std::string& new_uid,
           const std::string& password, const std::string& service) {
  set_password(p, new_uid, password, service);
  if (!old_uid.empty() && old_uid != new_uid) delete_password(p, old_uid, service);
}

int delete_all_service_entries(const platform::Ports& p, const std::string& service) {
  auto list = p.credentials.enumerate("");
  if (!list.ok) throw VaultError("凭据枚举失败: " + list.error);
  const std::string suffix = "@" + service;
  int deleted = 0;
  for (const auto& t : list.targets) {
    bool ours =
        t == service || (t.size() >= suffix.size() && t.compare(t.size() - suffix.size(), suffix.size(), suffix) == 0);
    if (t.empty() || !ours) continue;
    if (p.credentials.remove(t).status == platform::CredentialOp::Status::done) ++deleted;
  }
  files::remove_quietly(files::u8path(backup_path(service)));
  files::remove_quietly(files::u8path(state_path()));
  return deleted;
}

}  // namespace ronavi::vault
