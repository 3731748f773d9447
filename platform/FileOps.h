// FileOps: the file operations of job-file handling (move, copy across file systems,
// delete, sequential reads) and the system calls under them.
//
// Every system call goes through the installed FileOps object (a forwarding seam): the
// base class makes the calls; a test derives from it, overrides the one call that should
// fail (EXDEV, ENOSPC, EACCES, ...) and forwards the rest. Failures return false or -1
// and set the thread's last error from errno.
//
// Threads: any thread. Install a seam only while no other thread uses this layer.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The move flags of MoveFileEx (their Windows values, which callers store).
constexpr uint32_t MOVEFILE_REPLACE_EXISTING = 1;
constexpr uint32_t MOVEFILE_COPY_ALLOWED = 2;
constexpr uint32_t MOVEFILE_WRITE_THROUGH = 8;

struct FileStatus {
  bool isDirectory = false;
  uint32_t mode = 0;    // st_mode: type and permission bits
  uint64_t device = 0;  // the file system holding it
  uint64_t size = 0;
  bool IsRegularFile() const { return S_ISREG(mode); }
};

class FileOps {
 public:
  virtual ~FileOps() = default;
  // open(2) with O_CLOEXEC added; the descriptor or -1.
  virtual int Open(const std::string& path, int flags, uint32_t mode);
  // mkstemp(3): replaces the trailing "XXXXXX" of pathTemplate; the descriptor or -1.
  virtual int CreateTemp(std::string& pathTemplate);
  // One read(2) / write(2); EINTR is retried inside. -1 on failure.
  virtual ssize_t Read(int fd, void* buffer, size_t bytes);
  virtual ssize_t Write(int fd, const void* buffer, size_t bytes);
  // One pread(2) at offset; the file position does not move. EINTR is retried inside.
  // -1 on failure (EINVAL for an offset beyond what off_t holds).
  virtual ssize_t ReadAt(int fd, void* buffer, size_t bytes, uint64_t offset);
  // fstat(2): the size of an open file in bytes.
  virtual bool SizeOf(int fd, uint64_t& size);
  // fstat(2): the status of an open file.
  virtual bool StatOpen(int fd, FileStatus& status);
  virtual bool Fsync(int fd);
  virtual bool SetMode(int fd, uint32_t mode);
  virtual bool Close(int fd);
  // posix_fadvise(POSIX_FADV_SEQUENTIAL) over the whole file.
  virtual bool AdviseSequential(int fd);
  // rename(2): replaces an existing target.
  virtual bool Rename(const std::string& from, const std::string& to);
  // Never replaces an existing target (EEXIST); see platform::MoveNoReplace.
  virtual bool MoveNoReplace(const std::string& from, const std::string& to);
  virtual bool Unlink(const std::string& path);
  // stat(2); false (ENOENT, ...) when nothing is there.
  virtual bool Stat(const std::string& path, FileStatus& status);
  // flock(2) LOCK_EX | LOCK_NB; false (EWOULDBLOCK) while another open file holds a lock.
  virtual bool TryLockExclusive(int fd);
};

FileOps& GetFileOps();
// Installs ops (not owned); null restores the system calls.
void SetFileOps(FileOps* ops);

// Moves a file as Windows' MoveFileEx does, with our safe forms. Without
// MOVEFILE_REPLACE_EXISTING an existing target is never replaced (EEXIST). A move to
// another file system (EXDEV) needs MOVEFILE_COPY_ALLOWED: the file is copied to a
// temporary name in the target's folder, synced, moved into place (replacing only with
// MOVEFILE_REPLACE_EXISTING), and only then is the source removed; on any failure the
// temporary is removed and the source is left as it was. MOVEFILE_WRITE_THROUGH syncs the
// moved file and the target's folder before returning. False with the last error set.
// The temporary is named kMoveCopyPrefix + the target's name + ".XXXXXX" and held locked
// until it is placed or removed, so one left by a process that died is known as such.
bool MoveFileEx(const std::string& from, const std::string& to, uint32_t flags);
constexpr std::string_view kMoveCopyPrefix = ".orvix-move-";
// True for a file name (no folder) of a temporary copy of MoveFileEx.
bool IsMoveCopyName(std::string_view name);
// Removes the temporary copies in folder that no running move holds any more (those of
// a move whose process died); removed: their paths. A copy that cannot be removed stays,
// in kept. False (last error set) when the folder cannot be listed.
bool RemoveLeftoverMoveCopies(const std::string& folder, std::vector<std::string>& removed,
                              std::vector<std::string>* kept = nullptr);
// Removes a file (unlink). False with the last error set.
bool DeleteFile(const std::string& path);
// Opens an existing file read-only for one sequential pass; the descriptor or -1.
int OpenForSequentialRead(const std::string& path);
// Reads until bytes are in or the file ends, from the file position (ReadFully) or at an
// offset without moving it (ReadFullyAt): the count read (less only at the end of the
// file) or -1 with the last error set.
ssize_t ReadFully(int fd, void* buffer, size_t bytes);
ssize_t ReadFullyAt(int fd, void* buffer, size_t bytes, uint64_t offset);
// The size of an open file (64 bits); false with the last error set.
bool GetOpenFileSize(int fd, uint64_t& size);
// The status of an open file through the seam; false with the last error set.
bool GetOpenFileStatus(int fd, FileStatus& status);
// Writes all bytes through the seam, taking short writes as they come (a text that fits
// the descriptor's buffer goes out in one write). False with the last error set (EIO
// when a write took nothing); what went out before stays out.
bool WriteFully(int fd, const void* data, size_t bytes);
// Writes all of text to standard output (standard error) with the system calls, never
// through the seam, so a test's seam does not see the process's own lines. One write for
// a line that fits the stream's buffer: lines of several threads do not cut into one
// another. False with the last error set.
bool WriteAllToStandardOutput(std::string_view text);
bool WriteAllToStandardError(std::string_view text);
// The permission bits a file created with mode gets under the process's umask. Sets
// the umask and back for a moment: call it only while no other thread creates files.
uint32_t ModeUnderUmask(uint32_t mode);
// Closes a descriptor through the seam.
bool CloseFile(int fd);
// stat through the seam; false when nothing is at path.
bool GetFileStatus(const std::string& path, FileStatus& status);
bool IsDirectory(const std::string& path);
// The creation time of the file in seconds since 1970 where its file system keeps one,
// else the time of its last change; false (last error set) when nothing is at path.
bool GetFileBirthTime(const std::string& path, int64_t& seconds);
// True when path is a regular file the process may execute.
bool IsExecutableFile(const std::string& path);
// The bytes still free to an ordinary user and the size of the file system holding
// path; false (last error set) when it cannot be read.
bool GetDiskSpace(const std::string& path, uint64_t& available, uint64_t& total);
// The folder part of a path ("." for a plain name, "/" for a file in the root).
std::string FolderOf(const std::string& path);

}  // namespace platform
