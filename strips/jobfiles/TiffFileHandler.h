// TiffFileHandler: a job file open for reading, held (normally shared) in the open-file
// list for the life of the handler. A TIFF job (a name ending in ".TIF" in any case) and
// the bump-area images of the job are opened with libtiff in the caller's mode ("r" may
// map the file, "rm" does not); SBX and SDF jobs are opened read-only for one sequential
// pass; any other name is only locked. An open that fails is tried once more 500 ms
// later. The readers use the libtiff image or the descriptor while the handler lives;
// the handler owns and closes both.
//
// Every failure throws with the lock released: 2201 (refused lock), 904 (no open).
// Threads: one handler on one thread; handlers on any threads.
#pragma once
#include <tiffio.h>

#include <string>
#include "app/JobRecords.h"
#include "strips/jobfiles/FileHandler.h"
#include "strips/jobfiles/TiffMessageHandlers.h"

class TiffFileHandler : public FileHandler {
 public:
  static constexpr size_t kMaxDebugMessage = 1023;
  static constexpr int64_t kSecondOpenDelayMs = 500;

  // Locks and opens job.fileName (see above); pacer for the wait before the second open.
  TiffFileHandler(const EXPOSUREJOBSTRUCT& job, bool lockExclusive, const char* mode, const char* debugText,
                  platform::DrivePacer* pacer = nullptr);
  // Unlocks, closes (reporting libtiff's messages that were only counted) and traces.
  ~TiffFileHandler() override;

  // The open libtiff image of a TIFF or bump-area file; null otherwise.
  TIFF* GetTiff() const { return tiff_; }
  // libtiff's messages about the file, gathered since the open.
  const TiffMessages& Messages() const { return messages_; }
  // The open descriptor of an SBX or SDF job; -1 otherwise.
  int GetFileHandle() const { return fd_; }
  // Closes that descriptor now (a reader that refuses the file), so that it is closed
  // once; the lock stays until the handler goes.
  void CloseFileHandle();
  const std::string& DebugMessage() const { return debugMessage_; }

  // Whether name is opened with libtiff for this job.
  static bool IsTiffFile(const std::string& name, const EXPOSUREJOBSTRUCT& job);

 private:
  void OpenTiff(const char* mode, int32_t jobId);
  void OpenSequential(int32_t jobId);
  [[noreturn]] void FailOpen(int32_t jobId);

  std::string debugMessage_;
  TiffMessages messages_;
  TIFF* tiff_ = nullptr;
  int fd_ = -1;
};
