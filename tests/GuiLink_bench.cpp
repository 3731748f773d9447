// Status-poll round trips through the GUI link on loopback (client frame, listener, frame
// checks, Kommunikator, MessageProcessor, the status of a fake machine, reply), beside a
// plain TCP echo that moves the same number of bytes each way. The counter "median_us"
// is the median of the single round trips.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/Socket.h"
#include "tests/support/LinkHarness.h"

namespace {

using Clock = std::chrono::steady_clock;

guiclient::Message StatusPoll(int32_t id) {
  guiclient::Message poll;
  poll.msgID = id;
  poll.code = 5000;
  return poll;
}

void ReportMedian(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::nth_element(micros.begin(), micros.begin() + micros.size() / 2, micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
}

// The sizes of one poll and its reply, measured once through the link.
struct Sizes {
  size_t request = 0;
  size_t reply = 0;
};

Sizes MeasureSizes(LinkHarness& harness) {
  auto client = harness.Connect();
  auto reply = client->Request(StatusPoll(1));
  return Sizes{guiclient::Frame(StatusPoll(1).Text()).size(), reply ? reply->raw.size() : 0};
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
  for (auto _ : state) {
    const auto start = Clock::now();
    auto reply = client->Request(StatusPoll(++id));
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!reply || reply->code != 5000) {
      state.SkipWithError("poll failed");
      break;
    }
    bytes = reply->raw.size();
    if (micros.size() % 4096 == 0) harness.MachineLogs().back()->Clear();  // the fake records every call
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  ReportMedian(state, micros);
}
BENCHMARK(BM_GuiLinkStatusPoll)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_TcpEchoSameSize(benchmark::State& state) {
  Sizes sizes;
  {
    LinkHarness harness;
    harness.K().Init();
    sizes = MeasureSizes(harness);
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
BENCHMARK(BM_TcpEchoSameSize)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace
