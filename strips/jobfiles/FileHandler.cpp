/*
 * Moves and deletes finished job files under an exclusive entry in the process-wide open-file
 * list. MoveFile and DeleteFile share one path: store the name, note the start time, take the
 * lock, then repeat the platform call until it succeeds or time runs out. Waiting for the lock and
 * retrying the call draw on the same time budget, because both measure from that start. The lock
 * is given back before the outcome is traced or thrown.
 */
#include "strips/jobfiles/FileHandler.h"

#include <errno.h>

#include "app/Error.h"
#include "platform/LastError.h"
#include "strips/jobfiles/OpenFileList.h"

namespace {

std::atomic<int32_t> gNextReferenceId{0};

// ERROR_PATH_NOT_FOUND: the folder the file should go to is not there, so retrying
// cannot help.
bool DestinationFolderMissing(uint32_t err, const std::string& destination) {
  // ENOENT may also mean that the source is missing, so the folder itself is checked before
  // retries are given up.
  return (err == ENOENT || err == ENOTDIR) && !platform::IsDirectory(platform::FolderOf(destination));
}

// Move and delete may be refused for the file's own sake; unlink reports these.
bool RefusedForTheFile(uint32_t err) { return err == EACCES || err == EPERM; }

}  // namespace

// The exclusive lock of a move or delete, released on every way out, also when a wait
// ends with the thread's exit.
class FileHandler::ExclusiveHold {
 public:
  explicit ExclusiveHold(FileHandler& handler) : handler_(handler) {}
  ~ExclusiveHold() { Release(); }
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;
  // Clearing held_ makes a second call do nothing, so the destructor does not unlock again after
  // an early release.
  void Release() {
    if (held_) handler_.UnLock();
    held_ = false;
  }

 private:
  FileHandler& handler_;
  bool held_ = true;
};

FileHandler::FileHandler(int32_t jobId, platform::DrivePacer* pacer)
    : referenceId_(gNextReferenceId.fetch_add(1)),
      jobId_(jobId),
      pacer_(pacer != nullptr ? *pacer : platform::DrivePacer::Default()) {
  Error(Error::FILE, 2200, jobId_, "Generate new FileHandler with reference-ID:%d", referenceId_);
}

FileHandler::~FileHandler() {
  Error(Error::FILE, 2200, jobId_, "Destroy FileHandler with reference-ID:%d", referenceId_);
}

void FileHandler::SetFileName(const std::string& name) {
  // Lock and UnLock both use this cut name, so they meet the same entry; the file calls use the
  // full path.
  fileName_ = name.size() > kMaxName ? name.substr(0, kMaxName) : name;
}

bool FileHandler::Lock(bool exclusive) {
  if (OpenFileList::Instance().Lock(fileName_, exclusive)) return true;
  Error(Error::FILE | Error::WARNING, 2200, jobId_, "Ref. %d: TIFF-File couldn't locked.", referenceId_);
  return false;
}

void FileHandler::UnLock() {
  const uint16_t left = OpenFileList::Instance().UnLock(fileName_);
  Error(Error::FILE, 2200, jobId_, "Ref. %d: (FileHandler::UnLock): filecounter: %d", referenceId_, left);
}

// The first try comes before any wait. With 500 ms the tries fall at 0, 50, ... 450, and the tenth
// wait ends in the throw.
void FileHandler::LockExclusively(int64_t start, uint32_t timeoutMs, bool forMove) {
  while (!Lock(true)) {
    pacer_.SleepMs(timeoutMs / 10);
    if (pacer_.NowMs() - start >= timeoutMs) {
      // The two texts differ only in the spaces before JobID, and the tests compare them exactly.
      if (forMove)
        throw Error(Error::FILE | Error::WARNING, 2210, jobId_, "Ref. %d: Filename: %s  JobID: %i", referenceId_,
                    fileName_.c_str(), jobId_);
      throw Error(Error::FILE | Error::WARNING, 2210, jobId_, "Ref. %d: Filename: %s JobID: %i", referenceId_,
                  fileName_.c_str(), jobId_);
    }
  }
}

void FileHandler::MoveFile(const std::string& source, const std::string& destination, uint32_t moveFlags,
                           uint32_t timeoutMs) {
  Error(Error::FILE, 2200, jobId_, "Ref. %d: start moving file: %s with JobID: %i", referenceId_, source.c_str(),
        jobId_);
  SetFileName(source);
  const int64_t start = pacer_.NowMs();
  LockExclusively(start, timeoutMs, true);
  // Built only once the lock is held: a time-out in LockExclusively throws past this line and
  // leaves nothing to release.
  ExclusiveHold hold(*this);
  int64_t timeout = timeoutMs;
  platform::FileStatus existing;
  // A zero timeout makes the loop below run once: the wait is 0 and the elapsed time is already
  // enough to stop.
  if ((moveFlags & MOVEFILE_REPLACE_EXISTING) == 0 && platform::GetFileStatus(destination, existing)) timeout = 0;
  bool moved = false;
  for (;;) {
    if (platform::MoveFileEx(source, destination, moveFlags)) {
      moved = true;
      break;
    }
    lastError_ = platform::GetLastError();
    if (DestinationFolderMissing(lastError_, destination)) break;
    pacer_.SleepMs(timeout / 10);
    // Time spent on the lock counts too: a lock won at 150 of 500 ms leaves tries at 150, 200, ...
    // 450.
    if (pacer_.NowMs() - start >= timeout) break;
  }
  // Drops the error of an earlier failed try, so LastError() is 0 after a late success.
  if (moved) lastError_ = 0;
  hold.Release();
  if (!moved)
    throw Error(Error::FILE | Error::WARNING, 2211, jobId_, "Ref. %d: Filename: %s  JobID: %i, API-Fehler: %d",
                referenceId_, source.c_str(), jobId_, static_cast<int>(lastError_));
  Error(Error::FILE, 2200, jobId_, "Ref. %d: finish moving file: %s  with JobID: %i", referenceId_, source.c_str(),
        jobId_);
}

void FileHandler::DeleteFile(const std::string& path, uint32_t timeoutMs) {
  Error(Error::FILE, 2200, jobId_, "Ref. %d: start deleting file: %s  with JobID: %i", referenceId_, path.c_str(),
        jobId_);
  SetFileName(path);
  const int64_t start = pacer_.NowMs();
  LockExclusively(start, timeoutMs, false);
  ExclusiveHold hold(*this);
  // 500 ms gives a try every 50 ms; 100000 ms would give 10000 and is held to 5000.
  const int64_t retryMs = timeoutMs / 10 < kMaxDeleteRetryMs ? timeoutMs / 10 : kMaxDeleteRetryMs;
  bool deleted = false;
  for (;;) {
    if (platform::DeleteFile(path)) {
      deleted = true;
      break;
    }
    // No error ends this loop early, so a missing file is also retried until the time is up.
    lastError_ = platform::GetLastError();
    pacer_.SleepMs(retryMs);
    if (pacer_.NowMs() - start >= timeoutMs) break;
  }
  if (deleted) {
    lastError_ = 0;
    hold.Release();
    Error(Error::FILE, 2200, jobId_, "Ref. %d: finish deleting file: %s with JobID: %i", referenceId_, path.c_str(),
          jobId_);
    return;
  }
  platform::FileStatus status;
  // lastError_ was stored before this status call, so the throw below still reports the error of
  // the delete.
  if (RefusedForTheFile(lastError_) && platform::GetFileStatus(path, status))
    Error(Error::FILE | Error::WARNING, 2211, jobId_, "Ref. %d: Unable to delete file '%s' because it is 'read only'",
          referenceId_, path.c_str());
  hold.Release();
  throw Error(Error::FILE | Error::WARNING, 2211, jobId_, "Ref. %d: Filename: %s JobID: %i, API-Fehler: %d",
              referenceId_, path.c_str(), jobId_, static_cast<int>(lastError_));
}
