// Fuzz entry of the focus controller's answer parsing: bytes as the reader thread takes
// them from the line, answer by answer, then every check an answer goes through.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "trigger_focus/FocusWire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string buffer;
  for (char c : input) {
    buffer.push_back(c);
    const FocusWire::Examined e = FocusWire::Examine(buffer);
    if (e.need > FocusWire::kBufferSize || buffer.size() > FocusWire::kBufferSize) __builtin_trap();
    if (e.parse == FocusWire::Parse::Malformed) {
      buffer.erase(0, 1);
    } else if (e.parse == FocusWire::Parse::Complete) {
      if (e.need > buffer.size()) __builtin_trap();
      const std::string answer = buffer.substr(0, e.need);
      for (char letter : std::string_view("mfadyspqxwrtckuezE")) {
        bool bad = false;
        FocusWire::CheckAnswer(letter, answer, &bad);
      }
      std::string payload;
      if (FocusWire::Payload(answer, payload) && payload.size() > answer.size()) __builtin_trap();
      FocusWire::IsAsyncMessage(answer);
      FocusWire::GoodStopPayload(payload);
      buffer.erase(0, e.need);
    }
  }
  std::string payload;
  if (FocusWire::Payload(input, payload) && payload.size() > input.size()) __builtin_trap();
  if (FocusWire::SimulatedAnswer(input).size() > 16) __builtin_trap();
  FocusWire::GoodStopPayload(input);
  return 0;
}
