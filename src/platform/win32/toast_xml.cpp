#include "platform/win32/toast_xml.h"

#include <cstdint>

namespace ronavi::platform::win32 {
namespace {

// One code point from UTF-8; a bad or cut sequence yields U+FFFD and one byte.
char32_t next_cp(std::string_view s, size_t& i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int n = (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 0;
  char32_t cp = n ? (c & (0x3F >> n)) : 0;
  bool bad = n == 0;
  for (int k = 1; !bad && k <= n; ++k) {
    if (i + k >= s.size() || (b(i + k) & 0xC0) != 0x80)
      bad = true;
    else
      cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  static const char32_t min_of[] = {0, 0x80, 0x800, 0x10000};
  if (bad || cp < min_of[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += n + 1;
  return cp;
}

std::string powershell_script(const std::string& xml, const std::string& aumid) {
  return "[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, ContentType=WindowsRuntime]"
         "|Out-Null;[Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom, ContentType=WindowsRuntime]|Out-Null;"
         "$x=New-Object Windows.Data.Xml.Dom.XmlDocument;$x.LoadXml('" +
         xml +
         "');$toast=[Windows.UI.Notifications.ToastNotification]::new($x);"
         "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier(\"" +
         aumid + "\").Show($toast)";
}

}  // namespace

std::string toast_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  static const char hex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < text.size();) {
    char32_t cp = next_cp(text, i);
    switch (cp) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += "&quot;";
        continue;
      case '\'':
        out += "&apos;";
        continue;
      default:
        break;
    }
    if (cp < 128) {
      out += static_cast<char>(cp);
      continue;
    }
    std::string digits;
    for (std::uint32_t v = cp; v; v >>= 4) digits.insert(digits.begin(), hex[v & 15]);
    out += "&#x" + digits + ";";
  }
  return out;
}

std::string toast_xml(const Notice& notice) {
  std::string doc = "<toast ";
  if (notice.clickable) doc += "activationType=\"protocol\" launch=\"" + toast_escape(notice.launch) + "\" ";
  doc += "duration=\"long\"><visual><binding template=\"ToastGeneric\"><text>" + toast_escape(notice.title) +
         "</text><text>" + toast_escape(notice.message) + "</text></binding></visual></toast>";
  return doc;
}

std::vector<std::string> powershell_toast_argv(const std::string& xml, const std::string& aumid) {
  return {"powershell", "-ExecutionPolicy", "Bypass", "-Command", powershell_script(xml, aumid)};
}

}  // namespace ronavi::platform::win32
