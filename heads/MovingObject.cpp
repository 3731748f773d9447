#include "heads/MovingObject.h"

namespace {

// Every moving object ever constructed, across all heads and docks.
std::atomic<int32_t> gObjectCounter{0};

}  // namespace

MovingObject::MovingObject(const ObjectRect& size) : size_(size), objectNumber_(gObjectCounter.fetch_add(1)) {}

void MovingObject::StorePosition(POSITIONSTRUCT& target, const POSITIONSTRUCT& source) {
  const int32_t word5 = target.words[0];
  const int32_t word6 = target.words[1];
  target = source;
  target.words[0] = word5;
  target.words[1] = word6;
}

int32_t MovingObject::ObjectsConstructed() { return gObjectCounter.load(); }
