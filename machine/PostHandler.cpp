#include "machine/PostHandler.h"

#include <errno.h>
#include <fcntl.h>
#include <strings.h>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "machine/PostHandlerRoots.h"
#include "platform/Clock.h"
#include "platform/Deadline.h"
#include "platform/Directory.h"
#include "platform/FileOps.h"
#include "platform/LastError.h"
#include "platform/Path.h"
#include "platform/StringFormat.h"
#include "strips/jobfiles/FileHandler.h"
#include "strips/jobfiles/OpenFileList.h"

namespace {

constexpr uint32_t kMoveFlags = FileHandler::MOVEFILE_WRITE_THROUGH | FileHandler::MOVEFILE_COPY_ALLOWED;
constexpr uint32_t kDefaultTimeoutMs = 500;
constexpr const char* kTimeoutName = "PostHandlingTimeout[ms]";

bool EndsWithSbx(const std::string& name) {
  return name.size() >= 4 && ::strcasecmp(name.c_str() + name.size() - 4, ".sbx") == 0;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "a.tif" -> "a~3.tif"; a name without extension gets the counter at its end.
std::string Renamed(const std::string& destination, int counter) {
  const size_t slash = destination.rfind('/');
  const size_t dot = destination.rfind('.');
  const std::string mark = platform::StringPrintf("~%i", counter);
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return destination + mark;
  return destination.substr(0, dot) + mark + destination.substr(dot);
}

uint32_t ReadTimeout() {
  RegistryAccess reg;
  uint32_t value = 0;
  if (reg.ReadDword(PostHandlerRoots::Key(), kTimeoutName, value, true)) return value;
  reg.WriteDword(PostHandlerRoots::Key(), kTimeoutName, kDefaultTimeoutMs);
  Error(702, PostHandlerRoots::Key() + kTimeoutName + ", create new entry", Error::WARNING);
  return kDefaultTimeoutMs;
}

void Refuse(int32_t code, const POSTHANDLERPARAM& p, const std::string& path, const char* what,
            platform::Confinement why) {
  Error(Error::FATAL, code, p.jobId, "filename: %s (%s %s)", path.c_str(), what, platform::ConfinementText(why));
}

// The holders of the two names in the open-file list, appended with the time to
// "logs/handle.txt": what the machine's operator needs to find who keeps a job file.
void AppendHolders(const std::string& source, const std::string& destination) {
  const std::string path = platform::ToLinuxPath(".\\logs\\handle.txt");
  platform::MakeDirectories(platform::FolderOf(path));
  const platform::WallTime t = platform::GetClock().WallNow();
  std::string text = platform::StringPrintf("%02d.%02d.%04d %02d:%02d:%02d\n", t.day, t.month, t.year, t.hour,
                                            t.minute, t.second);
  for (const std::string& name : {source, destination}) {
    text += name + ":\n";
    for (const FileListEntry& entry : OpenFileList::Instance().Snapshot()) {
      if (::strcasecmp(entry.path.c_str(), name.c_str()) != 0) continue;
      text += platform::StringPrintf("  held %s, %u lock(s)\n", entry.exclusive ? "exclusively" : "shared",
                                     static_cast<unsigned>(entry.fileCounter));
    }
  }
  platform::FileOps& ops = platform::GetFileOps();
  const int fd = ops.Open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd < 0) {
    Error(3510, path, Error::WARNING, platform::GetLastError());
    return;
  }
  ops.Write(fd, text.data(), text.size());
  ops.Close(fd);
}

void Delete(const POSTHANDLERPARAM& p, const std::string& source, uint32_t timeoutMs, platform::DrivePacer& pacer) {
  if (p.result != 0) {
    Error(Error::WARNING, 3519, p.jobId, "Filename: \"%s\"", source.c_str());
    return;
  }
  FileHandler handler(p.jobId, &pacer);
  try {
    handler.DeleteFile(source, timeoutMs);
  } catch (const Error&) {
    Error(3512, p.jobId, "filename: " + source, Error::FATAL, handler.LastError());
  }
}

// The copies of moves across file systems that a process which died mid-way left in the
// folder: each is removed and reported once (it is gone then); a running move's copy stays.
void RemoveLeftoverCopies(const POSTHANDLERPARAM& p, const std::string& folder) {
  std::vector<std::string> removed;
  platform::RemoveLeftoverMoveCopies(folder, removed);
  for (const std::string& path : removed)
    Error(Error::INFO, 3508, p.jobId, "Removed the copy of an interrupted move: %s", path.c_str());
}

// Every folder below the target roots (links not followed), cleared as one move's folder.
void RemoveLeftoverCopiesBelow(const POSTHANDLERPARAM& p, const std::string& folder, int depth) {
  RemoveLeftoverCopies(p, folder);
  if (depth >= PostHandler::kMaxSweepDepth) return;
  std::vector<platform::DirectoryEntry> entries;
  platform::ListDirectory(folder, entries);
  for (const platform::DirectoryEntry& entry : entries)
    if (entry.kind == platform::DirectoryEntry::Kind::Directory)
      RemoveLeftoverCopiesBelow(p, platform::JoinPath(folder, entry.name), depth + 1);
}

void Move(const POSTHANDLERPARAM& p, const std::string& source, const PostHandlerRoots& roots, uint32_t timeoutMs,
          platform::DrivePacer& pacer) {
  std::string folder = platform::ToLocalPath(p.destination1);
  if (p.result != 0) {
    folder = platform::ToLocalPath(p.destination2);
    Error(Error::WARNING, 3520, p.jobId, "Filename: \"%s\"   Destination: \"%s\"", source.c_str(), folder.c_str());
  }
  const platform::Confinement where = roots.CheckTargetFolder(folder, false);
  if (where != platform::Confinement::Inside && where != platform::Confinement::Missing) {
    Refuse(3510, p, source, "destination folder", where);
    return;
  }
  if (where == platform::Confinement::Inside) RemoveLeftoverCopies(p, folder);
  const std::string first = platform::JoinPath(folder, BaseName(source));
  std::string destination = first;
  int lockFailures = 0;
  int accessFailures = 0;
  int renamings = 0;
  bool folderMade = false;
  for (;;) {
    FileHandler handler(p.jobId, &pacer);
    int32_t code = 0;
    try {
      handler.MoveFile(source, destination, kMoveFlags, timeoutMs);
      return;
    } catch (const Error& e) {
      code = e.GetCode();
    }
    const uint32_t error = handler.LastError();
    if (code == 2210) {
      if (++lockFailures < PostHandler::kMaxLockFailures) continue;
    } else if (code == 2211 && (error == ENOENT || error == ENOTDIR) && !folderMade) {
      // The folder is made once; a second "not found" is the source itself.
      bool created = false;
      if (roots.CheckTargetFolder(folder, true, &created) == platform::Confinement::Inside) {
        Error(Error::INFO, 3500, p.jobId, "Creating error directory before moving file. (Filename: %s)",
              source.c_str());
        folderMade = true;
        continue;
      }
      Error(Error::WARNING, 3500, p.jobId, "Unable to create error directory before moving file. (Filename: %s)",
            source.c_str());
      return;
    } else if (code == 2211 && (error == EACCES || error == EPERM || error == EBUSY)) {
      Error(Error::WARNING, 3511, p.jobId, "filename: %s", source.c_str());
      if (++accessFailures < PostHandler::kMaxAccessFailures) {
        pacer.SleepMs(PostHandler::kAccessRetryMs);
        continue;
      }
      AppendHolders(source, destination);
    } else if (code == 2211 && error == EEXIST && renamings < PostHandler::kMaxRenamings - 1) {
      destination = Renamed(first, renamings++);
      Error(Error::WARNING, 3511, p.jobId,
            "File: %s already exists in destination folder. New filename for destination file: %s",
            source.c_str(), destination.c_str());
      continue;
    }
    Error(3510, p.jobId, "filename: " + source, Error::FATAL, error);
    return;
  }
}

void Handle(const POSTHANDLERPARAM& p, platform::DrivePacer& pacer, bool sweepRoots) {
  if (sweepRoots) {
    const PostHandlerRoots roots = PostHandlerRoots::Read();
    for (const std::string& root : roots.TargetRoots()) RemoveLeftoverCopiesBelow(p, root, 0);
  }
  const std::string source = platform::ToLocalPath(p.fileName);
  if (EndsWithSbx(source)) {
    Error(Error::WARNING, 3513, p.jobId, "filename: %s", source.c_str());
    return;
  }
  platform::FileStatus status;
  if (!platform::GetFileStatus(source, status)) {
    Error(Error::WARNING, 3514, p.jobId, "filename: %s", source.c_str());
    return;
  }
  const uint32_t timeoutMs = ReadTimeout();
  const PostHandlerRoots roots = PostHandlerRoots::Read();
  const int32_t refusal = p.postHandling == 1 ? 3512 : 3510;
  const platform::Confinement where = roots.CheckJobFile(source);
  if (where != platform::Confinement::Inside) {
    Refuse(refusal, p, source, "job file", where);
    return;
  }
  if (p.postHandling == 1)
    Delete(p, source, timeoutMs, pacer);
  else if (p.postHandling == 2)
    Move(p, source, roots, timeoutMs, pacer);
}

}  // namespace

PostHandler::PostHandler(platform::DrivePacer* pacer)
    : pacer_(pacer != nullptr ? pacer : &platform::DrivePacer::Default()) {}

PostHandler::~PostHandler() { Shutdown(kShutdownMs); }

void PostHandler::Run(const POSTHANDLERPARAM& parameter, platform::DrivePacer& pacer, bool sweepRoots) {
  try {
    Handle(parameter, pacer, sweepRoots);
  } catch (...) {
    const std::optional<int32_t> code = CaughtErrorCode();  // an exit request passes on
    if (!code) Error(10001, parameter.jobId, "PostHandler", Error::FATAL, platform::GetLastError());
  }
}

void PostHandler::Start(POSTHANDLERPARAM parameter) {
  std::lock_guard lock(mutex_);
  ReapEnded();
  platform::DrivePacer* pacer = pacer_;
  const bool sweepRoots = !rootsSwept_;
  rootsSwept_ = true;
  auto thread = std::make_unique<platform::Thread>(
      "PostHandler",
      [parameter = std::move(parameter), pacer, sweepRoots]() {
        try {
          Run(parameter, *pacer, sweepRoots);
        } catch (const platform::ThreadExit&) {
        }
        return 0;
      },
      platform::Priority::BelowNormal);
  if (!thread->Started()) throw Error(706, "PostHandlerThreadRoutine", Error::FATAL, platform::GetLastError());
  if (!thread->PriorityApplied() && thread->GetPriority() != platform::Priority::BelowNormal)
    Error(2034, "PostHandlerThreadRoutine", Error::WARNING);
  threads_.push_back(std::move(thread));
}

void PostHandler::ReapEnded() {
  std::erase_if(threads_, [](const std::unique_ptr<platform::Thread>& t) { return t->Ended() && t->Join(0); });
}

size_t PostHandler::Pending() {
  std::lock_guard lock(mutex_);
  ReapEnded();
  return threads_.size();
}

bool PostHandler::Shutdown(int64_t timeoutMs) {
  std::vector<std::unique_ptr<platform::Thread>> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread->RequestExit();
  const platform::Deadline deadline(timeoutMs);  // one bound for all
  bool all = true;
  for (auto& thread : threads) {
    if (!thread->Join(deadline.RemainingMs())) {
      Error(736, "PostHandlerThreadRoutine", Error::FATAL);
      all = false;
    }
  }
  return all;
}
