// MemoryStatus: how much memory the machine has free, for the strip memory arbiter.
// Physical: MemTotal and MemAvailable of /proc/meminfo (available is what can be had
// without swapping, the figure that decides whether another strip block fits). Virtual:
// the commit view, CommitLimit and CommitLimit - Committed_AS (never below 0).
//
// The read goes through the installed MemoryStatusSource (a forwarding seam), so tests
// give the arbiter low memory or an unreadable status. ProcessLockedBytes is VmLck of
// /proc/self/status.
//
// Threads: any thread. Install a source only while no other thread reads the status.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

struct MemoryStatus {
  uint64_t availablePhysical = 0;
  uint64_t totalPhysical = 0;
  uint64_t availableVirtual = 0;
  uint64_t totalVirtual = 0;
};

class MemoryStatusSource {
 public:
  virtual ~MemoryStatusSource() = default;
  // False (last error set) when the status cannot be read or lacks MemAvailable.
  virtual bool Read(MemoryStatus& status);
  // Bytes of this process locked in memory; false when unreadable.
  virtual bool ProcessLockedBytes(uint64_t& bytes);
};

MemoryStatusSource& GetMemoryStatusSource();
// Installs a source (not owned); null restores the system's.
void SetMemoryStatusSource(MemoryStatusSource* source);

inline bool ReadMemoryStatus(MemoryStatus& status) { return GetMemoryStatusSource().Read(status); }
inline bool ProcessLockedBytes(uint64_t& bytes) { return GetMemoryStatusSource().ProcessLockedBytes(bytes); }

// The parser of /proc/meminfo text; false without MemTotal and MemAvailable.
bool ParseMemInfo(const std::string& text, MemoryStatus& status);
// A "<name>: <n> kB" field of a /proc status text in bytes; false when absent.
bool FindKilobyteField(const std::string& text, const std::string& name, uint64_t& bytes);

// Hands the heap's free memory back to the system. The allocator keeps what a large
// buffer once held (its mmap threshold grows after such a buffer is freed), so owners of
// buffers that grow with outside input call this after releasing one. Any thread.
void ReleaseFreeMemory();
// Makes the heap give back every freed buffer above 256 KiB at once (a fixed mmap
// threshold); owners of such buffers call it before their first. Idempotent, any thread.
void LimitRetainedMemory();

}  // namespace platform
