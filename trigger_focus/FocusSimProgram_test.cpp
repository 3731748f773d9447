// orvix-focus-sim as a child process: it prints its slave path, the focus controller
// reads the version given on its command line through it, and it ends when its
// standard input closes.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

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

TEST(FocusSimProgramTest, ServesAVersionAndEndsWithItsInput) {
  TestEnvironment env;
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const std::vector<std::string> args = {kProgram, "--version", "812"};
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);

  const std::optional<std::string> line = ReadLine(out[0], 5000);
  ASSERT_TRUE(line.has_value());
  const std::string prefix = "orvix-focus-sim ready slave=";
  ASSERT_TRUE(line->starts_with(prefix)) << *line;
  const std::string slave = line->substr(prefix.size());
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

  ::close(in[1]);
  const std::optional<int> code = WaitExit(pid, 5000);
  if (!code) ::kill(pid, SIGKILL), ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  ::close(out[0]);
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
