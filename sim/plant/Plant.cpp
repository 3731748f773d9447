#include "sim/plant/Plant.h"

#include "platform/Waitable.h"

namespace sim {

Plant::Plant(MemoryFieldBus& bus, const platform::Clock& clock) : bus_(bus), clock_(clock) {}

void Plant::Follow(WireBit input, Expression expression, int64_t riseMs, int64_t fallMs) {
  Rule rule;
  rule.input = input;
  rule.set = expression;
  rule.reset = Not(std::move(expression));
  rule.setMs = riseMs;
  rule.resetMs = fallMs;
  Add(std::move(rule));
}

void Plant::Latch(WireBit input, Expression set, int64_t setMs, Expression reset, int64_t resetMs, bool start) {
  Rule rule;
  rule.input = input;
  rule.set = std::move(set);
  rule.reset = std::move(reset);
  rule.setMs = setMs;
  rule.resetMs = resetMs;
  rule.followStart = false;
  rule.level = start;
  Add(std::move(rule));
}

void Plant::Add(Rule rule) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (rule.setMs < 0) rule.setMs = 0;
  if (rule.resetMs < 0) rule.resetMs = 0;
  rules_.push_back(std::move(rule));
}

void Plant::Force(WireBit input, std::optional<bool> level) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (level) {
    forced_[input] = *level;
    bus_.SetInput(input.node, input.bit, *level);
    return;
  }
  forced_.erase(input);
  // The rule's own level comes back at once.
  for (const Rule& rule : rules_)
    if (!(rule.input < input) && !(input < rule.input) && rule.started)
      bus_.SetInput(input.node, input.bit, rule.level);
}

void Plant::Step() {
  std::lock_guard<std::mutex> lock(mutex_);
  const int64_t now = clock_.NowMs();
  for (Rule& rule : rules_) {
    const bool set = rule.set(bus_);
    const bool reset = rule.reset(bus_);
    if (!rule.started) {
      rule.started = true;
      if (rule.followStart) rule.level = set;
    }
    rule.setSince = set ? (rule.setSince < 0 ? now : rule.setSince) : -1;
    rule.resetSince = reset ? (rule.resetSince < 0 ? now : rule.resetSince) : -1;
    if (rule.setSince >= 0 && now - rule.setSince >= rule.setMs)
      rule.level = true;
    else if (rule.resetSince >= 0 && now - rule.resetSince >= rule.resetMs)
      rule.level = false;
    if (forced_.count(rule.input) == 0) bus_.SetInput(rule.input.node, rule.input.bit, rule.level);
  }
}

Plant::Expression Plant::Output(WireBit output) {
  return [output](const MemoryFieldBus& wire) { return wire.GetOutput(output.node, output.bit); };
}

Plant::Expression Plant::Not(Expression e) {
  return [e = std::move(e)](const MemoryFieldBus& wire) { return !e(wire); };
}

Plant::Expression Plant::And(Expression a, Expression b) {
  return [a = std::move(a), b = std::move(b)](const MemoryFieldBus& wire) { return a(wire) && b(wire); };
}

Plant::Expression Plant::Constant(bool level) {
  return [level](const MemoryFieldBus&) { return level; };
}

PlantRunner::PlantRunner(Plant& plant, int64_t periodMs)
    : thread_(std::make_unique<platform::Thread>("PlantRunner", [&plant, periodMs] {
        for (;;) {
          plant.Step();
          platform::SleepMs(periodMs, true);
        }
        return 0;
      })) {}

PlantRunner::~PlantRunner() { thread_->End(0, 2000); }

void AddCoverRules(Plant& plant, const CoverWires& wires, int64_t travelMs, int64_t switchMs) {
  const Plant::Expression opening = wires.openLevel ? Plant::Output(wires.direction)
                                                    : Plant::Not(Plant::Output(wires.direction));
  const Plant::Expression power = Plant::Output(wires.power);
  // A limit stays while the power is off; it goes once the drive moves the other way.
  const Plant::Expression toOpen = Plant::And(power, opening);
  const Plant::Expression toClose = Plant::And(power, Plant::Not(opening));
  plant.Latch(wires.openLimit, toOpen, travelMs, toClose, 100, false);
  plant.Latch(wires.closeLimit, toClose, travelMs, toOpen, 100, false);
  // The switch sits at the closed end of the travel, a little beyond the limit.
  plant.Latch(wires.coverSwitch, toClose, travelMs + switchMs, toOpen, 100, false);
  plant.Follow(wires.onPower, power, 50);
}

void AddCoolerRule(Plant& plant, WireBit power, WireBit notError, int64_t readyMs) {
  plant.Follow(notError, Plant::Output(power), readyMs);
}

void AddPinRule(Plant& plant, WireBit valve, WireBit downChecker, int64_t moveMs) {
  plant.Follow(downChecker, Plant::Not(Plant::Output(valve)), moveMs);
}

}  // namespace sim
