#include "core/datafiles.h"

#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/fs.h"
#include "base/timeutil.h"

namespace ronavi::datafiles {
namespace {

namespace fs = std::filesystem;

bool glob(std::string_view name, std::string_view prefix, std::string_view suffix) {
  return name.size() >= prefix.size() + suffix.size() && name.substr(0, prefix.size()) == prefix &&
         name.substr(name.size() - suffix.size()) == suffix;
}

bool day_log_name(const std::string& n) {  // YYYY-MM-DD.jsonl
  if (n.size() != 16 || !glob(n, "", ".jsonl")) return false;
  return timeutil::parse_date(n.substr(0, 10)).has_value();
}

bool own_top_file(const std::string& n) {
  static const std::vector<std::string> exact = {
      "config_v2.json",    "config_v2.backup.json", "ensure_state.json", "heartbeat.json",      "pending_view.json",
      "update_state.json", "vault_backup.json",     "vault_state.json",  "ronavi-icon-256.png", "ronavi.log",
      "ronavi.log.1",      "ronavi.log.2",          "ronavi.log.3"};
  for (const auto& e : exact)
    if (n == e) return true;
  return glob(n, "vault_backup_", ".json") || glob(n, "ronavi.log.del-", "") || glob(n, ".config_", ".tmp") ||
         glob(n, ".state_", ".tmp") || glob(n, ".heartbeat_", ".tmp") || glob(n, ".vault_", ".tmp");
}

struct OwnFolder {
  const char* name;
  bool (*owns)(const std::string&);
};

const OwnFolder OWN_FOLDERS[] = {
    {"logs", [](const std::string& n) { return day_log_name(n); }},
    {"crashes", [](const std::string& n) { return glob(n, "crash-", ".json") || glob(n, ".", ".tmp"); }},
    {"updates",
     [](const std::string& n) {
       return glob(n, "ronavi-setup-", "") || glob(n, "ronavi_", "_amd64.deb") || n == "pending_installer.json" ||
              glob(n, ".", ".tmp");
     }},
    {"feedback_queue", [](const std::string& n) { return glob(n, "", ".json") || glob(n, ".fb_", ".tmp"); }},
};

void remove_file(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(p, ec)) && !fs::is_symlink(fs::symlink_status(p, ec))) return;
  fs::remove(p);  // throws with the path and the system's reason
}

// Removes the folder when nothing is left in it; anything else in it stays.
void remove_if_empty(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(dir, ec)) && fs::is_empty(dir, ec) && !ec) fs::remove(dir);
}

// The entries of `dir` that `owns` names (listed first, acted on after).
std::vector<fs::path> own_entries(const fs::path& dir, bool (*owns)(const std::string&)) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (owns(files::u8string(e.path().filename()))) out.push_back(e.path());
  return out;
}

// A folder of ours, not a link to elsewhere.
bool real_folder(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(dir, ec));
}

}  // namespace

void remove_own(const fs::path& data) {
  std::error_code ec;
  if (!fs::is_directory(fs::status(data, ec))) return;
  for (const auto& f : OWN_FOLDERS) {
    fs::path dir = data / f.name;
    if (!real_folder(dir)) continue;
    for (const auto& p : own_entries(dir, f.owns)) remove_file(p);
    remove_if_empty(dir);
  }
  for (const auto& p : own_entries(data, own_top_file)) remove_file(p);
  remove_if_empty(data);
}

bool make_private(const fs::path& data) {
  try {
    std::error_code ec;
    if (!fs::is_directory(fs::status(data, ec))) return true;
    // The directory may be reached through a link the user made: its
    // target is what needs closing.
    bool all = files::restrict_to_owner(files::u8string(fs::canonical(data)));
    for (const auto& f : OWN_FOLDERS) {
      fs::path dir = data / f.name;
      if (!real_folder(dir)) continue;
      all = files::restrict_to_owner(files::u8string(dir)) && all;
      for (const auto& p : own_entries(dir, f.owns)) all = files::restrict_to_owner(files::u8string(p)) && all;
    }
    for (const auto& p : own_entries(data, own_top_file)) all = files::restrict_to_owner(files::u8string(p)) && all;
    return all;
  } catch (const std::exception&) {
    return false;  // a folder that cannot be listed
  }
}

}  // namespace ronavi::datafiles
