// Fuzz entry: the formatter client reading whatever a board sends. A board of three
// loopback listeners sends the input's first part on the command connection and the rest
// on the data connection, then ends both directions toward the client; the client opens
// and runs its queries and reads over those bytes. Texts stay within their bounds, the
// missed-trigger list within its limit, and the client never reads past what came.
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "exposure_hw/FormatterLanClient.h"
#include "platform/Socket.h"
#include "tests/support/FuzzCheck.h"
#include "tests/support/TestEnvironment.h"

namespace {

// Accepts one connection, sends bytes, ends its sending side and reads what the client
// sends until the client closes (bounded).
void Serve(platform::TcpListener& listener, const std::string& bytes, std::unique_ptr<platform::TcpStream>& kept) {
  kept = listener.Accept(2000);
  if (!kept) return;
  if (!bytes.empty()) kept->SendAll(bytes);
  kept->ShutdownWrite();
}

void Drain(platform::TcpStream* stream) {
  if (!stream) return;
  char buffer[4096];
  while (stream->Receive(buffer, sizeof buffer, 2000) > 0) {
  }
}

}  // namespace

// Each input opens three connections: fewer mutations in ordinary builds.
extern "C" const int orvix_fuzz_mutations = 1000;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TestEnvironment env;
  if (size < 2) return 0;
  const size_t commandBytes = std::min<size_t>(size - 2, (static_cast<size_t>(data[0]) | (data[1] << 8)) % 4096);
  const std::string command(reinterpret_cast<const char*>(data) + 2, commandBytes);
  const std::string bulk(reinterpret_cast<const char*>(data) + 2 + commandBytes, size - 2 - commandBytes);

  auto commandListener = platform::TcpListener::Listen("127.0.0.1", 0);
  auto dataListener = platform::TcpListener::Listen("127.0.0.1", 0);
  auto messageListener = platform::TcpListener::Listen("127.0.0.1", 0);
  ORVIX_FUZZ_CHECK(commandListener && dataListener && messageListener);

  std::unique_ptr<platform::TcpStream> commandConn, dataConn, messageConn;
  std::thread board([&] {
    Serve(*commandListener, command, commandConn);
    Serve(*messageListener, std::string(), messageConn);
    Serve(*dataListener, bulk, dataConn);
    Drain(commandConn.get());
    Drain(dataConn.get());
  });

  {
    FormatterLanSettings settings;
    settings.commandPort = commandListener->Port();
    settings.dataPort = dataListener->Port();
    settings.messagePort = messageListener->Port();
    settings.connectTimeoutMs = settings.commandTimeoutMs = settings.dataTimeoutMs = settings.messageTimeoutMs = 2000;
    settings.closePauseMs = 0;
    FormatterLanClient client(settings);
    if (client.Open("127.0.0.1") == 0) {
      uint32_t a = 0, b = 0, c = 0, d = 0;
      std::string text;
      client.GetVersion(a, b);
      if (client.GetRevision(text) == 0) ORVIX_FUZZ_CHECK(text.size() <= 63);
      text.clear();
      if (client.GetSerialNumber(text) == 0) ORVIX_FUZZ_CHECK(text.size() <= 127);
      client.GetOnTime(a);
      client.GetActualTemp(data[0] % 4, a);
      client.GetLight(a, b);
      client.GetRunState(a);
      client.GetExecutedTriggers(a, b, c);
      std::vector<KZ_MISSEDINSTRUCTIONS> missed;
      if (client.GetMissedTriggers(missed) == 0) ORVIX_FUZZ_CHECK(missed.size() <= FormatterLanClient::kMaxMissedEntries);
      client.GetExposureStatus(a, b, c, d);
      client.GetStripParameter(a, b, c);
      std::vector<uint8_t> buffer(4096 + 16, 0xA5);
      client.ReadFromDDR(0, 4096, buffer.data());
      for (size_t i = 4096; i < buffer.size(); ++i) ORVIX_FUZZ_CHECK(buffer[i] == 0xA5);
      client.ReadFromSDR(0, 0, 4096, buffer.data());
      client.ReadOverlay(0, 4096, buffer.data());
      for (size_t i = 4096; i < buffer.size(); ++i) ORVIX_FUZZ_CHECK(buffer[i] == 0xA5);
      client.GetRAMSize(a);
      client.Close(true);
    }
  }  // the client closes its connections, which ends the board's reads
  board.join();
  return 0;
}
