// ExposerDebugOptionsInterface: where a head's hardware APIs read the head's word of
// exposure debug option bits ("ExposerDebugOptions", which the head reads from its
// "DebugOptions" key when it is built and before each exposure). The head implements
// it; the APIs call it from their update threads.
#pragma once
#include <cstdint>

class ExposerDebugOptionsInterface {
 public:
  // Bits the XY drive's scroll speed honours (the projector's line multiplier).
  static constexpr uint32_t kLineMultiplier2 = 0x04;
  static constexpr uint32_t kLineMultiplier3 = 0x08;
  static constexpr uint32_t kLineMultiplier4 = 0x10;

  virtual ~ExposerDebugOptionsInterface() = default;
  virtual uint32_t GetExposerDebugOptions() = 0;
};
