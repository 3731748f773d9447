// WorkflowManager: the hot-folder manager. It watches the hot folders the GUI adds for
// job files (TIFF, SBX, SDF), keeps one record per file found, decides by successive
// status polls when a file is complete, and answers the GUI's workflow commands and
// lists (ready files, files handed out as new, files gone, a counter per file). A folder
// may carry a status exporter (WorkflowInterface) that hears of every file that arrives
// or goes and of the automation's online state.
//
// One manager per process (a second one throws 2001). Hot folders are taken only below
// the roots of "Workflow\HotFolderRoots"; file names keep their spelling and compare
// exactly; links to folders are not followed.
//
// Threads: every public operation from any thread (GUI command threads, the status poll,
// the machine's threads). The manager lock guards the folder and file lists; folder
// walks run outside it and merge under it. Own threads: the observer (a change watch
// over every folder tree) and the file searcher, which rescans when told.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>
#include "app/interfaces/WorkflowManagerInterface.h"
#include "platform/Event.h"
#include "platform/Thread.h"
#include "workflow/WorkflowContext.h"
#include "workflow/WorkflowInterface.h"

// One hot folder.
struct WFMFOLDERSTRUCT {
  std::string path;       // as the GUI gave it
  std::string fileTypes;  // "tif", "sbx", "sdf" as substrings select the extensions
  int32_t folderType = 2;
  std::unique_ptr<WorkflowInterface> workflow;  // owned; may be null
  std::string root;       // the canonical folder that is scanned
  uint64_t serial = 0;    // tells a folder from a later one of the same path
};

// One file found in a hot folder.
struct JOBFILELISTSTRUCT {
  std::string fileName;  // full path, also the key
  bool isNew = true;
  bool isDeleted = false;
  int32_t lastSize = 0;
  bool isGrowing = true;
  int32_t delay = 0;
  WorkflowInterface* workflow = nullptr;  // the folder's exporter, not owned
  int32_t counter = 0;
};

class WorkflowManager : public WorkflowManagerInterface {
 public:
  static constexpr size_t kMaxPathBytes = 259;
  static constexpr int64_t kSearcherPauseMs = 1000;
  static constexpr int64_t kObserverEndMs = 3000;
  static constexpr int64_t kThreadEndMs = 1000;

  using ExporterFactory = std::function<std::unique_ptr<WorkflowInterface>(const std::string& folder)>;
  struct Options {
    WorkflowContext context;       // the pacer of the searcher's pause, the machine, the name
    ExporterFactory makeExporter;  // null: the XML status export
  };

  // Reads the "Workflow\" settings (3506, 3507 thrown) and starts the threads (706).
  WorkflowManager();
  explicit WorkflowManager(Options options);
  ~WorkflowManager() override;
  WorkflowManager(const WorkflowManager&) = delete;
  WorkflowManager& operator=(const WorkflowManager&) = delete;

  // The status counters by one pass; asks for a rescan when no file is ready.
  void GetStatus(MACHINESTATUSSTRUCT& status) override;
  void ExecuteCommand(int32_t code, const std::string& file, int32_t value) override;
  std::string GetCounterText(const std::string& file, int32_t code) override;
  // Only folder type 2. A missing path: 3500 reported; a path that is no folder: 3500
  // thrown; outside the roots: 3500 reported, nothing scanned. "Panasonic" throws 10000.
  void AddFolder(const std::string& path, const std::string& rule, const std::string& workflowType,
                 int32_t folderType) override;
  void DeleteFolder(const std::string& path) override;
  void ResetHotFolders() override;
  // Append to the caller's list (the new files at its head).
  void GetJobList(std::vector<std::string>& files) override;
  void GetNewJobList(std::vector<std::string>& files) override;
  void GetDeletedJobList(std::vector<std::string>& files) override;
  void SetAutomationOnline(bool online) override;

  // The completeness access test.
  bool CheckFileAccessEnabled(const std::string& fileName);
  // Rescans every folder now, as the file searcher does when signalled.
  void OnFileListChanged();

  // The canonical hot-folder roots in use.
  std::vector<std::string> Roots() const { return roots_; }
  // Folders now in the list.
  size_t FolderCount() const;
  static bool Exists();

 private:
  struct Found {
    std::string path;
  };
  void ReadSettings();
  void ReadRoots();
  bool InsideRoots(const std::string& canonical) const;
  // Walks a folder tree (no lock held).
  void Walk(const std::string& folder, const std::string& fileTypes, std::vector<std::string>& out, int depth);
  // Merges the files found for a folder (lock held).
  void Merge(const std::vector<std::string>& found, WorkflowInterface* workflow);
  void RemoveZombies();
  void StartFolder(WFMFOLDERSTRUCT folder);
  void RestartObserver();
  int ObserverThreadRoutine();
  int FileSearcherThreadRoutine();
  void ReportCount(size_t count);
  void Log(const std::string& text) const;
  // The status pass's counts of the records that no longer change by themselves, and the
  // list of those that still do (lock held). Every change of the list calls FilesChanged.
  void CountSettledFiles();
  void FilesChanged() { ++filesChanged_; }

  Options options_;
  platform::DrivePacer& pacer_;
  std::list<WFMFOLDERSTRUCT> folders_;
  std::unordered_map<std::string, JOBFILELISTSTRUCT> files_;
  mutable std::recursive_mutex mutex_;  // the manager lock
  // Guarded by mutex_: the change count of files_ and the status pass's view of it.
  uint64_t filesChanged_ = 1;
  uint64_t countedAt_ = 0;
  int32_t settledReady_ = 0, settledFresh_ = 0, settledGone_ = 0;
  std::vector<JOBFILELISTSTRUCT*> activeFiles_;  // records of files_; refreshed after every erase

  uint32_t fileListIntervalMs_ = 0;
  int32_t workflowDelay_ = 0;
  bool testExclusive_ = false;
  bool extendedLog_ = false;
  std::vector<std::string> roots_;
  uint64_t nextSerial_ = 1;

  std::atomic<bool> stopping_{false};
  platform::Event searcherEvent_{platform::Event::Reset::Auto};
  std::mutex observerMutex_;  // serialises observer restarts
  std::unique_ptr<platform::Thread> observer_;
  std::unique_ptr<platform::Thread> searcher_;
};
