#include "strips/jobfiles/TiffFileHandler.h"

#include <strings.h>

#include "app/Error.h"
#include "app/ThreadHelpers.h"
#include "platform/FileOps.h"
#include "strips/jobfiles/TiffMessageHandlers.h"

namespace {

bool EndsWithNoCase(const std::string& name, const char* suffix) {
  const size_t n = std::char_traits<char>::length(suffix);
  return name.size() >= n && ::strncasecmp(name.c_str() + name.size() - n, suffix, n) == 0;
}

std::string Cut(const char* text, size_t max) {
  std::string s = text != nullptr ? text : "";
  if (s.size() > max) s.resize(max);
  return s;
}

}  // namespace

bool TiffFileHandler::IsTiffFile(const std::string& name, const EXPOSUREJOBSTRUCT& job) {
  if (EndsWithNoCase(name, ".TIF")) return true;
  for (const HEADBUMPSTRUCT& head : job.headBump) {
    for (const BUMPENTRYSTRUCT& area : head.entries) {
      const std::string bumpName = GetText(area.bumpFileName);
      if (!bumpName.empty() && ::strcasecmp(bumpName.c_str(), name.c_str()) == 0) return true;
    }
  }
  return false;
}

TiffFileHandler::TiffFileHandler(const EXPOSUREJOBSTRUCT& job, bool lockExclusive, const char* mode,
                                 const char* debugText, platform::DrivePacer* pacer)
    : FileHandler(job.jobID, pacer), debugMessage_(Cut(debugText, kMaxDebugMessage)),
      messages_(job.GetFileName()) {
  SetFileName(job.GetFileName());
  Error(Error::FILE, 2200, JobId(), "Ref. %d: Open TIFF-File %s with JobID: %i, lock exclusive: %s, debugmessage: %s",
        ReferenceId(), FileName().c_str(), JobId(), lockExclusive ? "yes" : "no", debugMessage_.c_str());
  if (!Lock(lockExclusive))
    throw Error(Error::FATAL, 2201, JobId(), "Ref. %d: Filename: %s", ReferenceId(), FileName().c_str());
  // Until the open is done the lock is released on every way out (also a thread's exit
  // in the wait before the second open); the destructor takes over afterwards.
  struct LockHold {
    TiffFileHandler* handler;
    ~LockHold() {
      if (handler != nullptr) handler->UnLock();
    }
  } hold{this};
  if (IsTiffFile(FileName(), job))
    OpenTiff(mode != nullptr ? mode : "r", JobId());
  else if (EndsWithNoCase(FileName(), ".SBX") || EndsWithNoCase(FileName(), ".SDF"))
    OpenSequential(JobId());
  hold.handler = nullptr;
}

TiffFileHandler::~TiffFileHandler() {
  UnLock();
  if (tiff_ != nullptr) TIFFClose(tiff_);
  tiff_ = nullptr;
  messages_.ReportUnreported();
  CloseFileHandle();
  Error(Error::FILE, 2200, JobId(), "Ref. %d: Close TIFF-File: %s with JobID: %i,debugmessage: %s", ReferenceId(),
        FileName().c_str(), JobId(), debugMessage_.c_str());
}

void TiffFileHandler::CloseFileHandle() {
  SafeCloseHandle(fd_);
  fd_ = -1;  // a failed close is reported once and not tried again
}

void TiffFileHandler::OpenTiff(const char* mode, int32_t jobId) {
  for (int attempt = 0; attempt < 2 && tiff_ == nullptr; ++attempt) {
    if (attempt > 0) Pacer().SleepMs(kSecondOpenDelayMs);
    messages_.NextImage();
    TIFFOpenOptions* options = MakeTiffOpenOptions(messages_);
    tiff_ = TIFFOpenExt(FileName().c_str(), mode, options);
    if (options != nullptr) TIFFOpenOptionsFree(options);
  }
  if (tiff_ != nullptr) return;
  messages_.ReportUnreported();
  platform::FileStatus status;
  if (platform::GetFileStatus(FileName(), status))
    Error(Error::WARNING, 2018, jobId, "Error while opening existing file %s. File attributes: 0x%x", FileName().c_str(),
          status.mode);
  else
    Error(Error::FATAL, 2018, jobId, "File not found: %s. Check file exist in Input-Folder. (TiffFileHandler)",
          FileName().c_str());
  FailOpen(jobId);
}

void TiffFileHandler::OpenSequential(int32_t jobId) {
  for (int attempt = 0; attempt < 2 && fd_ < 0; ++attempt) {
    if (attempt > 0) Pacer().SleepMs(kSecondOpenDelayMs);
    fd_ = platform::OpenForSequentialRead(FileName());
  }
  if (fd_ < 0) FailOpen(jobId);
}

void TiffFileHandler::FailOpen(int32_t jobId) {
  throw Error(Error::FILE | Error::FATAL, 904, jobId, "Filename: %s JobID: %i", FileName().c_str(), jobId);
}
