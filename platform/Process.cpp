#include "platform/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/Deadline.h"
#include "platform/LastError.h"
#include "platform/Waitable.h"

extern char** environ;

namespace platform {
namespace {

std::atomic<bool> forcePolledWait{false};

void CloseIf(int& fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Nice value for a priority level; false for Normal (inherit).
bool NiceFor(Priority p, int& nice) {
  switch (p) {
    case Priority::Idle: nice = 19; return true;
    case Priority::BelowNormal: nice = 10; return true;
    case Priority::Normal: nice = 0; return false;
    case Priority::AboveNormal: nice = -5; return true;
    case Priority::Highest: nice = -10; return true;
    case Priority::TimeCritical: nice = -15; return true;
  }
  nice = 0;
  return false;
}

// The paths execve tries, in order. Built before fork: the child may only make
// async-signal-safe calls, and glibc's execvp allocates and falls back to /bin/sh.
std::vector<std::string> ExecCandidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string dirs = (path && *path) ? path : "/usr/local/bin:/usr/bin:/bin";
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    // An empty element would mean the working directory; it is not searched.
    if (end > start) out.push_back(dirs.substr(start, end - start) + "/" + program);
    start = end + 1;
  }
  return out;
}

struct ChildPlan {
  char* const* argv;
  const std::vector<std::string>* candidates;
  const char* workingDirectory;  // null: inherit
  int nullFd;                    // -1: inherit stdin
  int outFd;                     // -1: inherit stdout/stderr
  bool setNice;
  int nice;
};

[[noreturn]] void ChildFail(int errFd, int err) {
  ssize_t ignored = ::write(errFd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// Between fork and exec: async-signal-safe calls only.
[[noreturn]] void ChildExec(const ChildPlan& plan, int errFd) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);  // fails harmlessly for reserved ones
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Move every source above 2 first, so one dup2 cannot overwrite another's source.
  auto lift = [&](int& fd) {
    if (fd >= 0 && fd < 3) {
      int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (moved < 0) ChildFail(errFd, errno);
      fd = moved;
    }
  };
  int nullFd = plan.nullFd;
  int outFd = plan.outFd;
  if (errFd < 3) {
    int moved = ::fcntl(errFd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) ::_exit(127);
    errFd = moved;
  }
  lift(nullFd);
  lift(outFd);
  if (nullFd >= 0 && ::dup2(nullFd, 0) < 0) ChildFail(errFd, errno);
  if (outFd >= 0 && (::dup2(outFd, 1) < 0 || ::dup2(outFd, 2) < 0)) ChildFail(errFd, errno);
  if (plan.workingDirectory && ::chdir(plan.workingDirectory) != 0) ChildFail(errFd, errno);
  // Raising nice always works; lowering it is only attempted (best effort).
  if (plan.setNice) ::setpriority(PRIO_PROCESS, 0, plan.nice);
  // Descriptors opened elsewhere without O_CLOEXEC must not reach the program either.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);

  int err = ENOENT;
  bool sawAccess = false;
  for (const std::string& candidate : *plan.candidates) {
    ::execve(candidate.c_str(), plan.argv, environ);
    err = errno;
    if (err == EACCES) sawAccess = true;
  }
  ChildFail(errFd, sawAccess ? EACCES : err);
}

}  // namespace

namespace process_testing {
void ForcePolledWait(bool on) { forcePolledWait = on; }
}  // namespace process_testing

std::unique_ptr<Process> Process::Start(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty() || argv[0].empty()) {
    SetLastErrorFromErrno(argv.empty() ? EINVAL : ENOENT);
    return nullptr;
  }
  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  const std::vector<std::string> candidates = ExecCandidates(argv[0]);

  int errPipe[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  int nullFd = -1;
  auto closeAll = [&] {
    CloseIf(errPipe[0]);
    CloseIf(errPipe[1]);
    CloseIf(outPipe[0]);
    CloseIf(outPipe[1]);
    CloseIf(nullFd);
  };
  auto fail = [&](int err) -> std::unique_ptr<Process> {
    closeAll();
    SetLastErrorFromErrno(err);
    return nullptr;
  };
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return fail(errno);
  if (options.captureOutput && ::pipe2(outPipe, O_CLOEXEC) != 0) return fail(errno);
  if (options.nullStdin) {
    nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nullFd < 0) return fail(errno);
  }

  ChildPlan plan{};
  plan.argv = cargv.data();
  plan.candidates = &candidates;
  plan.workingDirectory = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
  plan.nullFd = nullFd;
  plan.outFd = outPipe[1];
  plan.setNice = NiceFor(options.priority, plan.nice);

  // No signal handler of ours may run in the child before its dispositions are reset.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::fork();
  if (pid == 0) ChildExec(plan, errPipe[1]);
  int forkErr = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return fail(forkErr);

  CloseIf(errPipe[1]);
  CloseIf(outPipe[1]);
  CloseIf(nullFd);

  // The error pipe closes on a successful exec; otherwise it carries the child's errno.
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(errPipe[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  CloseIf(errPipe[0]);
  if (n != 0) {
    if (n != static_cast<ssize_t>(sizeof childErr)) childErr = n < 0 ? errno : EIO;
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(childErr);
  }

  int pidFd = -1;
  if (!forcePolledWait) pidFd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // O_CLOEXEC by itself
  int outFd = outPipe[0];
  outPipe[0] = -1;
  if (outFd >= 0) ::fcntl(outFd, F_SETFL, ::fcntl(outFd, F_GETFL) | O_NONBLOCK);
  return std::unique_ptr<Process>(new Process(pid, pidFd < 0 ? -1 : pidFd, outFd));
}

Process::~Process() {
  bool ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ended = reaped_ || TryReapLocked();
    if (!ended) SignalLocked(SIGKILL);
  }
  // Bounded: a child stuck in the kernel (uninterruptible sleep) must not hang its owner.
  if (!ended) Wait(5000);
  CloseIf(pidFd_);
  CloseIf(outFd_);
}

// REQUIRES: mutex_ held. Reaping only happens here, so a pid not yet reaped is still ours.
bool Process::TryReapLocked() {
  if (reaped_) return true;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return false;
  reaped_ = true;
  if (r < 0) {
    exitCode_ = -1;  // ECHILD: reaped elsewhere (SIGCHLD ignored)
  } else if (WIFEXITED(status)) {
    exitCode_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exitCode_ = 128 + WTERMSIG(status);
  } else {
    exitCode_ = -1;
  }
  return true;
}

void Process::SignalLocked(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

bool Process::Wait(int64_t timeoutMs, int* exitCode) {
  const Deadline deadline(timeoutMs);
  int pollStepMs = 1;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (TryReapLocked()) {
        if (exitCode) *exitCode = exitCode_;
        return true;
      }
    }
    if (deadline.Expired()) return false;
    const int left = deadline.RemainingPollMs();
    if (pidFd_ >= 0) {
      pollfd p{pidFd_, POLLIN, 0};
      ::poll(&p, 1, left);  // readable once the child has ended; EINTR just loops
    } else {
      int step = (left < 0 || left > pollStepMs) ? pollStepMs : left;
      std::this_thread::sleep_for(std::chrono::milliseconds(step));
      if (pollStepMs < 20) pollStepMs *= 2;
    }
  }
}

bool Process::Running() { return !Wait(0); }

void Process::Kill() {
  std::lock_guard<std::mutex> lock(mutex_);
  SignalLocked(SIGKILL);
}

void Process::Terminate() {
  std::lock_guard<std::mutex> lock(mutex_);
  SignalLocked(SIGTERM);
}

bool Process::ReadOutput(std::string& out, int64_t timeoutMs) {
  if (outFd_ < 0 || outEof_) return false;
  const Deadline deadline(timeoutMs);
  for (;;) {
    pollfd p{outFd_, POLLIN, 0};
    int r = ::poll(&p, 1, deadline.RemainingPollMs());
    if (r > 0) break;
    if (r == 0) return true;
    if (errno != EINTR) {
      SetLastErrorFromErrno(errno);
      return false;
    }
  }
  // Take what is there now, but return to the caller now and then under a fast writer.
  constexpr size_t kMaxPerCall = 1 << 20;
  char buffer[16384];
  size_t got = 0;
  while (got < kMaxPerCall) {
    ssize_t n = ::read(outFd_, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
      got += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      outEof_ = true;
      return got > 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    SetLastErrorFromErrno(errno);
    outEof_ = true;
    return got > 0;
  }
  return true;
}

// ---------------------------------------------------------------------------------------

namespace {
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}
}  // namespace

ProgramTable& ProgramTable::Instance() {
  static ProgramTable table;
  return table;
}

ProgramTable::ProgramTable()
    : table_{
          {"ping", {"ping", "-c", "4", "--"}},
          {"telnet", {"telnet", "--"}},
          {"ipconfig", {"ip", "address", "show"}},
          {"notepad", {"xdg-open"}},
          {"javaw", {"java"}},
          {"shutdown", {"systemctl", "poweroff"}},
          {"regedit", {"orvix-regedit"}},
      } {}

std::vector<std::string> ProgramTable::Map(const std::string& windowsName) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = table_.find(Lower(windowsName));
  if (it == table_.end()) return {windowsName};
  return it->second;
}

void ProgramTable::Set(const std::string& windowsName, std::vector<std::string> argv) {
  std::lock_guard<std::mutex> lock(mutex_);
  table_[Lower(windowsName)] = std::move(argv);
}

// ---------------------------------------------------------------------------------------

bool SetProcessPriority(Priority p) {
  int target = 0;
  NiceFor(p, target);
  const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
  errno = 0;
  const int before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(self));
  if (errno != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(self), target) != 0) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  // PRIO_PROCESS with a thread id moves that one thread only; walk the others.
  DIR* dir = ::opendir("/proc/self/task");
  if (!dir) return true;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long tid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || tid == self) continue;
    errno = 0;
    int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno == 0 && nice == before) ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), target);
  }
  ::closedir(dir);
  return true;
}

}  // namespace platform
