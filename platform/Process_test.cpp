// Real child processes. The Wait/Kill race test makes this an ORVIX_CONCURRENCY_TEST.
#include "platform/Process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "platform/LastError.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

std::string SelfExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// Collects the whole output, bounded.
std::string ReadAll(Process& p, std::chrono::milliseconds bound = 5000ms) {
  std::string out;
  auto deadline = SteadyClock::now() + bound;
  while (SteadyClock::now() < deadline && p.ReadOutput(out, 100)) {
  }
  return out;
}

struct Outcome {
  bool started = false;
  int exitCode = -1000;
  std::string output;
};

Outcome RunToEnd(const std::vector<std::string>& argv, ProcessOptions options = {}) {
  options.captureOutput = true;
  Outcome r;
  auto p = Process::Start(argv, options);
  if (!p) return r;
  r.started = true;
  r.output = ReadAll(*p);
  EXPECT_TRUE(p->Wait(5000, &r.exitCode)) << argv[0];
  return r;
}

bool NoChildLeft() {
  int status;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

struct ExitCase {
  std::vector<std::string> argv;
  int expected;
};

TEST(Process, ExitCodes) {
  const ExitCase cases[] = {
      {{"true"}, 0},
      {{"false"}, 1},
      {{"sh", "-c", "exit 3"}, 3},
      {{"sh", "-c", "kill -KILL $$"}, 128 + SIGKILL},
      {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
  };
  for (const ExitCase& c : cases) {
    auto p = Process::Start(c.argv);
    ASSERT_TRUE(p) << c.argv.back();
    int code = -1000;
    ASSERT_TRUE(p->Wait(5000, &code)) << c.argv.back();
    EXPECT_EQ(code, c.expected) << c.argv.back();
    EXPECT_FALSE(p->Running());
    int again = -1000;
    EXPECT_TRUE(p->Wait(0, &again));  // the status is kept after reaping
    EXPECT_EQ(again, c.expected);
  }
}

TEST(Process, StartFailuresReturnNullAndLeaveNoChild) {
  char dirTemplate[] = "/tmp/orvix-proc-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dirTemplate));
  const std::string dir = dirTemplate;
  const std::string notExecutable = dir + "/plain.txt";
  std::ofstream(notExecutable) << "#!/bin/sh\nexit 0\n";
  ::chmod(notExecutable.c_str(), 0644);

  struct FailCase {
    std::vector<std::string> argv;
    std::string workingDirectory;
    int err;
  };
  const FailCase cases[] = {
      {{"orvix-no-such-program-4711"}, "", ENOENT},
      {{"/nonexistent/bin/prog"}, "", ENOENT},
      {{notExecutable}, "", EACCES},
      {{dir}, "", EACCES},  // a directory
      {{"true"}, dir + "/missing", ENOENT},
      {{""}, "", ENOENT},
      {{}, "", EINVAL},
  };
  for (const FailCase& c : cases) {
    SetLastError(0);
    ProcessOptions options;
    options.workingDirectory = c.workingDirectory;
    options.captureOutput = true;
    auto p = Process::Start(c.argv, options);
    const std::string what = c.argv.empty() ? "<empty>" : c.argv[0];
    EXPECT_FALSE(p) << what;
    EXPECT_EQ(GetLastError(), static_cast<uint32_t>(c.err)) << what;
  }
  EXPECT_TRUE(NoChildLeft());
  ::unlink(notExecutable.c_str());
  ::rmdir(dir.c_str());
}

TEST(Process, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {
      "a b",  "'single'", "\"double\"", "x;rm -rf /tmp/nothing", "-n", "--help", "$(echo hi)", "`id`",
      "*",    "",         "back\\slash", "tab\there",              "|&>", "%s %d", "new\nline",
  };
  std::vector<std::string> argv = {"printf", "%s\\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  Outcome r = RunToEnd(argv);
  ASSERT_TRUE(r.started);
  std::string expected;
  for (const std::string& a : args) expected += a + "\n";
  EXPECT_EQ(r.output, expected);
  EXPECT_EQ(r.exitCode, 0);
}

TEST(Process, CapturesStdoutAndStderrInOrder) {
  Outcome r = RunToEnd({"sh", "-c", "echo out; echo err >&2; echo out2"});
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.output, "out\nerr\nout2\n");
}

TEST(Process, LargeOutputIsReadWhole) {
  Outcome r = RunToEnd({"head", "-c", "300000", "/dev/zero"});
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.output.size(), 300000u);
  EXPECT_EQ(r.exitCode, 0);
}

TEST(Process, ReadOutputWithoutCaptureOrAfterEndIsFalse) {
  auto p = Process::Start({"true"});
  ASSERT_TRUE(p);
  std::string out;
  EXPECT_FALSE(p->ReadOutput(out, 0));
  Outcome r = RunToEnd({"true"});
  EXPECT_EQ(r.output, "");
}

TEST(Process, StdinIsNullDevice) {
  // cat would wait forever on an inherited terminal or pipe.
  Outcome r = RunToEnd({"cat"});
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "");
}

TEST(Process, WorkingDirectory) {
  char dirTemplate[] = "/tmp/orvix-cwd-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dirTemplate));
  char real[PATH_MAX];
  ASSERT_TRUE(::realpath(dirTemplate, real));
  ProcessOptions options;
  options.workingDirectory = dirTemplate;
  Outcome r = RunToEnd({"pwd", "-P"}, options);
  EXPECT_EQ(r.output, std::string(real) + "\n");
  ::rmdir(dirTemplate);
}

TEST(Process, PriorityIsSetInTheChild) {
  struct PriorityCase {
    Priority priority;
    std::string expected;
  };
  std::vector<PriorityCase> cases = {{Priority::Idle, "19\n"}, {Priority::BelowNormal, "10\n"}};
  if (::geteuid() == 0) cases.push_back({Priority::AboveNormal, "-5\n"});
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);
  cases.push_back({Priority::Normal, std::to_string(own) + "\n"});
  for (const PriorityCase& c : cases) {
    ProcessOptions options;
    options.priority = c.priority;
    Outcome r = RunToEnd({"sh", "-c", "nice"}, options);
    EXPECT_EQ(r.output, c.expected) << static_cast<int>(c.priority);
  }
}

TEST(Process, OnlyStandardDescriptorsReachTheChild) {
  // Opened without O_CLOEXEC on purpose, as foreign code might.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  ASSERT_EQ(::dup2(leaked, 100), 100);
  ::close(leaked);
  Outcome r = RunToEnd({"sh", "-c", "test -e /proc/self/fd/100 && echo leaked; test -e /proc/self/fd/1 && echo stdout"});
  EXPECT_EQ(r.output, "stdout\n");
  ::close(100);
}

TEST(Process, SignalMaskAndIgnoredSignalsAreNotInherited) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  struct sigaction ignore {}, oldInt {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &oldInt);

  auto p = Process::Start({"sleep", "10"});
  ASSERT_TRUE(p);
  p->Terminate();
  int code = -1;
  EXPECT_TRUE(p->Wait(5000, &code));
  EXPECT_EQ(code, 128 + SIGTERM);

  auto q = Process::Start({"sleep", "10"});
  ASSERT_TRUE(q);
  ::kill(q->Pid(), SIGINT);
  EXPECT_TRUE(q->Wait(5000, &code));
  EXPECT_EQ(code, 128 + SIGINT);

  ::sigaction(SIGINT, &oldInt, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

class WaitPaths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { process_testing::ForcePolledWait(GetParam()); }
  void TearDown() override { process_testing::ForcePolledWait(false); }
};

TEST_P(WaitPaths, WaitTimesOutThenKillEndsIt) {
  auto p = Process::Start({"sleep", "10"});
  ASSERT_TRUE(p);
  auto t0 = SteadyClock::now();
  EXPECT_FALSE(p->Wait(200));
  EXPECT_GE(SteadyClock::now() - t0, 190ms);
  EXPECT_TRUE(p->Running());
  p->Kill();
  int code = -1;
  EXPECT_TRUE(p->Wait(5000, &code));
  EXPECT_EQ(code, 128 + SIGKILL);
}

TEST_P(WaitPaths, InfiniteWaitReturnsExitCode) {
  auto p = Process::Start({"sh", "-c", "exit 5"});
  ASSERT_TRUE(p);
  int code = -1;
  EXPECT_TRUE(p->Wait(kInfinite, &code));
  EXPECT_EQ(code, 5);
}

TEST_P(WaitPaths, DestructorKillsAndReapsARunningChild) {
  pid_t pid;
  auto t0 = SteadyClock::now();
  {
    auto p = Process::Start({"sleep", "10"});
    ASSERT_TRUE(p);
    pid = p->Pid();
    EXPECT_FALSE(p->Wait(200));
  }
  EXPECT_LT(SteadyClock::now() - t0, 3s);
  EXPECT_EQ(::kill(pid, 0), -1);  // gone, not a zombie
  EXPECT_EQ(errno, ESRCH);
}

INSTANTIATE_TEST_SUITE_P(PidfdAndPolling, WaitPaths, ::testing::Bool());

TEST(Process, KillFromAnotherThreadEndsAnInfiniteWait) {
  auto p = Process::Start({"sleep", "10"});
  ASSERT_TRUE(p);
  auto waiter = std::async(std::launch::async, [&] {
    int code = -1;
    bool ended = p->Wait(kInfinite, &code);
    return ended ? code : -2;
  });
  p->Kill();
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), 128 + SIGKILL);
  p->Kill();  // after reaping: must not signal anything
}

TEST(ProgramTable, DefaultsAndOverrides) {
  ProgramTable& table = ProgramTable::Instance();
  using V = std::vector<std::string>;
  EXPECT_EQ(table.Map("ping"), (V{"ping", "-c", "4", "--"}));
  EXPECT_EQ(table.Map("PING"), (V{"ping", "-c", "4", "--"}));
  EXPECT_EQ(table.Map("telnet"), (V{"telnet", "--"}));
  EXPECT_EQ(table.Map("ipconfig"), (V{"ip", "address", "show"}));
  EXPECT_EQ(table.Map("notepad"), (V{"xdg-open"}));
  EXPECT_EQ(table.Map("javaw"), (V{"java"}));
  EXPECT_EQ(table.Map("shutdown"), (V{"systemctl", "poweroff"}));
  EXPECT_EQ(table.Map("regedit"), (V{"orvix-regedit"}));
  EXPECT_EQ(table.Map("other-tool"), (V{"other-tool"}));

  const V saved = table.Map("shutdown");
  table.Set("Shutdown", {"/usr/local/bin/fake-poweroff"});
  EXPECT_EQ(table.Map("shutdown"), (V{"/usr/local/bin/fake-poweroff"}));
  table.Set("shutdown", saved);
}

// SetProcessPriority changes the whole process irreversibly, so it runs in a re-started
// copy of this test program.
int RunChildMode(const std::string& mode, std::string* output) {
  auto p = Process::Start(
      {"env", "ORVIX_PROCESS_TEST_CHILD=" + mode, SelfExe(), "--gtest_filter=ProcessChildMode.Run"},
      ProcessOptions{Priority::Normal, "", true, true});
  if (!p) return -1000;
  *output = ReadAll(*p, 10000ms);
  int code = -1000;
  if (!p->Wait(5000, &code)) return -1001;
  return code;
}

TEST(SetProcessPriority, MovesThreadsAtTheOldLevelAndKeepsOwnLevels) {
  std::string out;
  EXPECT_EQ(RunChildMode("threads", &out), 0) << out;
}

TEST(SetProcessPriority, RefusedRaiseReportsFalseAndChangesNothing) {
  std::string out;
  EXPECT_EQ(RunChildMode("refused", &out), 0) << out;
}

pid_t Tid() { return static_cast<pid_t>(::syscall(SYS_gettid)); }
int NiceOf(pid_t tid) { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid)); }

int ChildThreads() {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  pid_t follower = 0, own = 0;
  int ready = 0;
  auto body = [&](pid_t* tid, int nice) {
    if (nice) ::setpriority(PRIO_PROCESS, 0, nice);
    std::unique_lock<std::mutex> lock(m);
    *tid = Tid();
    ++ready;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  std::thread a(body, &follower, 0);
  std::thread b(body, &own, 15);  // chose its own level
  {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return ready == 2; });
  }
  int rc = 0;
  if (!SetProcessPriority(Priority::BelowNormal)) rc = 1;
  else if (NiceOf(Tid()) != 10) rc = 2;
  else if (NiceOf(follower) != 10) rc = 3;
  else if (NiceOf(own) != 15) rc = 4;
  std::thread later([&] { rc = rc ? rc : (NiceOf(Tid()) == 10 ? 0 : 5); });
  later.join();
  {
    std::lock_guard<std::mutex> lock(m);
    release = true;
  }
  cv.notify_all();
  a.join();
  b.join();
  return rc;
}

int ChildRefused() {
  if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return 10;
  struct rlimit none {0, 0};
  ::setrlimit(RLIMIT_NICE, &none);
  const int before = NiceOf(Tid());
  SetLastError(0);
  if (SetProcessPriority(Priority::AboveNormal)) return 1;
  const uint32_t err = GetLastError();
  if (err != EACCES && err != EPERM) return 2;
  if (NiceOf(Tid()) != before) return 3;
  return 0;
}

TEST(ProcessChildMode, Run) {
  const char* mode = std::getenv("ORVIX_PROCESS_TEST_CHILD");
  if (!mode) GTEST_SKIP() << "runs only as a child of the SetProcessPriority tests";
  int rc = 99;
  if (std::string(mode) == "threads") rc = ChildThreads();
  if (std::string(mode) == "refused") rc = ChildRefused();
  std::printf("child mode %s: %d\n", mode, rc);
  std::fflush(stdout);
  std::_Exit(rc);
}

}  // namespace
}  // namespace platform
