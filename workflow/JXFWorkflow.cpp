#include "workflow/JXFWorkflow.h"

#include <algorithm>
#include <cmath>
#include <list>
#include <mutex>

#include "app/Error.h"
#include "app/JobList.h"
#include "app/RegistryAccess.h"
#include "app/StatusRecords.h"
#include "platform/FileOps.h"
#include "platform/Directory.h"
#include "platform/LastError.h"
#include "platform/StringFormat.h"
#include "workflow/XmlDocument.h"

struct JXFWorkflow::Flags {
  std::atomic<bool> jobStatus{true};
  std::atomic<bool> offline{false};
  std::atomic<bool> stop{false};
};

struct JXFWorkflow::Shared {
  struct Dock {
    std::string jobName;
    int32_t jobId = 0;
    int32_t unloadJobId = 0;
  };

  explicit Shared(WorkflowContext c) : context(std::move(c)) {}

  WorkflowContext context;
  int instances = 0;  // under the instances lock
  std::atomic<bool> active{false};
  std::string deviceStatePath;
  std::string dockPrefix;
  uint32_t deviceIntervalMs = 1000;
  bool logDock = false;
  std::atomic<uint32_t> jobIntervalMs{1000};

  std::recursive_mutex exportLock;  // the device-state record, the dock table, a cycle
  DeviceStateInfo info;
  std::array<Dock, kDocks> docks;
  int32_t lastProgress = 0;
  std::shared_ptr<Flags> firstFlags;  // the offline flag the device state shows
  platform::Event stopEvent{platform::Event::Reset::Manual};
  std::unique_ptr<platform::Thread> deviceThread;

  std::recursive_mutex jobListLock;
  std::list<JXFJOBLISTSTRUCT> jobs;
  std::list<JXFJOBLISTSTRUCT> leaving;  // file gone, thread following the job to its end
};

namespace {

std::mutex instancesLock;
std::shared_ptr<JXFWorkflow::Shared> theShared;

const std::string& Key() {
  static const std::string key = std::string(kRegistryRootKey) + "Workflow\\JXF\\";
  return key;
}

// The part after the last separator (either form).
std::string BaseName(const std::string& path) {
  const size_t at = path.find_last_of("/\\");
  return at == std::string::npos ? path : path.substr(at + 1);
}

uint32_t ReadInterval(const char* name, const char* badText) {
  RegistryAccess reg;
  uint32_t value = 0;
  if (!reg.ReadDword(Key(), name, value, true)) throw Error(3506, Key() + name, Error::FATAL);
  if (value < 1 || value > 60) throw Error(3507, badText, Error::FATAL);
  return value * 1000;
}

bool ReadFlag(const char* name, uint32_t fallback) {
  RegistryAccess reg;
  uint32_t value = 0;
  if (reg.ReadDword(Key(), name, value, true)) return value != 0;
  reg.WriteDword(Key(), name, fallback);
  Error(3506, Key() + name, Error::DEBUG);
  return fallback != 0;
}

// The cassette rows of the automation status as the export reads them: one mapping of
// the status table's generic rows (selected flag, the first stack's auto program and
// plate count per cassette).
struct CassetteRow {
  bool selected = false;
  int32_t autoProgram = -1;
  int32_t plateCount = 0;
};

std::vector<CassetteRow> CassetteRowsOf(const JOBPROGRESSSTRUCT& table) {
  std::vector<CassetteRow> rows(JOBPROGRESSSTRUCT::kRows);
  for (int i = 0; i < JOBPROGRESSSTRUCT::kRows; ++i) {
    rows[i].selected = table.rowByte1[i] != 0;
    rows[i].autoProgram = table.moduleInt2[i][0];
    rows[i].plateCount = table.moduleInt1[i][0];
  }
  return rows;
}

int32_t RoundedPercent(float progress) {
  const double p = std::round(static_cast<double>(progress));
  if (!(p > 0)) return 0;
  return p > 100 ? 100 : static_cast<int32_t>(p);
}

std::string DockDocument(const std::string& engine, const char* state, const std::string& jobName, int32_t jobId,
                         int32_t progress) {
  using XmlDocument::Escape;
  return platform::StringPrintf(
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n\t\t\t\t<!DOCTYPE JobTicket SYSTEM \"JobTicket.dtd\">\n\t\t\t\t"
      "<!--Dockpoint.xml file-->\n\t\t\t\t<Dockpoint Version =\"1.0\"\n\t\t\t\tSupplier =\"Corvane GmbH "
      "Marlbeck\"\n\t\t\t\tApplication =\"Veltrum Quarnel Control Software Generation 3 \"\n\t\t\t\tTime =\"%s\"\n"
      "\t\t\t\tEngineName =\"%s\"\n\t\t\t\tEngineState =\"%s\"\n\t\t\t\tJobName =\"%s\"\n\t\t\t\tJobID =\"%d\"\n"
      "\t\t\t\tExposureProgress =\"%d\"/>",
      XmlDocument::TimeText().c_str(), Escape(engine).c_str(), state, Escape(jobName).c_str(), jobId, progress);
}

void SaveDockStatus(JXFWorkflow::Shared& s, MachineInterface& machine) {
  JobList list;
  machine.GetTableJobs(list);
  const std::vector<EXPOSUREJOBSTRUCT> table = list.Snapshot();
  int32_t progress = 0;
  if (!table.empty()) {
    progress = RoundedPercent(machine.GetExposureProgress());
    if (s.lastProgress < 100 && progress < s.lastProgress) progress = s.lastProgress;
  }
  s.lastProgress = progress;
  for (auto& dock : s.docks) {
    dock.jobName.clear();
    dock.jobId = 0;
  }
  for (const EXPOSUREJOBSTRUCT& job : table) {
    if (job.dockpoint < 0 || job.dockpoint >= JXFWorkflow::kDocks) continue;
    s.docks[job.dockpoint].jobId = job.jobID;
    s.docks[job.dockpoint].jobName = BaseName(job.GetFileName());
  }
  const bool exposing = machine.IsExposureRunning();
  const bool unloaderIdle = machine.IsUnloaderIdle();
  std::vector<EXPOSUREJOBSTRUCT> unload;
  if (!unloaderIdle) {
    JobList unloadList;
    machine.GetUnloadJobs(unloadList);
    unload = unloadList.Snapshot();
  }
  for (int32_t n : machine.GetDockIndices()) {
    if (n < 0 || n >= JXFWorkflow::kDocks) continue;
    const char* state = exposing && !table.empty() ? "Exposing" : "Idle";
    if (unloaderIdle) {
      for (const auto& dock : s.docks) {
        if (dock.unloadJobId != 0 && dock.unloadJobId == dock.jobId) {
          s.lastProgress = 100;
          state = exposing ? "Unloading" : "Idle";
        }
      }
    } else {
      for (const EXPOSUREJOBSTRUCT& job : unload) {
        if (job.dockpoint >= 0 && job.dockpoint < JXFWorkflow::kDocks) s.docks[job.dockpoint].unloadJobId = job.jobID;
      }
      state = "Unloading";
    }
    const auto& dock = s.docks[n];
    const std::string text =
        DockDocument(s.info.engineName, dock.jobId != 0 ? state : "Idle", dock.jobName, dock.jobId,
                     dock.jobName.empty() ? 0 : s.lastProgress);
    const std::string path = s.dockPrefix + std::to_string(n) + ".xml";
    XmlDocument::WriteThroughTemp(path, path + ".tmp", XmlDocument::WithCrLf(text));
  }
}

void UpdateDeviceState(JXFWorkflow::Shared& s) {
  DeviceStateInfo& info = s.info;
  std::shared_ptr<MachineInterface> machine = s.context.Machine();
  info.processor = info.bender = info.feeder = DeviceStateInfo::kUnknown;
  if (!machine) {
    info.spooler = info.exposer = DeviceStateInfo::kOffline;
    return;
  }
  JobList current;
  machine->GetCurrentJobs(current);
  const std::vector<EXPOSUREJOBSTRUCT> jobs = current.Snapshot();
  const int32_t mode = machine->GetAutomationMode();
  const bool exposing = machine->IsExposureRunning();
  info.spooler = jobs.empty() ? DeviceStateInfo::kReady : DeviceStateInfo::kRunning;
  info.exposer = exposing ? DeviceStateInfo::kRunning : DeviceStateInfo::kReady;
  if (mode != 2 || (s.firstFlags && s.firstFlags->offline)) info.exposer = DeviceStateInfo::kOffline;

  const std::vector<CassetteRow> rows = CassetteRowsOf(JobProgressTable::Instance().Get());
  info.plateType = 1;
  for (size_t i = 0; i < 5 && i < rows.size(); ++i) {
    if (rows[i].selected) {
      info.plateType = rows[i].autoProgram == 1 ? 1 : 2;
      break;
    }
  }
  info.plateComment.clear();
  info.plateCounts.fill(0);
  size_t next = 0;
  for (const CassetteRow& row : rows) {
    if (next < info.plateCounts.size() && row.autoProgram == info.plateType) info.plateCounts[next++] = row.plateCount;
  }
  if (!jobs.empty()) {
    const EXPOSUREJOBSTRUCT& job = jobs.front();
    const int block = job.headSelection == 1 || job.headSelection == 9 ? 1 : 0;
    const PLATETYPEBLOCK& head = job.plateTypeBlock[block];
    // A zero block height has no resolution; it shows 0.
    int32_t resolution = 0;
    if (head.imageHeight != 0) {
      const double r = job.pixelsY / (head.imageHeight / 25400.0) + 0.5;
      resolution = std::isfinite(r) && std::fabs(r) < 2e9 ? static_cast<int32_t>(r) : 0;
    }
    info.plateComment = platform::StringPrintf("LayoutName: %s, Resolution: %d, Light units: %0.2f",
                                               GetText(job.plateTypeName).c_str(), resolution,
                                               static_cast<double>(head.lightTime));
  }
  if (s.logDock) {
    try {
      SaveDockStatus(s, *machine);
    } catch (...) {
      platform::RethrowIfThreadExit();
      Error(2029, "Error while saving dock status.", Error::WARNING);
    }
  }
}

int DeviceStateThreadRoutine(std::shared_ptr<JXFWorkflow::Shared> s) {
  platform::DrivePacer& pacer = s->context.Pacer();
  try {
    for (;;) {
      if (s->stopEvent.IsSet()) return 0;
      std::lock_guard guard(s->exportLock);
      if (pacer.WaitMs(s->stopEvent, s->deviceIntervalMs) || s->stopEvent.IsSet()) return 0;
      UpdateDeviceState(*s);
      s->info.time = XmlDocument::TimeText();
      XmlDocument::WriteThroughTemp(s->deviceStatePath, s->deviceStatePath + ".tmp",
                                    XmlDocument::WithCrLf(s->info.Document()));
    }
  } catch (const Error&) {
    return 1;
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(2029, "DeviceStateThread: " + platform::DescribeCurrentException(), Error::WARNING);
    return 1;
  }
}

void WriteTicket(JXFWorkflow::Shared& s, JobTicketInfo& info, const std::string& ticket, const std::string& temp) {
  info.time = XmlDocument::TimeText();
  int code = 0;
  if (!XmlDocument::WriteFile(temp, XmlDocument::WithCrLf(info.Document()), code)) {
    Error(Error::INFO, 3515, -1, "filename: %s, Systemerror: %d", temp.c_str(), code);
    return;
  }
  platform::FileOps& ops = platform::GetFileOps();
  if (ops.Rename(temp, ticket)) return;
  for (int retry = 1; retry <= JXFWorkflow::kMoveRetries; ++retry) {
    Error(Error::INFO, 3516, -1, "Starting retry. filename: %s, Systemerror: %d", ticket.c_str(),
          static_cast<int>(platform::GetLastError()));
    s.context.Pacer().SleepMs(JXFWorkflow::kMoveRetryMs);
    if (ops.Rename(temp, ticket)) return;
  }
  Error(Error::WARNING, 3516, -1, "filename: %s, Systemerror: %d", ticket.c_str(),
        static_cast<int>(platform::GetLastError()));
}

int JobStateCycles(const std::shared_ptr<JXFWorkflow::Shared>& s, const std::shared_ptr<JXFWorkflow::Flags>& flags,
                   const std::shared_ptr<JobStop>& stop, const std::string& path) {
  RegistryAccess reg;
  std::string statusPath;
  if (!reg.ReadString(Key(), "JobStatusPath", statusPath, true)) throw Error(3506, Key() + "JobStatusPath", Error::FATAL);
  std::string folder;
  if (statusPath.size() <= 1) {
    folder = platform::FolderOf(path);
  } else {
    folder = platform::ToLocalPath(statusPath);
    if (!platform::IsDirectory(folder)) throw Error(3500, "JobStatusPath", Error::FATAL);
  }
  const std::string ticket = JXFWorkflow::TicketName(folder, path, "xml");
  const std::string temp = JXFWorkflow::TicketName(folder, path, "tmp");
  const std::string jobName = BaseName(path);
  JobTicketInfo info;
  info.engineName = EngineNameOf(s->context.computerName);
  info.jobName = jobName;
  platform::DrivePacer& pacer = s->context.Pacer();

  bool seenExposing = false;
  bool everFound = false;
  int32_t lastId = 0;
  std::string lastName;
  const auto stopped = [&] { return flags->stop.load() || stop->stop.load(); };
  for (;;) {
    if (stopped()) break;
    if (!s->active) return 0;
    pacer.WaitMs(stop->wake, s->jobIntervalMs);
    if (stopped()) break;
    bool finished = false;
    std::shared_ptr<MachineInterface> machine = s->context.Machine();
    JobList* states = machine ? machine->GetJobStateList() : nullptr;
    const int32_t id = states != nullptr ? states->GetJobIdByName(path) : 0;
    if (machine) info.jobName = jobName;
    if (id != 0) {
      int32_t state[10] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, 0};
      states->GetJobState(id, state);
      EXPOSUREJOBSTRUCT job;
      states->GetJob(id, job);
      everFound = true;
      lastId = id;
      lastName = job.GetFileName();
      const int32_t result = state[2];
      if (result == EXPOSUREJOBSTRUCT::kResultDone) {
        if (seenExposing) {
          info.processStep = 1;
          info.jobState = 3;
          info.jobStateInfo = "exposure sucessful";
          finished = true;
        } else if (stop->fileGone) {
          break;  // ended unseen: nothing more to follow without its file
        }
      } else if (result == EXPOSUREJOBSTRUCT::kResultExposing) {
        seenExposing = true;
        info.processStep = 1;
        info.jobState = 1;
        info.jobStateInfo = platform::StringPrintf("exposing plate on position %d ; %d%% done", job.dockpoint,
                                                   RoundedPercent(machine->GetExposureProgress()));
      } else if (result == EXPOSUREJOBSTRUCT::kResultNotStarted) {
        info.processStep = 0;
        info.jobState = 1;
        info.jobStateInfo = " ";
      } else if (result == EXPOSUREJOBSTRUCT::kResultCancelled ||
                 (static_cast<uint32_t>(result) >> 16) == EXPOSUREJOBSTRUCT::kResultCancelled) {
        info.processStep = 1;
        info.jobState = 4;
        info.jobStateInfo = "User cancel.";
        finished = true;
      } else {
        seenExposing = true;
        info.processStep = 1;
        info.jobState = 4;
        info.jobStateInfo = "Error while exposing.";
        finished = true;
      }
    } else {
      if (everFound) {
        Error(Error::WARNING, 3515, lastId, machine ? "Job %s was started but has no valid ID"
                                                   : "Job %s was started but has no valid ID. (Machine not defined)",
              lastName.c_str());
      }
      lastId = 0;
      if (stop->fileGone) break;
      info.processStep = 4;
      info.jobState = 0;
      info.jobStateInfo = machine ? " " : "unknown";
    }
    if (!stopped()) WriteTicket(*s, info, ticket, temp);
    if (finished) break;
  }
  if (lastId != 0) {
    std::shared_ptr<MachineInterface> machine = s->context.Machine();
    if (JobList* states = machine ? machine->GetJobStateList() : nullptr) states->RemoveJob(lastId);
  }
  return 0;
}

int JobStateThreadRoutine(std::shared_ptr<JXFWorkflow::Shared> s, std::shared_ptr<JXFWorkflow::Flags> flags,
                          std::shared_ptr<JobStop> stop, std::string path) {
  try {
    return JobStateCycles(s, flags, stop, path);
  } catch (const Error&) {
    return 1;  // reported where it was made
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(2029, "JobStateThread: " + platform::DescribeCurrentException(), Error::WARNING);
    return 1;
  }
}

// Ends the shared part's threads (the last instance, or a failed first construction).
void EndExport(JXFWorkflow::Shared& s, bool finalDocument) {
  if (s.deviceThread) {
    s.stopEvent.Set();
    if (!s.deviceThread->End(JXFWorkflow::kDeviceThreadEndMs, 1000)) {
      Error(3502, "Timeout for ending device status thread.", Error::WARNING);
    } else if (finalDocument) {
      std::lock_guard guard(s.exportLock);
      s.info.spooler = s.info.exposer = DeviceStateInfo::kOffline;
      s.info.time = XmlDocument::TimeText();
      int code = 0;
      if (!XmlDocument::WriteFile(s.deviceStatePath, XmlDocument::WithCrLf(s.info.Document()), code))
        Error(Error::INFO, 3516, -1, "filename: %s, Systemerror: %d", s.deviceStatePath.c_str(), code);
    }
    s.deviceThread.reset();
  }
  std::list<JXFJOBLISTSTRUCT> jobs;
  {
    std::lock_guard guard(s.jobListLock);
    jobs.swap(s.jobs);
    jobs.splice(jobs.end(), s.leaving);
  }
  for (JXFJOBLISTSTRUCT& job : jobs) {
    job.stop->stop = true;
    job.stop->wake.Set();
  }
  for (JXFJOBLISTSTRUCT& job : jobs) {
    if (!job.thread->End(JXFWorkflow::kJobThreadEndMs, 1000))
      Error(Error::WARNING, 3502, -1, "Timeout ending job status thread for file %s", job.fileName.c_str());
  }
}

}  // namespace

JXFWorkflow::JXFWorkflow(WorkflowContext context) : flags_(std::make_shared<Flags>()) {
  std::lock_guard guard(instancesLock);
  if (!theShared) theShared = std::make_shared<Shared>(std::move(context));
  shared_ = theShared;
  Shared& s = *shared_;
  const bool first = ++s.instances == 1;
  try {
    if (first) {
      RegistryAccess reg;
      uint32_t active = 0;
      if (!reg.ReadDword(Key(), "IsActive[bool]", active, true)) throw Error(3506, Key() + "IsActive[bool]", Error::FATAL);
      s.active = active != 0;
      if (!s.active) return;
      Error(3509, "XML-Export", Error::INFO);
      std::string folder;
      if (!reg.ReadString(Key(), "DeviceStatusPath", folder, true))
        throw Error(3506, Key() + "DeviceStatusPath", Error::FATAL);
      folder = platform::ToLocalPath(folder);
      if (!platform::IsDirectory(folder)) Error(3500, "DeviceStatusPath", Error::FATAL);
      s.deviceStatePath = platform::JoinPath(folder, "DeviceState.xml");
      s.dockPrefix = platform::JoinPath(folder, "Dockpoint");
      s.deviceIntervalMs = ReadInterval("DeviceStatusUpdateIntervall[s]", "DeviceStatusUpdateIntervall");
      s.logDock = ReadFlag("LogDockStatus[bool]", 0);
      s.docks = {};
      s.lastProgress = 0;
      s.firstFlags = flags_;
      s.info = DeviceStateInfo{};
      s.info.engineName = EngineNameOf(s.context.computerName);
      int code = 0;
      if (!XmlDocument::WriteFile(s.deviceStatePath, XmlDocument::WithCrLf(s.info.Document()), code))
        Error(Error::INFO, 3516, -1, "filename: %s, Systemerror: %d", s.deviceStatePath.c_str(), code);
      std::shared_ptr<Shared> keep = shared_;
      s.deviceThread = std::make_unique<platform::Thread>(
          "DeviceStateThread", [keep] { return DeviceStateThreadRoutine(keep); }, platform::Priority::BelowNormal);
      if (!s.deviceThread->Started()) throw Error(3505, "DeviceStateThread", Error::FATAL);
    }
    s.jobIntervalMs = ReadInterval("JobStatusUpdateIntervall[s]", "JobStatusUpdateIntervall");
    flags_->jobStatus = ReadFlag("LogJobStatus[bool]", 1);
  } catch (...) {
    platform::RethrowIfThreadExit();
    flags_->stop = true;
    if (--s.instances == 0) {
      EndExport(s, false);
      theShared.reset();
    }
    throw;
  }
}

JXFWorkflow::~JXFWorkflow() {
  flags_->stop = true;
  std::shared_ptr<Shared> last;
  {
    std::lock_guard guard(instancesLock);
    if (--shared_->instances == 0) {
      last = shared_;
      theShared.reset();
    }
  }
  if (last) EndExport(*last, last->active);
}

void JXFWorkflow::AddJob(const std::string& fileName) {
  Shared& s = *shared_;
  if (!s.active || !flags_->jobStatus) return;
  std::lock_guard guard(s.jobListLock);
  for (const JXFJOBLISTSTRUCT& job : s.jobs) {
    // Exact: on Linux "a.tif" and "A.tif" are two files with two tickets.
    if (job.fileName == fileName) {
      Error(Error::DEBUG, 3505, -1, "JobStateThread: Job %s already added to XML-Export job list.", fileName.c_str());
      return;
    }
  }
  auto stop = std::make_shared<JobStop>();
  std::shared_ptr<Shared> keep = shared_;
  std::shared_ptr<Flags> flags = flags_;
  auto thread = std::make_shared<platform::Thread>(
      "JobStateThread", [keep, flags, stop, fileName] { return JobStateThreadRoutine(keep, flags, stop, fileName); });
  if (!thread->Started()) throw Error(3505, "JobStateThread", Error::FATAL);
  s.jobs.push_back(JXFJOBLISTSTRUCT{fileName, stop, thread});
}

void JXFWorkflow::DeleteJob(const std::string& fileName) {
  Shared& s = *shared_;
  if (!s.active) return;
  // The file is gone, the job may not be: a file that the post-handling moves at the
  // job's end disappears before the machine reports the end. The thread goes on with the
  // machine's job to its end (or ends at its next cycle when the machine has none); the
  // path leaves the job list, so a new file of that name is followed anew.
  std::lock_guard guard(s.jobListLock);
  s.leaving.remove_if([](const JXFJOBLISTSTRUCT& j) { return j.thread->Ended(); });
  auto it = std::find_if(s.jobs.begin(), s.jobs.end(), [&](const JXFJOBLISTSTRUCT& j) { return j.fileName == fileName; });
  if (it == s.jobs.end()) return;
  it->stop->fileGone = true;
  s.leaving.splice(s.leaving.end(), s.jobs, it);
}

void JXFWorkflow::SetAutomationOnline(bool online) { flags_->offline = !online; }

std::string JXFWorkflow::TicketName(const std::string& statusFolder, const std::string& jobFile, const char* ending) {
  const std::string name = BaseName(jobFile);
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? std::string() : name.substr(0, dot + 1);
  return platform::JoinPath(statusFolder, stem + ending);
}

size_t JXFWorkflow::FollowedJobs() {
  std::shared_ptr<Shared> s;
  {
    std::lock_guard guard(instancesLock);
    s = theShared;
  }
  if (!s) return 0;
  std::lock_guard guard(s->jobListLock);
  return s->jobs.size();
}
