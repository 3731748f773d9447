// ORVIX_CONCURRENCY_TEST: the open-file list between reader threads and a mover, and the
// moves and deletes of finished job files over real files, also under ThreadSanitizer.
#include "strips/jobfiles/FileHandler.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "platform/Thread.h"
#include "strips/jobfiles/OpenFileList.h"
#include "strips/jobfiles/TiffFileHandler.h"
#include "tests/support/FaultyFileOps.h"
#include "tests/support/ManualPacer.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/JobFileTestSupport.h"

namespace {

namespace fs = std::filesystem;
// Without MOVEFILE_REPLACE_EXISTING, so a move with these flags gets a single try when the
// destination exists.
constexpr uint32_t kPostHandling = FileHandler::MOVEFILE_WRITE_THROUGH | FileHandler::MOVEFILE_COPY_ALLOWED;

// Counts the entries of a code whose text contains a match. Every bit of level must be set in the
// entry, and the default 0 accepts any level. The search is not anchored, so patterns use ^ and $
// where the whole text matters.
int Count(int32_t code, const std::string& pattern, uint32_t level = 0) {
  const std::regex re(pattern);
  int n = 0;
  for (const Error& e : TestEnvironment::ListEntries(code))
    if (std::regex_search(e.GetInfo(), re) && (e.GetLevel() & level) == level) ++n;
  return n;
}

// Escapes regex characters so that a path matches literally: "job.sbx" becomes "job\.sbx", whose
// dot no longer matches any character.
std::string Quote(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// Directory order is unspecified; the comparisons here expect at most one name, so no sorting is
// needed.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

// A reader on a thread of its own: opens the job shared and holds it until Close.
class Reader {
 public:
  // The job is captured by value because callers pass a temporary that is gone before the thread
  // has finished with it.
  explicit Reader(const EXPOSUREJOBSTRUCT& job)
      : thread_("reader", [this, job] {
          try {
            TiffFileHandler handler(job, false, "r", "Reader");
            // Stored before opened_ is set, so a test that has passed WaitOpened reads the final
            // descriptor.
            fd_ = handler.GetFileHandle();
            opened_.Set();
            // The handler lives in this try block, so it keeps its shared lock during the wait and
            // is destroyed when close_ lets the thread go on.
            platform::WaitOne(close_, platform::kInfinite, true);
          } catch (const Error& e) {
            // A refused open stores its code before signalling, so WaitOpened returns true here
            // too and Code() tells the two outcomes apart.
            code_ = e.GetCode();
            opened_.Set();
          }
          return 0;
        }) {}
  ~Reader() { Close(); }
  // True once the open ended (opened or refused).
  bool WaitOpened() { return platform::WaitOne(opened_, 10000, false).status == platform::WaitStatus::Object; }
  // Joins after signalling, so once the thread has ended its handler is gone and a snapshot taken
  // next shows the lower count. The destructor calls this again after an explicit Close.
  void Close() {
    close_.Set();
    thread_.Join(10000);
  }
  int32_t Code() const { return code_.load(); }
  int Fd() const { return fd_.load(); }

 private:
  // Manual reset keeps both events set once signalled, so a Close that comes before the thread
  // reaches its wait is not lost.
  platform::Event opened_{platform::Event::Reset::Manual};
  platform::Event close_{platform::Event::Reset::Manual};
  std::atomic<int32_t> code_{0};
  std::atomic<int> fd_{-1};
  // Must stay the last member: members are built in declaration order, and the thread uses the
  // events and atomics above as soon as it runs.
  platform::Thread thread_;
};

class FileHandlerTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The tests count 2200 traces, which carry the FILE level, so both masks include that bit.
    Error::SetLogMask(0xF | Error::FILE);
    Error::SetGuiMask(0xF | Error::FILE);
    // The list belongs to the whole process, so an entry left by an earlier test would spoil the
    // counts of this one.
    ASSERT_TRUE(OpenFileList::Instance().Snapshot().empty());
    in = env.Dir() + "/in";
    out = env.Dir() + "/out";
    fs::create_directories(in);
    fs::create_directories(out);
    source = in + "/job.sbx";
    TestEnvironment::WriteFile(source, "job data");
  }
  void TearDown() override {
    // Each test must give back all its locks. The Clear that follows keeps one failing test from
    // failing the SetUp of the next.
    EXPECT_TRUE(OpenFileList::Instance().Snapshot().empty());
    OpenFileList::Instance().Clear();
  }
  int64_t Now() { return env.Clock().NowMs(); }

  TestEnvironment env;
  // Built on env's clock, so it must be declared after env. Its waits move that clock forward,
  // which lets the tests check elapsed times exactly.
  ManualPacer stepping{env.Clock(), ManualPacer::Mode::Step};
  std::string in, out, source;
};

// Two shared locks on one path must give one entry with a count of 2, and each Close takes off
// one.
TEST_F(FileHandlerTest, TwoReadersShareOneEntry) {
  Reader first(JobForFile(source));
  Reader second(JobForFile(source));
  ASSERT_TRUE(first.WaitOpened());
  ASSERT_TRUE(second.WaitOpened());
  EXPECT_GE(first.Fd(), 0);
  EXPECT_GE(second.Fd(), 0);
  auto entries = OpenFileList::Instance().Snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].path, source);
  EXPECT_EQ(entries[0].fileCounter, 2);
  EXPECT_FALSE(entries[0].exclusive);
  first.Close();
  entries = OpenFileList::Instance().Snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].fileCounter, 1);
  second.Close();
  EXPECT_TRUE(OpenFileList::Instance().Snapshot().empty());
  // The first Close traces a count of 1 and only the second reaches 0, so exactly one trace
  // matches.
  EXPECT_EQ(Count(2200, R"(^Ref\. \d+: \(FileHandler::UnLock\): filecounter: 0$)", Error::FILE), 1);
}

TEST_F(FileHandlerTest, AReaderIsRefusedWhileAMoveHoldsTheFile) {
  FaultyFileOps ops;
  // -1 stands for "the hook never ran", which keeps that apart from 0, a reader that opened the
  // file.
  int32_t readerCode = -1;
  bool tried = false;
  // The hook runs inside the mover's rename, when the exclusive lock is already held. The mover's
  // thread waits in it for the reader's answer, so the overlap does not depend on timing.
  ops.beforeRename = [&] {
    // Limits the hook to one reader, so the counts of 1 below hold even if the rename is tried
    // again.
    if (tried) return;
    tried = true;
    Reader late(JobForFile(source));
    // A failed assertion leaves only the lambda; readerCode then stays -1 and the check after the
    // move fails as well.
    ASSERT_TRUE(late.WaitOpened());
    readerCode = late.Code();
  };
  FileHandler mover(42, &stepping);
  mover.MoveFile(source, out + "/job.sbx", kPostHandling, 500);
  EXPECT_EQ(readerCode, 2201);
  EXPECT_EQ(Count(2200, R"(^Ref\. \d+: TIFF-File couldn't locked\.$)", Error::FILE | Error::WARNING), 1);
  EXPECT_EQ(Count(2201, "^Ref\\. \\d+: Filename: " + Quote(source) + "$", Error::FATAL), 1);
  EXPECT_TRUE(fs::exists(out + "/job.sbx"));
  EXPECT_FALSE(fs::exists(source));
}

TEST_F(FileHandlerTest, AMoveWaitsForTheReaderAndGivesUpAfterItsTimeOut) {
  Reader reader(JobForFile(source));
  ASSERT_TRUE(reader.WaitOpened());
  const auto before = OpenFileList::Instance().Snapshot();
  const int64_t start = Now();
  FileHandler mover(42, &stepping);
  try {
    mover.MoveFile(source, out + "/job.sbx", kPostHandling, 500);
    FAIL() << "moved an open file";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 2210);
    // Two spaces stand before JobID in the text of a move; the delete test expects one.
    EXPECT_EQ(e.GetInfo(), "Ref. " + std::to_string(mover.ReferenceId()) + ": Filename: " + source + "  JobID: 42");
  }
  EXPECT_EQ(Now() - start, 500);
  // Lock tries at 0, 50, ... 450 are each followed by a wait, and after the tenth the 500 ms are
  // used up.
  EXPECT_EQ(stepping.Entered(), 10);  // every 50 ms
  EXPECT_EQ(Count(2200, "^Ref\\. " + std::to_string(mover.ReferenceId()) + ": TIFF-File couldn't locked\\.$"), 10);
  const auto after = OpenFileList::Instance().Snapshot();
  ASSERT_EQ(after.size(), 1u);
  // Ten refused exclusive tries must leave the reader's entry unchanged, neither counted up nor
  // marked exclusive.
  EXPECT_EQ(after[0].fileCounter, before[0].fileCounter);
  EXPECT_FALSE(after[0].exclusive);
  EXPECT_TRUE(fs::exists(source));

  reader.Close();
  const int64_t retry = Now();
  FileHandler again(42, &stepping);
  again.MoveFile(source, out + "/job.sbx", kPostHandling, 500);
  // With the reader gone, the first lock try and the first rename succeed, so no wait moves the
  // clock.
  EXPECT_EQ(Now(), retry);  // at once
  EXPECT_TRUE(fs::exists(out + "/job.sbx"));
  EXPECT_EQ(Count(2200, "finish moving file: " + Quote(source) + "  with JobID: 42", Error::FILE), 1);
}

TEST_F(FileHandlerTest, AMoveGoesOnAsSoonAsTheReaderCloses) {
  Reader reader(JobForFile(source));
  ASSERT_TRUE(reader.WaitOpened());
  const int64_t start = Now();
  // Closes the reader from within the mover's own third wait, at 150 ms. The lock try that follows
  // succeeds without further waiting, hence the exact 150 below.
  stepping.OnAdvance([&](int64_t now) {
    if (now - start >= 150) reader.Close();
  });
  FileHandler mover(42, &stepping);
  mover.MoveFile(source, out + "/job.sbx", kPostHandling, 500);
  // The hook refers to locals of this test, while stepping is a member of the fixture and outlives
  // them.
  stepping.OnAdvance(nullptr);
  EXPECT_EQ(Now() - start, 150);
  EXPECT_TRUE(fs::exists(out + "/job.sbx"));
}

struct MoveCase {
  const char* name;
  uint32_t flags;
  // Runs after the source is written and while the faulty file operations are in place, so it can
  // change both before it returns the destination path.
  std::function<std::string(FileHandlerTest&, FaultyFileOps&)> prepare;  // the destination
  int32_t code;   // 0: moved
  int err;        // errno in the 2211 text
  // 1 when the move succeeds or gives up at once, 10 when it retries every 50 ms for 500 ms.
  int attempts;   // renames tried on the source
  std::string destContent;  // what the destination holds afterwards ("" none)
};

TEST_F(FileHandlerTest, MovesOfFinishedJobFiles) {
  // A folder on /dev/shm is usually on another file system than the test folder, which makes the
  // move cross devices.
  char shmTemplate[] = "/dev/shm/orvix-move-XXXXXX";
  ASSERT_NE(::mkdtemp(shmTemplate), nullptr);
  const std::string shm = shmTemplate;
  struct stat a {}, b {};
  ASSERT_EQ(::stat(in.c_str(), &a), 0);
  ASSERT_EQ(::stat(shm.c_str(), &b), 0);
  // Where both folders turn out to be on one device, the cross-device error is injected instead,
  // so these cases run on any machine.
  const bool sameDevice = a.st_dev == b.st_dev;
  auto across = [&](FileHandlerTest& t, FaultyFileOps& ops) {
    if (sameDevice) ops.exdevFrom = t.source;  // another file system where the test has none
    return shm + "/job.sbx";
  };
  const std::string big(200000, 'x');
  // An existing destination and a missing folder end after one try, since waiting cannot help. The
  // other failures are retried for the full time. After each failure the source must hold its
  // content, and the destination must be as it was before.
  const MoveCase cases[] = {
      {"existing destination", kPostHandling,
       [](FileHandlerTest& t, FaultyFileOps&) {
         TestEnvironment::WriteFile(t.out + "/job.sbx", "old");
         return t.out + "/job.sbx";
       },
       2211, 17, 1, "old"},
      {"existing destination replaced", FileHandler::MOVEFILE_REPLACE_EXISTING,
       [](FileHandlerTest& t, FaultyFileOps&) {
         TestEnvironment::WriteFile(t.out + "/job.sbx", "old");
         return t.out + "/job.sbx";
       },
       0, 0, 1, "job data"},
      {"missing destination folder", kPostHandling,
       [](FileHandlerTest& t, FaultyFileOps&) { return t.out + "/none/job.sbx"; }, 2211, 2, 1, ""},
      {"other file system", kPostHandling, across, 0, 0, 1, "job data"},
      {"other file system, no copy allowed", 0, across, 2211, 18, 10, ""},
      {"disk full in the copy", kPostHandling,
       [&](FileHandlerTest& t, FaultyFileOps& ops) {
         // 200000 bytes against a write limit of 65536 make the copy fail partway, so a partial
         // destination would show up in the checks.
         TestEnvironment::WriteFile(t.source, big);
         ops.writeLimit = 65536;
         return across(t, ops);
       },
       2211, 28, 10, ""},
      {"source not removable after the copy", kPostHandling,
       [&](FileHandlerTest& t, FaultyFileOps& ops) {
         // The copy succeeds but the source cannot be removed. The move must then fail without
         // leaving the file in both places.
         ops.unlinkErrno[t.source] = EACCES;
         return across(t, ops);
       },
       2211, 13, 10, ""},
  };
  for (const MoveCase& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorList::Instance().Clear();
    // Successful cases move the source away and one case enlarges it, so each case starts with a
    // fresh file.
    TestEnvironment::WriteFile(source, "job data");
    std::string original;
    std::string destination;
    {
      FaultyFileOps ops;
      destination = c.prepare(*this, ops);
      // Read after prepare, which may have replaced the content with the large one.
      original = TestEnvironment::ReadFile(source);
      const int64_t start = Now();
      FileHandler mover(42, &stepping);
      int32_t code = 0;
      std::string info;
      try {
        mover.MoveFile(source, destination, c.flags, 500);
      } catch (const Error& e) {
        code = e.GetCode();
        info = e.GetInfo();
      }
      EXPECT_EQ(code, c.code);
      if (c.code == 2211) {
        EXPECT_EQ(info, "Ref. " + std::to_string(mover.ReferenceId()) + ": Filename: " + source +
                            "  JobID: 42, API-Fehler: " + std::to_string(c.err));
        EXPECT_EQ(mover.LastError(), static_cast<uint32_t>(c.err));
      }
      // A try shows up under one of two call names, so their sum gives the number of tries.
      EXPECT_EQ(ops.Calls("movenoreplace " + source) + ops.Calls("rename " + source), c.attempts);
      // A single try takes no time, whether it succeeds or fails; all other cases use up the 500
      // ms.
      EXPECT_EQ(Now() - start, c.attempts == 1 ? 0 : 500);
    }
    if (c.code == 0) {
      EXPECT_FALSE(fs::exists(source));
    } else {
      EXPECT_EQ(TestEnvironment::ReadFile(source), original);  // the source as it was
    }
    if (c.destContent.empty()) {
      EXPECT_FALSE(fs::exists(destination));
    } else {
      EXPECT_EQ(TestEnvironment::ReadFile(destination), c.destContent);
    }
    // rfind from position 0 tests for a prefix, so only destinations in the shared-memory folder
    // are checked.
    if (destination.rfind(shm, 0) == 0) {  // never a temporary left behind
      EXPECT_EQ(Names(shm), c.destContent.empty() ? std::vector<std::string>{} : std::vector<std::string>{"job.sbx"});
    }
    EXPECT_TRUE(OpenFileList::Instance().Snapshot().empty());
    std::error_code ec;
    // The error_code overloads do not throw, so cleaning up after a case that left no file is
    // harmless.
    fs::remove(destination, ec);
    fs::remove(out + "/job.sbx", ec);
  }
  fs::remove_all(shm);
}

TEST_F(FileHandlerTest, AWriteThroughMoveSyncsTheFileAndItsFolder) {
  FaultyFileOps ops;
  FileHandler mover(42, &stepping);
  mover.MoveFile(source, out + "/job.sbx", FileHandler::MOVEFILE_WRITE_THROUGH, 500);
  // One sync for the file and one for its folder, as the single open of each path shows.
  EXPECT_EQ(ops.Calls("fsync"), 2);
  EXPECT_EQ(ops.Calls("open " + out + "/job.sbx"), 1);
  EXPECT_EQ(ops.Calls("open " + out), 1);
  FileHandler plain(42, &stepping);
  plain.MoveFile(out + "/job.sbx", in + "/back.sbx", 0, 500);
  // Still 2: the second move has no write-through flag and must add no sync.
  EXPECT_EQ(ops.Calls("fsync"), 2);
}

TEST_F(FileHandlerTest, DeletesOfFinishedJobFiles) {
  struct Case {
    const char* name;
    int unlinkErr;     // injected; 0: none
    bool present;
    uint32_t timeoutMs;
    int32_t code;
    int err;
    int attempts;
    // Expected only when the error is EACCES or EPERM and the file is still there; the missing
    // file gets the plain 2211 alone.
    bool readOnlyReport;
  } cases[] = {
      {"deleted", 0, true, 500, 0, 0, 1, false},
      {"refused", EACCES, true, 500, 2211, 13, 10, true},
      {"not permitted", EPERM, true, 500, 2211, 1, 10, true},
      {"missing", 0, false, 500, 2211, 2, 10, false},
      {"retries at most every 5000 ms", EACCES, true, 100000, 2211, 13, 20, true},
  };
  // A missing file is retried ten times as well, since a delete has no early way out. In the last
  // case 100000 / 10 is cut to 5000 ms, which gives 20 tries.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorList::Instance().Clear();
    if (c.present) {
      TestEnvironment::WriteFile(source, "job data");
    } else {
      fs::remove(source);
    }
    FaultyFileOps ops;
    if (c.unlinkErr != 0) ops.unlinkErrno[source] = c.unlinkErr;
    const int64_t start = Now();
    FileHandler deleter(42, &stepping);
    int32_t code = 0;
    std::string info;
    try {
      deleter.DeleteFile(source, c.timeoutMs);
    } catch (const Error& e) {
      code = e.GetCode();
      info = e.GetInfo();
    }
    EXPECT_EQ(code, c.code);
    const std::string ref = "Ref. " + std::to_string(deleter.ReferenceId());
    if (code != 0) {
      EXPECT_EQ(info, ref + ": Filename: " + source + " JobID: 42, API-Fehler: " + std::to_string(c.err));
      // Each failure uses the whole time-out, also with the capped interval: 20 waits of 5000 ms
      // are 100000 ms.
      EXPECT_EQ(Now() - start, c.timeoutMs);
    } else {
      EXPECT_EQ(Count(2200, "finish deleting file: " + Quote(source) + " with JobID: 42", Error::FILE), 1);
    }
    EXPECT_EQ(ops.Calls("unlink " + source), c.attempts);
    EXPECT_EQ(Count(2211, "^" + Quote(ref + ": Unable to delete file '" + source + "' because it is 'read only'") + "$",
                    Error::FILE | Error::WARNING),
              c.readOnlyReport ? 1 : 0);
    // The file remains only if it was there and the delete failed.
    EXPECT_EQ(fs::exists(source), c.present && c.code != 0);
    EXPECT_TRUE(OpenFileList::Instance().Snapshot().empty());
  }
}

// The lock time-out must end the delete with 2210 before any unlink is tried, so the file is still
// there afterwards.
TEST_F(FileHandlerTest, ADeleteWaitsForTheReaderToo) {
  Reader reader(JobForFile(source));
  ASSERT_TRUE(reader.WaitOpened());
  FileHandler deleter(42, &stepping);
  try {
    deleter.DeleteFile(source, 500);
    FAIL() << "deleted an open file";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 2210);
    EXPECT_EQ(e.GetInfo(), "Ref. " + std::to_string(deleter.ReferenceId()) + ": Filename: " + source + " JobID: 42");
  }
  EXPECT_TRUE(fs::exists(source));
}

// Names match whole and without case: a lock on one name never releases or blocks
// another file whose name merely begins with it.
TEST_F(FileHandlerTest, NamesMatchWholeWithoutCase) {
  ASSERT_TRUE(WriteTestTiff(in + "/a.tif"));
  ASSERT_TRUE(WriteTestTiff(in + "/a.tiff"));
  struct Case {
    const char* held;
    const char* wanted;
    bool refused;
  } cases[] = {{"a.tif", "a.tiff", false}, {"a.tiff", "a.tif", false}, {"a.tif", "A.TIF", true},
               {"a.tif", "a.tif", true},   {"a.tif", "a.ti", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.held) + " / " + c.wanted);
    Reader reader(JobForFile(in + "/" + c.held));
    ASSERT_TRUE(reader.WaitOpened());
    // Makes sure the reader holds its lock; otherwise a case expecting no refusal would pass
    // without testing anything.
    ASSERT_EQ(reader.Code(), 0);
    int32_t code = 0;
    try {
      // Opened on the test's own thread and destroyed at the end of the try block, so a granted
      // lock is gone before the snapshot below.
      TiffFileHandler exclusive(JobForFile(in + "/" + c.wanted), true, "r", "NamesMatchWholeWithoutCase");
    } catch (const Error& e) {
      code = e.GetCode();
    }
    EXPECT_EQ(code, c.refused ? 2201 : 0);
    ASSERT_EQ(OpenFileList::Instance().Snapshot().size(), 1u);  // the reader's entry, intact
    EXPECT_EQ(OpenFileList::Instance().Snapshot()[0].fileCounter, 1);
    reader.Close();
  }
}

}  // namespace
