#include "trigger_focus/triggercard/CardAccess.h"

namespace triggercard {

uint32_t FreeRingSlots(uint32_t writeIndex, uint32_t debugPointer, uint32_t mask) {
  // A write index outside the ring (the mask shrank after it was set) takes nothing.
  if (writeIndex > mask || debugPointer > mask) return 0;
  if (uint64_t{writeIndex} + kRingMargin < debugPointer) return debugPointer - writeIndex - kRingMargin;
  // The card is behind: up to the end of the ring, never across it.
  if (debugPointer < writeIndex) return mask - writeIndex + 1;
  return 0;
}

uint32_t AdvanceWriteIndex(uint32_t writeIndex, uint32_t n, uint32_t mask) {
  const uint64_t next = uint64_t{writeIndex} + n;
  return static_cast<uint32_t>(next > mask ? next - (uint64_t{mask} + 1) : next);
}

int64_t RoundedAverage(int64_t sum, int64_t count) {
  const int64_t quotient = sum / count;
  const int64_t remainder = sum % count;
  const int64_t twice = remainder < 0 ? -2 * remainder : 2 * remainder;
  if (twice >= count) return quotient + (sum < 0 ? -1 : 1);
  return quotient;
}

}  // namespace triggercard
