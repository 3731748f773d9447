// The single-instance lock seen from real second processes (re-started copies of this
// test program in a child mode).
#include "platform/SingleInstance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/LastError.h"
#include "platform/Process.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Parent and child both use this name and so compete for one file. Two tests also spell out
// "onlyOneOrvantaApp.lock", so change them together.
const char kName[] = "onlyOneOrvantaApp";

// readlink() adds no terminating zero, so the string is built from the returned length. Empty on
// failure.
std::string SelfExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A fresh run directory per test keeps a lock file left by one test from being seen by the next.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dirTemplate[] = "/tmp/orvix-run-XXXXXX";
    // mkdtemp() writes the real name over the X's, so the template must be a writable array and is
    // copied to base_ only afterwards.
    ASSERT_TRUE(::mkdtemp(dirTemplate));
    base_ = dirTemplate;
    runDir_ = base_ + "/run/orvix";  // not there yet: RunDirectory creates it
    ::setenv("ORVIX_RUN_DIR", runDir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("ORVIX_RUN_DIR");
    std::filesystem::remove_all(base_);
  }

  // Starts a copy of this program in a child mode; it inherits ORVIX_RUN_DIR.
  static std::unique_ptr<Process> StartChild(const std::string& mode) {
    ProcessOptions options;
    options.captureOutput = true;
    // "env" sets the mode for the child alone; in the parent the variable stays unset and
    // SingleInstanceChild.Run skips itself. The filter keeps the child from running the other
    // tests and starting children again.
    return Process::Start({"env", "ORVIX_SI_CHILD=" + mode, SelfExe(), "--gtest_filter=SingleInstanceChild.Run"},
                          options);
  }

  // Reads the child's output until its answer line ("si-child: <answer>"); bounded.
  static std::string FirstLine(Process& p) {
    // The child's stdout also carries the test framework's own lines, so the answer needs a mark
    // to be found by.
    static const std::string kTag = "si-child: ";
    std::string out;
    auto deadline = SteadyClock::now() + 10s;
    for (;;) {
      size_t at = out.find(kTag);
      size_t nl = at == std::string::npos ? at : out.find('\n', at);
      // For "si-child: held\n" the tag is 10 characters long, so nl - at - 10 leaves the 4 of
      // "held".
      if (nl != std::string::npos) return out.substr(at + kTag.size(), nl - at - kTag.size());
      // Checked after the search, so an answer already in out wins over the time-out. The
      // collected output is returned so that a failed comparison shows what the child printed.
      if (SteadyClock::now() >= deadline || !p.ReadOutput(out, 100)) return "<no answer> " + out;
    }
  }

  // Waits for the child's end, so a lock it took is gone before the caller's next step. The "<not
  // started>" text equals no real answer and fails the caller's comparison.
  static std::string RunChild(const std::string& mode, int* code = nullptr) {
    auto p = StartChild(mode);
    if (!p) return "<not started>";
    std::string line = FirstLine(*p);
    int rc = -1;
    EXPECT_TRUE(p->Wait(5000, &rc));
    if (code) *code = rc;
    return line;
  }

  std::string base_;
  std::string runDir_;
};

TEST_F(SingleInstanceTest, HeldLockIsSeenByAnotherProcessThatCannotTakeIt) {
  // Starts as the opposite of the expected value, so the check below proves that Create wrote it.
  bool exists = true;
  auto lock = SingleInstanceLock::Create(kName, exists);
  ASSERT_TRUE(lock);
  EXPECT_FALSE(exists);
  EXPECT_TRUE(lock->Owned());
  EXPECT_TRUE(std::filesystem::exists(runDir_ + "/onlyOneOrvantaApp.lock"));

  int code = -1;
  EXPECT_EQ(RunChild("take", &code), "exists");
  EXPECT_EQ(code, 1);
  EXPECT_EQ(RunChild("isheld"), "held");
  EXPECT_TRUE(lock->Owned());  // the tests of the others took nothing away
}

TEST_F(SingleInstanceTest, SecondCreateInTheSameProcessSeesTheLock) {
  bool exists = true;
  auto first = SingleInstanceLock::Create(kName, exists);
  ASSERT_TRUE(first);
  // With per-process F_SETLK locks this would succeed, because a process never conflicts with
  // itself.
  auto second = SingleInstanceLock::Create(kName, exists);
  ASSERT_TRUE(second);
  EXPECT_TRUE(exists);
  EXPECT_FALSE(second->Owned());
  // The refused Create has opened and closed its own descriptor on the file. Per-process locks
  // would be lost by that close; the first lock must survive it.
  EXPECT_TRUE(SingleInstanceLock::IsHeld(kName));
  second.reset();  // holding nothing, it releases nothing
  EXPECT_TRUE(SingleInstanceLock::IsHeld(kName));
  first.reset();
  EXPECT_FALSE(SingleInstanceLock::IsHeld(kName));
}

TEST_F(SingleInstanceTest, IsHeldInAnotherProcessDoesNotTakeTheLock) {
  // Before anyone locked: no file, and testing creates none.
  EXPECT_EQ(RunChild("isheld"), "free");
  EXPECT_FALSE(std::filesystem::exists(runDir_ + "/onlyOneOrvantaApp.lock"));
  { bool e; ASSERT_TRUE(SingleInstanceLock::Create(kName, e)); }  // now the file exists

  auto tester = StartChild("isheld-stay");  // tests, then keeps running with its descriptor
  ASSERT_TRUE(tester);
  // Reading the answer first makes sure that the child's IsHeld ran before the Create below.
  ASSERT_EQ(FirstLine(*tester), "free");
  bool exists = true;
  auto lock = SingleInstanceLock::Create(kName, exists);
  ASSERT_TRUE(lock);
  EXPECT_FALSE(exists);
  EXPECT_TRUE(lock->Owned());
  // Shows that the lock was taken while the tester was alive, not because it had ended.
  EXPECT_TRUE(tester->Running());
}

TEST_F(SingleInstanceTest, ReleaseOrDeathOfTheHolderLetsAnotherTakeIt) {
  {
    bool exists;
    auto lock = SingleInstanceLock::Create(kName, exists);
    ASSERT_TRUE(lock && lock->Owned());
  }
  int code = -1;
  EXPECT_EQ(RunChild("take", &code), "owned");
  EXPECT_EQ(code, 0);

  auto holder = StartChild("take-stay");
  ASSERT_TRUE(holder);
  // Without waiting for "owned", this process could win the lock before the child tries.
  ASSERT_EQ(FirstLine(*holder), "owned");
  bool exists = false;
  auto refused = SingleInstanceLock::Create(kName, exists);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(exists);
  EXPECT_FALSE(refused->Owned());
  EXPECT_TRUE(SingleInstanceLock::IsHeld(kName));

  holder->Kill();  // a crashed holder leaves no stale lock
  // The kernel drops the lock when the process ends, so that end must come before the next Create.
  ASSERT_TRUE(holder->Wait(5000));
  auto lock = SingleInstanceLock::Create(kName, exists);
  ASSERT_TRUE(lock);
  EXPECT_FALSE(exists);
  EXPECT_TRUE(lock->Owned());
}

TEST_F(SingleInstanceTest, NamesThatLeaveTheRunDirectoryAreRefused) {
  for (const char* name : {"", ".", "..", "../escape", "a/b", "/etc/passwd"}) {
    bool exists = true;
    // Cleared in each round, so the EINVAL below cannot be left over from the previous name.
    SetLastError(0);
    EXPECT_FALSE(SingleInstanceLock::Create(name, exists)) << name;
    EXPECT_FALSE(exists);
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(EINVAL)) << name;
    EXPECT_FALSE(SingleInstanceLock::IsHeld(name)) << name;
  }
  // From <base>/run/orvix, the name "../escape" would have led to <base>/run/escape.lock.
  EXPECT_FALSE(std::filesystem::exists(base_ + "/run/escape.lock"));
}

TEST_F(SingleInstanceTest, UnusableRunDirectoryGivesNull) {
  // A plain file as parent makes both the directory creation and the later open() fail with
  // ENOTDIR, whatever the account's rights.
  const std::string file = base_ + "/plainfile";
  { std::FILE* f = std::fopen(file.c_str(), "w"); ASSERT_TRUE(f); std::fclose(f); }
  ::setenv("ORVIX_RUN_DIR", (file + "/sub").c_str(), 1);
  bool exists = true;
  EXPECT_FALSE(SingleInstanceLock::Create(kName, exists));
  EXPECT_FALSE(exists);
  EXPECT_NE(GetLastError(), 0u);
}

TEST(RunDirectory, ComesFromTheVariableAndIsCreated) {
  char dirTemplate[] = "/tmp/orvix-rd-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dirTemplate));
  // Two missing levels exercise the creation of parents; the slash appended below must be gone
  // from the returned path.
  const std::string wanted = std::string(dirTemplate) + "/x/y";
  ::setenv("ORVIX_RUN_DIR", (wanted + "/").c_str(), 1);
  EXPECT_EQ(RunDirectory(), wanted);
  EXPECT_TRUE(std::filesystem::is_directory(wanted));
  ::unsetenv("ORVIX_RUN_DIR");
  std::filesystem::remove_all(dirTemplate);
}

TEST(SingleInstanceChild, Run) {
  const char* env = std::getenv("ORVIX_SI_CHILD");
  if (!env) GTEST_SKIP() << "runs only as a child of the single-instance tests";
  const std::string mode = env;
  // Stays 99 for an unknown mode, which also prints no answer.
  int rc = 99;
  // Stdout is a pipe here and so buffered: without the flush a "-stay" child would sleep on its
  // unsent answer, and _Exit would discard it.
  auto say = [](const char* line) {
    std::printf("si-child: %s\n", line);
    std::fflush(stdout);
  };
  if (mode == "take" || mode == "take-stay") {
    bool exists = false;
    auto lock = SingleInstanceLock::Create(kName, exists);
    rc = !lock ? 2 : lock->Owned() ? 0 : 1;
    say(rc == 0 ? "owned" : rc == 1 ? "exists" : "null");
    // Sleeps inside the scope of lock, so the lock stays held meanwhile.
    if (mode == "take-stay") std::this_thread::sleep_for(20s);  // until the parent kills it
  } else if (mode == "isheld" || mode == "isheld-stay") {
    bool held = SingleInstanceLock::IsHeld(kName);
    say(held ? "held" : "free");
    rc = 0;
    if (mode == "isheld-stay") std::this_thread::sleep_for(20s);
  }
  // Ends at once with rc as the exit code; returning would let the test framework choose the code.
  std::_Exit(rc);
}

}  // namespace
}  // namespace platform
