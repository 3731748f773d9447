// Plant: the machine's mechanics around a MemoryFieldBus, for the machine and
// automation tests and the simulated machine. Each rule makes one input on the wire
// follow an expression of the outputs on the wire: once the expression has held a value
// for the rule's delay (clock time), the input takes that value. A forced input keeps
// its forced level, whatever its rule says, until it is released (for faults: a sensor
// that never comes, a power that drops).
//
// The plant moves only in Step: call it after each sleep of a stepping pacer (the
// OnAdvance hook of tests/support's ManualPacer) or from a thread on the clock. A
// change of the outputs is seen at the next Step, so a delay is measured from the
// first Step that saw it.
//
// Thread-safe: one lock guards the rules; the bus has its own lock.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "fieldio/MemoryFieldBus.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

namespace sim {

// One bit on the wire: node and bit (from 1), as the I/O configuration names them.
struct WireBit {
  int32_t node = 0;
  int32_t bit = 1;
  bool operator<(const WireBit& other) const { return std::pair(node, bit) < std::pair(other.node, other.bit); }
};

class Plant {
 public:
  using Expression = std::function<bool(const MemoryFieldBus& wire)>;

  // The clock must outlive the plant; by default the process clock.
  explicit Plant(MemoryFieldBus& bus, const platform::Clock& clock = platform::GetClock());
  Plant(const Plant&) = delete;
  Plant& operator=(const Plant&) = delete;

  // input follows expression after delayMs. The input takes the expression's first
  // value at once at the next Step (the plant starts at rest).
  void Follow(WireBit input, Expression expression, int64_t delayMs) {
    Follow(input, std::move(expression), delayMs, delayMs);
  }
  // The same with one delay for a rise of the expression and another for a fall.
  void Follow(WireBit input, Expression expression, int64_t riseMs, int64_t fallMs);
  // A latch (a limit switch): input is set once set has held for setMs, cleared once
  // reset has held for resetMs, and keeps its level otherwise; it starts at start.
  void Latch(WireBit input, Expression set, int64_t setMs, Expression reset, int64_t resetMs, bool start);
  // level: the input keeps it from now on (and at once); nullopt: the rule leads again.
  void Force(WireBit input, std::optional<bool> level);
  // Evaluates every rule at the clock's time and sets the inputs.
  void Step();

  // Expressions over the outputs on the wire.
  static Expression Output(WireBit output);
  static Expression Not(Expression e);
  static Expression And(Expression a, Expression b);
  static Expression Constant(bool level);

 private:
  struct Rule {
    WireBit input;
    Expression set;
    Expression reset;
    int64_t setMs = 0;
    int64_t resetMs = 0;
    bool started = false;
    bool followStart = true;  // the first Step takes set's value as the level
    int64_t setSince = -1;    // since when set holds (-1: it does not)
    int64_t resetSince = -1;
    bool level = false;  // what the input has
  };
  void Add(Rule rule);

  MemoryFieldBus& bus_;
  const platform::Clock& clock_;
  std::mutex mutex_;
  std::vector<Rule> rules_;
  std::map<WireBit, bool> forced_;
};

// Steps a plant from a thread of its own every periodMs of real time, for tests whose
// code waits on the clock from other threads. Ends its thread when destroyed.
class PlantRunner {
 public:
  explicit PlantRunner(Plant& plant, int64_t periodMs = 2);
  ~PlantRunner();
  PlantRunner(const PlantRunner&) = delete;
  PlantRunner& operator=(const PlantRunner&) = delete;

 private:
  std::unique_ptr<platform::Thread> thread_;
};

// The motorised cover: the limit of a direction comes after travelMs of power with that
// direction (open: direction at openLevel) and goes 100 ms after the move away began;
// the cover switch closes switchMs after the close limit and opens with it; the power
// state follows the power output after 50 ms.
struct CoverWires {
  WireBit openLimit, closeLimit, onPower, coverSwitch;  // inputs
  WireBit direction, power;                             // outputs
  bool openLevel = true;
};
void AddCoverRules(Plant& plant, const CoverWires& wires, int64_t travelMs, int64_t switchMs);

// A cooler that reports ready ("NotError") readyMs after its power came on.
void AddCoolerRule(Plant& plant, WireBit power, WireBit notError, int64_t readyMs);

// A pin's checker that reports down (set) moveMs after its valve went off (valve on lifts it).
void AddPinRule(Plant& plant, WireBit valve, WireBit downChecker, int64_t moveMs);

}  // namespace sim
