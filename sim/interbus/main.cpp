// orvix-interbus-sim: the simulated Interbus controller as a program, for the demo
// machine. Options:
//   --socket PATH          where to listen (required)
//   --device NAME          the generation-3 device name (default "\IBS")
//   --board C --node C     the generation-4 node names IBB<C>N<C>_D / _M (default 1, 0)
//   --servo IN:OUT         a servo drive at those word addresses (repeatable)
//   --ecodrive CR          an EcoDrive at that communication reference (repeatable)
//   --terminal CR:IN:OUT   a PCP serial terminal (repeatable)
//   --control PATH         the control channel's socket (InterbusControlServer.h)
// Prints "orvix-interbus-sim ready socket=PATH" (and " control=PATH") once it serves. Ends on SIGTERM, SIGINT
// or SIGHUP, and when its parent ends. Exit codes: 0 after a normal end, 1 when it could
// not start, 2 for a bad command line.
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sim/interbus/InterbusControlServer.h"
#include "sim/interbus/InterbusControllerSim.h"

namespace {

struct Program {
  interbus_sim::InterbusControllerSim::Options options;
  std::vector<std::pair<int, int>> servos;
  std::vector<int> ecoDrives;
  std::vector<std::vector<int>> terminals;
  std::string controlPath;
};

// Whole decimal numbers separated by ':'; false unless exactly count of them.
bool Numbers(const std::string& text, size_t count, std::vector<int>& out) {
  out.clear();
  size_t at = 0;
  while (at <= text.size()) {
    const size_t end = text.find(':', at);
    const std::string part = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (part.empty() || part.size() > 5 || part.find_first_not_of("0123456789") != std::string::npos) return false;
    out.push_back(std::atoi(part.c_str()));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out.size() == count;
}

bool Parse(int argc, char** argv, Program& program, std::string& error) {
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) {
      error = "missing value of " + option;
      return false;
    }
    const std::string value = argv[++i];
    std::vector<int> numbers;
    if (option == "--socket") {
      program.options.socketPath = value;
    } else if (option == "--control") {
      program.controlPath = value;
    } else if (option == "--device") {
      program.options.generation3Device = value;
    } else if ((option == "--board" || option == "--node") && value.size() == 1) {
      (option == "--board" ? program.options.board : program.options.node) = value[0];
    } else if (option == "--servo" && Numbers(value, 2, numbers)) {
      program.servos.emplace_back(numbers[0], numbers[1]);
    } else if (option == "--ecodrive" && Numbers(value, 1, numbers)) {
      program.ecoDrives.push_back(numbers[0]);
    } else if (option == "--terminal" && Numbers(value, 3, numbers)) {
      program.terminals.push_back(numbers);
    } else {
      error = "bad option " + option + " " + value;
      return false;
    }
  }
  if (program.options.socketPath.empty()) error = "--socket is required";
  return error.empty();
}

}  // namespace

int main(int argc, char** argv) {
  // A parent that ends takes this program with it.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return 0;
  std::signal(SIGPIPE, SIG_IGN);
  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGTERM);
  sigaddset(&endSignals, SIGINT);
  sigaddset(&endSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

  Program program;
  std::string error;
  if (!Parse(argc, argv, program, error)) {
    std::fprintf(stderr, "orvix-interbus-sim: %s\n", error.c_str());
    return 2;
  }
  auto sim = interbus_sim::InterbusControllerSim::Start(program.options, &error);
  if (!sim) {
    std::fprintf(stderr, "orvix-interbus-sim: %s\n", error.c_str());
    return 1;
  }
  for (const auto& [in, out] : program.servos) sim->AddServoDrive(in, out);
  for (int cr : program.ecoDrives) sim->AddEcoDrive(cr);
  for (const auto& t : program.terminals) sim->AddPcpTerminal(t[0], t[1], t[2]);
  interbus_sim::InterbusControlServer control(*sim);
  if (!program.controlPath.empty() && !control.Start(program.controlPath, &error)) {
    std::fprintf(stderr, "orvix-interbus-sim: %s\n", error.c_str());
    return 1;
  }
  if (program.controlPath.empty())
    std::printf("orvix-interbus-sim ready socket=%s\n", sim->SocketPath().c_str());
  else
    std::printf("orvix-interbus-sim ready socket=%s control=%s\n", sim->SocketPath().c_str(),
                program.controlPath.c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&endSignals, &signal);
  return 0;
}
