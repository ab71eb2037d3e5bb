#include <windows.h>

#include "platform/textcodec.h"
#include "base/win32/wstr.h"

namespace ronavi::platform {

std::string decode_gbk(std::string_view bytes) {
  if (bytes.empty()) return {};
  // Without MB_ERR_INVALID_CHARS, code page 936 maps bad bytes to a default
  // character; U+FFFD keeps the two builds alike, so decode byte runs.
  std::wstring out;
  size_t i = 0;
  while (i < bytes.size()) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out += static_cast<wchar_t>(c);
      ++i;
      continue;
    }
    wchar_t w[2];
    int n = 0;
    if (c != 0x80 && c != 0xFF && i + 1 < bytes.size())
      n = MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, bytes.data() + i, 2, w, 2);
    if (n == 1) {
      out += w[0];
      i += 2;
    } else {
      out += L'\xFFFD';
      ++i;
    }
  }
  return wstr::narrow(out);
}

std::optional<std::string> encode_gbk(std::string_view utf8) {
  if (utf8.empty()) return std::string();
  int wn = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (wn <= 0) return std::nullopt;
  std::wstring w(static_cast<size_t>(wn), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), w.data(), wn);
  BOOL defaulted = FALSE;
  int n = WideCharToMultiByte(936, WC_NO_BEST_FIT_CHARS, w.data(), wn, nullptr, 0, nullptr, &defaulted);
  if (n <= 0 || defaulted) return std::nullopt;
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(936, WC_NO_BEST_FIT_CHARS, w.data(), wn, out.data(), n, nullptr, &defaulted);
  if (defaulted) return std::nullopt;
  return out;
}

}  // namespace ronavi::platform
