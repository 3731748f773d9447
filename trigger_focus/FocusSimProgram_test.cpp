// orvix-focus-sim as a child process: it prints its slave path, the focus controller
// reads the version given on its command line through it, it ends when its standard
// input closes, and its calibration runs on the clock of the factor it was given.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/FocusLine.h"
#include "tests/support/FocusTestBench.h"

namespace {

const char* const kProgram = ORVIX_FOCUS_SIM_PROGRAM;

std::optional<std::string> ReadLine(int fd, int timeoutMs) {
  std::string line;
  const platform::Deadline deadline(timeoutMs);
  while (!deadline.Expired()) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, deadline.RemainingPollMs()) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

std::optional<int> WaitExit(pid_t pid, int timeoutMs) {
  const platform::Deadline deadline(timeoutMs);
  int status = 0;
  while (!deadline.Expired()) {
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    platform::SleepMs(10, false);
  }
  return std::nullopt;
}

// The program started with arguments: its pid, the writing end of its standard input
// and the reading end of its standard output.
struct Child {
  pid_t pid = -1;
  int in = -1, out = -1;
};

Child Launch(const std::vector<std::string>& arguments) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  std::vector<std::string> args = {kProgram};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  return Child{pid, in[1], out[0]};
}

// The slave path of its ready line; empty when none came.
std::string ReadySlave(const Child& child) {
  const std::optional<std::string> line = ReadLine(child.out, 5000);
  const std::string prefix = "orvix-focus-sim ready slave=";
  if (!line || !line->starts_with(prefix)) return {};
  return line->substr(prefix.size());
}

// Ends it by closing its input; its exit code, or nullopt (and killed) when it stayed.
std::optional<int> End(const Child& child) {
  ::close(child.in);
  const std::optional<int> code = WaitExit(child.pid, 5000);
  if (!code) ::kill(child.pid, SIGKILL), ::waitpid(child.pid, nullptr, 0);
  ::close(child.out);
  return code;
}

TEST(FocusSimProgramTest, ServesAVersionAndEndsWithItsInput) {
  TestEnvironment env;
  const Child child = Launch({"--version", "812"});
  ASSERT_GE(child.pid, 0);
  const std::string slave = ReadySlave(child);
  EXPECT_TRUE(slave.starts_with("/dev/pts/")) << slave;

  RegistryAccess r;
  r.WriteString(ComNameTable::kKey, "COM7", slave);
  r.WriteDword(FocusTestBench::kKey, "IsActive[bool]", 1);
  r.WriteString(FocusTestBench::kKey, "Port", "COM7");
  r.WriteDword(FocusTestBench::kKey, "CommandTimeout[ms]", 300);
  {
    IOEngine engine;
    FocusControlOverSerial focus(kFirstHead, engine);
    ASSERT_TRUE(focus.OpenPort());
    EXPECT_EQ(focus.GetVersion(0, false), 812);
    EXPECT_TRUE(focus.StartTableHandling());
    EXPECT_TRUE(focus.ClosePort());
  }
  EXPECT_EQ(End(child), std::optional<int>(0));
}

// The calibration's 30 s of controller time at factor 1000 are over in 30 real ms, well
// inside the bound that a controller on real time (30 s) would miss.
TEST(FocusSimProgramTest, CalibrationRunsOnTheClockOfItsFactor) {
  const Child child = Launch({"--factor", "1000"});
  ASSERT_GE(child.pid, 0);
  const std::string slave = ReadySlave(child);
  FocusLine line;
  ASSERT_TRUE(line.Open(slave)) << slave;
  ASSERT_TRUE(line.Send('t'));
  EXPECT_EQ(line.Answer(), std::optional<std::string>("ok\r\n"));
  // Version reads until one is answered, within 5 s.
  const platform::Deadline bound(5000);
  std::optional<std::string> answer;
  while (!answer && !bound.Expired()) {
    ASSERT_TRUE(line.Send('u', "30"));
    answer = line.Answer(100);
  }
  EXPECT_EQ(answer, std::optional<std::string>(FocusLine::Value(700)));
  EXPECT_EQ(End(child), std::optional<int>(0));
}

// A factor that is none counts as 1, as for the simulated machine: the controller serves.
TEST(FocusSimProgramTest, ABadFactorRunsAtOne) {
  for (const char* factor : {"x", "0", "1001"}) {
    SCOPED_TRACE(factor);
    const Child child = Launch({"--factor", factor});
    ASSERT_GE(child.pid, 0);
    FocusLine line;
    ASSERT_TRUE(line.Open(ReadySlave(child)));
    ASSERT_TRUE(line.Send('u', "30"));
    EXPECT_EQ(line.Answer(), std::optional<std::string>(FocusLine::Value(700)));
    EXPECT_EQ(End(child), std::optional<int>(0));
  }
}

TEST(FocusSimProgramTest, BadCommandLineEndsWithTwo) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execl(kProgram, kProgram, "--version", "seven", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  EXPECT_EQ(WaitExit(pid, 5000), std::optional<int>(2));
}

}  // namespace
