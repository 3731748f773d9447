// The report of a starving head: its strips ran out while a job runs, because the
// producer stopped delivering. The head's deployer raises it when its image FIFO stays
// empty past the producer time-out; a hardware API raises it when the card waits past
// its bound while the head's strip FIFO is empty, so the producer is named, not the card.
#pragma once
#include <cstdint>

inline constexpr int32_t kStarvedHeadError = 440;

// The report's text for head 0 or 1.
inline const char* StarvedHeadText(int head) { return head == 1 ? "Head 2: Consumer thread" : "Head 1: Consumer thread"; }
