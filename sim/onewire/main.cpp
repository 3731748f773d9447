// orvix-onewire-sim: the DS2480B 1-Wire adapter on a pseudo-terminal in front of a
// simulated sensor network (four DS2409 couplers, DS1822 thermometers, a DS2450). Prints
// the slave path on standard output; ends with its parent, on SIGTERM/SIGINT, and when
// standard input ends.
//
// The adapter's and the devices' own times (pulses, conversions) run on the world's
// clock: `--factor F` (or ORVIX_SIM_FACTOR) times real time, 1 by default.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Clock.h"

#include "sim/onewire/DS2480BPtySim.h"
#include "sim/onewire/OneWireBus.h"

namespace {

// The factor of --factor or ORVIX_SIM_FACTOR, in (0, 1000]; 1 for anything else.
double SpeedFactor(int argc, char** argv) {
  const char* text = std::getenv("ORVIX_SIM_FACTOR");
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--factor") == 0) text = argv[i + 1];
  if (text == nullptr || text[0] == '\0') return 1.0;
  if (const std::optional<double> factor = platform::ScaledClock::ParseFactor(text)) return *factor;
  std::fprintf(stderr, "orvix-onewire-sim: factor \"%s\" is not in (0, 1000]; running at 1\n", text);
  return 1.0;
}

}  // namespace

int main(int argc, char** argv) {
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) return 0;

  const platform::SystemClock system;
  const platform::ScaledClock clock(SpeedFactor(argc, argv), system.NowUs(), system.WallMs());
  sim::onewire::OneWireBus net(&clock);
  auto& heads = net.AddCoupler(0x000000000A01);
  auto& plate = net.AddCoupler(0x000000000A02);
  // The sensor network takes four couplers.
  auto& third = net.AddCoupler(0x000000000A03);
  net.AddCoupler(0x000000000A04);
  // The default machine's head sensors: one thermometer and one converter whose ids its
  // registry names.
  net.AddThermometer(0x000000000020, &third).SetTemperature(26.0);
  net.AddConverter(0x000000000030, &third).SetVoltage(2, 1.25);
  net.AddThermometer(0x000000001001, &heads).SetTemperature(24.5);
  net.AddThermometer(0x000000001002, &heads).SetTemperature(31.0);
  net.AddThermometer(0x000000001003, &plate).SetTemperature(21.25);
  auto& fans = net.AddConverter(0x000000002001, &plate);
  for (int c = 0; c < 4; ++c) fans.SetVoltage(c, 2.5);

  sim::onewire::DS2480BPtySim adapter(net);
  std::string error;
  if (!adapter.Start(&error)) {
    std::fprintf(stderr, "orvix-onewire-sim: %s\n", error.c_str());
    return 1;
  }
  std::printf("%s\n", adapter.SlavePath().c_str());
  std::fflush(stdout);

  sigset_t ends;
  sigemptyset(&ends);
  sigaddset(&ends, SIGTERM);
  sigaddset(&ends, SIGINT);
  ::sigprocmask(SIG_BLOCK, &ends, nullptr);
  for (;;) {
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, 1, 200) > 0) {
      char c[64];
      if (::read(STDIN_FILENO, c, sizeof c) <= 0) break;
    }
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGTERM) || sigismember(&pending, SIGINT) || ::getppid() != parent) break;
  }
  return 0;
}
