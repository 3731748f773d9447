// orvix-interbus-sim as a real child process: it says where it serves, serves the
// channel, and ends on SIGTERM; a bad command line is refused.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/InterbusControlClient.h"

// Handed to posix_spawn so that the child inherits the environment of the test.
extern char** environ;

namespace {

// A started program: its process id and the read end of the pipe on its standard output, which the
// test closes itself.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child Spawn(const std::vector<std::string>& args) {
  int pipeFds[2];
  // With O_CLOEXEC both pipe ends vanish in the child at exec, while the copy that dup2 puts on
  // standard output survives. Once the parent closes its own write end, the child's exit shows up
  // as end of file in ReadLine.
  EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  // The entries point into the caller's strings, which only have to live until posix_spawn
  // returns. The first one is also the path that is executed.
  std::vector<char*> argv{const_cast<char*>(ORVIX_INTERBUS_SIM_PROGRAM)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  Child child;
  EXPECT_EQ(posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  child.out = pipeFds[0];
  return child;
}

// Reads byte by byte, so nothing after the newline is taken from the pipe. The 5 s limit applies
// to each byte; on a timeout or end of file a partial line is dropped.
std::optional<std::string> ReadLine(int fd) {
  std::string line;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return std::nullopt;
    char c;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

// Polls without blocking, so a child that hangs yields no value after 5 s instead of stalling the
// test. Death by a signal maps to 128 plus its number: an unhandled SIGTERM (15) would give 143,
// distinct from a regular exit with 0.
std::optional<int> WaitExit(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) != pid) {
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    ::usleep(1000);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(InterbusSimProgram, ServesUntilSigterm) {
  std::string pattern = (std::filesystem::temp_directory_path() / "ibprog-XXXXXX").string();
  const std::string dir = ::mkdtemp(pattern.data());
  const std::string path = dir + "/c.sock";
  Child child = Spawn({"--socket", path, "--ecodrive", "2", "--servo", "20:30", "--terminal", "3:12:13"});
  // Waiting for this line is what makes the connect below free of a race with the child's start.
  ASSERT_EQ(ReadLine(child.out), "orvix-interbus-sim ready socket=" + path);

  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::send(fd, "DDI", 3, MSG_NOSIGNAL), 3);
  // Starts nonzero, so the 0 expected below can only have come from the program.
  char status = 1;
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  EXPECT_EQ(::recv(fd, &status, 1, 0), 1);
  EXPECT_EQ(status, 0);
  ::close(fd);

  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(WaitExit(child.pid), 0);
  ::close(child.out);
  EXPECT_FALSE(std::filesystem::exists(path));  // the socket file goes with it
  std::filesystem::remove_all(dir);
}

TEST(InterbusSimProgram, ServesItsControlChannel) {
  std::string pattern = (std::filesystem::temp_directory_path() / "ibprog-XXXXXX").string();
  const std::string dir = ::mkdtemp(pattern.data());
  const std::string path = dir + "/c.sock";
  const std::string control = dir + "/control.sock";
  Child child = Spawn({"--socket", path, "--servo", "20:30", "--control", control});
  ASSERT_EQ(ReadLine(child.out), "orvix-interbus-sim ready socket=" + path + " control=" + control);
  {
    InterbusControlClient client(control);
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(client.Ask("PING"), "OK pong");
    EXPECT_EQ(client.Ask("DRIVE-ERROR 20 86"), "OK");
    // The error set by the previous command shows up here, so both commands reached the same
    // servo.
    EXPECT_EQ(client.Ask("SERVO 20"), "OK position=0 power=0 enabled=1 calibrated=0 error=86 refused=0");
    // No servo 21 was configured. A match of rfind at position 0 tests for the prefix alone,
    // leaving the error text open.
    EXPECT_EQ(client.Ask("SERVO 21").rfind("ERR ", 0), 0u);
  }
  ::kill(child.pid, SIGTERM);
  EXPECT_EQ(WaitExit(child.pid), 0);
  ::close(child.out);
  EXPECT_FALSE(std::filesystem::exists(control));
  std::filesystem::remove_all(dir);
}

// Four cases, each ending with exit code 2: no arguments, an option without its value, a servo
// value without the part after the colon, and an unknown option.
TEST(InterbusSimProgram, RefusesABadCommandLine) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"--socket"}, {"--socket", "/tmp/x.sock", "--servo", "20"}, {"--frobnicate", "1"}}) {
    Child child = Spawn(args);
    EXPECT_EQ(WaitExit(child.pid), 2);
    ::close(child.out);
  }
}

}  // namespace
