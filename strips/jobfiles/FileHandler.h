// FileHandler: one job file held through the process-wide open-file list. Readers hold a
// shared lock for as long as they read (TiffFileHandler); the post-handling of finished
// jobs makes a plain FileHandler with the job id and moves or deletes the file, which
// takes the file exclusively and so waits until no reader holds it. Every step is traced
// (2200, level FILE) with the handler's reference id, a running number of the process.
//
// A plain FileHandler holds a lock only inside MoveFile and DeleteFile. Every error they
// throw leaves the open-file list as it was before the call. Waits go through the pacer
// (alertable: an exit request of the calling thread ends them with platform::ThreadExit).
//
// Threads: one handler is used by one thread; handlers on different threads share the list.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include "platform/DrivePacer.h"
#include "platform/FileOps.h"

class FileHandler {
 public:
  static constexpr size_t kMaxName = 1023;  // longer names are cut
  static constexpr uint32_t MOVEFILE_REPLACE_EXISTING = platform::MOVEFILE_REPLACE_EXISTING;
  static constexpr uint32_t MOVEFILE_COPY_ALLOWED = platform::MOVEFILE_COPY_ALLOWED;
  static constexpr uint32_t MOVEFILE_WRITE_THROUGH = platform::MOVEFILE_WRITE_THROUGH;
  static constexpr int64_t kMaxDeleteRetryMs = 5000;

  // pacer: the waits between lock and move or delete tries; null: platform::DrivePacer::Default().
  explicit FileHandler(int32_t jobId, platform::DrivePacer* pacer = nullptr);
  virtual ~FileHandler();
  FileHandler(const FileHandler&) = delete;
  FileHandler& operator=(const FileHandler&) = delete;

  // Enters a lock on fileName; false (2200 FILE|WARNING "couldn't locked") when a holder
  // or this lock is exclusive.
  bool Lock(bool exclusive);
  // Releases one lock on fileName (nothing when it holds none); traces the new count.
  void UnLock();

  // Moves a finished job file (flags: MOVEFILE_*). Takes the file exclusively, retrying
  // every timeoutMs / 10 ms: no lock within timeoutMs throws Error 2210. Without
  // MOVEFILE_REPLACE_EXISTING an existing destination is tried once. A failing move is
  // retried every timeoutMs / 10 ms while timeoutMs has not passed since the start,
  // except when the destination's folder does not exist; then Error 2211 carries errno.
  void MoveFile(const std::string& source, const std::string& destination, uint32_t moveFlags, uint32_t timeoutMs);
  // Deletes a finished job file: the exclusive lock as for a move (2210), then tries every
  // min(timeoutMs / 10, 5000) ms while timeoutMs has not passed; a failure throws 2211
  // with errno, after a 2211 report when the file is there but may not be removed.
  void DeleteFile(const std::string& path, uint32_t timeoutMs);

  uint32_t LastError() const { return lastError_; }
  const std::string& FileName() const { return fileName_; }
  int32_t ReferenceId() const { return referenceId_; }
  int32_t JobId() const { return jobId_; }

 protected:
  void SetFileName(const std::string& name);
  platform::DrivePacer& Pacer() { return pacer_; }

 private:
  class ExclusiveHold;
  // Takes the exclusive lock for a move or delete; throws 2210 on time-out.
  void LockExclusively(int64_t start, uint32_t timeoutMs, bool forMove);

  uint32_t lastError_ = 0;
  std::string fileName_;
  const int32_t referenceId_;
  const int32_t jobId_;
  platform::DrivePacer& pacer_;
};
