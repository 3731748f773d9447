// ORVIX_CONCURRENCY_TEST: handler threads joined by Shutdown while they wait, also under
// ThreadSanitizer. The other cases run the handler body over real files in temporary roots.
#include "machine/PostHandler.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/Error.h"
#include "machine/PostHandlerRoots.h"
#include "platform/Deadline.h"
#include "platform/FileOps.h"
#include "platform/LastError.h"
#include "platform/Registry.h"
#include "strips/jobfiles/OpenFileList.h"
#include "tests/support/PostHandlerRootsRegistry.h"
#include "tests/support/ManualPacer.h"
#include "tests/support/TestEnvironment.h"

namespace {

namespace fs = std::filesystem;

int Count(int32_t code, const std::string& pattern = "", uint32_t level = 0) {
  return TestEnvironment::CountEntries(code, pattern, level);
}

// Fails the no-replace rename of one source with a chosen errno; the rest goes to the system.
class RefusingMoves : public platform::FileOps {
 public:
  RefusingMoves(std::string source, int error) : source_(std::move(source)), error_(error) {
    platform::SetFileOps(this);
  }
  ~RefusingMoves() override { platform::SetFileOps(nullptr); }
  bool MoveNoReplace(const std::string& from, const std::string& to) override {
    if (from == source_) {
      ++refused;
      platform::SetLastErrorFromErrno(error_);
      return false;
    }
    return FileOps::MoveNoReplace(from, to);
  }
  std::atomic<int> refused{0};

 private:
  std::string source_;
  int error_;
};

class PostHandlerTest : public ::testing::Test {
 protected:
  PostHandlerTest() {
    SetRoots("JobRoots", {Dir("jobs")});
    SetRoots("TargetRoots", {Dir("done"), Dir("failed")});
    env_.Store().SetValue(platform::Hive::LocalMachine, PostHandlerRoots::Key(), "PostHandlingTimeout[ms]",
                          platform::REG_DWORD, std::string("\xF4\x01\0\0", 4));
  }

  std::string Dir(const std::string& name) {
    const std::string path = env_.Dir() + "/" + name;
    fs::create_directories(path);
    return path;
  }
  void SetRoots(const char* name, const std::vector<std::string>& roots) {
    machinetest::WritePostHandlerRoots(env_.Store(), name, roots);
  }
  std::string Job(const std::string& name, const std::string& contents = "job") {
    const std::string path = Dir("jobs") + "/" + name;
    TestEnvironment::WriteFile(path, contents);
    return path;
  }
  POSTHANDLERPARAM Param(const std::string& file, int32_t choice, int32_t result = 0) {
    POSTHANDLERPARAM p;
    p.jobId = 17;
    p.fileName = file;
    p.postHandling = choice;
    p.destination1 = env_.Dir() + "/done";
    p.destination2 = env_.Dir() + "/failed";
    p.result = result;
    return p;
  }
  void Run(const POSTHANDLERPARAM& p) { PostHandler::Run(p, pacer_); }

  TestEnvironment env_;
  platform::SteppingDrivePacer pacer_{env_.Clock()};
};

TEST_F(PostHandlerTest, DeleteRemovesOnlyTheFilesOfDoneJobs) {
  struct Case {
    const char* name;
    int32_t result;
    bool kept;
    int32_t code;  // the warning that tells why it stayed, 0 none
  };
  for (const Case& c : {Case{"done.tif", 0, false, 0}, Case{"failed.tif", 712, true, 3519},
                        Case{"a.sbx", 0, true, 3513}, Case{"A.SBX", 0, true, 3513}}) {
    SCOPED_TRACE(c.name);
    ErrorList::Instance().Clear();
    const std::string file = Job(c.name);
    Run(Param(file, 1, c.result));
    EXPECT_EQ(fs::exists(file), c.kept);
    if (c.code != 0) {
      EXPECT_EQ(Count(c.code, c.name, Error::WARNING), 1);
    }
    EXPECT_EQ(Count(3512), 0);
  }
  Run(Param(env_.Dir() + "/jobs/missing.tif", 1));
  EXPECT_EQ(Count(3514, "missing.tif", Error::WARNING), 1);
}

TEST_F(PostHandlerTest, MoveGoesToTheFirstFolderOrForAFailedJobToTheSecond) {
  const std::string good = Job("good.tif", "good");
  Run(Param(good, 2));
  EXPECT_FALSE(fs::exists(good));
  EXPECT_EQ(TestEnvironment::ReadFile(env_.Dir() + "/done/good.tif"), "good");

  const std::string bad = Job("bad.tif", "bad");
  Run(Param(bad, 2, 501));
  EXPECT_EQ(TestEnvironment::ReadFile(env_.Dir() + "/failed/bad.tif"), "bad");
  EXPECT_EQ(Count(3520, "bad.tif", Error::WARNING), 1);
  EXPECT_EQ(Count(3510), 0);
}

// A move first clears its destination folder of copies that interrupted moves left
// there: each is reported once, as it goes; a copy still held by its move stays.
TEST_F(PostHandlerTest, AMoveRemovesTheCopiesOfInterruptedMovesInItsFolder) {
  const std::string ours = std::string(platform::kMoveCopyPrefix);
  const std::string dead = env_.Dir() + "/done/" + ours + "old.tif.Qw3rTy";
  const std::string live = env_.Dir() + "/done/" + ours + "busy.tif.As4dFg";
  TestEnvironment::WriteFile(dead, "half");
  TestEnvironment::WriteFile(live, "half");
  const int held = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  for (const char* name : {"one.tif", "two.tif"}) {
    SCOPED_TRACE(name);
    Run(Param(Job(name, name), 2));
    EXPECT_EQ(TestEnvironment::ReadFile(env_.Dir() + "/done/" + name), name);
    EXPECT_FALSE(fs::exists(dead));
    EXPECT_TRUE(fs::exists(live));
    EXPECT_EQ(Count(3508, "old\\.tif", Error::INFO), 1);
    EXPECT_EQ(Count(3508, "busy\\.tif"), 0);
  }
  ::close(held);
  // A failed job's folder is cleared as its move goes there.
  const std::string failedCopy = env_.Dir() + "/failed/" + ours + "bad.tif.Zx5cVb";
  TestEnvironment::WriteFile(failedCopy, "half");
  Run(Param(Job("bad.tif", "bad"), 2, 501));
  EXPECT_FALSE(fs::exists(failedCopy));
  EXPECT_EQ(Count(3508, "bad\\.tif", Error::INFO), 1);
}

// The first pass of a handler clears every folder below the target roots, whatever job
// it handles; later passes only the folder their move goes to.
TEST_F(PostHandlerTest, TheFirstPassClearsEveryFolderBelowTheTargetRoots) {
  const std::string ours = std::string(platform::kMoveCopyPrefix);
  const std::string deep = Dir("done/2025/March") + "/" + ours + "deep.tif.Aa1Bb2";
  const std::string other = Dir("failed/old") + "/" + ours + "other.tif.Cc3Dd4";
  TestEnvironment::WriteFile(deep, "half");
  TestEnvironment::WriteFile(other, "half");
  PostHandler handler(&pacer_);
  auto pass = [&](const POSTHANDLERPARAM& p) {
    handler.Start(p);
    const platform::Deadline deadline(10000);
    while (handler.Pending() != 0 && !deadline.Expired()) platform::SleepMs(1, false);
    ASSERT_EQ(handler.Pending(), 0u);
  };
  ASSERT_NO_FATAL_FAILURE(pass(Param(Job("first.tif"), 1)));  // a delete: no folder of its own
  EXPECT_FALSE(fs::exists(deep));
  EXPECT_FALSE(fs::exists(other));
  EXPECT_EQ(Count(3508, "deep\\.tif", Error::INFO), 1);
  EXPECT_EQ(Count(3508, "other\\.tif", Error::INFO), 1);

  TestEnvironment::WriteFile(other, "half");
  ASSERT_NO_FATAL_FAILURE(pass(Param(Job("second.tif"), 2)));
  EXPECT_TRUE(fs::exists(env_.Dir() + "/done/second.tif"));
  EXPECT_TRUE(fs::exists(other)) << "not the folder of this move";
}

TEST_F(PostHandlerTest, NameClashesCountUpBeforeTheExtensionAndNeverOverwrite) {
  TestEnvironment::WriteFile(env_.Dir() + "/done/a.tif", "first");
  Run(Param(Job("a.tif", "second"), 2));
  Run(Param(Job("a.tif", "third"), 2));
  EXPECT_EQ(TestEnvironment::ReadFile(env_.Dir() + "/done/a.tif"), "first");
  EXPECT_EQ(TestEnvironment::ReadFile(env_.Dir() + "/done/a~0.tif"), "second");
  EXPECT_EQ(TestEnvironment::ReadFile(env_.Dir() + "/done/a~1.tif"), "third");
  EXPECT_EQ(Count(3511, "already exists in destination folder.*a~0\\.tif", Error::WARNING), 2);
  EXPECT_EQ(Count(3511, "a~1\\.tif", Error::WARNING), 1);
}

TEST_F(PostHandlerTest, AMissingFolderInsideATargetRootIsMade) {
  POSTHANDLERPARAM p = Param(Job("n.tif", "n"), 2);
  p.destination1 = env_.Dir() + "/done/2026/week52";
  Run(p);
  EXPECT_EQ(TestEnvironment::ReadFile(env_.Dir() + "/done/2026/week52/n.tif"), "n");
  EXPECT_EQ(Count(3500, "Creating error directory", Error::INFO), 1);
}

TEST_F(PostHandlerTest, ChoiceZeroTouchesNothing) {
  const std::string file = Job("z.tif");
  Run(Param(file, 0));
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(PostHandlerTest, PathsOutsideTheRootsOrThroughLinksAreRefusedAndNothingChanges) {
  const std::string outside = Dir("elsewhere") + "/victim.tif";
  TestEnvironment::WriteFile(outside, "victim");
  ASSERT_EQ(::symlink(outside.c_str(), (Dir("jobs") + "/link.tif").c_str()), 0);
  ASSERT_EQ(::symlink(Dir("elsewhere").c_str(), (Dir("done") + "/out").c_str()), 0);
  ASSERT_EQ(::symlink(Dir("elsewhere").c_str(), (Dir("jobs") + "/sub").c_str()), 0);

  struct Case {
    const char* name;
    std::string file;
    int32_t choice;
    std::string destination;
    int32_t code;
  };
  const std::string job = Job("kept.tif", "kept");
  const Case cases[] = {
      {"job file outside the roots", outside, 1, "", 3512},
      {"job file outside, move", outside, 2, "", 3510},
      {"job file a link", env_.Dir() + "/jobs/link.tif", 1, "", 3512},
      {"folder link on the job's path", env_.Dir() + "/jobs/sub/victim.tif", 2, "", 3510},
      {"dot-dot out of the job root", env_.Dir() + "/jobs/../elsewhere/victim.tif", 1, "", 3512},
      {"destination climbs out", job, 2, env_.Dir() + "/done/../x", 3510},
      {"destination a link out of its root", job, 2, env_.Dir() + "/done/out", 3510},
      {"destination outside every root", job, 2, env_.Dir() + "/elsewhere", 3510},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorList::Instance().Clear();
    POSTHANDLERPARAM p = Param(c.file, c.choice);
    if (!c.destination.empty()) p.destination1 = c.destination;
    Run(p);
    EXPECT_EQ(Count(c.code, "", Error::FATAL), 1);
    EXPECT_EQ(TestEnvironment::ReadFile(outside), "victim");
    EXPECT_EQ(TestEnvironment::ReadFile(job), "kept");
    EXPECT_FALSE(fs::exists(env_.Dir() + "/x"));
    EXPECT_TRUE(fs::is_empty(env_.Dir() + "/failed"));
  }
  EXPECT_EQ(fs::directory_iterator(Dir("elsewhere"))->path().filename(), "victim.tif");
}

TEST_F(PostHandlerTest, MissingRootsBecomeJobsBelowTheWorkingDirectory) {
  env_.Store().DeleteValue(platform::Hive::LocalMachine, PostHandlerRoots::Key(), "JobRoots");
  env_.Store().DeleteValue(platform::Hive::LocalMachine, PostHandlerRoots::Key(), "TargetRoots");
  const PostHandlerRoots roots = PostHandlerRoots::Read();
  ASSERT_EQ(roots.JobRoots().size(), 1u);
  EXPECT_EQ(roots.JobRoots()[0], fs::canonical(env_.Dir()).string() + "/jobs");
  EXPECT_EQ(roots.TargetRoots(), roots.JobRoots());
  EXPECT_EQ(Count(702, "JobRoots, create new entry", Error::WARNING), 1);
  EXPECT_EQ(Count(702, "TargetRoots, create new entry", Error::WARNING), 1);
  const auto written = env_.Store().GetValue(platform::Hive::LocalMachine, PostHandlerRoots::Key(), "JobRoots");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->type, platform::REG_MULTI_SZ);

  SetRoots("JobRoots", {"relative/jobs", env_.Dir() + "/nothing-here"});
  EXPECT_TRUE(PostHandlerRoots::Read().JobRoots().empty());
}

TEST_F(PostHandlerTest, ADeniedMoveIsRetriedEverySecondAndGivenUpAtTheSixth) {
  const std::string file = Job("held.tif", "held");
  RefusingMoves refuse(file, EACCES);
  const int64_t start = env_.Clock().NowMs();
  Run(Param(file, 2));
  EXPECT_EQ(Count(3511, "held.tif", Error::WARNING), 6);
  EXPECT_EQ(Count(3510, "held.tif", Error::FATAL), 1);
  EXPECT_GE(env_.Clock().NowMs() - start, 5 * PostHandler::kAccessRetryMs);
  EXPECT_TRUE(fs::exists(file));
  const std::string diagnosis = TestEnvironment::ReadFile(env_.Dir() + "/logs/handle.txt");
  EXPECT_NE(diagnosis.find(file + ":"), std::string::npos);
  EXPECT_NE(diagnosis.find(env_.Dir() + "/done/held.tif:"), std::string::npos);
}

TEST_F(PostHandlerTest, AReaderHoldingTheFileMakesTheMoveGiveUpAtTheSixthLockFailure) {
  const std::string file = Job("read.tif", "read");
  ASSERT_TRUE(OpenFileList::Instance().Lock(file, false));
  Run(Param(file, 2));
  OpenFileList::Instance().UnLock(file);
  EXPECT_EQ(Count(2210), 6);
  EXPECT_EQ(Count(3510, "read.tif", Error::FATAL), 1);
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(PostHandlerTest, OtherMoveFailuresGiveUpAtOnce) {
  const std::string file = Job("io.tif", "io");
  RefusingMoves refuse(file, EIO);
  const int64_t start = env_.Clock().NowMs();
  Run(Param(file, 2));
  EXPECT_GT(refuse.refused.load(), 0);
  EXPECT_LE(env_.Clock().NowMs() - start, 500);  // the file handler's own time-out, no retry loop after it
  EXPECT_EQ(Count(3510, "io.tif", Error::FATAL), 1);
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(PostHandlerTest, ShutdownJoinsAThreadThatIsStillRetrying) {
  ManualPacer follow(env_.Clock(), ManualPacer::Mode::Follow);  // its waits last until the exit
  const std::string file = Job("slow.tif", "slow");
  RefusingMoves refuse(file, EBUSY);
  PostHandler handler(&follow);
  handler.Start(Param(file, 2));
  handler.Start(Param(Job("quick.tif", "q"), 1));
  const platform::Deadline deadline(5000);
  while (refuse.refused.load() == 0 && !deadline.Expired()) platform::SleepMs(1, false);
  ASSERT_GT(refuse.refused.load(), 0);
  EXPECT_TRUE(handler.Shutdown(2000));
  EXPECT_EQ(handler.Pending(), 0u);
  EXPECT_EQ(Count(736), 0);
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
