// What the tests and benchmarks of the simulated world share: the outputs a card holds
// while idle, the drives' speed unit, a world's configuration and the edges of one line.
// For tests only (header-only).
#pragma once
#include <cstdint>
#include <vector>

#include "sim/trigger/CardEngine.h"
#include "sim/world/SimWorld.h"

namespace testworld {

// The three servo clearances and ZF on, FORMATTER off.
constexpr uint32_t kIdleOutputs = 0x8E;
constexpr uint32_t kFormatterOutput = 0x1;

// Micrometres per second as a drive's axis speed.
constexpr int32_t AxisSpeed(int32_t umPerS) { return umPerS * 3 / 50; }

inline sim::world::SimWorld::Config WorldOf(sim::world::SimWorld::Cards cards, int heads) {
  sim::world::SimWorld::Config c;
  c.cards = cards;
  c.heads = heads;
  return c;
}

inline std::vector<sim::trigger::OutputEdge> EdgesOf(const std::vector<sim::trigger::OutputEdge>& edges, int line) {
  std::vector<sim::trigger::OutputEdge> some;
  for (const sim::trigger::OutputEdge& e : edges)
    if (e.line == line) some.push_back(e);
  return some;
}

}  // namespace testworld
