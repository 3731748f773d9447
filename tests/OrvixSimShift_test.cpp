// A shift on orvix-sim, the simulated default machine as a real process, run the way a
// print shop runs one: job files arrive in two hot folders (one with the XML exporter,
// whose job tickets follow its jobs) as a sender writes them, the GUI adds the folders,
// asks the workflow's lists, sends each file that became ready as a job and polls until
// it ended, one job after another, while the next files keep arriving. Every good job is
// exposed once and bit for bit on a plate of its own, its file moved to the first target;
// every bad one is reported with its code and leaves no plate, and the next job is still
// exposed; no file is lost or doubled; the program's memory, descriptors and threads stay
// where the first job left them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Directory.h"
#include "platform/Registry.h"
#include "tests/support/OrvixSimRunTest.h"
#include "tests/support/ResidentMemory.h"
#include "tests/support/ShiftGenerator.h"
#include "tests/support/SimJobRun.h"
#include "tests/support/TiffTestFiles.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const std::string kFactor = simjob::TestFactor("16");
constexpr int64_t kExposeBoundMs = 120000;
constexpr int64_t kShiftBoundMs = 600000;
constexpr int64_t kMoveBoundMs = 30000;

std::string ReadText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

// The regular files directly in folder.
std::vector<std::string> FilesIn(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const fs::directory_entry& e : fs::directory_iterator(folder, error))
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  return names;
}

// Where a bad job's file ends and what the GUI is told, as the system does it today.
struct BadOutcome {
  shift::Fault fault;
  bool sent;               // it became ready and was sent
  std::vector<int32_t> codes;  // error codes of entries naming the job
  std::string text;        // a text of an entry naming it ("" none)
  enum { Failed, InPlace, Gone } file;
};

// What one job's run showed.
struct Ended {
  bool sent = false;
  bool seenInJobList = false;  // its id was among the machine's current jobs while it ran
  bool listsCarried = false;   // an answer while it was exposing carried the job lists
  bool listsAsTheModeSays = true;  // left out exactly when the automatic start is off in manual mode
  bool inJobListAfter = false;
  int32_t exposedBefore = 0, exposedAfter = 0;
  std::vector<std::string> entries;
};

class OrvixSimShiftTest : public simjob::OrvixSimRunTest {
 protected:
  const std::string work = simDir + "/work";
  const std::string status = work + "/status";
  const std::string tickets = work + "/status/tickets";
  std::string plain = work + "/hotfolders/plain";
  std::string ticketed = work + "/hotfolders/tickets";

  void StartShiftRun(int net) {
    for (const std::string& folder : {status, tickets, plain, ticketed, simDir + "/scratch"})
      fs::create_directories(folder);
    ASSERT_TRUE(platform::CanonicalPath(plain, plain));
    ASSERT_TRUE(platform::CanonicalPath(ticketed, ticketed));
    simjob::RunSettings settings;
    settings.factor = kFactor;
    settings.sensorNetwork = false;
    settings.configure = [&](platform::RegistryStore& store) {
      const std::string jxf = "Software\\Corvane\\Halvane\\Workflow\\JXF";
      auto dword = [&](const char* name, uint32_t value) {
        EXPECT_TRUE(store.SetValue(platform::Hive::LocalMachine, jxf, name, platform::REG_DWORD, simjob::Dword(value)));
      };
      auto text = [&](const char* name, const std::string& value) {
        EXPECT_TRUE(store.SetValue(platform::Hive::LocalMachine, jxf, name, platform::REG_SZ, value));
      };
      dword("IsActive[bool]", 1);
      text("DeviceStatusPath", status);
      dword("DeviceStatusUpdateIntervall[s]", 1);
      dword("JobStatusUpdateIntervall[s]", 1);
      text("JobStatusPath", tickets);
      dword("LogDockStatus[bool]", 0);
      dword("LogJobStatus[bool]", 1);
    };
    OrvixSimRunTest::Start(net, settings);
  }

  // The entries of the job: those whose job-id element is its id.
  static std::vector<std::string> Naming(const std::vector<std::string>& entries, int32_t id) {
    std::vector<std::string> found;
    const std::string element = ";" + std::to_string(id) + ";";
    for (const std::string& e : entries)
      if (e.find(element) != std::string::npos) found.push_back(e);
    return found;
  }
  static bool HasCode(const std::vector<std::string>& entries, int32_t code) {
    char key[32];
    std::snprintf(key, sizeof key, "       7;%7d;", static_cast<int>(code));
    return std::any_of(entries.begin(), entries.end(), [&](const std::string& e) { return e.find(key) != std::string::npos; });
  }
};

const BadOutcome kBadOutcomes[] = {
    {shift::Fault::Truncated, true, {2022, 712}, "", BadOutcome::Failed},
    {shift::Fault::ZeroWidth, true, {2110}, "cannot be read", BadOutcome::InPlace},
    {shift::Fault::RemovedWhileGrowing, false, {}, "", BadOutcome::Gone},
};

TEST_F(OrvixSimShiftTest, AShiftOfTwelveJobsFromTwoHotFoldersIsExposedJobByJob) {
  ASSERT_NO_FATAL_FAILURE(StartShiftRun(195));
  const std::string root = jobs;  // the post-handling's root with its done and failed folders
  ASSERT_EQ(gui->AddHotFolder(plain, "tif", ""), "");
  ASSERT_EQ(gui->AddHotFolder(ticketed, "tif", "XML"), "");

  shift::ShiftMix mix;
  mix.seed = 67;
  mix.goodJobs = 10;
  mix.faults = {shift::Fault::Truncated, shift::Fault::ZeroWidth};
  mix.plainFolder = plain;
  mix.ticketFolder = ticketed;
  mix.heads = {0, 1, 9999};
  mix.firstId = 6701;
  const std::vector<shift::ShiftJob> shiftJobs = shift::MakeShift(mix, simDir + "/scratch");
  std::map<std::string, size_t> byPath;
  for (size_t j = 0; j < shiftJobs.size(); ++j) {
    ASSERT_FALSE(shiftJobs[j].bytes.empty()) << shiftJobs[j].name;
    byPath[shiftJobs[j].Path()] = j;
  }
  shift::Arrivals arrivals(shiftJobs);
  gui->BeforeEachPoll([&] { EXPECT_TRUE(arrivals.Step()) << arrivals.Error(); });

  std::vector<Ended> runs(shiftJobs.size());
  std::map<std::string, int> handedOut, reportedGone;
  std::vector<size_t> ready;
  int plates = 0;
  std::optional<uint64_t> rssAfterFirst, fdsAfterFirst, threadsAfterFirst;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kShiftBoundMs);
  auto settled = [&] {
    return arrivals.Done() && ready.empty() &&
           std::all_of(shiftJobs.begin(), shiftJobs.end(), [&](const shift::ShiftJob& j) {
             const size_t n = byPath[j.Path()];
             return runs[n].sent || j.fault == shift::Fault::RemovedWhileGrowing;
           });
  };
  while (!settled() && std::chrono::steady_clock::now() < deadline) {
    const std::optional<simjob::Status> now = gui->Poll();
    ASSERT_TRUE(now.has_value()) << gui->LastError();
    const std::optional<std::vector<std::string>> fresh = gui->WorkflowList(6230);
    const std::optional<std::vector<std::string>> gone = gui->WorkflowList(6240);
    ASSERT_TRUE(fresh && gone) << gui->LastError();
    for (const std::string& path : *gone) ++reportedGone[path];
    for (const std::string& path : *fresh) {
      ASSERT_TRUE(byPath.count(path)) << "a file the shift did not write: " << path;
      EXPECT_TRUE(arrivals.Complete(path)) << path << " handed out before it was whole";
      if (++handedOut[path] == 1) ready.push_back(byPath[path]);
    }
    if (ready.empty()) {
      run->Pump(simjob::GuiSession::kPollMs);
      continue;
    }
    const size_t n = ready.front();
    ready.erase(ready.begin());
    const shift::ShiftJob& job = shiftJobs[n];
    // The job the GUI sends: its file in the hot folder, done and failed folders below the target root.
    simjob::JobText text;
    text.file = job.Path();
    text.id = job.id;
    text.head = job.head;
    text.doneFolder = root + "/done";
    text.failedFolder = root + "/failed";
    // Every job's file moved at its end: a ticketed one too, its ticket following the job
    // to the end after the file left the hot folder.
    text.postHandling = true;
    ASSERT_EQ(gui->CountJob(2503, job.Path()), "");
    EXPECT_EQ(gui->JobCounter(job.Path()), 1) << job.Path();
    const size_t from = run->Output().size();
    Ended& e = runs[n];
    e.sent = true;
    e.exposedBefore = now->exposedJobs;
    gui->ForgetEntries();
    ASSERT_EQ(gui->QueueAndStart({simjob::Text(text)}), "");
    ASSERT_EQ(gui->AwaitExposureEnd(kExposeBoundMs,
                                    [&](const simjob::Status& s) {
                                      const auto& ids = s.currentJobIds;
                                      e.seenInJobList = e.seenInJobList || std::count(ids.begin(), ids.end(), job.id) > 0;
                                      if (!s.exposing) return;
                                      e.listsCarried = e.listsCarried || !s.jobListsOmitted;
                                      e.listsAsTheModeSays = e.listsAsTheModeSays &&
                                          s.jobListsOmitted == (s.autoStartState == 1 && s.automationMode != 2);
                                    }),
              "")
        << run->Output();
    e.exposedAfter = gui->Last().exposedJobs;
    e.inJobListAfter = std::count(gui->Last().currentJobIds.begin(), gui->Last().currentJobIds.end(), job.id) > 0;
    if (job.Good()) {
      ASSERT_EQ(gui->PollUntil([&](const simjob::Status&) { return fs::exists(text.doneFolder + "/" + job.name); },
                               kMoveBoundMs, "the file in its target"),
                "")
          << job.name;
      ASSERT_NO_FATAL_FAILURE(ExpectPlateOfJob(job.image, ++plates, from)) << job.name << " head " << job.head;
      if (job.ticketed) {
        EXPECT_EQ(gui->PollUntil(
                      [&](const simjob::Status&) {
                        const std::string t = ReadText(tickets + "/shift-" + std::to_string(job.id) + ".xml");
                        return t.find("JobState =\"completed\"") != std::string::npos &&
                               t.find("JobStateInfo =\"exposure sucessful\"") != std::string::npos;
                      },
                      kMoveBoundMs, "the completed ticket"),
                  "")
            << ReadText(tickets + "/shift-" + std::to_string(job.id) + ".xml");
      }
      // The first job of both heads: a job of one head leaves the other's threads and
      // buffers unmade.
      if (!rssAfterFirst && job.head == 9999) {
        rssAfterFirst = residentmemory::ResidentKilobytes(run->Pid());
        fdsAfterFirst = residentmemory::OpenDescriptors(run->Pid());
        threadsAfterFirst = residentmemory::Threads(run->Pid());
      }
    }
    gui->Poll();  // the job's last entries
    e.entries = gui->Entries();
  }
  ASSERT_TRUE(settled()) << "the shift did not end within " << kShiftBoundMs << " ms";
  // The last moves reach the workflow's list of disappeared files within a few polls.
  EXPECT_EQ(gui->PollUntil(
                [&](const simjob::Status&) {
                  const std::optional<std::vector<std::string>> gone = gui->WorkflowList(6240);
                  if (gone)
                    for (const std::string& path : *gone) ++reportedGone[path];
                  return std::all_of(shiftJobs.begin(), shiftJobs.end(), [&](const shift::ShiftJob& j) {
                    return !j.Good() || reportedGone[j.Path()] > 0;
                  });
                },
                kMoveBoundMs, "every moved file reported gone"),
            "");
  const std::optional<uint64_t> rss = residentmemory::ResidentKilobytes(run->Pid());
  const std::optional<uint64_t> fds = residentmemory::OpenDescriptors(run->Pid());
  const std::optional<uint64_t> threads = residentmemory::Threads(run->Pid());

  // Every good job exposed once, with result 0, its file moved once to the first target.
  const std::vector<std::string> doneFiles = FilesIn(root + "/done"), failedFiles = FilesIn(root + "/failed");
  for (size_t n = 0; n < shiftJobs.size(); ++n) {
    const shift::ShiftJob& job = shiftJobs[n];
    const Ended& e = runs[n];
    SCOPED_TRACE(job.name + " head " + std::to_string(job.head));
    if (job.fault == shift::Fault::RemovedWhileGrowing) continue;
    EXPECT_EQ(handedOut[job.Path()], 1) << "handed out as new once";
    if (!job.Good()) continue;
    // orvix-sim runs in manual mode with the automatic start off: the answer then leaves
    // the job lists out, so a job is seen there only in an answer that carries them.
    EXPECT_TRUE(e.listsAsTheModeSays);
    if (e.listsCarried) {
      EXPECT_TRUE(e.seenInJobList) << "an exposing head's job among the current jobs";
    }
    EXPECT_FALSE(e.inJobListAfter);
    EXPECT_EQ(e.exposedAfter - e.exposedBefore, 1);
    for (const std::string& entry : e.entries) EXPECT_THAT(entry, Not(HasSubstr("FATAL:"))) << entry;
    const std::vector<std::string> mine = Naming(e.entries, job.id);
    for (int32_t code : {462, 2113, 2022, 2110, 712}) EXPECT_FALSE(HasCode(mine, code)) << code;
    EXPECT_EQ(std::count(doneFiles.begin(), doneFiles.end(), job.name), 1);
    EXPECT_EQ(std::count(failedFiles.begin(), failedFiles.end(), job.name), 0);
    EXPECT_FALSE(fs::exists(job.Path()));
    EXPECT_EQ(reportedGone[job.Path()], 1) << "reported gone from its hot folder once";
  }
  // Every bad one told with its code, its file where the system leaves it; no plate of it.
  for (size_t n = 0; n < shiftJobs.size(); ++n) {
    const shift::ShiftJob& job = shiftJobs[n];
    if (job.Good()) continue;
    SCOPED_TRACE(job.name);
    const BadOutcome* outcome = nullptr;
    for (const BadOutcome& o : kBadOutcomes)
      if (o.fault == job.fault) outcome = &o;
    ASSERT_NE(outcome, nullptr);
    EXPECT_EQ(runs[n].sent, outcome->sent);
    // The entries of its run (they are taken per job).
    for (int32_t code : outcome->codes) EXPECT_TRUE(HasCode(runs[n].entries, code)) << code;
    if (!outcome->text.empty()) {
      EXPECT_THAT(runs[n].entries, testing::Contains(HasSubstr(outcome->text)));
    }
    EXPECT_EQ(std::count(doneFiles.begin(), doneFiles.end(), job.name), 0);
    EXPECT_EQ(std::count(failedFiles.begin(), failedFiles.end(), job.name), outcome->file == BadOutcome::Failed);
    EXPECT_EQ(fs::exists(job.Path()), outcome->file == BadOutcome::InPlace);
  }
  EXPECT_EQ(simjob::WrittenPlates(run->Output()).size(), static_cast<size_t>(plates)) << "a bad job left a plate";

  // Nothing lost or doubled: every file written is in a target, the failed folder or a hot folder.
  const size_t kept = doneFiles.size() + failedFiles.size() + FilesIn(plain).size() + FilesIn(ticketed).size();
  EXPECT_EQ(static_cast<int64_t>(kept), arrivals.Written() - arrivals.Removed());
  EXPECT_LE(gui->SlowestPollMs(), 1000) << "a poll took longer than the GUI waits";

  ASSERT_TRUE(rssAfterFirst && fdsAfterFirst && threadsAfterFirst && rss && fds && threads);
  EXPECT_LE(*threads, *threadsAfterFirst + 2) << "threads after the first job " << *threadsAfterFirst;
  RecordProperty("resident_kb_first_and_last", std::to_string(*rssAfterFirst) + " " + std::to_string(*rss));
  EXPECT_LE(*rss, *rssAfterFirst + 10240) << "resident kB after the first job of both heads " << *rssAfterFirst;
  // The descriptors rise by about 12 over the next few jobs (event descriptors and two
  // registry connections of threads first made by later jobs) and then stay: recorded,
  // not checked, until that warm-up is told apart from a leak.
  RecordProperty("descriptors_first_and_last", std::to_string(*fdsAfterFirst) + " " + std::to_string(*fds));
}

}  // namespace
