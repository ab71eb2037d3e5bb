// The "ronavi" URL protocol and the app identity on a freedesktop desktop:
// ronavi.desktop (Name, Icon, Exec with %u, MimeType x-scheme-handler/ronavi)
// is the app identity the notices name through their desktop-entry hint,
// and mimeapps.list makes it the default handler of the scheme.

#include "platform/linux/registration_linux.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/env.h"
#include "base/fs.h"

namespace ronavi::platform {
namespace linux_desktop {
namespace {

constexpr const char* kEntryName = "ronavi.desktop";
constexpr const char* kScheme = "x-scheme-handler/ronavi";

// Takes the variable only when it holds an absolute path. With XDG_CONFIG_HOME unset, empty or
// "conf", the result is the fallback joined to the home directory.
std::string xdg_dir(const char* var, const char* fallback_under_home) {
  auto v = env_get(var);
  if (v && !v->empty() && (*v)[0] == '/') return *v;  // relative values are to be ignored
  return home_dir() + "/" + fallback_under_home;
}

// A file that cannot be opened yields no lines and sets existed to false, so callers start from an
// empty list. Line ends are stripped, which means a CRLF file goes back out with plain LF.
std::vector<std::string> read_lines(const std::string& path, bool& existed) {
  std::vector<std::string> lines;
  std::ifstream f(path, std::ios::binary);
  existed = static_cast<bool>(f);
  std::string line;
  while (std::getline(f, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Creates each level from the root down: "/a/b" tries "/a", then "/a/b". Parts are joined after a
// leading slash, so dir must be absolute. An existing level is accepted, also when another thread
// has just made it; other failures return their errno at once.
int mkdirs(const std::string& dir) {
  std::string cur;
  std::istringstream parts(dir);
  std::string part;
  if (!dir.empty() && dir[0] == '/') cur = "";
  while (std::getline(parts, part, '/')) {
    if (part.empty()) continue;
    cur += "/" + part;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  }
  return 0;
}

// Replaces the file in one rename; "" on success, else the reason.
std::string write_lines(const std::string& path, const std::vector<std::string>& lines) {
  std::string dir = path.substr(0, path.rfind('/'));
  if (int e = mkdirs(dir)) return dir + ": " + std::strerror(e);
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  // Unique per call: the GUI's threads may register at the same moment.
  static std::atomic<unsigned> seq{0};
  std::string tmp = dir + "/.ronavi_reg_" + std::to_string(::getpid()) + "_" + std::to_string(seq++) + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    f.flush();
    if (!f) {
      ::unlink(tmp.c_str());
      return tmp + ": 写入失败";
    }
  }
  ::chmod(tmp.c_str(), 0644);
  try {
    files::replace_file(tmp, path);
  } catch (const std::exception& e) {
    ::unlink(tmp.c_str());
    return e.what();
  }
  return "";
}

bool is_group(const std::string& l) { return !l.empty() && l[0] == '['; }

// Gives "" for lines that carry no key: headers, comments and lines without '='. Blanks before '='
// are dropped, so "Name = x" matches "Name", while a localized "Name[de]=x" keeps its suffix and
// stays a separate key.
std::string key_of(const std::string& l) {
  auto eq = l.find('=');
  if (eq == std::string::npos || is_group(l) || (!l.empty() && l[0] == '#')) return "";
  std::string k = l.substr(0, eq);
  while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.pop_back();
  return k;
}

// Cuts at the first '=', so further ones remain part of the value. Meant for lines whose key has
// already matched in key_of.
std::string value_of(const std::string& l) {
  std::string v = l.substr(l.find('=') + 1);
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  return v.substr(i);
}

// [begin, end) of a group's lines after its header; begin == npos when absent.
std::pair<size_t, size_t> group_range(const std::vector<std::string>& lines, const std::string& group) {
  // The header must match exactly, and the next header of any name ends the range. For "[A]",
  // "x=1", "", "[B]" the group A gives [1, 3), blank line included; the last group runs to the end
  // of the list.
  size_t begin = std::string::npos;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (begin == std::string::npos) {
      if (lines[i] == "[" + group + "]") begin = i + 1;
    } else if (is_group(lines[i])) {
      return {begin, i};
    }
  }
  return {begin, lines.size()};
}

// The first matching line wins. nullopt means the group or key is absent, which differs from a key
// that is present with an empty value.
std::optional<std::string> get_key(const std::vector<std::string>& lines, const std::string& group,
                                   const std::string& key) {
  auto [b, e] = group_range(lines, group);
  if (b == std::string::npos) return std::nullopt;
  for (size_t i = b; i < e; ++i)
    if (key_of(lines[i]) == key) return value_of(lines[i]);
  return std::nullopt;
}

// Sets key=value in the group (created at the end when missing); other
// lines stay as they are.
void set_key(std::vector<std::string>& lines, const std::string& group, const std::string& key,
             const std::string& value) {
  auto [b, e] = group_range(lines, group);
  if (b == std::string::npos) {
    // A blank line sets the new group apart, unless the list is empty or already ends with one.
    if (!lines.empty() && !lines.back().empty()) lines.push_back("");
    lines.push_back("[" + group + "]");
    lines.push_back(key + "=" + value);
    return;
  }
  // Only the first match is replaced, the same line get_key would read.
  for (size_t i = b; i < e; ++i) {
    if (key_of(lines[i]) == key) {
      lines[i] = key + "=" + value;
      return;
    }
  }
  // With b = 1, e = 3 and a blank line at 2, the insert position moves back to 2, so the new key
  // joins its group and the blank line still separates it from the next header.
  size_t at = e;
  while (at > b && lines[at - 1].empty()) --at;  // before the blank lines that end the group
  lines.insert(lines.begin() + static_cast<long>(at), key + "=" + value);
}

// Desktop-entry string values escape the backslash (and line breaks).
std::string entry_value(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else
      out += c;
  }
  return out;
}

// Bytes are read as unsigned; as signed chars, the UTF-8 bytes from 0x80 up would be negative and
// count as control characters.
bool has_control(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// Shared by both registration calls. Name and Exec are filled in only when absent, while the pairs
// in keys overwrite what is there. Setting the app identity therefore keeps an Exec line that
// register_protocol wrote earlier.
RegStatus update_entry(const std::string& name, const std::string& exe_for_missing,
                       const std::vector<std::pair<std::string, std::string>>& keys) {
  std::string path = desktop_entry_path();
  bool existed = false;
  std::vector<std::string> lines = read_lines(path, existed);
  std::vector<std::string> before = lines;
  // The desktop-entry format wants this group first. Left to set_key, it would be appended after
  // whatever groups the file already has.
  if (group_range(lines, "Desktop Entry").first == std::string::npos) lines.insert(lines.begin(), "[Desktop Entry]");
  // The entry must stay a valid application whichever call comes first.
  set_key(lines, "Desktop Entry", "Type", "Application");
  if (!get_key(lines, "Desktop Entry", "Name")) set_key(lines, "Desktop Entry", "Name", name);
  if (!get_key(lines, "Desktop Entry", "Exec") && !exe_for_missing.empty()) {
    std::string ex = exec_line(exe_for_missing);
    if (!ex.empty()) set_key(lines, "Desktop Entry", "Exec", ex);
  }
  for (const auto& [k, v] : keys) set_key(lines, "Desktop Entry", k, v);
  if (existed && lines == before) return {true, ""};  // nothing to rewrite
  std::string err = write_lines(path, lines);
  return {err.empty(), err};
}

}  // namespace

std::string desktop_entry_path() { return xdg_dir("XDG_DATA_HOME", ".local/share") + "/applications/" + kEntryName; }
std::string mimeapps_path() { return xdg_dir("XDG_CONFIG_HOME", ".config") + "/mimeapps.list"; }

// Two escaping levels apply in order. The path /opt/a$b becomes "/opt/a\$b" in quotes, then
// entry_value doubles the backslash to give "/opt/a\\$b"; a path ending in 50% ends in 50%%. The
// %u is added last and outside the quotes, since a field code must not stand inside a quoted
// argument.
std::string exec_line(const std::string& exe) {
  if (exe.empty() || has_control(exe)) return "";
  // Inside a quoted Exec argument '"', '`', '$' and '\' take a backslash;
  // '%' is a field code and is doubled. The string level then escapes '\'.
  std::string q = "\"";
  for (char c : exe) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
    if (c == '%') q += '%';
    q += c;
  }
  q += "\"";
  return entry_value(q) + " %u";
}

RegStatus LinuxRegistration::register_protocol(const std::string& exe) {
  std::string ex = exec_line(exe);
  if (ex.empty()) return {false, "程序路径含控制字符,无法写入 Exec"};
  RegStatus st =
      update_entry("若纳", exe, {{"Exec", ex}, {"MimeType", std::string(kScheme) + ";"}, {"Terminal", "false"}});
  if (!st.ok) return st;
  std::string path = mimeapps_path();
  bool existed = false;
  std::vector<std::string> lines = read_lines(path, existed);
  auto cur = get_key(lines, "Default Applications", kScheme);
  if (cur && *cur == std::string(kEntryName) + ";") return {true, ""};
  if (cur && *cur == kEntryName) return {true, ""};
  set_key(lines, "Default Applications", kScheme, kEntryName);
  std::string err = write_lines(path, lines);
  return {err.empty(), err};
}

// Needs both halves: an entry with an Exec key, and this entry as the scheme's default. The Exec
// path itself is not compared with the running program. An exception counts as not registered.
bool LinuxRegistration::protocol_registered() {
  try {
    bool existed = false;
    auto entry = read_lines(desktop_entry_path(), existed);
    if (!existed || !get_key(entry, "Desktop Entry", "Exec")) return false;
    auto mime = read_lines(mimeapps_path(), existed);
    auto v = get_key(mime, "Default Applications", kScheme);
    if (!v) return false;
    // The list is in order of preference, so only its first item counts:
    // "ronavi.desktop;x.desktop;" gives "ronavi.desktop". Without a semicolon, find returns npos
    // and the whole value is taken.
    std::string first = v->substr(0, v->find(';'));
    return first == kEntryName;
  } catch (...) {
    return false;
  }
}

// The first argument is unused, as the desktop file's fixed name is the identity here. An icon
// path with control characters is left out while the name is still written, and an Icon line
// already in the file stays when no new one is given.
RegStatus LinuxRegistration::register_app_identity(const std::string&, const std::string& display_name,
                                                   const std::optional<IconRef>& icon) {
  std::vector<std::pair<std::string, std::string>> keys{{"Name", entry_value(display_name)}};
  if (icon && !has_control(icon->path)) keys.emplace_back("Icon", entry_value(icon->path));
  return update_entry(display_name, executable_path(), keys);
}

// A Name key is enough to count as registered; the identifier passed in plays no part.
bool LinuxRegistration::app_identity_registered(const std::string&) {
  bool existed = false;
  auto entry = read_lines(desktop_entry_path(), existed);
  return existed && get_key(entry, "Desktop Entry", "Name").has_value();
}

// The shortcut methods touch no file. They answer with a plain failure or an empty result instead
// of throwing.
ShortcutIdentity LinuxRegistration::read_shortcut_identity(const std::string&) {
  return {false, std::nullopt, "此桌面没有开始菜单快捷方式"};
}
RegStatus LinuxRegistration::stamp_shortcut(const std::string&, const std::string&) {
  return {false, "此桌面没有开始菜单快捷方式"};
}
RegStatus LinuxRegistration::create_stamped_shortcut(const std::string&, const std::string&, const std::string&) {
  return {false, "此桌面没有开始菜单快捷方式"};
}
std::optional<std::string> LinuxRegistration::shortcut_target(const std::string&) { return std::nullopt; }

// The desktop entry is the launcher here.
std::vector<StartMenuLink> LinuxRegistration::start_menu_links() { return {}; }

}  // namespace linux_desktop

Registration& system_registration() {
  // Built on first use and never deleted, so the reference stays valid even while other static
  // objects are being destroyed at exit.
  static linux_desktop::LinuxRegistration* r = new linux_desktop::LinuxRegistration();
  return *r;
}

}  // namespace ronavi::platform
