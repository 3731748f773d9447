// The hot-folder manager over real folders and files in a temporary directory: when a
// file counts as complete, the three lists, the counters, the settings, the roots and
// the watch threads.
// ORVIX_CONCURRENCY_TEST: the watch and searcher threads run under ThreadSanitizer too.
#include "workflow/WorkflowManager.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "app/ErrorList.h"
#include "app/RegistryAccess.h"
#include "platform/Deadline.h"
#include "platform/Directory.h"
#include "platform/DrivePacer.h"
#include "platform/Registry.h"
#include "strips/jobfiles/OpenFileList.h"
#include "tests/support/RecordingWorkflow.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TestMachine.h"
#include "tests/support/ThrownError.h"

namespace {

namespace fs = std::filesystem;

const std::string kKey = std::string(kRegistryRootKey) + "Workflow\\";

void SetDword(const char* name, uint32_t value) { RegistryAccess().WriteDword(kKey, name, value); }

void SetRoots(const std::vector<std::string>& roots) {
  std::string data;
  for (const std::string& r : roots) data += r + '\0';
  data.push_back('\0');
  platform::RegistryStore::Default()->SetValue(platform::Hive::LocalMachine, kKey, "HotFolderRoots",
                                               platform::REG_MULTI_SZ, data);
}

// Errors reported since the last call, as "code info".
std::vector<std::string> Reported() {
  std::vector<std::string> out;
  for (const Error& e : ErrorList::Instance().TakeAll()) out.push_back(std::to_string(e.GetCode()) + " " + e.GetInfo());
  return out;
}

bool HasReport(const std::vector<std::string>& reports, const std::string& prefix) {
  return std::any_of(reports.begin(), reports.end(), [&](const std::string& r) { return r.rfind(prefix, 0) == 0; });
}

class HotFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hot = env.Dir() + "/hot";
    fs::create_directories(hot);
    SetDword("FileListUpdateIntervall[s]", 5);
    SetDword("WorkflowDelay[sec]", 0);
    SetRoots({hot});
  }
  void TearDown() override { manager.reset(); }

  void Start() {
    WorkflowManager::Options options;
    options.context.pacer = &pacer;
    options.makeExporter = [this](const std::string&) { return std::make_unique<RecordingWorkflow>(exports); };
    manager = std::make_unique<WorkflowManager>(std::move(options));
    Reported();
  }
  void Write(const std::string& rel, const std::string& bytes, bool append = false) {
    fs::create_directories(fs::path(hot + "/" + rel).parent_path());
    std::ofstream(hot + "/" + rel, append ? std::ios::app | std::ios::binary : std::ios::binary) << bytes;
  }
  MACHINESTATUSSTRUCT Pass() {
    MACHINESTATUSSTRUCT status;
    manager->GetStatus(status);
    return status;
  }
  std::vector<std::string> Ready() {
    std::vector<std::string> files;
    manager->GetJobList(files);
    return files;
  }
  std::vector<std::string> Fresh() {
    std::vector<std::string> files;
    manager->GetNewJobList(files);
    return files;
  }
  std::vector<std::string> Gone() {
    std::vector<std::string> files;
    manager->GetDeletedJobList(files);
    return files;
  }
  std::string Path(const std::string& rel) {
    std::string root;
    platform::CanonicalPath(hot, root);
    return root + "/" + rel;
  }

  TestEnvironment env;
  platform::SteppingDrivePacer pacer{env.Clock()};
  std::string hot;
  std::shared_ptr<RecordingWorkflow::Log> exports = std::make_shared<RecordingWorkflow::Log>();
  std::unique_ptr<WorkflowManager> manager;
};

TEST_F(HotFolderTest, AFileIsCompleteWhenTwoPassesInARowSeeOneSize) {
  Start();
  Write("plate.tif", "ab");
  manager->AddFolder(hot, "tif", "XML", 2);
  EXPECT_EQ(exports->Calls(), (std::vector<std::string>{"AddJob " + Path("plate.tif")}));
  Pass();  // 0 -> 2 bytes
  EXPECT_TRUE(Ready().empty());
  Write("plate.tif", "cd", true);
  Pass();  // 2 -> 4 bytes: still growing
  EXPECT_TRUE(Ready().empty());
  Pass();  // 4 == 4: complete
  EXPECT_EQ(Ready(), (std::vector<std::string>{Path("plate.tif")}));
  const MACHINESTATUSSTRUCT status = Pass();
  EXPECT_EQ(status.workflowFileCount, 1);
  EXPECT_EQ(status.workflowNewJobCount, 1);
  EXPECT_EQ(status.workflowDeletedJobCount, 0);
}

TEST_F(HotFolderTest, TheDelayCountsStatusPassesAfterCompletion) {
  SetDword("WorkflowDelay[sec]", 3);
  Start();
  Write("a.tif", "x");
  manager->AddFolder(hot, "tif", "", 2);
  Pass();
  Pass();  // complete
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(Ready().empty()) << "pass " << i;
    Pass();
  }
  EXPECT_EQ(Ready().size(), 1u);
}

TEST_F(HotFolderTest, AnEmptyFileIsCompleteAtTheFirstPassAndHandedOutOnce) {
  Start();
  Write("Job.TIF", "");
  manager->AddFolder(hot, "tif", "", 2);
  Pass();
  EXPECT_EQ(Fresh(), (std::vector<std::string>{Path("Job.TIF")})) << "the name keeps its spelling";
  EXPECT_TRUE(Fresh().empty());
  EXPECT_EQ(Ready(), (std::vector<std::string>{Path("Job.TIF")}));
}

TEST_F(HotFolderTest, FileTypesSelectExtensionsWithoutRegardToTheirCase) {
  struct Case {
    const char* rule;
    std::vector<std::string> taken;
  };
  const std::vector<std::string> names = {"a.tif", "b.TIFF", "c.sdf", "d.sbx", "e.tiff.bak", "noext", "f.Sbx"};
  for (const Case& c : std::vector<Case>{{"tif,sdf", {"a.tif", "b.TIFF", "c.sdf"}},
                                         {"sbx", {"d.sbx", "f.Sbx"}},
                                         {"TIF", {}}}) {
    fs::remove_all(hot);
    for (const std::string& n : names) Write(n, "");
    Start();
    manager->AddFolder(hot, c.rule, "", 2);
    Pass();
    std::vector<std::string> listed = Ready();
    std::sort(listed.begin(), listed.end());
    std::vector<std::string> expected;
    for (const std::string& n : c.taken) expected.push_back(Path(n));
    EXPECT_EQ(listed, expected) << c.rule;
    manager.reset();
  }
}

TEST_F(HotFolderTest, NamesDifferingInCaseAreTwoFiles) {
  Start();
  Write("a.tif", "");
  Write("A.tif", "");
  manager->AddFolder(hot, "tif", "", 2);
  Pass();
  std::vector<std::string> listed = Ready();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{Path("A.tif"), Path("a.tif")}));
}

TEST_F(HotFolderTest, ADeletedCompleteFileIsReportedOnce) {
  Start();
  Write("sub/a.tif", "");
  manager->AddFolder(hot, "tif", "XML", 2);
  Pass();
  ASSERT_EQ(Ready().size(), 1u);
  fs::remove(hot + "/sub/a.tif");
  manager->OnFileListChanged();
  manager->OnFileListChanged();
  EXPECT_EQ(exports->Count("DeleteJob " + Path("sub/a.tif")), 1u);
  EXPECT_EQ(Pass().workflowDeletedJobCount, 1);
  EXPECT_EQ(Gone(), (std::vector<std::string>{Path("sub/a.tif")}));
  EXPECT_TRUE(Gone().empty());
  EXPECT_TRUE(Ready().empty());
}

TEST_F(HotFolderTest, AGrowingFileRemovedAndMadeAgainIsListedWhenComplete) {
  Start();
  Write("a.tif", "abc");
  manager->AddFolder(hot, "tif", "", 2);
  Pass();  // still growing
  fs::remove(hot + "/a.tif");
  manager->OnFileListChanged();
  EXPECT_TRUE(Gone().empty()) << "never complete, never reported";
  Write("a.tif", "abcdef");
  manager->OnFileListChanged();
  Pass();
  Pass();
  EXPECT_EQ(Ready(), (std::vector<std::string>{Path("a.tif")}));
}

TEST_F(HotFolderTest, LinksAreNotFollowedSoALoopEndsTheScan) {
  Start();
  Write("deep/a.tif", "");
  fs::create_directory_symlink(hot, hot + "/deep/loop");
  fs::create_symlink(hot + "/deep/a.tif", hot + "/b.tif");
  manager->AddFolder(hot, "tif", "", 2);
  Pass();
  EXPECT_EQ(Ready(), (std::vector<std::string>{Path("deep/a.tif")}));
}

TEST_F(HotFolderTest, APipeInPlaceOfAListedFileNeverCompletesNorBlocks) {
  Start();
  Write("a.tif", "ab");
  manager->AddFolder(hot, "tif", "", 2);
  Pass();
  fs::remove(hot + "/a.tif");
  ASSERT_EQ(::mkfifo((hot + "/a.tif").c_str(), 0600), 0);
  for (int i = 0; i < 3; ++i) Pass();  // returns: nothing opens the pipe
  EXPECT_TRUE(Ready().empty());
}

TEST_F(HotFolderTest, OverAThousandFilesIsWarned) {
  Start();
  for (int i = 0; i < 1001; ++i) Write("f" + std::to_string(i) + ".sdf", "");
  manager->AddFolder(hot, "sdf", "", 2);
  Pass();
  Reported();
  EXPECT_EQ(Ready().size(), 1001u);
  const std::vector<std::string> reports = Reported();
  EXPECT_TRUE(HasReport(reports, "3517 1001"));
  EXPECT_TRUE(HasReport(reports, "3518"));
}

TEST_F(HotFolderTest, APathTooLongIsSkippedNotCut) {
  Start();
  const std::string longName = std::string(260 - Path("").size(), 'x') + ".tif";
  Write(longName, "");
  Write("ok.tif", "");
  manager->AddFolder(hot, "tif", "", 2);
  Pass();
  EXPECT_EQ(Ready(), (std::vector<std::string>{Path("ok.tif")}));
  EXPECT_TRUE(HasReport(Reported(), "2200 Workflow: path too long"));
}

TEST_F(HotFolderTest, SettingsAreCheckedBeforeAnyThreadStarts) {
  struct Case {
    const char* name;
    std::optional<uint32_t> value;
    int32_t code;  // 0: the manager is made
    int32_t delay;
  };
  for (const Case& c : std::vector<Case>{{"FileListUpdateIntervall[s]", 0, 3507, 0},
                                         {"FileListUpdateIntervall[s]", 61, 3507, 0},
                                         {"FileListUpdateIntervall[s]", std::nullopt, 3506, 0},
                                         {"WorkflowDelay[sec]", std::nullopt, 3506, 0},
                                         {"WorkflowDelay[sec]", 45, 0, 0},
                                         {"WorkflowDelay[sec]", 0xFFFFFFFF, 0, 0},
                                         {"WorkflowDelay[sec]", 30, 0, 30}}) {
    SetDword("FileListUpdateIntervall[s]", 5);
    SetDword("WorkflowDelay[sec]", 0);
    if (c.value) {
      SetDword(c.name, *c.value);
    } else {
      RegistryAccess().DeleteValue(kKey, c.name);
    }
    const int threads = platform::Thread::LiveCount();
    const auto [code, info] = ThrownError([&] { Start(); });
    EXPECT_EQ(code, c.code) << c.name;
    if (c.code != 0) {
      EXPECT_EQ(platform::Thread::LiveCount(), threads) << "no thread for " << c.name;
      EXPECT_FALSE(WorkflowManager::Exists());
      continue;
    }
    Write("d.tif", "");
    manager->AddFolder(hot, "tif", "", 2);
    Pass();
    EXPECT_EQ(Ready().size(), c.delay == 0 ? 1u : 0u) << c.name << " " << *c.value;
    manager.reset();
  }
}

TEST_F(HotFolderTest, OneManagerPerProcess) {
  Start();
  EXPECT_EQ(ThrownError([] { WorkflowManager second; }), std::make_pair(2001, std::string("WorkflowManager")));
  EXPECT_TRUE(WorkflowManager::Exists());
  manager.reset();
  EXPECT_FALSE(WorkflowManager::Exists());
  Start();  // the flag went with the first
}

TEST_F(HotFolderTest, MissingSwitchesAreWrittenBackAndTheRootsDefault) {
  platform::RegistryStore::Default()->DeleteValue(platform::Hive::LocalMachine, kKey, "HotFolderRoots");
  Start();
  uint32_t value = 7;
  EXPECT_TRUE(RegistryAccess().ReadDword(kKey, "TestExclusiveFileAccess[bool]", value, false));
  EXPECT_EQ(value, 0u);
  std::string cwd;
  platform::CanonicalPath(env.Dir(), cwd);
  EXPECT_EQ(manager->Roots(), (std::vector<std::string>{cwd + "/hotfolders"}));
  EXPECT_TRUE(fs::is_directory(cwd + "/hotfolders"));
}

TEST_F(HotFolderTest, FoldersOutsideTheRootsAreRefused) {
  fs::create_directories(env.Dir() + "/elsewhere");
  std::ofstream(env.Dir() + "/elsewhere/x.tif") << "";
  fs::create_directory_symlink(env.Dir() + "/elsewhere", hot + "/alias");
  Start();
  for (const std::string& path : {env.Dir() + "/elsewhere", hot + "/../elsewhere", hot + "/alias"}) {
    manager->AddFolder(path, "tif", "XML", 2);
    EXPECT_TRUE(HasReport(Reported(), "3500 " + path)) << path;
  }
  EXPECT_EQ(manager->FolderCount(), 0u);
  EXPECT_TRUE(exports->Calls().empty()) << "no exporter made, nothing scanned";
}

TEST_F(HotFolderTest, AddFolderChecksThePathAndTheFolderType) {
  Start();
  Write("file.tif", "");
  manager->AddFolder(hot + "/missing", "tif", "", 2);
  EXPECT_TRUE(HasReport(Reported(), "3500 " + hot + "/missing"));
  EXPECT_EQ(ThrownError([&] { manager->AddFolder(hot + "/file.tif", "tif", "", 2); }).first, 3500);
  EXPECT_EQ(ThrownError([&] { manager->AddFolder(hot, "tif", "Panasonic", 2); }),
            std::make_pair(10000, std::string("Panasonic Workflow")));
  manager->AddFolder(hot, "tif", "", 1);
  EXPECT_EQ(manager->FolderCount(), 0u);
}

TEST_F(HotFolderTest, AFolderAddedTwiceIsKeptOnceAndTheSecondExporterGoes) {
  Start();
  Write("a.tif", "");
  manager->AddFolder(hot, "tif", "JXF", 2);
  manager->AddFolder(hot, "tif", "JXF Tasklane", 2);
  EXPECT_EQ(manager->FolderCount(), 1u);
  EXPECT_EQ(exports->Calls(), (std::vector<std::string>{"AddJob " + Path("a.tif"), "Deleted"}));
  manager->SetAutomationOnline(true);
  EXPECT_EQ(exports->Count("Online 1"), 1u);
  manager->DeleteFolder(hot);
  EXPECT_EQ(exports->Count("Deleted"), 2u);
  EXPECT_EQ(manager->FolderCount(), 0u);
  fs::remove(hot + "/a.tif");
  manager->OnFileListChanged();  // the file stays listed, but its exporter is gone
  EXPECT_EQ(exports->Count("DeleteJob " + Path("a.tif")), 0u);
}

TEST_F(HotFolderTest, TheMachinesOnlineStateReachesEveryExporter) {
  Start();
  std::shared_ptr<WorkflowManager> shared(std::move(manager));
  shared->AddFolder(hot, "tif", "XML", 2);
  fs::create_directories(hot + "/second");
  shared->AddFolder(hot + "/second", "tif", "JXF", 2);
  shared->AddFolder(hot + "/second", "sdf", "", 2);  // kept once: the first exporter stays
  {
    TestMachine machine(Machine::Parts{nullptr, nullptr, nullptr, nullptr, [shared] { return shared; }});
    machine.SetAutomationOnline(false);
  }
  EXPECT_EQ(exports->Count("Online 0"), 2u);
}

TEST_F(HotFolderTest, CounterCommands) {
  Start();
  manager->ExecuteCommand(2600, "x", 0);  // empty list: nothing at all
  EXPECT_TRUE(Reported().empty());
  Write("a.tif", "");
  manager->AddFolder(hot, "tif", "", 2);
  const std::string a = Path("a.tif");
  manager->ExecuteCommand(2502, a, 0);
  EXPECT_EQ(manager->GetCounterText(a, 6250), "0") << "not below 0";
  manager->ExecuteCommand(2503, a, 0);
  manager->ExecuteCommand(2503, a, 0);
  EXPECT_EQ(manager->GetCounterText(a, 6250), "2");
  manager->ExecuteCommand(2503, Path("A.tif"), 0);  // another file, not listed
  manager->ExecuteCommand(2504, "unknown.tif", 9);
  EXPECT_EQ(manager->GetCounterText(a, 6250), "2");
  EXPECT_EQ(manager->GetCounterText("unknown.tif", 6250), "0");
  manager->ExecuteCommand(2504, a, -4);
  EXPECT_EQ(manager->GetCounterText(a, 6250), "-4");
  manager->ExecuteCommand(2501, "", 0);
  EXPECT_EQ(manager->GetCounterText(a, 6250), "-4") << "2501 resets only counts above 0";
  manager->ExecuteCommand(2504, a, 5);
  manager->ExecuteCommand(2501, "", 0);
  EXPECT_EQ(manager->GetCounterText(a, 6250), "0");
  Reported();
  manager->ExecuteCommand(2600, a, 0);
  EXPECT_EQ(Reported(), (std::vector<std::string>{"10000 Unknown workflow command. Command ID: 2600"}));
  EXPECT_EQ(manager->GetCounterText(a, 6251), "");
}

TEST_F(HotFolderTest, ExclusiveAccessWaitsForOtherUsersOfTheFile) {
  SetDword("TestExclusiveFileAccess[bool]", 1);
  Start();
  Write("a.tif", "");
  Write("b.tif", "");
  manager->AddFolder(hot, "tif", "", 2);
  ASSERT_TRUE(OpenFileList::Instance().Lock(Path("A.TIF"), false));  // the list ignores case
  const int holder = ::open((hot + "/b.tif").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(holder, LOCK_SH), 0);
  Pass();
  EXPECT_TRUE(Ready().empty());
  OpenFileList::Instance().UnLock(Path("A.TIF"));
  ::close(holder);
  Pass();
  EXPECT_EQ(Ready().size(), 2u);
}

TEST_F(HotFolderTest, ResetEmptiesEverything) {
  Start();
  Write("a.tif", "");
  manager->AddFolder(hot, "tif", "XML", 2);
  Pass();
  manager->ResetHotFolders();
  EXPECT_EQ(manager->FolderCount(), 0u);
  EXPECT_TRUE(Ready().empty());
  EXPECT_EQ(exports->Count("Deleted"), 1u);
}

TEST_F(HotFolderTest, TheWatchFindsFilesInFoldersMadeLater) {
  Start();
  manager->AddFolder(hot, "tif", "XML", 2);
  fs::create_directories(hot + "/later/deeper");
  Write("later/deeper/new.tif", "");
  const std::string path = Path("later/deeper/new.tif");
  platform::Deadline deadline(10000);
  while (exports->Count("AddJob " + path) == 0 && !deadline.Expired()) {
    Pass();
    platform::SleepMs(2, false);
  }
  EXPECT_EQ(exports->Count("AddJob " + path), 1u);
  Pass();
  EXPECT_EQ(Fresh(), (std::vector<std::string>{path}));
  fs::remove(hot + "/later/deeper/new.tif");
  while (Pass().workflowDeletedJobCount == 0 && !deadline.Expired()) platform::SleepMs(2, false);
  EXPECT_EQ(Gone(), (std::vector<std::string>{path}));
}

}  // namespace
