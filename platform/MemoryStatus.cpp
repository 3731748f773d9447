/*
 * Turns the text of two /proc files into byte counts and controls how glibc gives freed memory
 * back. A query goes to the installed source or, without one, to the built-in source, which reads
 * the whole file and passes it to the line parser. The parsing functions take plain text, so they
 * work without /proc.
 */
#include "platform/MemoryStatus.h"

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/LastError.h"

namespace platform {

namespace {

// Null stands for the built-in source. The release store pairs with the acquire load, so a thread
// that sees the pointer also sees the object behind it fully built.
std::atomic<MemoryStatusSource*> gSource{nullptr};

MemoryStatusSource& SystemSource() {
  static MemoryStatusSource source;
  return source;
}

// The whole of a small /proc file (they report a size of 0, so read to the end).
bool ReadProcFile(const char* path, std::string& text) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  text.clear();
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // close() may change errno, so the result of the read is kept first.
    const int err = errno;
    ::close(fd);
    if (n < 0) {
      SetLastErrorFromErrno(err);
      return false;
    }
    return true;
  }
}

}  // namespace

// Finds the line that starts with name and a colon, then scales its number: "MemTotal: 16000000
// kB" gives 16000000 * 1024 = 16384000000. When it returns false, bytes is left as it was.
bool FindKilobyteField(const std::string& text, const std::string& name, uint64_t& bytes) {
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    const size_t lineEnd = end == std::string::npos ? text.size() : end;
    if (text.compare(at, name.size(), name) == 0 && at + name.size() < lineEnd && text[at + name.size()] == ':') {
      const std::string value = text.substr(at + name.size() + 1, lineEnd - at - name.size() - 1);
      char* rest = nullptr;
      const unsigned long long kb = std::strtoull(value.c_str(), &rest, 10);
      if (rest == value.c_str()) return false;
      bytes = static_cast<uint64_t>(kb) * 1024;
      return true;
    }
    // After a last line without a newline this becomes size + 1, which ends the loop.
    at = lineEnd + 1;
  }
  return false;
}

bool ParseMemInfo(const std::string& text, MemoryStatus& status) {
  // Parsing into a local keeps the caller's status unchanged on failure.
  MemoryStatus s;
  if (!FindKilobyteField(text, "MemTotal", s.totalPhysical) || !FindKilobyteField(text, "MemAvailable", s.availablePhysical))
    return false;
  // The commit fields are optional: without them the virtual figures stay 0 and the parse still
  // succeeds.
  uint64_t committed = 0;
  if (FindKilobyteField(text, "CommitLimit", s.totalVirtual) && FindKilobyteField(text, "Committed_AS", committed))
    s.availableVirtual = committed < s.totalVirtual ? s.totalVirtual - committed : 0;
  status = s;
  return true;
}

bool MemoryStatusSource::Read(MemoryStatus& status) {
  std::string text;
  if (!ReadProcFile("/proc/meminfo", text)) return false;
  if (!ParseMemInfo(text, status)) {
    // The file was read, so no system call left an errno; ENODATA reports the absent field.
    SetLastErrorFromErrno(ENODATA);
    return false;
  }
  return true;
}

bool MemoryStatusSource::ProcessLockedBytes(uint64_t& bytes) {
  std::string text;
  if (!ReadProcFile("/proc/self/status", text)) return false;
  if (!FindKilobyteField(text, "VmLck", bytes)) {
    SetLastErrorFromErrno(ENODATA);
    return false;
  }
  return true;
}

MemoryStatusSource& GetMemoryStatusSource() {
  MemoryStatusSource* source = gSource.load(std::memory_order_acquire);
  return source != nullptr ? *source : SystemSource();
}

void SetMemoryStatusSource(MemoryStatusSource* source) { gSource.store(source, std::memory_order_release); }

void LimitRetainedMemory() {
  // A fixed mmap threshold ends glibc's growing one: buffers above it are mapped for
  // themselves and unmapped when freed, in every thread's arena.
  static std::once_flag fixed;
  std::call_once(fixed, [] { ::mallopt(M_MMAP_THRESHOLD, 256 * 1024); });
}

void ReleaseFreeMemory() {
  LimitRetainedMemory();
  ::malloc_trim(0);
}

}  // namespace platform
