// FocusWire: the bytes of the focus controller's serial protocol, apart from any port:
// command frames, the three answer forms, checksums, the answers each command letter
// allows, the controller's own messages and the answers of a switched-off controller.
// Everything here reads only what it is given (never past a view's end), so it may take
// any bytes a line delivers. Pure functions; safe from any thread.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class FocusWire {
 public:
  // The answer and frame buffers of the transport; no answer is read past it.
  static constexpr size_t kBufferSize = 128;
  static constexpr size_t kMaxData = 15;  // what one length digit can say

  // (-(sum of bytes)) modulo 256.
  static uint8_t Checksum(std::string_view bytes);
  // 0..15 for a hexadecimal digit of either case, else -1.
  static int HexDigit(char c);
  // True when the two digits (either case) give the checksum of covered, or read 0xAA.
  static bool ChecksumHolds(std::string_view covered, char high, char low);
  // letter, one lower-case hex length digit, the data, two lower-case checksum digits.
  // REQUIRES: data.size() <= kMaxData.
  static std::string BuildFrame(char letter, std::string_view data);

  enum class Parse { NeedMore, Malformed, Complete };
  struct Examined {
    Parse parse = Parse::NeedMore;
    size_t need = 4;          // the length the answer has (or needs) in all
    bool checksumOk = false;  // for Complete: acknowledgements always
  };
  // What the bytes read so far make of an answer: "ok", "wc", "wv" and CR LF; five
  // digits, checksum, CR LF; or letter, length digit n, n characters, checksum and two
  // line-end bytes (not checked). A length digit that is not hexadecimal and a value
  // without its line end are Malformed.
  static Examined Examine(std::string_view buffer);

  // "ok", "wc" or "wv" at the start.
  static bool IsAcknowledgement(std::string_view answer);
  // A message the controller sends on its own: a text beginning "K2g", "F" or "E".
  static bool IsAsyncMessage(std::string_view text);
  // The payload of an answer: the two letters of an acknowledgement, the five digits of a
  // value, the n characters of a data answer. False for a text that has none (empty, or
  // shorter than its form says).
  static bool Payload(std::string_view answer, std::string& payload);

  enum class Allowed { Yes, No, UnknownLetter };
  // Whether a complete answer is one that command letter allows; for a value or data
  // answer *bad tells that its checksum fails.
  static Allowed CheckAnswer(char letter, std::string_view answer, bool* bad);

  // The answer a switched-off controller gives to frame (no checksum, no line end); empty
  // for 'c' with data other than "0" or "1", and for an empty frame.
  static std::string SimulatedAnswer(std::string_view frame);

  // The stop answer of table handling: ten characters, eight digits, a state '0' to '3'
  // and a flag '0' or '1'.
  static bool GoodStopPayload(std::string_view payload);
};
