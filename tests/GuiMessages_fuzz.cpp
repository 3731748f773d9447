// Fuzz entry: whole GUI messages through the message processor of a Kommunikator that has
// built a fake machine. The first bytes choose the header (code, head, element count)
// unless the input is taken as a raw message text; the rest splits into elements at 0xFF.
// Every reply is a whole answer (length field with its Adler-32, header line, "KZ-EOT"),
// and a status poll is still answered afterwards. Init and the shut-downs are left out:
// they build and delete the machine, which the other tests of the link cover.
#include <memory>
#include <string>
#include <vector>

#include "app/guilink/Adler32.h"
#include "platform/Clock.h"
#include "platform/Waitable.h"
#include "tests/support/FuzzCheck.h"
#include "tests/support/GuiClient.h"
#include "tests/support/LinkHarness.h"

namespace {

struct World {
  LinkHarness harness{[] {
    LinkHarness::Config c;
    c.startListeners = false;
    c.maxCommandThreads = 8;
    return c;
  }()};
  // Commands that wait run on a fast clock, so each input's threads end within its wait.
  platform::ScaledClock clock{1000.0, 0, 0};
  int32_t msgID = 1;

  World() {
    harness.K().GetMessageProcessor().SetStartWaits(50, 100);
    ORVIX_FUZZ_CHECK(harness.K().Init());
    platform::SetClock(&clock);
  }
  ~World() { platform::SetClock(&harness.Env().Clock()); }
};

void CheckAnswer(const std::string& reply) {
  ORVIX_FUZZ_CHECK(reply.size() >= 9 + 12 + 5 + 8);
  ORVIX_FUZZ_CHECK(reply.compare(reply.size() - 6, 6, "KZ-EOT") == 0);
  ORVIX_FUZZ_CHECK(reply[8] == ';' && reply[20] == ';' && reply[25] == ';');
  const uint32_t sum = static_cast<uint32_t>(std::strtoll(reply.substr(9, 11).c_str(), nullptr, 10));
  ORVIX_FUZZ_CHECK(sum == Adler32::Of(std::string_view(reply.data(), 9)));
}

bool LeftOut(int32_t code) { return code == 1310 || code == 1330 || code == 1340; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  MessageProcessor& processor = world.harness.K().GetMessageProcessor();
  if (size < 4) return 0;
  const bool raw = (data[0] & 1) != 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 4, size - 4);
  std::string text;
  if (raw) {
    text = rest;
    if (LeftOut(MessageHeader::Parse(text).code)) return 0;
  } else {
    guiclient::Message m;
    m.msgID = ++world.msgID;
    m.code = 1000 + static_cast<int32_t>((data[1] | (data[2] << 8)) % 5200);
    if (LeftOut(m.code)) return 0;
    m.head = static_cast<int32_t>(data[3] % 4) - 1;  // -1, 0, 1 and 2
    size_t start = 0;
    for (size_t i = 0; i <= rest.size() && m.elements.size() < 64; ++i) {
      if (i == rest.size() || static_cast<uint8_t>(rest[i]) == 0xFF) {
        m.elements.push_back(rest.substr(start, i - start));
        start = i + 1;
      }
    }
    if ((data[0] & 2) != 0) m.elementCount = static_cast<int32_t>(data[3]) - 8;  // a count that lies
    text = m.Text();
  }
  CheckAnswer(processor.processMsg(text, "127.0.0.1"));
  // A command's waits pass a thousand times faster than real time; one that is still
  // running after 200 ms (real) is left to end with the others when the process ends.
  for (int i = 0; i < 200 && processor.RunningCommandCount() > 0; ++i) platform::SleepMs(1000, false);

  guiclient::Message poll;
  poll.msgID = ++world.msgID;
  poll.code = 5000;
  CheckAnswer(processor.processMsg(poll.Text(), "127.0.0.1"));
  return 0;
}
