#pragma once
#include <string>
#include <string_view>

namespace ronavi::platform {

// GBK (code page 936, a superset of GB2312) to UTF-8; undecodable bytes
// become U+FFFD. iconv on Linux, MultiByteToWideChar(936) on Windows.
std::string decode_gbk(std::string_view bytes);

}  // namespace ronavi::platform
