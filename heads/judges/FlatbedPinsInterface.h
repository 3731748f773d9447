// FlatbedPinsInterface: what the heads and the collision judge need of a flatbed (the
// flatbed of machine/ implements it): a walk over its sinkable pins and whether they are
// all up. The judge registers flatbeds through it; a head keeps one to walk the pins.
//
// Threads: the heads' threads and the judge call in at any time; implementations answer
// from their own state under their own lock.
#pragma once
#include <cstddef>
#include <cstdint>
#include "app/Geometry.h"

// One sinkable pin: its id, its position (micrometres) and the rectangle it occupies.
struct FlatbedPin {
  int32_t id = 0;
  int32_t x = 0;
  int32_t y = 0;
  RECT rect;
};

class FlatbedPinsInterface {
 public:
  // The walk's position; GetFirstPin sets it, GetNextPin advances it.
  using PinIterator = size_t;

  virtual ~FlatbedPinsInterface() = default;
  // Starts a walk; false when the flatbed has no sinkable pin.
  virtual bool GetFirstPin(PinIterator& iterator) = 0;
  // The pin at the walk's position, then advances; null at the end. The pin stays valid
  // while the flatbed exists.
  virtual const FlatbedPin* GetNextPin(PinIterator& iterator) = 0;
  // Every sinkable pin of every dock has its sensor input set (a pin without an input
  // counts as set). The collision judge takes true as "all pins down".
  virtual bool ArePinsDown() = 0;
};
