// Plain geometry records shared by the job record, the status records and the strip
// records: a rectangle and a point of a job image. Values only; no locks.
#pragma once
#include <cstdint>

// A rectangle (left, top, right, bottom) with Y growing upwards: top is the larger Y,
// right the larger X. Micrometres on the flatbed or pixels of a job image (rows counted
// from the image's bottom row), as the holder says.
struct RECT {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  bool operator==(const RECT&) const = default;
};

// A point of a job image in pixels.
struct PixelPoint {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PixelPoint&) const = default;
};
