// orvix-can-sim: a virtual CAN bus with simulated nodes, served to other processes at a
// Unix datagram socket (the program's "ApplicationName" is then "unix:<path>").
//
//   orvix-can-sim --socket PATH [--compax3 NODE] [--lenze NODE] [--digital NODE]
//                 [--serial NODE] [--backplane NODE] [--exit-on-stdin-eof]
//
// Each node option may be repeated; nodes are 1 to 127 and distinct. Prints one line
// "orvix-can-sim ready socket=PATH nodes=N" once it serves. Ends on SIGTERM or SIGINT,
// when its parent ends, and with --exit-on-stdin-eof when standard input ends. Exit
// codes: 0 after a normal end, 1 when it could not start, 2 for a bad command line.
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fieldio/can/canopen/CanSocketServer.h"
#include "fieldio/can/canopen/VirtualCanBus.h"
#include "sim/can/BackplaneNodeSim.h"
#include "sim/can/Compax3DriveSim.h"
#include "sim/can/DigitalIoNodeSim.h"
#include "sim/can/LenzeECSDriveSim.h"
#include "sim/can/SerialCanNodeSim.h"

namespace {

const char kUsage[] =
    "usage: orvix-can-sim --socket PATH [--compax3 NODE] [--lenze NODE] [--digital NODE]\n"
    "                     [--serial NODE] [--backplane NODE] [--exit-on-stdin-eof]\n";

bool ParseNode(const std::string& text, int& node) {
  if (text.empty() || text.size() > 3) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  node = std::atoi(text.c_str());
  return node >= 1 && node <= 127;
}

bool StdinEnded() {
  pollfd p{STDIN_FILENO, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & POLLIN) {
    char buf[256];
    return ::read(STDIN_FILENO, buf, sizeof buf) <= 0;
  }
  return (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return 0;

  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGTERM);
  sigaddset(&endSignals, SIGINT);
  sigaddset(&endSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

  std::string socketPath;
  bool exitOnStdinEof = false;
  std::vector<std::pair<std::string, int>> nodes;
  std::set<int> used;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--exit-on-stdin-eof") {
      exitOnStdinEof = true;
      continue;
    }
    if (a == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "orvix-can-sim: %s needs a value\n%s", a.c_str(), kUsage);
      return 2;
    }
    const std::string value = argv[++i];
    if (a == "--socket") {
      socketPath = value;
    } else if (a == "--compax3" || a == "--lenze" || a == "--digital" || a == "--serial" || a == "--backplane") {
      int node = 0;
      if (!ParseNode(value, node) || !used.insert(node).second) {
        std::fprintf(stderr, "orvix-can-sim: bad or repeated node %s\n%s", value.c_str(), kUsage);
        return 2;
      }
      nodes.emplace_back(a, node);
    } else {
      std::fprintf(stderr, "orvix-can-sim: unknown option %s\n%s", a.c_str(), kUsage);
      return 2;
    }
  }
  if (socketPath.empty()) {
    std::fprintf(stderr, "orvix-can-sim: --socket is required\n%s", kUsage);
    return 2;
  }

  auto bus = VirtualCanBus::Create("orvix-can-sim");
  std::vector<std::unique_ptr<sim::CanNodeSim>> sims;
  for (const auto& [kind, node] : nodes) {
    auto transport = bus->Attach(kind.substr(2));
    const uint8_t id = static_cast<uint8_t>(node);
    if (kind == "--compax3") sims.push_back(std::make_unique<sim::Compax3DriveSim>(std::move(transport), id));
    if (kind == "--lenze") sims.push_back(std::make_unique<sim::LenzeECSDriveSim>(std::move(transport), id));
    if (kind == "--digital") sims.push_back(std::make_unique<sim::DigitalIoNodeSim>(std::move(transport), id));
    if (kind == "--serial") sims.push_back(std::make_unique<sim::SerialCanNodeSim>(std::move(transport), id));
    if (kind == "--backplane") sims.push_back(std::make_unique<sim::BackplaneNodeSim>(std::move(transport), id));
  }
  CanSocketServer server(bus, socketPath);
  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "orvix-can-sim: %s\n", error.c_str());
    return 1;
  }
  for (auto& s : sims) s->Start();
  std::printf("orvix-can-sim ready socket=%s nodes=%zu\n", socketPath.c_str(), sims.size());
  std::fflush(stdout);

  for (;;) {
    timespec slice{0, 100 * 1000 * 1000};
    const int sig = sigtimedwait(&endSignals, nullptr, &slice);
    if (sig > 0) break;
    if (exitOnStdinEof && StdinEnded()) break;
  }
  for (auto& s : sims) s->Stop();
  server.Stop();
  return 0;
}
