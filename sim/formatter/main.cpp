// orvix-formatter-sim: one simulated formatter board as a program (options in
// FormatterSimOptions.h). Prints one line "orvix-formatter-sim ready ..." on standard output
// once it serves, with the bound ports and the serial device. Ends on SIGTERM or SIGINT,
// when its parent ends (it may be started by a test that dies), on QUIT from the control
// socket and, with --exit-on-stdin-eof, when standard input ends. Exit codes: 0 after a
// normal end, 1 when it could not start, 2 for a bad command line or configuration.
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "sim/formatter/FormatterBoardSim.h"
#include "sim/formatter/FormatterSimOptions.h"

namespace {

// True when standard input reached its end (or failed).
bool StdinEnded() {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & POLLIN) {
    char buf[256];
    ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    return n <= 0;
  }
  return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: a parent that ends takes this program with it.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return 0;
  std::signal(SIGPIPE, SIG_IGN);

  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGTERM);
  sigaddset(&endSignals, SIGINT);
  sigaddset(&endSignals, SIGHUP);
  // Blocked in every thread; the main thread takes them with sigtimedwait.
  pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

  sim::FormatterProgramOptions options;
  std::string error;
  if (!sim::ParseFormatterSimArgs(std::vector<std::string>(argv + 1, argv + argc), &options, &error)) {
    std::fprintf(stderr, "orvix-formatter-sim: %s\n%s", error.c_str(), sim::FormatterSimUsage());
    return 2;
  }
  if (options.help) {
    std::fputs(sim::FormatterSimUsage(), stdout);
    return 0;
  }
  if (!options.config.Validate(&error)) {
    std::fprintf(stderr, "orvix-formatter-sim: %s\n", error.c_str());
    return 2;
  }

  sim::FormatterBoardSim board(options.config);
  std::atomic<bool> quit{false};
  board.SetQuitHandler([&quit] { quit.store(true); });
  if (!board.Start(&error)) {
    std::fprintf(stderr, "orvix-formatter-sim: %s\n", error.c_str());
    return 1;
  }
  const sim::FormatterPorts p = board.BoundPorts();
  std::printf(
      "orvix-formatter-sim ready type=%d address=%s command=%u data=%u message=%u serial-in=%u serial-out=%u "
      "serial-device=%s control=%s\n",
      board.Config().board.boardType, board.Config().address.c_str(), p.command, p.data, p.message, p.serialIn,
      p.serialOut, board.SerialDevicePath().c_str(), board.Config().controlPath.c_str());
  std::fflush(stdout);

  const char* reason = "quit";
  const timespec tick{0, 200 * 1000 * 1000};
  for (;;) {
    siginfo_t info{};
    if (::sigtimedwait(&endSignals, &info, &tick) > 0) {
      reason = "signal";
      break;
    }
    if (quit.load()) break;
    if (::getppid() != parent) {
      reason = "parent ended";
      break;
    }
    if (options.exitOnStdinEof && StdinEnded()) {
      reason = "end of standard input";
      break;
    }
  }
  board.Stop();
  std::fprintf(stderr, "orvix-formatter-sim: ending (%s)\n", reason);
  return 0;
}
