// Upload rates to the simulated formatter board over loopback, beside a raw loopback TCP
// transfer of the same bytes:
// - BM_RawLoopbackTcp: 64 MiB in one send, the receiver answers with a 4-byte count;
// - BM_WriteToDDR: 64 MiB through the client's DDR chunks (16 MiB per command);
// - BM_LoadDataPieces: 64 MiB through ProjectorHw::LoadData in "UploadBlockSize" pieces
//   (the default 0x6000 bytes, and 1 MiB for comparison), as the strip upload sends them.
#include <benchmark/benchmark.h>

#include <memory>
#include <thread>
#include <vector>

#include "app/RegistryAccess.h"
#include "tests/support/TestEnvironment.h"
#include "exposure_hw/FormatterLanClient.h"
#include "tests/support/FormatterTestSupport.h"
#include "exposure_hw/ProjectorHw.h"
#include "platform/Socket.h"

namespace {

// 64 MiB is 67108864 bytes, which still fits a uint32_t and fills one 64 MiB bank of the simulated
// board exactly. A larger value would run past the bank that BM_LoadDataPieces starts at address
// 0.
constexpr uint32_t kUploadBytes = 64u << 20;

// Built on the first call and then shared by reference, so the three benchmarks send identical
// bytes and the generation stays outside their timed loops. The bytes come from the top of the
// generator state because the low bits of such a generator repeat quickly.
const std::vector<uint8_t>& Payload() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> v(kUploadBytes);
    uint32_t x = 1;
    for (auto& b : v) {
      x = x * 1103515245u + 12345u;
      b = static_cast<uint8_t>(x >> 24);
    }
    return v;
  }();
  return bytes;
}

void BM_RawLoopbackTcp(benchmark::State& state) {
  const std::vector<uint8_t>& payload = Payload();
  auto listener = platform::TcpListener::Listen("127.0.0.11", 0);
  std::unique_ptr<platform::TcpStream> server;
  // Accept blocks, so it waits on its own thread while this one connects. The join must come
  // before server is read, as the thread writes that pointer.
  std::thread accept([&] { server = listener->Accept(5000); });
  auto client = platform::TcpStream::Connect("127.0.0.11", listener->Port());
  accept.join();
  if (!client || !server) {
    state.SkipWithError("no loopback connection");
    return;
  }
  client->SetNoDelay(true);
  server->SetNoDelay(true);
  std::vector<uint8_t> sink(1 << 20);
  for (auto _ : state) {
    // The receiver has to run beside SendAll: 64 MiB do not fit the socket buffers, so a single
    // thread would block in the send with nobody draining the other end.
    std::thread reader([&] {
      size_t got = 0;
      while (got < payload.size()) {
        const int64_t n = server->Receive(sink.data(), std::min(sink.size(), payload.size() - got), 5000);
        // Leaving here sends no count, so ack keeps its 0 and the iteration is reported as a short
        // transfer.
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      const uint32_t ack = static_cast<uint32_t>(got);
      server->SendAll(&ack, sizeof ack);
    });
    client->SendAll(payload.data(), payload.size());
    uint32_t ack = 0;
    client->ReceiveExact(&ack, sizeof ack, 10000);
    reader.join();
    if (ack != payload.size()) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kUploadBytes);
}
// Real time is used because much of the work happens on other threads, which the CPU time of the
// calling thread would leave out.
BENCHMARK(BM_RawLoopbackTcp)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_WriteToDDR(benchmark::State& state) {
  const std::vector<uint8_t>& payload = Payload();
  auto board = fmttest::StartSimBoard(4, 0x8000000, "127.0.0.11");
  if (!board) {
    state.SkipWithError("no simulated board");
    return;
  }
  FormatterLanClient client(fmttest::SettingsFor(*board));
  if (client.Open("127.0.0.11") != 0) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    // At 16 MiB per command one iteration makes four commands, and each iteration overwrites the
    // same range from address 0.
    if (client.WriteToDDR(0, kUploadBytes, payload.data()) != 0) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kUploadBytes);
}
BENCHMARK(BM_WriteToDDR)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

void BM_LoadDataPieces(benchmark::State& state) {
  const std::vector<uint8_t>& payload = Payload();
  TestEnvironment env;
  auto board = fmttest::StartSimBoard(4, 0x8000000, "127.0.0.11");  // banks of 64 MiB
  if (!board) {
    state.SkipWithError("no simulated board");
    return;
  }
  const std::string key = std::string(kRegistryRootKey) + "Heads\\FirstHead\\Projector\\";
  RegistryAccess reg;
  reg.WriteDword(key, "IsActive[bool]", 1);
  reg.WriteString(key, "IP-Address", "127.0.0.11");
  // The board's ports are known only once it runs, so it is started first, and the settings are in
  // the registry before ProjectorHw is constructed and connected.
  reg.WriteDword(key, "CommandPort", board->BoundPorts().command);
  reg.WriteDword(key, "DataPort", board->BoundPorts().data);
  reg.WriteDword(key, "MessagePort", board->BoundPorts().message);
  reg.WriteDword(key, "UploadBlockSize", static_cast<uint32_t>(state.range(0)));
  ProjectorHw hw(0);
  hw.Connect();
  if (!hw.IsConnected()) {
    state.SkipWithError("connect failed");
    return;
  }
  for (auto _ : state) {
    // The write address goes back to the start for every pass, since one pass fills the bank.
    hw.SetWriteAdress(0, 0);
    uint32_t done = 0;
    while (done < kUploadBytes) {
      // LoadData is offered all that remains and returns how much it took. With pieces of 0x6000
      // bytes a pass needs 2731 calls, the last one for 16384 bytes; with 1 MiB pieces it needs
      // 64.
      const uint32_t taken = hw.LoadData(0, payload.data() + done, kUploadBytes - done, false, false);
      // A call that takes nothing would repeat forever; leaving lets the check below report the
      // short upload.
      if (taken == 0) break;
      done += taken;
    }
    if (done != kUploadBytes) state.SkipWithError("short upload");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kUploadBytes);
}
BENCHMARK(BM_LoadDataPieces)->Arg(0x6000)->Arg(0x100000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

}  // namespace
