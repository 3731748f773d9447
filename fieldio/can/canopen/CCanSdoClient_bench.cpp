// What an SDO exchange costs on the virtual bus (request, the node's thread, answer),
// in one process and across processes through the socket bus; and a PDO output set.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <unistd.h>

#include "fieldio/can/canopen/CCanPdoProducer.h"
#include "fieldio/can/canopen/CCanSdoClient.h"
#include "fieldio/can/canopen/CDigitalOutput.h"
#include "fieldio/can/canopen/CanSocketServer.h"
#include "fieldio/can/canopen/VirtualCanBus.h"
#include "sim/can/CanNodeSim.h"

namespace {

// One iteration is a single request and answer, since the object's 4 bytes are the most an
// expedited answer can carry.
void BM_SdoExpeditedRead(benchmark::State& state) {
  auto vbus = VirtualCanBus::Named("bench-sdo");
  sim::CanNodeSim node(vbus->Attach("node"), 3, "bench");
  node.SetU32(0x2000, 1, 42);
  node.Start();
  CCanBus bus;
  bus.create("virtual:bench-sdo", 500);
  // Node 3 answers on 0x580 + 3 and listens on 0x600 + 3, so these two must change together with
  // the node number above.
  CCanSdoClient sdo(&bus, 0x583, 0x603, 0, 2000);
  for (auto _ : state) {
    uint32_t v = 0;
    if (sdo.fetch(0x2000, 1, v) != CAN_OK) state.SkipWithError("fetch failed");
    // Makes the value count as used, so the compiler can't drop the work that produces it.
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_SdoExpeditedRead);

// A segment carries 7 bytes, so 100 bytes take 15 segments (14 * 7 = 98, then 2). With the opening
// exchange, one iteration costs 16 requests and answers.
void BM_SdoSegmented100Bytes(benchmark::State& state) {
  auto vbus = VirtualCanBus::Named("bench-seg");
  sim::CanNodeSim node(vbus->Attach("node"), 3, "bench");
  node.SetObject(0x2A00, 0, std::string(100, 'x'));
  node.Start();
  CCanBus bus;
  bus.create("virtual:bench-seg", 500);
  CCanSdoClient sdo(&bus, 0x583, 0x603, 0, 2000);
  uint8_t buffer[128];
  for (auto _ : state) {
    // segReceive overwrites length with the bytes it placed (100), so the room is set again before
    // each call.
    uint32_t length = sizeof buffer;
    if (sdo.segReceive(0x2A00, 0, length, buffer) != CAN_OK) state.SkipWithError("segReceive failed");
  }
}
BENCHMARK(BM_SdoSegmented100Bytes);

void BM_SdoExpeditedReadOverSocket(benchmark::State& state) {
  // The process id in the name keeps benchmark runs in different processes off each other's socket
  // file.
  const std::string path = (std::filesystem::temp_directory_path() / ("orvix-bench-" + std::to_string(::getpid()) + ".sock")).string();
  auto vbus = VirtualCanBus::Create();
  sim::CanNodeSim node(vbus->Attach("node"), 3, "bench");
  node.SetU32(0x2000, 1, 42);
  node.Start();
  CanSocketServer server(vbus, path);
  if (!server.Start()) {
    state.SkipWithError("no socket");
    return;
  }
  CCanBus bus;
  bus.create(("unix:" + path).c_str(), 500);
  CCanSdoClient sdo(&bus, 0x583, 0x603, 0, 2000);
  for (auto _ : state) {
    uint32_t v = 0;
    if (sdo.fetch(0x2000, 1, v) != CAN_OK) state.SkipWithError("fetch failed");
  }
}
BENCHMARK(BM_SdoExpeditedReadOverSocket);

void BM_PdoOutputSet(benchmark::State& state) {
  auto vbus = VirtualCanBus::Named("bench-pdo");
  auto sink = vbus->Attach("sink", 1);  // acknowledges, keeps one frame
  CCanBus bus;
  bus.create("virtual:bench-pdo", 500);
  CCanPdoProducer producer(&bus, 0x203, 0);
  CDigitalOutput out(&producer, 0, 0);
  bool level = false;
  // The level flips on each pass, so every call changes output 3 rather than repeating its state.
  for (auto _ : state) out.set(3, level = !level);
}
BENCHMARK(BM_PdoOutputSet);

}  // namespace
