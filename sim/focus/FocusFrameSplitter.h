// FocusFrameSplitter: how the focus controller cuts the host's bytes into frames: letter,
// length digit n (one hexadecimal digit), n data bytes, two checksum digits. A length
// digit that is no hex digit cannot be framed: that byte is dropped. A begun frame whose
// next byte comes more than the time-out after the one before is dropped whole, so that
// the bytes after the pause start a new frame.
//
// Threads: none of its own; its owner serialises the calls.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

class FocusFrameSplitter {
 public:
  explicit FocusFrameSplitter(int64_t interByteTimeoutMs) : timeoutMs_(interByteTimeoutMs) {}

  // Bytes that came at nowMs (on the owner's clock); the frames they complete, oldest first.
  std::vector<std::string> Take(const char* data, size_t size, int64_t nowMs);
  // What a begun frame holds so far.
  const std::string& Pending() const { return input_; }
  // The value of a hexadecimal digit (either case), -1 for any other byte.
  static int HexDigit(char c);

 private:
  const int64_t timeoutMs_;
  std::string input_;
  int64_t lastMs_ = 0;
};

}  // namespace sim
