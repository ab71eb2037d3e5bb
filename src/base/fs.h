#pragma once
// File primitives whose behaviour differs between the operating systems.

#include <cstdint>
#include <string>
#include <string_view>

namespace ronavi::files {

// Renames `from` over `to` in one step, replacing an existing `to`
// (rename(2) / MoveFileExW with MOVEFILE_REPLACE_EXISTING). Throws
// std::system_error on failure.
void replace_file(const std::string& from, const std::string& to);

// Creates one folder that only the user may enter: mode 0700 on Linux
// whatever the umask; on Windows the folder takes its parent's access list,
// which under the user's profile keeps other users out. True when it was
// created, false when something of that name exists; throws
// std::system_error on any other failure.
bool create_private_dir(const std::string& path);

// Takes every right of other users off an existing file (0600) or folder
// (0700) on Linux. A link is not followed and left as it is, and so is
// anything that is neither file nor folder; true when nothing is left to do.
// No-op on Windows (see create_private_dir). Never throws.
bool restrict_to_owner(const std::string& path);

// True when `path` itself is a symbolic link or (Windows) any reparse point,
// such as a junction: something that leads elsewhere. False when it is
// missing or plain.
bool is_link(const std::string& path);

// A file opened for appending whole records. Each append() is a single
// write on an append-mode handle, so lines from several processes never
// interleave. Not thread-safe; callers serialise.
//
// Several processes may share one file through handles of their own; lock()
// and same_file() let them agree on who rotates it (see logsetup).
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens the file, creating it private to the user (0600 on Linux, also
  // when it exists with wider rights). False on failure.
  bool open(const std::string& path);
  void close();
  bool is_open() const;
  // Appends all bytes in one write. False on failure.
  bool append(std::string_view bytes);
  // Current size of the file on disk (as seen by every process); -1 on error.
  std::int64_t size() const;

  // Exclusive advisory lock shared by every handle on this file, in this or
  // any other process (flock / LockFileEx on a byte far past the data, so
  // readers and plain appends are never blocked). Blocks until granted;
  // false when the handle is closed or the system refuses. Handles that do
  // not call lock() are not held up.
  bool lock();
  void unlock();

  // True when `path` names the file this handle has open (same device and
  // inode / volume and file index). False when the path is gone, names
  // another file (it was rotated or replaced) or the handle is closed.
  bool same_file(const std::string& path) const;

 private:
#ifdef _WIN32
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

// Two path texts name the same place as this system reads them: Windows
// ignores the letter case (of ASCII letters, as the file system does for
// the names we compare), Linux does not.
bool same_path_text(std::string_view a, std::string_view b);

}  // namespace ronavi::files
