#pragma once
// UTF-8 helpers. "Characters" are code points throughout the program.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ronavi::utf8 {

// Decodes one code point at s[i] and advances i; an invalid or truncated
// sequence yields U+FFFD and advances by one byte.
char32_t decode_one(std::string_view s, size_t& i);
void append(std::string& out, char32_t cp);
std::u32string decode(std::string_view s);
std::string encode(std::u32string_view s);

// Number of code points.
size_t length(std::string_view s);
// Code points [start, start + count) (clamped).
std::string slice(std::string_view s, size_t start, size_t count = std::string::npos);
// The first / last n code points.
std::string head(std::string_view s, size_t n);
std::string tail(std::string_view s, size_t n);
// Replaces invalid sequences by U+FFFD.
std::string sanitize(std::string_view s);

// Trims Unicode white space at both ends (as the common "strip" does).
std::string trim(std::string_view s);
bool is_space(char32_t c);
// ASCII lower-casing; other characters stay.
std::string ascii_lower(std::string_view s);
// Equal after ASCII lower-casing (header names, hosts).
bool ascii_iequals(std::string_view a, std::string_view b);

// The lines of `text`, split at LF, CR LF, CR and the other Unicode line
// boundaries (VT, FF, FS, GS, RS, NEL, LS, PS); no trailing empty line.
std::vector<std::string> split_lines(const std::string& text);

}  // namespace ronavi::utf8
