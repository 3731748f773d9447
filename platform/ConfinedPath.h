// ConfinedPath: paths that must stay inside a configured root folder (job files that the
// post-handling deletes or moves, the folders it moves them to). A path is inside only
// when it lies lexically below the root (absolute, no "." or ".." parts) and the kernel
// reaches it from the root without following any symbolic link and without leaving the
// root (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS). The root itself is taken as
// given; callers pass canonical roots.
//
// A check and the later use of the path are two steps: the checks keep outside input
// from steering a delete or move elsewhere, they are no lock against a local user who
// swaps folders in between.
//
// Threads: any thread. Failures set the thread's last error from errno.
#pragma once
#include <string>

namespace platform {

enum class Confinement { Inside, Outside, Link, NotRegular, Missing, Failed };
// A short text for reports: "inside", "outside its root", "a symbolic link on the way", ...
const char* ConfinementText(Confinement c);

// True when path (absolute) is root itself or below it with no ".", ".." or empty parts
// after the root's; relative gets the part below the root ("" for the root).
bool SplitBeneath(const std::string& root, const std::string& path, std::string& relative);
// The regular file at path, reached from root without links.
Confinement CheckFileBeneath(const std::string& root, const std::string& path);
// The folder at path (root itself or below it), reached without links. With create,
// missing folders are made one at a time, each under the same rule; created tells
// whether any was made.
Confinement CheckFolderBeneath(const std::string& root, const std::string& path, bool create, bool* created = nullptr);

}  // namespace platform
