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
  return win32::narrow(out);
}

}  // namespace ronavi::platform
