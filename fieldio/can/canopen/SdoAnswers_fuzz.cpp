// Fuzz entry: the SDO client reading whatever a node answers. The node answers each
// request with the input's next frame (a length byte and eight data bytes), then aborts
// that transfer, so no transfer waits for its time-out. The client's reads never place
// more bytes than the room it gave, a value it could not read stays as it was, and every
// call ends with one of the library's codes.
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "fieldio/can/canopen/CCanBus.h"
#include "fieldio/can/canopen/CCanSdoClient.h"
#include "fieldio/can/canopen/CanFrame.h"
#include "fieldio/can/canopen/VirtualCanBus.h"
#include "platform/Waitable.h"
#include "tests/support/FuzzCheck.h"

namespace {

constexpr uint8_t kNode = 3;

bool Known(CanError e) {
  return e == CAN_OK || e == CAN_SDO_ABORTED || e == CAN_SDO_TIMEOUT || e == CAN_SDO_PROTOCOL || e == CAN_SDO_TOO_LONG ||
         e == CAN_OUTGOING_TX_TIMEOUT;
}

}  // namespace

extern "C" const int orvix_fuzz_mutations = 1000;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::shared_ptr<VirtualCanBus> vbus = VirtualCanBus::Named("sdo-fuzz");
  static CCanBus bus;
  static const bool created = bus.create("virtual:sdo-fuzz", 500) == CAN_OK;
  ORVIX_FUZZ_CHECK(created);

  std::unique_ptr<CanTransportInterface> node = vbus->Attach("node");
  std::atomic<bool> stop{false};
  std::thread server([&] {
    size_t at = 0;
    while (!stop.load()) {
      platform::WaitOne(node->Readable(), 1, false);
      CanFrame request;
      while (node->TryReceive(request)) {
        if (request.id != cob::kSdoClientToServerBase + kNode || request.dlc < 4) continue;
        if (request.data[0] == 0x80) continue;  // the client's own abort
        if (at + 9 <= size) {
          CanFrame answer = CanFrame::Make(cob::kSdoServerToClientBase + kNode, data + at + 1, 8);
          answer.dlc = static_cast<uint8_t>(data[at] % 9);
          node->Send(answer);
          at += 9;
        }
        const uint8_t abort[8] = {0x80, request.data[1], request.data[2], request.data[3], 0x00, 0x00, 0x00, 0x08};
        node->Send(CanFrame::Make(cob::kSdoServerToClientBase + kNode, abort, 8));
      }
    }
  });

  {
    CCanSdoClient sdo(&bus, cob::kSdoServerToClientBase + kNode, cob::kSdoClientToServerBase + kNode, 0, 200);
    uint32_t v32 = 0x5A5A5A5A;
    const CanError e32 = sdo.fetch(0x2000, 1, v32);
    ORVIX_FUZZ_CHECK(Known(e32));
    if (e32 != CAN_OK) ORVIX_FUZZ_CHECK(v32 == 0x5A5A5A5A);
    uint16_t v16 = 0;
    ORVIX_FUZZ_CHECK(Known(sdo.fetch(0x2000, 2, v16)));
    uint8_t v8 = 0;
    ORVIX_FUZZ_CHECK(Known(sdo.fetch(0x2000, 3, v8)));
    uint8_t buffer[64 + 16];
    std::memset(buffer, 0xA5, sizeof buffer);
    uint32_t length = 64;
    const CanError seg = sdo.segReceive(0x2A00, 0, length, buffer);
    ORVIX_FUZZ_CHECK(Known(seg));
    ORVIX_FUZZ_CHECK(length <= 64);
    for (size_t i = 64; i < sizeof buffer; ++i) ORVIX_FUZZ_CHECK(buffer[i] == 0xA5);
    ORVIX_FUZZ_CHECK(Known(sdo.write(0x2302, 1, uint16_t{10000})));
    const uint8_t out[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
    ORVIX_FUZZ_CHECK(Known(sdo.segTransmit(0x2A01, 0, sizeof out, out)));
  }
  stop = true;
  server.join();
  return 0;
}
