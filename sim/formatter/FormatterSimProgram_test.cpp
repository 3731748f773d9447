// orvix-formatter-sim as a real child process: it reports where it serves, serves, and ends
// by itself (parent gone, SIGTERM, end of standard input, QUIT); it refuses addresses
// outside loopback and bad command lines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/TestRawClient.h"

namespace {

const char* const kProgram = ORVIX_FORMATTER_SIM_PROGRAM;

std::optional<std::string> ReadLineFd(int fd, int timeoutMs) {
  std::string line;
  const int64_t deadline = simtest::NowMs() + timeoutMs;
  for (;;) {
    const int64_t left = deadline - simtest::NowMs();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
}

std::string ReadAll(int fd, int timeoutMs) {
  std::string out;
  const int64_t deadline = simtest::NowMs() + timeoutMs;
  for (;;) {
    const int64_t left = deadline - simtest::NowMs();
    if (left <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[1024];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Waits for pid (a child, or an orphan this process adopted); its exit code (128 + signal
// when killed), or nullopt at the time-out. The pidfd turns readable when pid ends.
std::optional<int> WaitExit(pid_t pid, int timeoutMs) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    ::poll(&p, 1, timeoutMs);
    ::close(pidfd);
  }
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Pipe {
  int fd[2] = {-1, -1};
  Pipe() { EXPECT_EQ(::pipe2(fd, O_CLOEXEC), 0); }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  void CloseRead() {
    if (fd[0] >= 0) ::close(fd[0]);
    fd[0] = -1;
  }
  void CloseWrite() {
    if (fd[1] >= 0) ::close(fd[1]);
    fd[1] = -1;
  }
};

std::vector<std::string> Argv(std::vector<std::string> args) {
  args.insert(args.begin(), kProgram);
  return args;
}

// Only async-signal-safe calls between fork and exec.
[[noreturn]] void ExecChild(const std::vector<std::string>& args, int in, int out, int err) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  if (in >= 0) ::dup2(in, 0);
  if (out >= 0) ::dup2(out, 1);
  if (err >= 0) ::dup2(err, 2);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

class Program {
 public:
  explicit Program(const std::vector<std::string>& args) {
    const std::vector<std::string> argv = Argv(args);
    pid_ = ::fork();
    if (pid_ == 0) ExecChild(argv, in_.fd[0], out_.fd[1], err_.fd[1]);
    in_.CloseRead();
    out_.CloseWrite();
    err_.CloseWrite();
  }
  ~Program() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t Pid() const { return pid_; }
  std::optional<std::string> ReadyLine() { return ReadLineFd(out_.fd[0], 10000); }
  std::string Stderr() { return ReadAll(err_.fd[0], 5000); }
  void CloseStdin() { in_.CloseWrite(); }
  std::optional<int> Wait(int timeoutMs = 5000) {
    auto r = WaitExit(pid_, timeoutMs);
    if (r) exited_ = true;
    return r;
  }

 private:
  Pipe in_, out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

std::map<std::string, std::string> Values(const std::string& line) {
  std::map<std::string, std::string> m;
  std::istringstream in(line);
  for (std::string w; in >> w;) {
    const size_t eq = w.find('=');
    if (eq != std::string::npos) m[w.substr(0, eq)] = w.substr(eq + 1);
  }
  return m;
}

std::string TempDir() {
  char dir[] = "/tmp/fmtsim-prog-XXXXXX";
  EXPECT_NE(::mkdtemp(dir), nullptr);
  return dir;
}

TEST(FormatterSimProgram, ServesWhatItReportsAndQuitsOnRequest) {
  const std::string dir = TempDir();
  const std::string control = dir + "/ctl";
  Program p({"--address", "127.0.0.31", "--base-port=0", "--type", "3", "--nios-version", "0x30F", "--control",
             control});
  auto ready = p.ReadyLine();
  ASSERT_TRUE(ready) << p.Stderr();
  EXPECT_EQ(ready->rfind("orvix-formatter-sim ready", 0), 0u) << *ready;
  auto v = Values(*ready);
  EXPECT_EQ(v["type"], "3");
  EXPECT_EQ(v["address"], "127.0.0.31");
  EXPECT_EQ(::access(v["serial-device"].c_str(), R_OK | W_OK), 0) << v["serial-device"];

  simtest::RawHost host;
  ASSERT_TRUE(host.Connect("127.0.0.31", static_cast<uint16_t>(std::stoi(v["command"])),
                           static_cast<uint16_t>(std::stoi(v["data"])),
                           static_cast<uint16_t>(std::stoi(v["message"]))));
  simtest::Reply r = host.Exchange(32, 0, 0, 0, 0, 64);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.w[2], 0x30Fu);

  simtest::Control c(control);
  EXPECT_EQ(c.Ask("PING"), "OK pong");
  EXPECT_EQ(c.Ask("QUIT"), "OK");
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(p.Stderr().find("ending (quit)"), std::string::npos);
  EXPECT_NE(::access(control.c_str(), F_OK), 0);  // the socket file is gone
  ::rmdir(dir.c_str());
}

TEST(FormatterSimProgram, EndsOnSigterm) {
  Program p({"--address", "127.0.0.32", "--base-port", "0"});
  ASSERT_TRUE(p.ReadyLine());
  ASSERT_EQ(::kill(p.Pid(), SIGTERM), 0);
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(p.Stderr().find("ending (signal)"), std::string::npos);
}

TEST(FormatterSimProgram, EndsAtTheEndOfStandardInputWhenAsked) {
  Program p({"--address", "127.0.0.33", "--base-port", "0", "--exit-on-stdin-eof", "--no-serial"});
  ASSERT_TRUE(p.ReadyLine());
  p.CloseStdin();
  EXPECT_EQ(p.Wait(), 0);
  EXPECT_NE(p.Stderr().find("ending (end of standard input)"), std::string::npos);
}

TEST(FormatterSimProgram, EndsWhenItsParentEnds) {
  // The test adopts orphans, so the program stays its to reap once the parent is gone.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const std::vector<std::string> argv = Argv({"--address", "127.0.0.34", "--base-port", "0", "--no-serial"});
  Pipe out, pidPipe, go;
  const pid_t parent = ::fork();
  if (parent == 0) {
    const pid_t program = ::fork();
    if (program == 0) ExecChild(argv, -1, out.fd[1], -1);
    if (::write(pidPipe.fd[1], &program, sizeof program) != sizeof program) ::_exit(1);
    char c;
    [[maybe_unused]] ssize_t n = ::read(go.fd[0], &c, 1);  // hold until told
    ::_exit(0);
  }
  out.CloseWrite();
  pidPipe.CloseWrite();
  go.CloseRead();
  pid_t program = -1;
  pollfd pp{pidPipe.fd[0], POLLIN, 0};
  ASSERT_EQ(::poll(&pp, 1, 5000), 1);
  ASSERT_EQ(::read(pidPipe.fd[0], &program, sizeof program), static_cast<ssize_t>(sizeof program));
  ASSERT_TRUE(ReadLineFd(out.fd[0], 10000));  // serving, its parent watch armed
  ASSERT_EQ(::write(go.fd[1], "x", 1), 1);
  EXPECT_EQ(WaitExit(parent, 5000), 0);
  const auto code = WaitExit(program, 5000);
  if (!code) {
    ::kill(program, SIGKILL);
    ::waitpid(program, nullptr, 0);
  }
  EXPECT_EQ(code, 0);
}

TEST(FormatterSimProgram, RefusesAddressesOutsideLoopback) {
  for (const char* address : {"192.0.2.1", "0.0.0.0", "10.0.0.1", "localhost"}) {
    SCOPED_TRACE(address);
    Program p({"--address", address, "--base-port", "0", "--no-serial"});
    EXPECT_EQ(p.Wait(), 2);
    EXPECT_NE(p.Stderr().find("only 127.0.0.0/8"), std::string::npos);
    EXPECT_FALSE(p.ReadyLine());
  }
}

TEST(FormatterSimProgram, RefusesBadCommandLines) {
  const std::vector<std::vector<std::string>> cases = {
      {"--bogus"},
      {"--type", "5"},
      {"--base-port"},
      {"--base-port", "70000"},
      {"--memory-size", "0x3000000"},
      {"--no-serial=1"},
      {"--serial-device", "/dev/null", "--address", "127.0.0.35", "--base-port", "0"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[0]);
    Program p(args);
    const auto code = p.Wait();
    ASSERT_TRUE(code);
    EXPECT_NE(*code, 0);
    EXPECT_FALSE(p.Stderr().empty());
  }
}

TEST(FormatterSimProgram, PortInUseEndsWithAnError) {
  // Hold a listener on an ephemeral port and ask the program for the same one.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.36", &a.sin_addr);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string port = std::to_string(ntohs(a.sin_port));
  Program p({"--address", "127.0.0.36", "--base-port", "0", "--data-port", port, "--no-serial"});
  EXPECT_EQ(p.Wait(), 1);
  EXPECT_NE(p.Stderr().find("bind 127.0.0.36:" + port), std::string::npos);
  ::close(fd);
}

}  // namespace
