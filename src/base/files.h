#pragma once
// Whole-file reads and the atomic replacement that every shared JSON
// document of the data directory goes through.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace ronavi::files {

namespace fs = std::filesystem;

// Path from a UTF-8 string and back (std::filesystem would use the ANSI
// code page on Windows).
fs::path u8path(std::string_view utf8);
std::string u8string(const fs::path& p);

// Whole file as bytes; nullopt when it cannot be opened or read.
std::optional<std::string> read(const fs::path& p);

// Every folder and file written through these is private to the user
// (0700 / 0600 on Linux, whatever the umask; see base/fs.h for Windows).

// Creates `dir` with the parents it lacks; each folder made is private.
// Folders that exist are left as they are. Throws std::system_error (or,
// with `ec`, sets it and returns false).
void create_private_dirs(const fs::path& dir);
bool create_private_dirs(const fs::path& dir, std::error_code& ec) noexcept;

// Writes `bytes` to a temporary ".<prefix>_<random>.tmp" in the target's
// folder (created with its parents), then renames it over the target in
// one step. On failure the temporary is removed and the error is thrown
// (std::system_error or std::runtime_error); the target is unchanged.
void atomic_write(const fs::path& target, std::string_view bytes, std::string_view prefix);

// Writes `bytes` as the whole file, in place (the folder created with its
// parents). For the small pointer files that readers take as they are.
// Throws std::system_error.
void write_in_place(const fs::path& target, std::string_view bytes);

// Random characters from [a-z0-9_], for temporary names.
std::string random_token(size_t n = 8);

// Removes a file; true when it is gone afterwards (missing counts as gone).
bool remove_quietly(const fs::path& p);

}  // namespace ronavi::files
