#pragma once
#include <string>
#include <string_view>

namespace ronavi::files {

// Files made here are private to the user: 0600 on Linux whatever the
// umask (Windows: the folder's access list, see create_private_dir).

// Creates `path` only when nothing of that name exists (O_EXCL /
// CREATE_NEW), writes all of `bytes` and flushes. Returns false when the
// name is taken; throws std::system_error on any other failure (a file it
// created is removed again).
bool write_new_file(const std::string& path, std::string_view bytes);

// Writes `bytes` as the whole content of `path`, in place: created when
// missing, truncated otherwise (a link at `path` is refused on Linux).
// Throws std::system_error on failure.
void write_in_place(const std::string& path, std::string_view bytes);

}  // namespace ronavi::files
