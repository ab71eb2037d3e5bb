#pragma once
// Lives in base/ (below platform/ and core/); keeps the ronavi::platform namespace.
#include <string>
#include <string_view>

namespace ronavi::platform {

// Creates `path` only when nothing of that name exists (O_EXCL /
// CREATE_NEW), writes all of `bytes` and flushes. Returns false when the
// name is taken; throws std::system_error on any other failure (a file it
// created is removed again).
bool write_new_file(const std::string& path, std::string_view bytes);

}  // namespace ronavi::platform
