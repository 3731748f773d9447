#include "sim/world/SimWorld.h"

#include <cstdio>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <stdexcept>

namespace sim::world {

namespace {

using sim::trigger::CardEngine;
using sim::trigger::FpgaCardSim;
using sim::trigger::TriggerCardSim;

constexpr int64_t kNever = CardEngine::kNever;
// Passes over one instant before the world gives up settling it (cards that keep
// answering each other in zero time).
constexpr int kMaxSettlePasses = 10'000;
// Events at one instant before the world moves on by a microsecond regardless.
constexpr int kMaxEventsAtOneInstant = 1'000'000;

constexpr uint16_t kInX = 1u << 1;
constexpr uint16_t kInYOwn = 1u << 2;
constexpr uint16_t kInYOther = 1u << 3;
constexpr uint16_t kHandshake = 0x3000;  // lines 12, 13
constexpr uint16_t kOutX = 1u << 1;
constexpr uint16_t kOutYOwn = 1u << 2;
constexpr uint16_t kOutYOther = 1u << 3;

}  // namespace

class SimWorld::WorldPacer final : public platform::DrivePacer {
 public:
  explicit WorldPacer(SimWorld& world) : world_(world) {}
  int64_t NowMs() override { return world_.clock_.NowMs(); }
  int64_t NowUs() override { return world_.clock_.NowUs(); }
  void SleepMs(int64_t ms) override {
    if (ms > 0) world_.Advance(ms * 1000);
  }

 private:
  SimWorld& world_;
};

SimWorld::SimWorld(const Config& config) : config_(config), nowUs_(clock_.NowUs()) {
  const int heads = std::clamp(config.heads, 1, 2);
  if (config.cards == Cards::Fpga) {
    FpgaCardSim::Config c;
    c.clockHz = config.cardClockHz;
    c.clock = &clock_;
    fpgaCard_ = std::make_unique<FpgaCardSim>(c);
  } else {
    for (int h = 0; h < heads; ++h) {
      TriggerCardSim::Config c;
      c.kind = config.cards == Cards::Tr ? TriggerCardSim::Kind::TR : TriggerCardSim::Kind::TR8;
      c.deviceName = h == 0 ? TriggerCardSim::kFirstName : TriggerCardSim::kSecondName;
      c.indexHead = h;
      c.indexPin = config.indexPin;
      c.clockHz = config.cardClockHz;
      c.clock = &clock_;
      pciCards_.push_back(std::make_unique<TriggerCardSim>(c));
    }
  }
  for (int h = 0; h < heads; ++h) {
    heads_.push_back(std::make_unique<Head>());
  }
  for (int h = 0; h < heads; ++h) heads_[static_cast<size_t>(h)]->engine = &Card(h).Engine(EngineOf(h));
  {
    auto locks = LockCards();
    for (int h = 0; h < heads; ++h) {
      SetInPosition(h, false, true);
      SetInPosition(h, true, true);
      SetCardMotion(h);
    }
  }
  pacer_ = std::make_unique<WorldPacer>(*this);
  if (config_.installClock) platform::SetClock(&clock_);
}

platform::DrivePacer& SimWorld::Pacer() { return *pacer_; }

SimWorld::~SimWorld() {
  StopRunner();
  if (config_.installClock) platform::SetClock(nullptr);
}

int64_t SimWorld::NowUs() const {
  std::lock_guard lock(mutex_);
  return nowUs_;
}

sim::trigger::SimCard& SimWorld::Card(int head) {
  if (fpgaCard_) return *fpgaCard_;
  return *pciCards_.at(static_cast<size_t>(head));
}

int SimWorld::EngineOf(int head) const { return fpgaCard_ ? head : 0; }

TriggerCardSim& SimWorld::PciCard(int head) {
  if (pciCards_.empty()) throw std::logic_error("simulated world: no PCI cards");
  return *pciCards_.at(static_cast<size_t>(head));
}

FpgaCardSim& SimWorld::FpgaCard() {
  if (!fpgaCard_) throw std::logic_error("simulated world: no FPGA card");
  return *fpgaCard_;
}

void SimWorld::SetAxisDrive(int head, AxisName name, AxisDrive* drive) {
  std::lock_guard lock(mutex_);
  auto locks = LockCards();
  Head& h = *heads_.at(static_cast<size_t>(head));
  Axis& axis = name == AxisName::X ? h.x : h.y;
  // The axis stands: where the new drive says, or where it was.
  axis.y0 = axis.At(nowUs_);
  axis.drive = drive;
  axis.moving = false;
  if (drive != nullptr) {
    const AxisDrive::Commanded m = drive->State();
    axis.serial = m.serial;  // moves given before are not this axis' news
    axis.reported = m.position;
    axis.y0 = m.position;
  }
  axis.t0 = nowUs_;
  Rebase(head, axis, nowUs_);
  SetInPosition(head, name == AxisName::Y, true);
}

void SimWorld::SetEncoderOffset(int head, int32_t counts) {
  std::lock_guard lock(mutex_);
  auto locks = LockCards();
  heads_.at(static_cast<size_t>(head))->encoderOffset = counts;
  SetCardMotion(head);
}

void SimWorld::SetFormatterBoard(int head, sim::FormatterBoardSim* board) {
  std::lock_guard lock(mutex_);
  auto locks = LockCards();
  Head& h = *heads_.at(static_cast<size_t>(head));
  h.board = board;
  h.risesSeen = h.engine->FormatterRises();
}

void SimWorld::SetFormatterEdgeObserver(int head, EdgeObserver observer) {
  std::lock_guard lock(mutex_);
  heads_.at(static_cast<size_t>(head))->edgeObserver = std::move(observer);
}

void SimWorld::SetMotionObserver(MotionObserver observer) {
  std::lock_guard lock(mutex_);
  motionObserver_ = std::move(observer);
}

void SimWorld::NotifyMotion(int64_t t) {
  if (!motionObserver_) return;
  DrivePositions p;
  p.us = t;
  p.heads = Heads();
  for (size_t h = 0; h < heads_.size(); ++h) {
    p.x[h] = CarriageX(h).At(t);
    p.y[h] = heads_[h]->y.At(t);
  }
  motionObserver_(p);
}

uint64_t SimWorld::TriggersDelivered(int head) const {
  std::lock_guard lock(mutex_);
  return heads_.at(static_cast<size_t>(head))->delivered;
}

double SimWorld::PositionY(int head) const {
  std::lock_guard lock(mutex_);
  return heads_.at(static_cast<size_t>(head))->y.At(nowUs_);
}

std::string SimWorld::Describe() {
  std::lock_guard lock(mutex_);
  auto locks = LockCards();
  std::string out;
  for (size_t h = 0; h < heads_.size(); ++h) {
    const Head& head = *heads_[h];
    char line[200];
    auto axis = [&](const char* name, const Axis& a) {
      std::snprintf(line, sizeof line, "%s %.1f%s%s to %.1f; ", name, a.At(nowUs_), a.moving ? " moving" : "",
                    a.enabled ? "" : " held", a.target);
      return std::string(line);
    };
    out += "head " + std::to_string(h) + ": " + axis("X", head.x) + axis("Y", head.y) +
           head.engine->DescribeWait(nowUs_) + "\n";
  }
  return out;
}

std::vector<std::unique_lock<std::mutex>> SimWorld::LockCards() {
  std::vector<std::mutex*> mutexes;
  for (int h = 0; h < Heads(); ++h) mutexes.push_back(&Card(h).Lock());
  // One order for all, so two cards are always taken alike.
  std::sort(mutexes.begin(), mutexes.end());
  mutexes.erase(std::unique(mutexes.begin(), mutexes.end()), mutexes.end());
  std::vector<std::unique_lock<std::mutex>> locks;
  for (std::mutex* m : mutexes) locks.emplace_back(*m);
  return locks;
}

void SimWorld::Advance(int64_t us) {
  if (us <= 0) return;
  std::lock_guard lock(mutex_);
  // A clock moved by someone else is caught up with in this step.
  const int64_t from = std::max(nowUs_, clock_.NowUs());
  Step(from + us);
}

void SimWorld::AdvanceInSteps(int64_t us, int64_t stepUs) {
  if (stepUs <= 0) stepUs = us;
  for (int64_t left = us; left > 0; left -= stepUs) Advance(std::min(left, stepUs));
}

void SimWorld::SetInPosition(int head, bool yAxis, bool high) {
  Head& h = *heads_[static_cast<size_t>(head)];
  if (!yAxis) {
    if (!(config_.sharedX && Heads() == 2)) {
      h.engine->SetInputLines(kInX, high ? kInX : 0);
      return;
    }
    if (static_cast<size_t>(head) != carrier_) return;  // that drive does not move the carriage now
    for (auto& each : heads_) each->engine->SetInputLines(kInX, high ? kInX : 0);
    return;
  }
  h.engine->SetInputLines(kInYOwn, high ? kInYOwn : 0);
  if (Heads() == 2) heads_[static_cast<size_t>(1 - head)]->engine->SetInputLines(kInYOther, high ? kInYOther : 0);
}

const SimWorld::Axis& SimWorld::CarriageX(size_t h) const {
  return config_.sharedX && Heads() == 2 ? heads_[carrier_]->x : heads_[h]->x;
}

void SimWorld::SetCardMotion(int head) {
  Head& h = *heads_[static_cast<size_t>(head)];
  h.engine->SetMotion(h.y.t0, h.y.y0 * 10.0 + h.encoderOffset, h.y.v * 10.0);
}

void SimWorld::Rebase(int head, Axis& axis, int64_t t) {
  axis.y0 = axis.At(t);
  axis.t0 = t;
  axis.v = 0.0;
  axis.arrivalUs = kNever;
  if (axis.moving && axis.enabled) {
    const double distance = std::fabs(axis.target - axis.y0);
    if (axis.speedUmPerUs > 0.0) {
      axis.v = axis.target >= axis.y0 ? axis.speedUmPerUs : -axis.speedUmPerUs;
      const double us = std::ceil(distance / axis.speedUmPerUs);
      axis.arrivalUs = us < 1.0e17 ? t + static_cast<int64_t>(us) : kNever;
    }
  }
  if (&axis == &heads_[static_cast<size_t>(head)]->y) SetCardMotion(head);
}

void SimWorld::Arrive(int head, Axis& axis, int64_t t) {
  axis.y0 = axis.target;
  axis.t0 = t;
  axis.v = 0.0;
  axis.moving = false;
  axis.arrivalUs = kNever;
  const bool yAxis = &axis == &heads_[static_cast<size_t>(head)]->y;
  SetInPosition(head, yAxis, true);
  if (yAxis) SetCardMotion(head);
}

void SimWorld::SampleDrives(int64_t t) {
  for (int h = 0; h < Heads(); ++h) {
    for (Axis* axis : {&heads_[static_cast<size_t>(h)]->x, &heads_[static_cast<size_t>(h)]->y}) {
      if (axis->drive == nullptr) continue;
      const bool yAxis = axis == &heads_[static_cast<size_t>(h)]->y;
      const AxisDrive::Commanded m = axis->drive->State();
      bool changed = false;
      if (m.position != axis->reported) {
        // Set from outside (a test): the axis stands there now.
        axis->y0 = m.position;
        axis->t0 = t;
        axis->reported = m.position;
        changed = true;
      }
      if (m.serial != axis->serial) {
        axis->serial = m.serial;
        if (m.moving) {
          axis->moving = true;
          axis->target = m.target;
          axis->speedUmPerUs = m.speedUmPerS / 1'000'000.0;
          if (!yAxis) carrier_ = static_cast<size_t>(h);
          SetInPosition(h, yAxis, false);
        }
        changed = true;
      } else if (axis->moving && !m.moving) {
        // The drive ended the move before its arrival (power, enable, an error): the axis
        // stands, not in position.
        axis->moving = false;
        changed = true;
      }
      if (changed) Rebase(h, *axis, t);
    }
  }
}

bool SimWorld::ApplyWiring(int64_t t) {
  bool inputsChanged = false;
  const bool two = Heads() == 2;
  for (int h = 0; h < Heads(); ++h) {
    Head& head = *heads_[static_cast<size_t>(h)];
    const uint16_t own = head.engine->Outputs();
    const uint16_t other = two ? heads_[static_cast<size_t>(1 - h)]->engine->Outputs() : 0xFFFF;
    if (two) {
      CardEngine& peer = *heads_[static_cast<size_t>(1 - h)]->engine;
      const uint16_t before = peer.Inputs();
      peer.SetInputLines(kHandshake, own);
      inputsChanged |= peer.Inputs() != before;
    }
    const bool xEnabled = (own & kOutX) != 0;
    const bool yEnabled = (own & kOutYOwn) != 0 && (other & kOutYOther) != 0;
    if (head.x.enabled != xEnabled) {
      head.x.enabled = xEnabled;
      Rebase(h, head.x, t);
    }
    if (head.y.enabled != yEnabled) {
      head.y.enabled = yEnabled;
      Rebase(h, head.y, t);
    }
  }
  return inputsChanged;
}

void SimWorld::Settle(int64_t t) {
  for (int pass = 0; pass < kMaxSettlePasses; ++pass) {
    bool changed = false;
    for (auto& head : heads_) changed |= head->engine->RunAt(t);
    changed |= ApplyWiring(t);
    if (!changed) return;
  }
}

int64_t SimWorld::NextEvent(int64_t now) const {
  int64_t next = kNever;
  for (const auto& head : heads_) {
    next = std::min(next, head->engine->NextEventUs(now));
    for (const Axis* axis : {&head->x, &head->y})
      if (axis->moving && axis->enabled) next = std::min(next, axis->arrivalUs);
  }
  return next;
}

void SimWorld::Step(int64_t end) {
  std::vector<uint64_t> rises(heads_.size(), 0);
  std::vector<std::vector<double>> edgeYs(heads_.size());
  std::vector<std::vector<double>> edgeXs(heads_.size());
  {
    auto locks = LockCards();
    int64_t t = nowUs_;
    SampleDrives(t);
    // The head's X at each rising FORMATTER edge, when it rose: a step may run past the
    // strip's end into the X move to the next strip.
    std::vector<uint64_t> risesNoted(heads_.size());
    for (size_t h = 0; h < heads_.size(); ++h) risesNoted[h] = heads_[h]->risesSeen;
    auto noteEdgeXs = [&](int64_t at) {
      for (size_t h = 0; h < heads_.size(); ++h) {
        Head& head = *heads_[h];
        for (const uint64_t risen = head.engine->FormatterRises(); risesNoted[h] < risen; ++risesNoted[h])
          edgeXs[h].push_back(CarriageX(h).At(at));
      }
    };
    int atOneInstant = 0;
    int64_t notified = kNever;
    for (;;) {
      Settle(t);
      noteEdgeXs(t);
      if (t != notified) {
        NotifyMotion(t);
        notified = t;
      }
      int64_t next = NextEvent(t);
      if (next > end) break;
      if (next <= t && ++atOneInstant > kMaxEventsAtOneInstant) next = t + 1;
      if (next > t) atOneInstant = 0;
      t = std::max(next, t);
      for (int h = 0; h < Heads(); ++h) {
        Head& head = *heads_[static_cast<size_t>(h)];
        for (Axis* axis : {&head.x, &head.y})
          if (axis->moving && axis->enabled && axis->arrivalUs <= t) Arrive(h, *axis, t);
      }
    }
    if (notified != end) NotifyMotion(end);
    nowUs_ = end;
    if (clock_.NowUs() < end) clock_.AdvanceUs(end - clock_.NowUs());
    for (size_t h = 0; h < heads_.size(); ++h) {
      Head& head = *heads_[h];
      rises[h] = head.engine->FormatterRises();
      if (!head.edgeObserver || head.board == nullptr) continue;
      // The positions of this step's rising FORMATTER edges, newest last.
      const uint64_t fresh = rises[h] - head.risesSeen;
      const std::deque<sim::trigger::OutputEdge>& edges = head.engine->Edges();
      std::vector<double>& ys = edgeYs[h];
      for (auto it = edges.rbegin(); it != edges.rend() && ys.size() < fresh; ++it)
        if (it->line == 0 && it->rising) ys.push_back((it->position - head.encoderOffset) / 10.0);
      ys.resize(fresh, ys.empty() ? head.y.At(end) : ys.back());  // edges the card's record dropped
      std::reverse(ys.begin(), ys.end());
    }
    if (!config_.keepCardEdges)
      for (auto& head : heads_) head->engine->ClearEdges();
  }
  for (auto& head : heads_) {
    for (Axis* axis : {&head->x, &head->y}) {
      const double position = axis->At(end);
      if (axis->drive != nullptr) axis->drive->Report(axis->serial, position, !axis->moving);
      axis->reported = position;
    }
  }
  for (size_t h = 0; h < heads_.size(); ++h) {
    Head& head = *heads_[h];
    const uint64_t fresh = rises[h] - head.risesSeen;
    head.risesSeen = rises[h];
    if (head.board == nullptr) continue;
    for (uint64_t i = 0; i < fresh; ++i) {
      const double x = i < edgeXs[h].size() ? edgeXs[h][i] : CarriageX(h).At(end);
      if (head.edgeObserver && i < edgeYs[h].size()) head.edgeObserver(x, edgeYs[h][i]);
      head.board->InjectTriggers(1);
    }
    head.delivered += fresh;
  }
}

void SimWorld::StartRunner(double factor, int64_t stepUs) {
  std::lock_guard lock(mutex_);
  if (runner_.joinable()) throw std::logic_error("simulated world: the runner runs already");
  if (!(factor > 0.0)) factor = 1.0;
  if (stepUs <= 0) stepUs = 1000;
  scaledClocks_.push_back(std::make_unique<platform::ScaledClock>(factor, nowUs_, clock_.WallMs()));
  platform::ScaledClock* scaled = scaledClocks_.back().get();
  if (config_.installClock) platform::SetClock(scaled);
  runnerStop_ = false;
  runner_ = std::thread([this, scaled, factor, stepUs] { RunnerLoop(*scaled, factor, stepUs); });
}

void SimWorld::RunnerLoop(const platform::ScaledClock& scaled, double factor, int64_t stepUs) {
  // One step catches up with the scaled clock (the events inside it fall where they
  // fall whatever its length); the pause between steps is the latency of what Orvix's
  // threads do.
  const auto pause = std::chrono::microseconds(std::max<int64_t>(50, static_cast<int64_t>(stepUs / factor)));
  while (!runnerStop_) {
    {
      std::lock_guard lock(mutex_);
      const int64_t target = scaled.NowUs();
      if (target > nowUs_) Step(target);
    }
    std::this_thread::sleep_for(pause);
  }
}

void SimWorld::StopRunner() {
  if (!runner_.joinable()) return;
  runnerStop_ = true;
  runner_.join();
  std::lock_guard lock(mutex_);
  // Nobody may see time go back: the world catches up with the scaled clock first.
  const int64_t target = scaledClocks_.back()->NowUs();
  if (target > nowUs_) Step(target);
  if (config_.installClock) platform::SetClock(&clock_);
}

}  // namespace sim::world
