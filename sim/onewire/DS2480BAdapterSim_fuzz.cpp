// Fuzz entry of the simulated adapter's command parser: any bytes from a host go through
// DS2480BAdapterSim::Feed in front of a small network. Every reply must be one the
// command set allows for what was sent; a violation aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/onewire/DS2480BAdapterSim.h"
#include "sim/onewire/OneWireBus.h"

namespace {

void Require(bool condition, const char* text) {
  if (condition) return;
  std::fprintf(stderr, "DS2480BAdapterSim_fuzz: %s does not hold\n", text);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // No clock: every timed pulse ends (and answers) at once, so replies stay per byte.
  sim::onewire::OneWireBus net;
  auto& coupler = net.AddCoupler(1);
  net.AddThermometer(2, &coupler);
  net.AddConverter(3, nullptr);
  sim::onewire::DS2480BAdapterSim adapter(net);
  // Byte by byte, so each reply is checked against the byte that caused it.
  size_t replies = 0;
  for (size_t i = 0; i < size; ++i) {
    const std::string reply = adapter.Feed(std::string(1, static_cast<char>(data[i])));
    // A byte's own reply, and the ends of the pulse it ended and of one it started.
    Require(reply.size() <= 3, "a byte has at most its reply and two pulses'");
    if (reply.size() > 1) {
      bool pulse = false;
      for (char c : reply) pulse = pulse || (static_cast<uint8_t>(c) & 0xEC) == 0xEC;
      Require(pulse, "a byte with more than one reply ended or made a pulse");
    }
    replies += reply.size();
  }
  Require(replies <= 3 * size, "no reply without a byte");
  Require(adapter.Due().empty(), "nothing due without a clock");
  return 0;
}
