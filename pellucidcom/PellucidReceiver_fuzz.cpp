// Fuzz entry of the strip viewer receiver's datagram walk: any bytes go through
// CPellucidReceiverSocket::TakeDatagram, and every record it queues must be one the walk
// may take. A violation aborts, so a fuzzer and the seeded-mutation test both see it.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "pellucidcom/CMsgList.h"
#include "pellucidcom/CPellucidReceiverSocket.h"

namespace {

#define REQUIRE(condition) Require((condition), #condition)

void Require(bool condition, const char* text) {
  if (condition) return;
  std::fprintf(stderr, "PellucidReceiver_fuzz: %s does not hold\n", text);
  std::abort();
}

CPellucidReceiverSocket& Receiver() {
  // Bound to a free loopback port; nothing is sent to it.
  static CPellucidReceiverSocket* receiver = new CPellucidReceiverSocket(PellucidEndpoint{"127.0.0.1", 0});
  return *receiver;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CPellucidReceiverSocket& receiver = Receiver();
  const size_t queued = receiver.TakeDatagram(data, size);
  REQUIRE(queued <= size / pellucid::kShortRecordSize);
  size_t drained = 0;
  for (int channel = 0; channel < CPellucidReceiverSocket::kQueueCount; ++channel) {
    CMsgList& queue = *receiver.GetMsgList(receiver.CreateMsgList(channel));
    MSGDATA record;
    while (queue.Get(record)) {
      ++drained;
      REQUIRE(record.Channel() == channel);
      REQUIRE(record.Version() <= 2);
      if (record.Version() <= 1) {
        REQUIRE(pellucid::IsKnownRecordId(record.Id()));
        for (size_t i = 13; i < sizeof record.bytes; ++i) REQUIRE(record.bytes[i] == 0);
      }
    }
  }
  // A job record may drop a backlog queued by the same datagram, never add to it.
  REQUIRE(drained <= queued);
  return 0;
}
