#pragma once
// The program's own files and folders in the data directory, by name: what
// the data reset removes and what is kept private to the user. Anything
// else in the directory (RONAVI_DATA_DIR may name a folder shared with other
// things) is never touched.

#include <filesystem>

namespace ronavi::datafiles {

// Removes the program's own files and folders, then the directory itself
// when nothing is left in it. A link is removed, never followed. Throws
// (std::filesystem::filesystem_error) with the path and the system's reason.
void remove_own(const std::filesystem::path& data_dir);

// Takes other users' rights off the directory, its own folders and its own
// files (0700 / 0600 on Linux), the directory first so that nothing inside
// is reachable meanwhile. Links and other names are left alone; a missing
// directory is nothing to do. Never throws; false when something could not
// be tightened.
bool make_private(const std::filesystem::path& data_dir);

}  // namespace ronavi::datafiles
