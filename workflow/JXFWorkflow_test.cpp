// The XML status export over real files: the DeviceState and Dockpoint documents from a
// fake machine, their encoding and escaping read back with expat, the settings, and the
// job tickets of followed jobs.
// ORVIX_CONCURRENCY_TEST: the export's threads run under ThreadSanitizer too.
#include "workflow/JXFWorkflow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "app/ErrorList.h"
#include "app/RegistryAccess.h"
#include "platform/Deadline.h"
#include "platform/DrivePacer.h"
#include "tests/support/ExpatDocument.h"
#include "tests/support/FakeMachine.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ThrownError.h"

namespace {

namespace fs = std::filesystem;

const std::string kKey = std::string(kRegistryRootKey) + "Workflow\\JXF\\";

std::vector<Error> Reported() { return ErrorList::Instance().TakeAll(); }

size_t CountReports(const std::vector<Error>& reports, int32_t code, uint32_t level, const std::string& prefix) {
  return static_cast<size_t>(std::count_if(reports.begin(), reports.end(), [&](const Error& e) {
    return e.GetCode() == code && (e.GetLevel() & level) != 0 && e.GetInfo().rfind(prefix, 0) == 0;
  }));
}

EXPOSUREJOBSTRUCT Job(int32_t id, const std::string& file, int32_t dock = 0) {
  EXPOSUREJOBSTRUCT job;
  job.jobID = id;
  SetText(job.fileName, file);
  job.dockpoint = dock;
  return job;
}

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    status = env.Dir() + "/status";
    hot = env.Dir() + "/hot";
    fs::create_directories(status);
    fs::create_directories(hot);
    RegistryAccess reg;
    reg.WriteDword(kKey, "IsActive[bool]", 1);
    reg.WriteString(kKey, "DeviceStatusPath", status);
    reg.WriteDword(kKey, "DeviceStatusUpdateIntervall[s]", 1);
    reg.WriteDword(kKey, "LogDockStatus[bool]", 1);
    reg.WriteDword(kKey, "JobStatusUpdateIntervall[s]", 1);
    reg.WriteDword(kKey, "LogJobStatus[bool]", 1);
    reg.WriteString(kKey, "JobStatusPath", "");
    context.pacer = &pacer;
    context.computerName = "platesetter-north-2";
    context.machine = [this]() -> std::shared_ptr<MachineInterface> {
      std::lock_guard guard(machineMutex);
      return machine;
    };
  }
  void TearDown() override {
    exporter.reset();
    JobProgressTable::Instance().Reset();
  }

  void Start() {
    exporter = std::make_unique<JXFWorkflow>(context);
    Reported();
  }
  std::shared_ptr<FakeMachine> MakeMachine() {
    auto m = std::make_shared<FakeMachine>();
    std::lock_guard guard(machineMutex);
    machine = m;
    return m;
  }
  std::string DevicePath() const { return status + "/DeviceState.xml"; }

  // Waits (bounded) until the document at path parses and satisfies check.
  template <class Check>
  bool WaitFor(const std::string& path, Check check) {
    platform::Deadline deadline(10000);
    while (!deadline.Expired()) {
      const ExpatDocument doc = ExpatDocument::ParseFile(path);
      if (doc.wellFormed && check(doc)) return true;
      platform::SleepMs(1, false);
    }
    return false;
  }
  bool WaitDevice(const std::string& attribute, const std::string& value) {
    return WaitFor(DevicePath(), [&](const ExpatDocument& d) { return d.Attribute("Engine", attribute) == value; });
  }

  TestEnvironment env;
  platform::SteppingDrivePacer pacer{env.Clock()};
  std::string status, hot;
  WorkflowContext context;
  std::mutex machineMutex;
  std::shared_ptr<FakeMachine> machine;
  std::unique_ptr<JXFWorkflow> exporter;
};

TEST_F(ExportTest, WithoutAMachineTheDocumentEqualsTheGoldenOneButForItsTime) {
  Start();
  ASSERT_TRUE(WaitDevice("SpoolerState", "offline"));
  exporter.reset();  // the last document is written the same way
  std::string written = ExpatDocument::ReadFile(DevicePath());
  const std::regex time("Time=\"\\d{14}\"");
  ASSERT_TRUE(std::regex_search(written, time));
  written = std::regex_replace(written, time, "Time=\"TIME\"");
  EXPECT_EQ(written, ExpatDocument::ReadFile(std::string(ORVIX_SOURCE_DIR) + "/workflow/testdata/DeviceState-no-machine.xml"));
  EXPECT_EQ(written.find("\n"), written.find("\r\n") + 1) << "CR LF line ends";
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), std::count(written.begin(), written.end(), '\r'));
}

TEST_F(ExportTest, TheDeviceStateFollowsTheMachine) {
  auto m = MakeMachine();
  m->automationMode = 2;
  Start();
  ASSERT_TRUE(WaitDevice("ExposerState", "ready"));
  EXPECT_TRUE(WaitDevice("SpoolerState", "ready"));
  m->exposureRunning = true;
  EXPECT_TRUE(WaitDevice("ExposerState", "running"));
  exporter->SetAutomationOnline(false);
  EXPECT_TRUE(WaitDevice("ExposerState", "offline")) << "automation offline";
  exporter->SetAutomationOnline(true);
  EXPECT_TRUE(WaitDevice("ExposerState", "running"));
  m->automationMode = 0;
  EXPECT_TRUE(WaitDevice("ExposerState", "offline")) << "manual mode while exposing";
  EXPECT_TRUE(WaitDevice("ProcessorState", "unknown"));
  EXPECT_TRUE(WaitDevice("PreloadState", "unknown"));
}

TEST_F(ExportTest, PlateTypeAndCountsComeFromTheCassetteRows) {
  auto m = MakeMachine();
  JobProgressTable::Instance().Modify([](JOBPROGRESSSTRUCT& t) {
    t.rowByte1[1] = 1;        // cassette 1 selected
    t.moduleInt2[1][0] = 3;   // its auto program: plate type 2
    t.moduleInt2[2][0] = 2;
    t.moduleInt1[2][0] = 17;  // plates of the one cassette with program 2
    t.moduleInt2[4][0] = 2;
    t.moduleInt1[4][0] = 5;
  });
  Start();
  ASSERT_TRUE(WaitDevice("PlateType", "2"));
  EXPECT_TRUE(WaitDevice("PlateCount1", "17"));
  EXPECT_TRUE(WaitDevice("PlateCount2", "5"));
  EXPECT_TRUE(WaitDevice("PlateComment", ""));
}

TEST_F(ExportTest, TextsAreEscapedAndWrittenAsLatin1) {
  auto m = MakeMachine();
  EXPOSUREJOBSTRUCT job = Job(4, hot + "/x.tif");
  SetText(job.plateTypeName, "A&B \"x\" <y> 'q' \xC3\xBC\xE2\x82\xAC");  // ü and € in UTF-8
  job.headSelection = 9;       // the second head's block
  job.pixelsY = 5000;
  job.plateTypeBlock[1].imageHeight = 25400;
  job.plateTypeBlock[1].lightTime = 1.5f;
  m->currentJobs.AddTail(job);
  Start();
  const std::string comment = "LayoutName: A&B \"x\" <y> 'q' \xC3\xBC\xE2\x82\xAC, Resolution: 5000, Light units: 1.50";
  ASSERT_TRUE(WaitDevice("PlateComment", comment));
  const std::string raw = ExpatDocument::ReadFile(DevicePath());
  EXPECT_NE(raw.find("A&amp;B &quot;x&quot; &lt;y&gt; &apos;q&apos; \xFC&#8364;"), std::string::npos);
  EXPECT_TRUE(WaitDevice("SpoolerState", "running"));

  // A block without a height has no resolution.
  job.plateTypeBlock[1].imageHeight = 0;
  SetText(job.plateTypeName, "L");
  m->currentJobs.RemoveAll();
  m->currentJobs.AddTail(job);
  EXPECT_TRUE(WaitDevice("PlateComment", "LayoutName: L, Resolution: 0, Light units: 1.50"));
}

TEST_F(ExportTest, APollingReaderNeverSeesAPartialDocument) {
  auto m = MakeMachine();
  Start();
  ASSERT_TRUE(WaitDevice("SpoolerState", "ready"));
  int reads = 0;
  for (platform::Deadline deadline(300); !deadline.Expired(); ++reads) {
    const ExpatDocument doc = ExpatDocument::ParseFile(DevicePath());
    ASSERT_TRUE(doc.wellFormed) << "read " << reads << ": " << doc.error;
  }
  EXPECT_GT(reads, 10);
}

TEST_F(ExportTest, DockDocumentsOnlyForDocksZeroToThirtyOne) {
  auto m = MakeMachine();
  m->dockIndices = {0, 5, 31, 32, -1};
  m->tableJobs.AddTail(Job(11, "C:\\jobs\\left.tif", 5));
  m->exposureRunning = true;
  m->exposureProgress = 39.6f;
  Start();
  const std::string dock5 = status + "/Dockpoint5.xml";
  ASSERT_TRUE(WaitFor(dock5, [](const ExpatDocument& d) { return d.Attribute("Dockpoint", "JobID") == "11"; }));
  const ExpatDocument doc = ExpatDocument::ParseFile(dock5);
  EXPECT_EQ(doc.Attribute("Dockpoint", "JobName"), "left.tif");
  EXPECT_EQ(doc.Attribute("Dockpoint", "EngineState"), "Exposing");
  EXPECT_EQ(doc.Attribute("Dockpoint", "ExposureProgress"), "40");
  EXPECT_EQ(ExpatDocument::ParseFile(status + "/Dockpoint0.xml").Attribute("Dockpoint", "EngineState"), "Idle");
  // Docks are written in list order, so the last one tells that a whole cycle is on disk.
  EXPECT_TRUE(WaitFor(status + "/Dockpoint31.xml", [](const ExpatDocument&) { return true; }));
  EXPECT_FALSE(fs::exists(status + "/Dockpoint32.xml"));
  EXPECT_FALSE(fs::exists(status + "/Dockpoint-1.xml"));

  m->unloaderIdle = false;
  m->unloadJobs.AddTail(Job(11, "left.tif", 5));
  EXPECT_TRUE(WaitFor(dock5, [](const ExpatDocument& d) { return d.Attribute("Dockpoint", "EngineState") == "Unloading"; }));
}

TEST_F(ExportTest, SettingsOfTheExport) {
  struct Case {
    const char* name;
    uint32_t value;
    int32_t code;
  };
  for (const Case& c : std::vector<Case>{{"DeviceStatusUpdateIntervall[s]", 0, 3507},
                                         {"DeviceStatusUpdateIntervall[s]", 61, 3507},
                                         {"JobStatusUpdateIntervall[s]", 0, 3507},
                                         {"JobStatusUpdateIntervall[s]", 61, 3507}}) {
    RegistryAccess().WriteDword(kKey, c.name, c.value);
    EXPECT_EQ(ThrownError([&] { Start(); }).first, c.code) << c.name << " " << c.value;
    RegistryAccess().WriteDword(kKey, c.name, 1);
  }
  RegistryAccess().DeleteValue(kKey, "IsActive[bool]");
  EXPECT_EQ(ThrownError([&] { Start(); }).first, 3506);
  // A failed first instance leaves nothing behind: the next one starts the export.
  RegistryAccess().WriteDword(kKey, "IsActive[bool]", 1);
  Start();
  EXPECT_TRUE(WaitDevice("SpoolerState", "offline"));
}

TEST_F(ExportTest, AnInactiveExportWritesNothingAndFollowsNoJob) {
  RegistryAccess().WriteDword(kKey, "IsActive[bool]", 0);
  Start();
  exporter->AddJob(hot + "/a.tif");
  EXPECT_EQ(JXFWorkflow::FollowedJobs(), 0u);
  exporter.reset();
  EXPECT_TRUE(fs::is_empty(status));
  EXPECT_TRUE(fs::is_empty(hot));
}

// ---------------------------------------------------------------------------------------
// Job tickets

class TicketTest : public ExportTest {
 protected:
  void SetUp() override {
    ExportTest::SetUp();
    RegistryAccess().WriteDword(kKey, "LogDockStatus[bool]", 0);
    file = hot + "/Plate1.tif";
    std::ofstream(file) << "";
    ticket = hot + "/Plate1.xml";
  }
  bool WaitTicket(const std::string& step, const std::string& state, const std::string& info) {
    return WaitFor(ticket, [&](const ExpatDocument& d) {
      return d.Attribute("JobTicket", "ProcessStep") == step && d.Attribute("JobTicket", "JobState") == state &&
             d.Attribute("JobTicket", "JobStateInfo") == info;
    });
  }
  bool WaitJobGone(FakeMachine& m) {
    platform::Deadline deadline(10000);
    while (m.jobStateList.GetJobIdByName(file) != 0 && !deadline.Expired()) platform::SleepMs(1, false);
    return m.jobStateList.GetJobIdByName(file) == 0;
  }
  void SetResult(FakeMachine& m, int32_t result) { m.jobStateList.SetJobResult(7, result); }

  std::string file, ticket;
};

TEST_F(TicketTest, AJobNeverListedIsUnknownAndNotStarted) {
  MakeMachine();
  Start();
  exporter->AddJob(file);
  EXPECT_TRUE(WaitTicket("unknown", "not_started", " "));
  const ExpatDocument doc = ExpatDocument::ParseFile(ticket);
  EXPECT_EQ(doc.Attribute("JobTicket", "JobName"), "Plate1.tif");
  EXPECT_EQ(doc.Attribute("JobTicket", "EngineName"), "platesetter-nor");
  // Written again every interval: the clock the interval runs on moves the time stamp.
  const std::string first = doc.Attribute("JobTicket", "Time");
  EXPECT_TRUE(WaitFor(ticket, [&](const ExpatDocument& d) {
    return d.Attribute("JobTicket", "Time") != first && d.Attribute("JobTicket", "JobState") == "not_started";
  }));
  // The ticket is written again every interval through its temporary name, which may
  // exist for a moment; once the export has ended it never stays.
  exporter.reset();
  EXPECT_FALSE(fs::exists(hot + "/Plate1.tmp")) << "written through the temporary name and moved";
  EXPECT_TRUE(fs::exists(ticket));
}

TEST_F(TicketTest, StateBlockResults) {
  struct Step {
    int32_t result;
    const char* step;
    const char* state;
    const char* info;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool finished;
  };
  const std::vector<Case> cases = {
      {"done after exposing",
       {{3703, "exposing", "in_progress", "exposing plate on position 2 ; 40% done"},
        {0, "exposing", "completed", "exposure sucessful"}},
       true},
      {"done never seen exposing", {{0, "unknown", "not_started", "unknown"}}, false},
      {"waiting", {{-1, "spooling", "in_progress", " "}}, false},
      {"cancelled", {{3709, "exposing", "aborted", "User cancel."}}, true},
      {"cancelled in the upper half", {{243073024, "exposing", "aborted", "User cancel."}}, true},
      {"failed", {{712, "exposing", "aborted", "Error while exposing."}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ticket);
    auto m = MakeMachine();
    m->exposureProgress = 40.4f;
    m->jobStateList.AddTail(Job(7, file, 2));
    SetResult(*m, c.steps.front().result);
    Start();
    exporter->AddJob(file);
    for (const Step& s : c.steps) {
      SetResult(*m, s.result);
      EXPECT_TRUE(WaitTicket(s.step, s.state, s.info)) << s.result;
    }
    if (c.finished) {
      EXPECT_TRUE(WaitJobGone(*m)) << "removed from the machine's job states";
      EXPECT_EQ(JXFWorkflow::FollowedJobs(), 1u) << "still followed until deleted";
    } else {
      EXPECT_NE(m->jobStateList.GetJobIdByName(file), 0);
    }
    exporter->DeleteJob(file);
    EXPECT_EQ(JXFWorkflow::FollowedJobs(), 0u);
    exporter.reset();
  }
}

// A file moved away (the post-handling does so at the job's end) leaves the job list at
// once, and its ticket still follows the machine's job to the end.
TEST_F(TicketTest, AJobWhoseFileIsGoneIsFollowedToItsEnd) {
  struct Case {
    const char* name;
    int32_t before;  // the result when the file disappears
    int32_t end;
    const char* state;
    const char* info;
  };
  const std::vector<Case> cases = {
      {"completed after the move", 3703, 0, "completed", "exposure sucessful"},
      {"failed after the move", 3703, 712, "aborted", "Error while exposing."},
      {"moved while waiting, then failed", -1, 2022, "aborted", "Error while exposing."},
      {"cancelled after the move", 3703, 3709, "aborted", "User cancel."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ticket);
    auto m = MakeMachine();
    m->exposureProgress = 10.0f;
    m->jobStateList.AddTail(Job(7, file, 0));
    SetResult(*m, c.before);
    Start();
    exporter->AddJob(file);
    ASSERT_TRUE(WaitTicket(c.before == -1 ? "spooling" : "exposing", "in_progress",
                           c.before == -1 ? " " : "exposing plate on position 0 ; 10% done"));
    fs::remove(file);
    exporter->DeleteJob(file);
    EXPECT_EQ(JXFWorkflow::FollowedJobs(), 0u) << "left the job list at once";
    SetResult(*m, c.end);
    EXPECT_TRUE(WaitTicket("exposing", c.state, c.info));
    EXPECT_TRUE(WaitJobGone(*m)) << "removed from the machine's job states at its end";
    // A new file of the same name is followed anew.
    std::ofstream(file) << "";
    exporter->AddJob(file);
    EXPECT_EQ(JXFWorkflow::FollowedJobs(), 1u);
    EXPECT_EQ(CountReports(Reported(), 3505, Error::DEBUG, ""), 0u);
    exporter.reset();
  }
}

TEST_F(TicketTest, AJobIsFollowedOncePerExactPath) {
  const std::string other = hot + "/PLATE1.TIF";  // another file on Linux, with a ticket of its own
  std::ofstream(other) << "";
  Start();
  exporter->AddJob(file);
  exporter->AddJob(file);
  EXPECT_EQ(JXFWorkflow::FollowedJobs(), 1u);
  EXPECT_EQ(CountReports(Reported(), 3505, Error::DEBUG, "JobStateThread: Job "), 1u);
  exporter->AddJob(other);
  EXPECT_EQ(JXFWorkflow::FollowedJobs(), 2u);
  EXPECT_TRUE(WaitTicket("unknown", "not_started", "unknown")) << "no machine";
  EXPECT_TRUE(WaitFor(hot + "/PLATE1.xml", [](const ExpatDocument& d) {
    return d.Attribute("JobTicket", "JobName") == "PLATE1.TIF";
  }));
  exporter->DeleteJob(other);
  EXPECT_EQ(JXFWorkflow::FollowedJobs(), 1u);
  exporter->DeleteJob(file);
  EXPECT_EQ(JXFWorkflow::FollowedJobs(), 0u);
  EXPECT_EQ(CountReports(Reported(), 3502, Error::WARNING, ""), 0u) << "each ended within its bound";
}

TEST_F(TicketTest, NamesOutsideLatin1AreReferencesAndReadBackEqual) {
  const std::string name = "Pl\xC3\xBCte\xE2\x82\xAC";  // Plüte€
  file = hot + "/" + name + ".tif";
  std::ofstream(file) << "";
  ticket = hot + "/" + name + ".xml";
  Start();
  exporter->AddJob(file);
  ASSERT_TRUE(WaitTicket("unknown", "not_started", "unknown"));
  EXPECT_EQ(ExpatDocument::ParseFile(ticket).Attribute("JobTicket", "JobName"), name + ".tif");
  EXPECT_NE(ExpatDocument::ReadFile(ticket).find("JobName =\"Pl\xFCte&#8364;.tif\""), std::string::npos);
}

TEST_F(TicketTest, TicketsGoToTheJobStatusFolderWhenOneIsSet) {
  fs::create_directories(env.Dir() + "/tickets");
  RegistryAccess().WriteString(kKey, "JobStatusPath", env.Dir() + "/tickets/");
  Start();
  exporter->AddJob(file);
  ticket = env.Dir() + "/tickets/Plate1.xml";
  EXPECT_TRUE(WaitTicket("unknown", "not_started", "unknown"));
  EXPECT_EQ(JXFWorkflow::TicketName("/t", "/hot/noext", "xml"), "/t/xml");
  EXPECT_EQ(JXFWorkflow::TicketName("/t/", "/hot/a.b.tif", "tmp"), "/t/a.b.tmp");
}

TEST_F(TicketTest, ALinkPlantedAtTheTemporaryNameIsNotFollowed) {
  const std::string victim = env.Dir() + "/victim.txt";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, hot + "/Plate1.tmp");
  Start();
  exporter->AddJob(file);
  platform::Deadline deadline(10000);
  std::vector<Error> reports;
  while (CountReports(reports, 3515, Error::INFO, "filename: " + hot + "/Plate1.tmp") == 0 && !deadline.Expired()) {
    for (Error& e : Reported()) reports.push_back(e);
    platform::SleepMs(1, false);
  }
  EXPECT_GE(CountReports(reports, 3515, Error::INFO, "filename: " + hot + "/Plate1.tmp"), 1u);
  exporter.reset();
  EXPECT_EQ(ExpatDocument::ReadFile(victim), "keep");
  EXPECT_FALSE(fs::exists(ticket));
}

TEST_F(TicketTest, AFolderInTheTicketsPlaceIsRetriedAndWarned) {
  fs::create_directories(ticket);
  Start();
  exporter->AddJob(file);
  platform::Deadline deadline(10000);
  std::vector<Error> reports;
  while (CountReports(reports, 3516, Error::WARNING, "filename: " + ticket) < 2 && !deadline.Expired()) {
    for (Error& e : Reported()) reports.push_back(e);
    platform::SleepMs(1, false);
  }
  EXPECT_GE(CountReports(reports, 3516, Error::WARNING, "filename: " + ticket), 2u) << "it goes on";
  EXPECT_GE(CountReports(reports, 3516, Error::INFO, "Starting retry. filename: " + ticket), 20u);
}

}  // namespace
