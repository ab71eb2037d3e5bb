#pragma once
// Whole-file reads and the atomic replacement that every shared JSON
// document of the data directory goes through.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ronavi::files {

namespace fs = std::filesystem;

// Path from a UTF-8 string and back (std::filesystem would use the ANSI
// code page on Windows).
fs::path u8path(std::string_view utf8);
std::string u8string(const fs::path& p);

// Whole file as bytes; nullopt when it cannot be opened or read.
std::optional<std::string> read(const fs::path& p);

// Writes `bytes` to a temporary ".<prefix>_<random>.tmp" in the target's
// folder (created with its parents), then renames it over the target in
// one step. On failure the temporary is removed and the error is thrown
// (std::system_error or std::runtime_error); the target is unchanged.
void atomic_write(const fs::path& target, std::string_view bytes, std::string_view prefix);

// Random characters from [a-z0-9_], for temporary names.
std::string random_token(size_t n = 8);

// Removes a file; true when it is gone afterwards (missing counts as gone).
bool remove_quietly(const fs::path& p);

}  // namespace ronavi::files
