// Paths: Windows-style relative paths of the program (".\logs\err.log") become Linux
// paths below the working directory; moves never overwrite.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// ".\logs\x" -> "logs/x", "..\Head\y" -> "../Head/y", "C:\dir\f" -> "/dir/f" (drive dropped).
std::string ToLinuxPath(std::string_view windowsPath);
// True for a plain file name: not empty, not "." or "..", no separator ('/', '\\'), no drive colon.
bool IsPlainFileName(std::string_view name);
// Failures return false and set the last error from errno.
// Creates one directory; an existing one is fine.
bool MakeDirectory(const std::string& path);
// Creates a directory and its parents.
bool MakeDirectories(const std::string& path);
// rename(2) with RENAME_NOREPLACE; false (last error set) when the target exists.
bool MoveNoReplace(const std::string& from, const std::string& to);
// True when something (file or directory) exists at path.
bool FileExists(const std::string& path);
// The folder of the running program (empty when it cannot be read).
std::string ProgramDirectory();
// Last write time in wall milliseconds, -1 when missing.
int64_t FileWriteTimeMs(const std::string& path);
// The device and inode of what path names (0, 0 when missing): tells whether a path still
// names the file opened earlier.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator==(const FileId&) const = default;
};
FileId FileIdOf(const std::string& path);

}  // namespace platform
