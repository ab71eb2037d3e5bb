#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace ronavi::platform {

// GBK (code page 936, a superset of GB2312) to UTF-8; undecodable bytes
// become U+FFFD. iconv on Linux, MultiByteToWideChar(936) on Windows.
std::string decode_gbk(std::string_view bytes);

// UTF-8 to GBK bytes; nullopt when the text is not valid UTF-8 or holds a
// character GBK cannot write (no replacement, no best fit).
std::optional<std::string> encode_gbk(std::string_view utf8);

}  // namespace ronavi::platform
