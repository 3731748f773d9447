#include "workflow/WorkflowManager.h"

#include <fcntl.h>

#include <algorithm>
#include <cctype>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "platform/Directory.h"
#include "platform/FileOps.h"
#include "platform/Path.h"
#include "platform/Registry.h"
#include "strips/jobfiles/OpenFileList.h"
#include "workflow/JXFWorkflow.h"

namespace {

std::atomic<bool> managerExists{false};

const std::string& Key() {
  static const std::string key = std::string(kRegistryRootKey) + "Workflow\\";
  return key;
}

constexpr const char* kRootsName = "HotFolderRoots";
constexpr int kMaxDepth = 64;  // a tree deeper than this is a fault of its own

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The extension test: lower-cased for the comparison only, the name keeps its spelling.
bool Accepted(const std::string& path, bool tif, bool sbx, bool sdf) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  const std::string ext = Lower(path.substr(dot));
  return (tif && (ext == ".tif" || ext == ".tiff")) || (sbx && ext == ".sbx") || (sdf && ext == ".sdf");
}

std::vector<std::string> SplitMulti(const std::string& data) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < data.size()) {
    size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    if (end == start) break;
    out.push_back(data.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Deletes the exporters of removed folders, outside the manager lock (ending their threads
// must not hold up the status polls); one that fails leaves the others still ended.
void EndExporters(std::list<WFMFOLDERSTRUCT>& folders, const char* where) {
  for (WFMFOLDERSTRUCT& folder : folders) {
    try {
      folder.workflow.reset();
    } catch (...) {
      platform::RethrowIfThreadExit();
      Error(2029, std::string(where) + ": " + platform::DescribeCurrentException(), Error::WARNING);
    }
  }
}

}  // namespace

WorkflowManager::WorkflowManager() : WorkflowManager(Options{}) {}

WorkflowManager::WorkflowManager(Options options)
    : options_(std::move(options)),
      pacer_(options_.context.Pacer()),
      files_(17) {
  if (managerExists.exchange(true)) throw Error(2001, "WorkflowManager", Error::FATAL);
  try {
    ReadSettings();
    ReadRoots();
    if (!options_.makeExporter) {
      WorkflowContext context = options_.context;
      options_.makeExporter = [context](const std::string&) -> std::unique_ptr<WorkflowInterface> {
        return std::make_unique<JXFWorkflow>(context);
      };
    }
    observer_ = std::make_unique<platform::Thread>("ObserverThread", [this] { return ObserverThreadRoutine(); });
    if (!observer_->Started()) throw Error(706, "ObserverThread", Error::FATAL);
    searcher_ = std::make_unique<platform::Thread>(
        "FileSearcherThread", [this] { return FileSearcherThreadRoutine(); }, platform::Priority::BelowNormal);
    if (!searcher_->Started()) throw Error(706, "FileSearcherThread", Error::FATAL);
  } catch (...) {
    platform::RethrowIfThreadExit();
    // A failed construction leaves no manager behind, so a later Init can make one.
    stopping_ = true;
    if (observer_) observer_->End(0, kThreadEndMs);
    if (searcher_) searcher_->End(0, kThreadEndMs);
    managerExists = false;
    throw;
  }
}

WorkflowManager::~WorkflowManager() {
  stopping_ = true;
  {
    std::lock_guard guard(observerMutex_);
    if (observer_ && !observer_->End(0, kThreadEndMs)) Error(3502, "ObserverThread", Error::FATAL);
  }
  if (searcher_ && !searcher_->End(0, kThreadEndMs)) Error(3502, "FileSearcherThread", Error::FATAL);
  std::list<WFMFOLDERSTRUCT> folders;
  {
    std::lock_guard guard(mutex_);
    folders.swap(folders_);
    files_.clear();
    FilesChanged();
  }
  EndExporters(folders, "WorkflowManager::~WorkflowManager");
  managerExists = false;
}

bool WorkflowManager::Exists() { return managerExists; }

void WorkflowManager::ReadSettings() {
  RegistryAccess reg;
  uint32_t value = 0;
  if (!reg.ReadDword(Key(), "FileListUpdateIntervall[s]", value, true))
    throw Error(3506, Key() + "FileListUpdateIntervall[s]", Error::FATAL);
  if (value < 1 || value > 60) throw Error(3507, "FileListUpdateIntervall", Error::FATAL);
  fileListIntervalMs_ = value * 1000;
  if (!reg.ReadDword(Key(), "WorkflowDelay[sec]", value, true))
    throw Error(3506, Key() + "WorkflowDelay[sec]", Error::FATAL);
  workflowDelay_ = value > 30 ? 0 : static_cast<int32_t>(value);
  for (auto [name, flag] : {std::pair{"TestExclusiveFileAccess[bool]", &testExclusive_},
                            std::pair{"ExtendedLogOptions[bool]", &extendedLog_}}) {
    if (reg.ReadDword(Key(), name, value, true)) {
      *flag = value != 0;
    } else {
      reg.WriteDword(Key(), name, 0);
      Error(3506, Key() + name, Error::INFO);
      *flag = false;
    }
  }
}

void WorkflowManager::ReadRoots() {
  std::shared_ptr<platform::RegistryStore> store = platform::RegistryStore::Default();
  std::vector<std::string> given;
  if (store) {
    std::optional<platform::RegValue> value = store->GetValue(platform::Hive::LocalMachine, Key(), kRootsName);
    if (value && value->type == platform::REG_MULTI_SZ) given = SplitMulti(value->data);
  }
  if (given.empty()) {
    std::string cwd;
    platform::CanonicalPath(".", cwd);
    const std::string fallback = platform::JoinPath(cwd, "hotfolders");
    platform::MakeDirectories(fallback);
    given.push_back(fallback);
    if (store) {
      std::string data = fallback;
      data.push_back('\0');
      data.push_back('\0');
      store->SetValue(platform::Hive::LocalMachine, Key(), kRootsName, platform::REG_MULTI_SZ, data);
    }
    Error(3506, Key() + kRootsName, Error::INFO);
  }
  for (const std::string& root : given) {
    std::string canonical;
    if (platform::CanonicalPath(platform::ToLocalPath(root), canonical) && platform::IsDirectory(canonical)) {
      roots_.push_back(canonical);
    } else {
      Error(3500, Key() + kRootsName + ": " + root, Error::WARNING);
    }
  }
}

bool WorkflowManager::InsideRoots(const std::string& canonical) const {
  for (const std::string& root : roots_) {
    if (canonical == root) return true;
    const std::string prefix = root == "/" ? root : root + "/";
    if (canonical.compare(0, prefix.size(), prefix) == 0) return true;
  }
  return false;
}

size_t WorkflowManager::FolderCount() const {
  std::lock_guard guard(mutex_);
  return folders_.size();
}

void WorkflowManager::Log(const std::string& text) const {
  if (extendedLog_) Error(2200, text, Error::FILE);
}

// ---------------------------------------------------------------------------------------
// Folders

void WorkflowManager::AddFolder(const std::string& path, const std::string& rule, const std::string& workflowType,
                                int32_t folderType) {
  if (folderType != 2 || stopping_) return;
  const std::string local = platform::ToLocalPath(path);
  platform::FileStatus status;
  if (!platform::GetFileStatus(local, status)) {
    Error(3500, path, Error::WARNING);
    return;
  }
  if (!status.isDirectory) throw Error(3500, path, Error::WARNING);
  std::string canonical;
  if (!platform::CanonicalPath(local, canonical) || !InsideRoots(canonical)) {
    Error(3500, path, Error::WARNING);
    return;
  }
  WFMFOLDERSTRUCT folder;
  folder.path = path;
  folder.fileTypes = rule;
  folder.folderType = 2;
  folder.root = canonical;
  if (workflowType.find("XML") != std::string::npos || workflowType == "JXF Tasklane" || workflowType == "JXF") {
    folder.workflow = options_.makeExporter(canonical);
  } else if (workflowType == "Panasonic") {
    throw Error(10000, "Panasonic Workflow", Error::FATAL);
  }
  StartFolder(std::move(folder));
}

void WorkflowManager::StartFolder(WFMFOLDERSTRUCT folder) {
  std::vector<std::string> found;
  Walk(folder.root, folder.fileTypes, found, 0);
  {
    std::lock_guard guard(mutex_);
    for (const WFMFOLDERSTRUCT& f : folders_) {
      if (f.path == folder.path) return;  // kept once; the new exporter goes with the record
    }
    folder.serial = nextSerial_++;
    folders_.push_back(std::move(folder));
    Merge(found, folders_.back().workflow.get());
  }
  if (!stopping_) RestartObserver();
}

void WorkflowManager::DeleteFolder(const std::string& path) {
  // Declared first, so the exporter ends after the lock is released: ending its threads
  // must not hold up the status polls.
  std::unique_ptr<WorkflowInterface> gone;
  std::lock_guard guard(mutex_);
  for (auto it = folders_.begin(); it != folders_.end(); ++it) {
    if (it->path != path) continue;
    // Files of the folder stay listed, but no longer reach its exporter.
    for (auto& [name, record] : files_) {
      if (record.workflow == it->workflow.get()) record.workflow = nullptr;
    }
    gone = std::move(it->workflow);
    folders_.erase(it);
    break;
  }
}

void WorkflowManager::ResetHotFolders() {
  std::list<WFMFOLDERSTRUCT> folders;
  {
    std::lock_guard guard(mutex_);
    files_.clear();
    FilesChanged();
    folders.swap(folders_);
  }
  EndExporters(folders, "WorkflowManager::ResetHotFolders");
}

// ---------------------------------------------------------------------------------------
// Scan

void WorkflowManager::Walk(const std::string& folder, const std::string& fileTypes, std::vector<std::string>& out,
                           int depth) {
  if (depth > kMaxDepth || stopping_) return;
  const bool tif = fileTypes.find("tif") != std::string::npos;
  const bool sbx = fileTypes.find("sbx") != std::string::npos;
  const bool sdf = fileTypes.find("sdf") != std::string::npos;
  std::vector<platform::DirectoryEntry> entries;
  platform::ListDirectory(folder, entries);
  for (const platform::DirectoryEntry& entry : entries) {
    const std::string full = platform::JoinPath(folder, entry.name);
    if (entry.kind == platform::DirectoryEntry::Kind::Directory) {
      Walk(full, fileTypes, out, depth + 1);
      continue;
    }
    if (entry.kind != platform::DirectoryEntry::Kind::File) continue;  // links and devices are not jobs
    Log("Workflow: Found file " + full);
    if (!Accepted(full, tif, sbx, sdf)) continue;
    if (full.size() > kMaxPathBytes) {
      Error(2200, "Workflow: path too long, file skipped: " + full, Error::WARNING);
      continue;
    }
    out.push_back(full);
  }
}

void WorkflowManager::Merge(const std::vector<std::string>& found, WorkflowInterface* workflow) {
  for (const std::string& path : found) {
    if (files_.count(path) != 0) continue;
    JOBFILELISTSTRUCT record;
    record.fileName = path;
    record.delay = workflowDelay_;
    record.workflow = workflow;
    files_.emplace(path, record);
    FilesChanged();
    Log("Workflow: Adding file " + path + " to workflow");
    if (workflow != nullptr) workflow->AddJob(path);
  }
}

void WorkflowManager::OnFileListChanged() {
  struct Job {
    std::string root, fileTypes;
    uint64_t serial;
  };
  std::vector<Job> jobs;
  {
    std::lock_guard guard(mutex_);
    for (const WFMFOLDERSTRUCT& f : folders_) jobs.push_back(Job{f.root, f.fileTypes, f.serial});
  }
  std::vector<std::vector<std::string>> found(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) Walk(jobs[i].root, jobs[i].fileTypes, found[i], 0);
  std::lock_guard guard(mutex_);
  for (size_t i = 0; i < jobs.size(); ++i) {
    // A folder removed during the walk takes its files with it.
    auto it = std::find_if(folders_.begin(), folders_.end(),
                           [&](const WFMFOLDERSTRUCT& f) { return f.serial == jobs[i].serial; });
    if (it != folders_.end()) Merge(found[i], it->workflow.get());
  }
  RemoveZombies();
}

void WorkflowManager::RemoveZombies() {
  for (auto it = files_.begin(); it != files_.end();) {
    JOBFILELISTSTRUCT& record = it->second;
    platform::FileStatus status;
    if (record.isDeleted || platform::GetFileStatus(record.fileName, status)) {
      ++it;
      continue;
    }
    Log("Workflow: Delete file " + record.fileName + " from joblist");
    if (record.workflow != nullptr) record.workflow->DeleteJob(record.fileName);
    FilesChanged();
    if (record.isGrowing) {
      // Never complete, never reported: it leaves the list, so a new file of that name counts.
      it = files_.erase(it);
      continue;
    }
    record.isDeleted = true;
    record.isNew = false;
    ++it;
  }
}

// ---------------------------------------------------------------------------------------
// Status and lists

bool WorkflowManager::CheckFileAccessEnabled(const std::string& fileName) {
  platform::FileOps& ops = platform::GetFileOps();
  // Non-blocking: a pipe put in place of a listed file must not stop the status pass.
  const int fd = ops.Open(fileName, O_RDONLY | O_NONBLOCK, 0);
  if (fd < 0) {
    Log("Workflow: File " + fileName + ": Unable to open file (WorkflowManager::CheckFileAccessEnabled)");
    return false;
  }
  ops.Close(fd);
  if (testExclusive_) {
    // Linux has no share modes: a file in use here is in the open-file list, one in use
    // by a cooperating writer holds a lock on it.
    bool inUse = false;
    for (const FileListEntry& entry : OpenFileList::Instance().Snapshot()) {
      if (entry.path.size() == fileName.size() &&
          std::equal(entry.path.begin(), entry.path.end(), fileName.begin(),
                     [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); })) {
        inUse = true;
      }
    }
    if (inUse || !platform::TryExclusiveFileLock(fileName)) {
      Log("Workflow: File " + fileName + ": Unable to open file exclusive. (WorkflowManager::CheckFileAccessEnabled)");
      return false;
    }
  }
  Log("Workflow: File " + fileName + " access is enabled");
  return true;
}

namespace {
// A record the status pass still works on: a file that may still grow, or a new one whose
// delay still counts down. Every other record only counts.
bool StillActive(const JOBFILELISTSTRUCT& record) { return record.isGrowing || (record.isNew && record.delay >= 1); }
}  // namespace

void WorkflowManager::CountSettledFiles() {
  settledReady_ = settledFresh_ = settledGone_ = 0;
  activeFiles_.clear();
  for (auto& [name, record] : files_) {
    if (StillActive(record)) {
      activeFiles_.push_back(&record);
      continue;
    }
    if (record.delay < 1) ++settledReady_;
    if (record.isDeleted) ++settledGone_;
    if (record.isNew) ++settledFresh_;  // settled and new: its delay is over
  }
  countedAt_ = filesChanged_;
}

void WorkflowManager::GetStatus(MACHINESTATUSSTRUCT& status) {
  int32_t ready = 0, fresh = 0, gone = 0;
  {
    std::lock_guard guard(mutex_);
    // A poll visits only the records still active; the settled ones are counted again
    // only after the list changed, so a folder of thousands of finished files costs what
    // a few do.
    if (countedAt_ != filesChanged_) CountSettledFiles();
    ready = settledReady_;
    fresh = settledFresh_;
    gone = settledGone_;
    bool settled = false;
    for (JOBFILELISTSTRUCT* active : activeFiles_) {
      JOBFILELISTSTRUCT& record = *active;
      if (record.delay < 1) ++ready;
      if (record.isDeleted) ++gone;
      if (record.isGrowing) {
        platform::FileStatus st;
        // Only a regular file can become a job (something else may take its name later).
        if (!platform::GetFileStatus(record.fileName, st) || !st.IsRegularFile()) continue;
        // The record keeps 32 bits; comparing those bits lets a file of 4 GiB and more
        // settle too.
        const int32_t size = static_cast<int32_t>(static_cast<uint32_t>(st.size));
        if (size != record.lastSize) {
          Log("Workflow: File " + record.fileName + " is still growing");
          record.lastSize = size;
        } else if (CheckFileAccessEnabled(record.fileName)) {
          record.isGrowing = false;
        }
      } else if (record.isNew) {
        if (record.delay < 1) {
          ++fresh;
        } else {
          --record.delay;
        }
      }
      settled = settled || !StillActive(record);
    }
    if (settled) FilesChanged();
    const int32_t count = static_cast<int32_t>(files_.size());
    if (fresh > count) {
      Error(Error::WARNING, 2200, -1,
            "Error in function 'WorkflowManager::GetStatus'. Size of new jobs list (%d) is greater than size of job "
            "list (%d).",
            fresh, count);
      fresh = count;
    }
  }
  status.workflowFileCount = ready;
  status.workflowNewJobCount = fresh;
  status.workflowDeletedJobCount = gone;
  if (ready == 0) searcherEvent_.Set();
}

void WorkflowManager::ReportCount(size_t count) {
  Error(3517, std::to_string(count), Error::INFO);
  if (count > 1000) Error(3518, "", Error::WARNING);
}

void WorkflowManager::GetJobList(std::vector<std::string>& files) {
  size_t count = 0;
  {
    std::lock_guard guard(mutex_);
    for (const auto& [name, record] : files_) {
      if (!record.isGrowing && record.delay < 1) files.push_back(record.fileName);
    }
    count = files_.size();
  }
  ReportCount(count);
}

void WorkflowManager::GetNewJobList(std::vector<std::string>& files) {
  std::vector<std::string> handed;
  size_t count = 0;
  {
    std::lock_guard guard(mutex_);
    for (auto& [name, record] : files_) {
      if (record.isNew && !record.isGrowing && record.delay < 1) {
        handed.push_back(record.fileName);
        record.isNew = false;
        FilesChanged();
      }
    }
    count = files_.size();
  }
  files.insert(files.begin(), handed.rbegin(), handed.rend());
  if (handed.size() == count) ReportCount(count);
}

void WorkflowManager::GetDeletedJobList(std::vector<std::string>& files) {
  std::lock_guard guard(mutex_);
  for (auto it = files_.begin(); it != files_.end();) {
    if (it->second.isDeleted && !it->second.isGrowing) {
      files.push_back(it->second.fileName);
      it = files_.erase(it);
      FilesChanged();
    } else {
      ++it;
    }
  }
}

void WorkflowManager::ExecuteCommand(int32_t code, const std::string& file, int32_t value) {
  std::lock_guard guard(mutex_);
  if (files_.empty()) return;
  auto it = files_.find(file);
  switch (code) {
    case 2501:
      for (auto& [name, record] : files_) {
        if (record.counter > 0) record.counter = 0;
      }
      return;
    case 2502:
      if (it != files_.end() && it->second.counter > 0) --it->second.counter;
      return;
    case 2503:
      if (it != files_.end()) ++it->second.counter;
      return;
    case 2504:
      if (it != files_.end()) it->second.counter = value;
      return;
    default:
      Error(Error::FATAL, 10000, -1, "Unknown workflow command. Command ID: %i", code);
  }
}

std::string WorkflowManager::GetCounterText(const std::string& file, int32_t code) {
  if (code != 6250) {
    Error(Error::FATAL, 10000, -1, "Unknown workflow command. Command ID: %i", code);
    return "";
  }
  std::lock_guard guard(mutex_);
  auto it = files_.find(file);
  return it == files_.end() ? "0" : std::to_string(it->second.counter);
}

void WorkflowManager::SetAutomationOnline(bool online) {
  try {
    std::lock_guard guard(mutex_);
    for (WFMFOLDERSTRUCT& folder : folders_) {
      if (folder.workflow) folder.workflow->SetAutomationOnline(online);
    }
  } catch (...) {
    platform::RethrowIfThreadExit();
  }
}

// ---------------------------------------------------------------------------------------
// Threads

void WorkflowManager::RestartObserver() {
  std::lock_guard guard(observerMutex_);
  if (observer_ && !observer_->End(0, kObserverEndMs)) Error(2029, "Failed to end ObserverThread.", Error::DEBUG);
  observer_.reset();
  if (stopping_) return;
  observer_ = std::make_unique<platform::Thread>("ObserverThread", [this] { return ObserverThreadRoutine(); });
  if (!observer_->Started()) throw Error(706, "ObserverThread", Error::FATAL);
}

int WorkflowManager::ObserverThreadRoutine() {
  if (stopping_) return 0;
  platform::DirectoryWatch watch;
  if (!watch.Valid()) {
    Error(2029, "Failed to create \"ChangeNotification\"", Error::WARNING);
    return 0;
  }
  std::vector<std::string> roots;
  {
    std::lock_guard guard(mutex_);
    for (const WFMFOLDERSTRUCT& f : folders_) roots.push_back(f.root);
  }
  for (const std::string& root : roots) {
    if (watch.AddTree(root)) {
      if (extendedLog_)
        Error(2029, "Created \"ChangeNotification\" for the CheckIn-Rule with the directory \"" + root + "\"",
              Error::INFO);
    } else {
      Error(2029, "Failed to create \"ChangeNotification\" for the CheckIn-Rule with the directory \"" + root + "\"",
            Error::WARNING);
    }
  }
  // A change right after the first scan and before the watch was made must not be lost.
  searcherEvent_.Set();
  while (!stopping_) {
    const platform::WaitResult r = platform::WaitOne(watch, platform::kInfinite, true);
    if (r.status == platform::WaitStatus::Failed) {
      Error(2029, "Failed to create FindNextChangeNotification (Index: 0)", Error::WARNING);
      pacer_.SleepMs(100);
      continue;
    }
    if (r.status == platform::WaitStatus::Object) searcherEvent_.Set();
  }
  return 0;
}

int WorkflowManager::FileSearcherThreadRoutine() {
  try {
    for (;;) {
      platform::WaitOne(searcherEvent_, platform::kInfinite, true);
      if (stopping_) return 0;
      OnFileListChanged();
      pacer_.SleepMs(kSearcherPauseMs);
    }
  } catch (const Error&) {
    return 1;  // reported where it was made
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(2029, "FileSearcherThread: " + platform::DescribeCurrentException(), Error::WARNING);
    return 1;
  }
}
