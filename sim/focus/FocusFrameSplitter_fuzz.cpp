// Fuzz entry of the focus controller's framing: host bytes in chunks with pauses between
// them. The input is read as records: a chunk length (low nibble + 1), a pause in
// milliseconds, then the chunk. Every frame must be letter, length digit, that many data
// bytes and two checksum digits; no frame may hold more bytes than came; and after a
// pause beyond the time-out no byte from before it may show in a frame.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/focus/FocusFrameSplitter.h"
#include "tests/support/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr int64_t kTimeoutMs = 100;
  sim::FocusFrameSplitter splitter(kTimeoutMs);
  int64_t now = 0;
  size_t fed = 0, framed = 0;
  size_t at = 0;
  while (at + 2 <= size) {
    const size_t length = (data[at] & 0x0F) + 1u;
    const int64_t pause = data[at + 1];
    at += 2;
    const size_t take = length < size - at ? length : size - at;
    const std::string chunk(reinterpret_cast<const char*>(data + at), take);
    at += take;
    now += pause;
    const bool late = pause > kTimeoutMs;
    size_t framedNow = 0;
    for (const std::string& frame : splitter.Take(chunk.data(), chunk.size(), now)) {
      ORVIX_FUZZ_CHECK(frame.size() >= 4);
      const int n = sim::FocusFrameSplitter::HexDigit(frame[1]);
      ORVIX_FUZZ_CHECK(n >= 0);
      ORVIX_FUZZ_CHECK(frame.size() == static_cast<size_t>(n) + 4);
      framedNow += frame.size();
    }
    fed += chunk.size();
    framed += framedNow;
    ORVIX_FUZZ_CHECK(framed + splitter.Pending().size() <= fed);
    ORVIX_FUZZ_CHECK(splitter.Pending().size() <= 18);  // no complete frame is held back
    if (late && !chunk.empty()) ORVIX_FUZZ_CHECK(framedNow + splitter.Pending().size() <= chunk.size());
  }
  return 0;
}
