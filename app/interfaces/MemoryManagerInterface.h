// MemoryManagerInterface: the process-wide arbiter of locked strip memory (strips/
// implements it). It is built last among the process-wide objects (its constructor
// starts the memory manager thread) and destroyed first; the core only owns it.
#pragma once
#include <cstdint>

class MemoryManagerInterface {
 public:
  // Ends the memory manager thread (bounded wait of 1000 ms; 736 WARNING on time-out).
  virtual ~MemoryManagerInterface() = default;
  // Forgets the strip FIFOs of head (0, 1, or 9999 for both) when a producer goes.
  virtual void UnregisterHeadFifos(int32_t head) = 0;
};
