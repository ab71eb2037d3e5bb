#include "base/utf8.h"

namespace ronavi::utf8 {

// The caller must make sure that i < s.size(); s[i] is read unchecked.
char32_t decode_one(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = 0;
  char32_t cp = 0;
  // Lead bytes start at C2 because C0 and C1 could only begin overlong forms; F5 and above would
  // pass U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + static_cast<size_t>(len) > s.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < len; ++k) {
    unsigned char cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((cc & 0xC0) != 0x80) {
      // Skips only the lead byte, so the byte that broke the sequence is read again on its own: E4
      // 41 gives U+FFFD and then A.
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += static_cast<size_t>(len);
  return cp;
}

// Splits cp into groups of six bits behind a lead byte that tells the length: U+20AC becomes E2 82
// AC. The value is not checked, so surrogates or values past U+10FFFF must be kept out by the
// caller.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) out += decode_one(s, i);
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) append(out, c);
  return out;
}

// Each byte skipped as invalid counts as one, which matches the size of decode()'s result.
size_t length(std::string_view s) {
  size_t i = 0, n = 0;
  while (i < s.size()) {
    decode_one(s, i);
    ++n;
  }
  return n;
}

std::string slice(std::string_view s, size_t start, size_t count) {
  std::u32string u = decode(s);
  // substr() throws when the start lies past the end, so such a start gives an empty string here.
  if (start >= u.size()) return {};
  return encode(std::u32string_view(u).substr(start, count));
}

std::string head(std::string_view s, size_t n) { return slice(s, 0, n); }

std::string tail(std::string_view s, size_t n) {
  std::u32string u = decode(s);
  // Also keeps the subtraction below from wrapping around when n exceeds the length.
  if (u.size() <= n) return encode(u);
  return encode(std::u32string_view(u).substr(u.size() - n));
}

std::string sanitize(std::string_view s) { return encode(decode(s)); }

bool is_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x1F:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string trim(std::string_view s) {
  std::u32string u = decode(s);
  // Keeps b <= e throughout, so text made only of white space ends as an empty range.
  size_t b = 0, e = u.size();
  while (b < e && is_space(u[b])) ++b;
  while (e > b && is_space(u[e - 1])) --e;
  return encode(std::u32string_view(u).substr(b, e - b));
}

// Bytes of multi-byte characters are 0x80 or higher and never fall in A..Z, so working bytewise
// cannot damage them.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Lower-casing ASCII never changes the length, so different sizes settle the answer.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  size_t i = 0;
  bool pending = false;
  while (i < text.size()) {
    size_t start = i;
    char32_t c = decode_one(text, i);
    bool brk = c == U'\n' || c == U'\r' || c == 0x0b || c == 0x0c || c == 0x1c || c == 0x1d || c == 0x1e || c == 0x85 ||
               c == 0x2028 || c == 0x2029;
    if (!brk) {
      cur.append(text, start, i - start);
      pending = true;
      continue;
    }
    if (c == U'\r' && i < text.size() && text[i] == '\n') ++i;
    out.push_back(std::move(cur));
    cur.clear();
    pending = false;
  }
  if (pending) out.push_back(std::move(cur));
  return out;
}

}  // namespace ronavi::utf8
