// MicromirrorGeometry: the frame of the heads' micromirror projectors (DMD): 768 lines
// of 1024 mirrors, one bit per mirror. One constant record for the whole program; any
// thread may read it.
#pragma once
#include <cstdint>

struct MicromirrorGeometry {
  int32_t frameLines = 768;     // lines per frame
  int32_t linePixels = 1024;    // pixels (mirrors) per line
  int32_t lineBytes = 128;      // bytes per line
  int32_t columnBytes = 96;     // bytes per column (768 bits)
  int32_t frameBytes = 98304;   // bytes per frame
};

inline constexpr MicromirrorGeometry theMicromirrorGeometry{};
