// Fuzz entry: the generation-4 driver over a controller whose answers are the input. The
// input is a list of answer records, each a length byte (top bit clear: the peer puts the
// request's function byte first, as the service does; set: the record is sent as it is) and
// that many bytes. The driver makes its fixed round of calls; every result it accepts must fit
// what it asked for, and the channel never hangs (the peer closes once the input ends).
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "fieldio/interbus/InterbusSocketDrivers.h"
#include "tests/support/FuzzCheck.h"

using platform::UnixSocket;

namespace {

struct Controller {
  std::string path;
  std::unique_ptr<UnixSocket> listener;
  Controller() {
    const auto dir = std::filesystem::temp_directory_path() / ("orvix-ibfuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    path = (dir / "ib.sock").string();
    listener = UnixSocket::Bind(UnixSocket::Kind::SeqPacket, path);
    ORVIX_FUZZ_CHECK(listener != nullptr);
  }
};

struct Script {
  Script(const uint8_t* d, size_t n) : data(d), size(n) {}
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  std::mutex lock;
  std::vector<uint8_t> lastPayload;  // what the last answer carried after function and result
};

void Serve(UnixSocket& listener, Script& script) {
  auto peer = listener.Accept(5000, false);
  if (!peer) return;
  std::vector<uint8_t> request(4096);
  if (peer->Receive(request.data(), request.size(), 5000, false) <= 0) return;
  const uint8_t opened = 0;
  if (!peer->Send(&opened, 1, 5000)) return;
  for (;;) {
    const int64_t n = peer->Receive(request.data(), request.size(), 5000, false);
    if (n <= 0 || script.at >= script.size) return;
    const uint8_t head = script.data[script.at++];
    const size_t length = std::min<size_t>(head & 0x7F, script.size - script.at);
    std::vector<uint8_t> answer(script.data + script.at, script.data + script.at + length);
    if ((head & 0x80) == 0) answer.insert(answer.begin(), request[0]);
    script.at += length;
    {
      std::lock_guard guard(script.lock);
      script.lastPayload.assign(answer.size() > 5 ? answer.begin() + 5 : answer.end(), answer.end());
    }
    if (!peer->Send(answer.data(), answer.size(), 5000)) return;
  }
}

std::vector<uint8_t> LastPayload(Script& script) {
  std::lock_guard guard(script.lock);
  return script.lastPayload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Controller controller;
  Script script(data, size);
  std::thread peer([&] { Serve(*controller.listener, script); });
  {
    SocketGeneration4Driver driver(controller.path);
    if (driver.Connected()) {
      int32_t node = -1;
      driver.DevOpenNode("IBB1N0_D", 3, &node);
      uint8_t read[16];
      for (uint16_t length : {uint16_t{0}, uint16_t{4}}) {
        if (driver.DtiReadData(node, read, length, 0) == Generation4Driver::kOk) {
          const auto payload = LastPayload(script);
          ORVIX_FUZZ_CHECK(payload.size() == length);
          ORVIX_FUZZ_CHECK(length == 0 || std::memcmp(read, payload.data(), length) == 0);
        }
      }
      uint8_t message[8];
      for (uint16_t capacity : {uint16_t{0}, uint16_t{8}}) {
        uint16_t got = 0xFFFF;
        const uint32_t result = driver.MxiRcvMessage(node, message, capacity, &got);
        ORVIX_FUZZ_CHECK(result == Generation4Driver::kOk ? got <= capacity : got == 0);
      }
      uint16_t state = 0;
      driver.GetIBSDiagnostic(node, &state);
      driver.MxiSndMessage(node, nullptr, 0);
      driver.DtiWriteData(node, nullptr, 0, 0);
      driver.DevCloseNode(node);
    }
  }
  peer.join();
  return 0;
}
