// SFlagPoint and CFlagPointList: the points of a scroll move at which the laser power
// changes (MotionProfile::BuildFlagPoints) and the list that holds them in time order.
//
// Serialised form (little-endian): the element count as uint32, then per element the
// position, velocity and time as IEEE-754 doubles and the flags as uint16 (26 bytes).
//
// A plain value; one thread at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

struct SFlagPoint {
  double position = 0.0;  // metres, the real axis position (profile position x direction)
  double velocity = 0.0;  // metres per second
  double time = 0.0;      // seconds from the start of the move
  uint16_t flags = 0;     // laser code: bits 0-3 the command, bits 4-5 the strobe level
  bool operator==(const SFlagPoint&) const = default;
};

class CFlagPointList : public std::vector<SFlagPoint> {
 public:
  static constexpr size_t kElementBytes = 26;

  // Appends the serialised list to out.
  void Serialize(std::vector<uint8_t>& out) const;
  // Replaces the list by the one serialised in data. Data that is not exactly one whole
  // list (short, too long, a count that does not fit) is reported (2029 WARNING) and
  // leaves the list unchanged; answers false then.
  bool Deserialize(const uint8_t* data, size_t size);
};
