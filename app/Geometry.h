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

// The common area of a and b, rectangles with Y growing upwards (top and bottom are
// swapped for the test, as for screen rectangles). True when it is not empty; touching
// edges share no area. out gets the intersection in the same form, or all zeros.
inline bool IntersectRectFlipped(const RECT& a, const RECT& b, RECT& out) {
  RECT r;
  r.left = a.left > b.left ? a.left : b.left;
  r.right = a.right < b.right ? a.right : b.right;
  r.bottom = a.bottom > b.bottom ? a.bottom : b.bottom;
  r.top = a.top < b.top ? a.top : b.top;
  if (r.left >= r.right || r.bottom >= r.top) {
    out = RECT{};
    return false;
  }
  out = r;
  return true;
}

inline bool RectsIntersectFlipped(const RECT& a, const RECT& b) {
  RECT ignored;
  return IntersectRectFlipped(a, b, ignored);
}

// A point of a job image in pixels.
struct PixelPoint {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PixelPoint&) const = default;
};
