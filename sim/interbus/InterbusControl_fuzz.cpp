// Fuzz entry of the control channel's request parser: any bytes, split at line ends, go
// through ExecuteInterbusControlLine against a controller with one device of each kind.
// Every answer must be one line starting "OK" or "ERR "; a violation aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>
#include <string>

#include "sim/interbus/InterbusControlServer.h"
#include "sim/interbus/InterbusControllerSim.h"

namespace {

void Require(bool condition, const char* text) {
  if (condition) return;
  std::fprintf(stderr, "InterbusControl_fuzz: %s does not hold\n", text);
  std::abort();
}

interbus_sim::InterbusControllerSim& Controller() {
  static std::unique_ptr<interbus_sim::InterbusControllerSim> sim = [] {
    interbus_sim::InterbusControllerSim::Options options;
    options.socketPath = "/tmp/orvix-ibctl-fuzz-" + std::to_string(::getpid()) + ".sock";
    auto started = interbus_sim::InterbusControllerSim::Start(options);
    Require(started != nullptr, "the controller starts");
    started->AddServoDrive(20, 30);
    started->AddEcoDrive(2);
    started->AddPcpTerminal(3, 12, 13);
    return started;
  }();
  return *sim;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string answer = interbus_sim::ExecuteInterbusControlLine(Controller(), text.substr(at, end - at));
    Require(answer.find('\n') == std::string::npos, "an answer is one line");
    Require(answer.rfind("OK", 0) == 0 || answer.rfind("ERR ", 0) == 0, "an answer is OK or ERR");
    at = end + 1;
  }
  return 0;
}
