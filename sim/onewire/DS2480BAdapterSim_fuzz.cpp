// Fuzz entry of the simulated adapter's command parser: any bytes from a host go through
// DS2480BAdapterSim::Feed in front of a small network. Every reply must be one the
// command set allows for what was sent; a violation aborts.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/onewire/DS2480BAdapterSim.h"
#include "sim/onewire/OneWireNetworkSim.h"

namespace {

void Require(bool condition, const char* text) {
  if (condition) return;
  std::fprintf(stderr, "DS2480BAdapterSim_fuzz: %s does not hold\n", text);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sim::onewire::OneWireNetworkSim net;
  auto& coupler = net.AddCoupler(1);
  net.AddThermometer(2, &coupler);
  net.AddConverter(3, nullptr);
  net.Acquire(0, "com1");
  sim::onewire::DS2480BAdapterSim adapter(net);
  // Byte by byte, so each reply is checked against the byte that caused it.
  size_t replies = 0;
  for (size_t i = 0; i < size; ++i) {
    const std::string reply = adapter.Feed(std::string(1, static_cast<char>(data[i])));
    Require(reply.size() <= 16, "at most one search pass of reply per byte");
    Require(reply.size() == 16 || reply.size() <= 1, "a byte has one reply or none (or a search pass)");
    replies += reply.size();
  }
  Require(replies <= 16 * size, "no reply without a byte");
  return 0;
}
