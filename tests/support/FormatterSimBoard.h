// Test support around the simulated formatter board (header-only, tests and benchmarks
// only; needs nothing above fieldio/):
// - StartSimBoard: a simulated formatter board on a loopback address with ephemeral ports;
// - WaitUntil: a bounded poll.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "sim/formatter/FormatterBoardSim.h"

namespace fmttest {

// Null when the board cannot start.
inline std::unique_ptr<sim::FormatterBoardSim> StartSimBoard(
    int type, uint64_t memory = 0, const std::string& address = "127.0.0.11",
    const std::function<void(sim::FormatterSimConfig&)>& tweak = {}) {
  sim::FormatterSimConfig c;
  c.address = address;
  c.ports = sim::FormatterPorts::FromBase(0);
  c.serial = sim::SerialSide::None;
  c.board.boardType = type;
  c.board.memorySize = memory;
  if (tweak) tweak(c);
  auto board = std::make_unique<sim::FormatterBoardSim>(c);
  std::string error;
  if (!board->Start(&error)) return nullptr;
  return board;
}

// Polls cond every 2 ms until it holds or timeoutMs passed.
inline bool WaitUntil(const std::function<bool()>& cond, int timeoutMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace fmttest
