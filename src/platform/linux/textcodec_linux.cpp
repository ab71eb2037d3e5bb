#include <iconv.h>

#include <cerrno>

#include "platform/textcodec.h"

namespace ronavi::platform {

std::string decode_gbk(std::string_view bytes) {
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(bytes);
  std::string out;
  char buf[4096];
  char* in = const_cast<char*>(bytes.data());
  size_t inleft = bytes.size();
  while (inleft > 0) {
    char* o = buf;
    size_t oleft = sizeof buf;
    size_t r = iconv(cd, &in, &inleft, &o, &oleft);
    out.append(buf, static_cast<size_t>(o - buf));
    if (r == static_cast<size_t>(-1)) {
      // A full buffer is no error: in and inleft already point at the unread rest.
      if (errno == E2BIG) continue;
      // Invalid or truncated sequence: one replacement character, skip a byte.
      out += "\xEF\xBF\xBD";
      ++in;
      --inleft;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

std::optional<std::string> encode_gbk(std::string_view utf8) {
  iconv_t cd = iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  char buf[4096];
  char* in = const_cast<char*>(utf8.data());
  size_t inleft = utf8.size();
  bool ok = true;
  while (inleft > 0 && ok) {
    char* o = buf;
    size_t oleft = sizeof buf;
    size_t r = iconv(cd, &in, &inleft, &o, &oleft);
    out.append(buf, static_cast<size_t>(o - buf));
    if (r == static_cast<size_t>(-1) && errno != E2BIG) ok = false;
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace ronavi::platform
