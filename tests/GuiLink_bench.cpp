// Status-poll round trips through the GUI link on loopback (client frame, listener, frame
// checks, Kommunikator, MessageProcessor, the status of a fake machine, reply), beside a
// plain TCP echo that moves exactly the poll's request and reply sizes each way. The
// argument is the number of error-list entries each poll carries. The counter "median_us"
// is the median of the single round trips.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/Error.h"
#include "app/ErrorList.h"
#include "platform/Socket.h"
#include "tests/support/BenchSupport.h"
#include "tests/support/LinkHarness.h"

namespace {

using Clock = std::chrono::steady_clock;

guiclient::Message StatusPoll(int32_t id) {
  guiclient::Message poll;
  poll.msgID = id;
  poll.code = 5000;
  return poll;
}

void ReportMedian(benchmark::State& state, const std::vector<double>& micros) {
  if (!micros.empty()) state.counters["median_us"] = benchsupport::Median(micros);
}

// Fills the error list with exactly entries entries (the poll takes them all). They are
// reported on a thread of their own, as a machine's threads report: the client's heap then
// holds only what the client itself allocates, as a GUI in its own process would.
void FillErrorList(int64_t entries) {
  std::thread reporting([entries] {
    ErrorList& list = ErrorList::Instance();
    list.Clear();
    Error entry;
    if (entries > 0) entry = Error(2029, "benchmark entry of the error list", Error::WARNING);
    list.Clear();
    for (int64_t i = 0; i < entries; ++i) list.Add(entry);
  });
  reporting.join();
}

// The sizes of one poll and its reply in the steady state with the given entries: a first
// poll takes what Init reported, so the measured reply carries only the benchmark's entries.
struct Sizes {
  size_t request = 0;
  size_t reply = 0;
};

Sizes MeasureSizes(LinkHarness& harness, int64_t entries) {
  auto client = harness.Connect();
  (void)client->Request(StatusPoll(1));
  FillErrorList(entries);
  auto reply = client->Request(StatusPoll(2));
  return Sizes{guiclient::Frame(StatusPoll(2).Text()).size(), reply ? reply->size : 0};
}

void BM_GuiLinkStatusPoll(benchmark::State& state) {
  LinkHarness harness;
  if (!harness.K().Init()) {
    state.SkipWithError("Init failed");
    return;
  }
  auto client = harness.Connect();
  std::vector<double> micros;
  int32_t id = 10;
  size_t bytes = 0;
  (void)client->Request(StatusPoll(++id));  // takes what Init reported
  for (auto _ : state) {
    state.PauseTiming();
    FillErrorList(state.range(0));
    state.ResumeTiming();
    const auto start = Clock::now();
    auto reply = client->Request(StatusPoll(++id), nullptr, guiclient::Client::Elements::WalkOnly);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!reply || reply->code != 5000) {
      state.SkipWithError("poll failed");
      break;
    }
    bytes = reply->size;  // raw holds only the head and trailer here
    if (micros.size() % 4096 == 0) harness.MachineLogs().back()->Clear();  // the fake records every call
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["request_bytes"] = static_cast<double>(guiclient::Frame(StatusPoll(id).Text()).size());
  ReportMedian(state, micros);
}

void BM_TcpEchoSameSize(benchmark::State& state) {
  Sizes sizes;
  {
    LinkHarness harness;
    harness.K().Init();
    sizes = MeasureSizes(harness, state.range(0));
  }
  if (sizes.reply == 0) {
    state.SkipWithError("no reply size");
    return;
  }
  auto listener = platform::TcpListener::Listen("127.0.0.1", 0);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    auto stream = listener->Accept(5000);
    if (!stream) return;
    stream->SetNoDelay(true);
    std::string request(sizes.request, '\0');
    const std::string reply(sizes.reply, 'r');
    while (!stop && stream->ReceiveExact(request.data(), request.size(), platform::kInfinite)) {
      if (!stream->SendAll(reply)) break;
    }
  });
  auto client = platform::TcpStream::Connect("127.0.0.1", listener->Port());
  client->SetNoDelay(true);
  const std::string request(sizes.request, 'q');
  std::string reply(sizes.reply, '\0');
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    if (!client->SendAll(request) || !client->ReceiveExact(reply.data(), reply.size(), 5000)) {
      state.SkipWithError("echo failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  stop = true;
  client->Shutdown();
  server.join();
  state.counters["reply_bytes"] = static_cast<double>(sizes.reply);
  state.counters["request_bytes"] = static_cast<double>(sizes.request);
  ReportMedian(state, micros);
}
// Each poll beside its echo, so the two of a pair see the same load of the machine.
const bool kRegistered = [] {
  for (int entries : {0, 100, 500}) {
    benchmark::RegisterBenchmark("BM_GuiLinkStatusPoll", BM_GuiLinkStatusPoll)
        ->Arg(entries)
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(1.0);
    benchmark::RegisterBenchmark("BM_TcpEchoSameSize", BM_TcpEchoSameSize)
        ->Arg(entries)
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(1.0);
  }
  return true;
}();

}  // namespace
