#include "sim/trigger/CardEngine.h"

#include <cstdio>

#include <algorithm>
#include <cmath>
#include <limits>

namespace sim::trigger {

namespace {

// TR8 / FPGA register numbers.
constexpr uint32_t kTr8Roger = 7;
constexpr uint32_t kTr8Trigger = 5;
constexpr uint32_t kTr8DebugFirst = 8;  // 8-13
constexpr uint32_t kTr8Control = 16;
constexpr uint32_t kTr8CommandPointer = 17;
constexpr uint32_t kTr8DebugPointer = 18;
constexpr uint32_t kTr8Position = 23;
constexpr uint32_t kTr8Io = 25;
constexpr uint32_t kTr8DebugStatus = 27;
// TR register numbers.
constexpr uint32_t kTrPipeOutCtrl = 1;
constexpr uint32_t kTrDebugStatus = 2;
constexpr uint32_t kTrParameter = 4;
constexpr uint32_t kTrOutCtrl = 5;
constexpr uint32_t kTrControl = 6;
constexpr uint32_t kTrCommandPointer = 7;
constexpr uint32_t kTrDebugPointer = 8;
constexpr uint32_t kTrPositionY = 10;
constexpr uint32_t kTrPositionZ = 11;
constexpr uint32_t kTrIo = 12;

// DEBUG bits.
constexpr uint32_t kPosLE = 0x1;
constexpr uint32_t kPosGE = 0x2;
constexpr uint32_t kMaskFire = 0x4;
constexpr uint32_t kTimeFire = 0x8;
constexpr uint32_t kNoCmd = 0x10;
constexpr uint32_t kTriggered = 0x400;

// TR debug word tags.
constexpr uint32_t kTagPosY = 0u << 30;
constexpr uint32_t kTagPosZ = 1u << 30;
constexpr uint32_t kTagTime = 2u << 30;
constexpr uint32_t kTagIo = 3u << 30;
constexpr uint32_t kTrValueMask = 0x3FFFFFFF;

int32_t ClampToInt32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(std::floor(value));
}

}  // namespace

CardEngine::Bits CardEngine::BitsFor(CardLayout layout) {
  // active, Running, IOactive, Skip, SoftTrigger, SoftEnable, NoDebug, reset taken
  if (layout == CardLayout::Tr) return Bits{0x1, 0x2, 0x4, 0, 0x100, 0, 0x8, 0x80000000u};
  return Bits{0x1, 0x80, 0x20, 0x40, 0x8, 0x4, 0x100, 0};
}

CardEngine::CardEngine(CardLayout layout, std::vector<uint32_t>& memory, uint32_t memoryBase, uint32_t slotCount,
                       const SimTimeCounter& counter)
    : layout_(layout),
      bits_(BitsFor(layout)),
      memory_(memory),
      memoryBase_(memoryBase),
      slotCount_(slotCount),
      slotWords_(layout == CardLayout::Tr ? 2 : 8),
      counter_(counter),
      written_(slotCount, 0) {}

int32_t CardEngine::PositionAt(int64_t us) const { return ClampToInt32(CountsAt(us)); }

void CardEngine::SetStaticPosition(int32_t counts, int64_t nowUs) { SetMotion(nowUs, counts, 0.0); }

void CardEngine::SetMotion(int64_t t0, double counts0, double countsPerUs) {
  motionT0_ = t0;
  counts0_ = counts0;
  countsPerUs_ = countsPerUs;
}

bool CardEngine::ReadRegister(uint32_t number, int64_t nowUs, uint32_t& value) const {
  const uint32_t debug = fireBits_ | (starving_ ? kNoCmd : 0u) | testDebug_;
  if (layout_ == CardLayout::Tr) {
    switch (number) {
      case kTrDebugStatus: value = debug; return true;
      case kTrControl: value = control_; return true;
      case kTrCommandPointer: value = commandPointer_; return true;
      case kTrDebugPointer: value = debugPointer_; return true;
      case kTrPositionY: value = static_cast<uint32_t>(PositionAt(nowUs)); return true;
      case kTrPositionZ: value = static_cast<uint32_t>(positionZ_); return true;
      case kTrIo: value = IoWord(); return true;
      default: return false;
    }
  }
  if (number >= kTr8DebugFirst && number < kTr8DebugFirst + 6) {
    value = debugWords_[number - kTr8DebugFirst];
    return true;
  }
  switch (number) {
    case kTr8Control: value = control_; return true;
    case kTr8CommandPointer: value = commandPointer_; return true;
    case kTr8DebugPointer: value = debugPointer_; return true;
    case 19: case 20: case 21: case 22: value = current_.valid ? current_.words[number - 19] : 0; return true;
    case 29: case 30: value = current_.valid ? current_.words[number - 25] : 0; return true;
    case kTr8Position: value = static_cast<uint32_t>(PositionAt(nowUs)); return true;
    case kTr8Io: value = IoWord(); return true;
    case kTr8DebugStatus: value = debug; return true;
    default: return false;
  }
}

void CardEngine::RegisterWritten(uint32_t number, std::span<const uint32_t> stored, int64_t nowUs) {
  const uint32_t value = number < stored.size() ? stored[number] : 0;
  const uint32_t mask = SlotMask();
  if (layout_ == CardLayout::Tr) {
    switch (number) {
      case kTrPipeOutCtrl: DriveOutputs(value & 0xFFFF, nowUs, -1); break;
      case kTrOutCtrl: {
        const uint32_t words[2] = {stored[kTrParameter], value};
        Load(words, -1, nowUs);
        break;
      }
      case kTrControl: WriteControl(value); break;
      case kTrCommandPointer:
        commandPointer_ = value & mask;
        std::fill(written_.begin(), written_.end(), 0);
        break;
      case kTrDebugPointer: debugPointer_ = value & mask; break;
      case kTrIo:
        if (control_ & bits_.ioActive) DriveOutputs(value >> 16, nowUs, -1);
        break;
      default: break;
    }
    return;
  }
  const uint32_t runsOn = layout_ == CardLayout::Fpga ? kTr8Trigger : kTr8Roger;
  if (number == runsOn) {
    uint32_t words[8] = {};
    for (uint32_t i = 0; i < 8 && i < stored.size(); ++i) words[i] = stored[i];
    Load(words, -1, nowUs);
    return;
  }
  switch (number) {
    case kTr8Control: WriteControl(value); break;
    case kTr8CommandPointer:
      commandPointer_ = value & mask;
      // The host restarts the ring: what it wrote before does not run.
      std::fill(written_.begin(), written_.end(), 0);
      break;
    case kTr8DebugPointer: debugPointer_ = value & mask; break;
    case kTr8Io:
      if (control_ & bits_.ioActive) DriveOutputs(value >> 16, nowUs, -1);
      break;
    default: break;
  }
}

void CardEngine::WriteControl(uint32_t value) {
  const bool wasRunning = Running();
  control_ = (value & ~bits_.resetDone) | (control_ & bits_.resetDone);
  if (bits_.skip != 0 && (control_ & bits_.skip)) {
    current_.valid = false;
    control_ &= ~bits_.skip;
  }
  if (bits_.resetDone != 0) {
    if (!(control_ & bits_.active))
      control_ &= ~bits_.resetDone;
    else if (!wasRunning && Running())
      control_ |= bits_.resetDone;
  }
}

void CardEngine::MemoryWritten(uint64_t wordOffset, uint64_t words) {
  const uint64_t begin = std::max<uint64_t>(wordOffset, memoryBase_);
  const uint64_t end = std::min<uint64_t>(wordOffset + words, uint64_t{memoryBase_} + uint64_t{slotCount_} * slotWords_);
  if (begin >= end) return;
  const uint64_t first = (begin - memoryBase_) / slotWords_;
  const uint64_t last = (end - 1 - memoryBase_) / slotWords_;
  std::fill(written_.begin() + static_cast<ptrdiff_t>(first), written_.begin() + static_cast<ptrdiff_t>(last + 1), 1);
}

std::string CardEngine::DescribeWait(int64_t nowUs) const {
  char text[400];
  const Instruction& in = current_;
  std::snprintf(text, sizeof text,
                "cp %u control 0x%X in 0x%04X out 0x%04X pos %d starved %d | slot %d valid %d: %s%s %d, time %d/%d %u, "
                "softTR %d softEN %d, maskA %d 0x%08X maskB %d 0x%08X and %d, drives 0x%04X, since %lld us",
                commandPointer_, control_, inputs_, outputs_, PositionAt(nowUs), starving_ ? 1 : 0, in.slot,
                in.valid ? 1 : 0, in.position ? (in.ge ? "pos>=" : "pos<=") : "no pos", in.positionZ ? "Z" : "",
                in.target, in.time ? 1 : 0, in.relative ? 1 : 0, in.ticks, in.softTR ? 1 : 0, in.softEN ? 1 : 0,
                in.maskA ? 1 : 0, in.maskWordA, in.maskB ? 1 : 0, in.maskWordB, in.masksAnd ? 1 : 0, in.output,
                static_cast<long long>(nowUs - in.startUs));
  return text;
}

void CardEngine::Load(std::span<const uint32_t> w, int32_t slot, int64_t t) {
  Instruction in;
  in.valid = true;
  in.slot = slot;
  in.startUs = t;
  std::copy_n(w.begin(), std::min<size_t>(w.size(), 8), in.words);
  if (layout_ == CardLayout::Tr) {
    const uint32_t command = (w[1] >> 16) & 0xF;
    in.output = w[1] & 0xFFFF;
    switch (command) {
      case 0: case 1: case 2: case 3:
        in.position = true;
        in.ge = (command & 1) == 0;
        in.positionZ = command >= 2;
        in.target = static_cast<int32_t>(w[0]);
        break;
      case 4:
        in.time = in.relative = true;
        in.ticks = w[0];
        break;
      case 5:
        in.maskA = true;
        in.maskWordA = w[0];
        break;
      case 6: break;  // SWNote: passes at once
      case 7: in.softTR = true; break;
      default: in.drives = false; break;  // bit 19: an invalid command
    }
  } else {
    const uint32_t trigger = w[5];
    in.output = w[4] & 0xFFFF;
    in.position = (trigger & 0x1) != 0;
    in.ge = (trigger & 0x2) != 0;
    in.target = static_cast<int32_t>(w[2]);
    in.time = (trigger & 0x4) != 0;
    in.relative = (trigger & 0x8) != 0;
    in.ticks = w[3];
    in.softEN = (trigger & 0x10) != 0;
    in.softTR = (trigger & 0x20) != 0;
    in.maskA = (trigger & 0x40) != 0;
    in.maskB = (trigger & 0x80) != 0;
    in.masksAnd = (trigger & 0x100) != 0;
    in.maskWordA = w[0];
    in.maskWordB = w[1];
  }
  current_ = in;
}

bool CardEngine::Fetch(int64_t t) {
  const uint32_t next = (commandPointer_ + 1) & SlotMask();
  if (!written_[next]) {
    if (!starving_) {
      starving_ = true;
      ++starvations_;
    }
    return false;
  }
  starving_ = false;
  written_[next] = 0;
  commandPointer_ = next;
  const size_t at = memoryBase_ + size_t{next} * slotWords_;
  Load(std::span<const uint32_t>(memory_.data() + at, slotWords_), static_cast<int32_t>(next), t);
  return true;
}

int64_t CardEngine::FirstTime(double threshold, bool above, int64_t from) const {
  auto holds = [&](int64_t t) { return above ? CountsAt(t) >= threshold : CountsAt(t) < threshold; };
  if (holds(from)) return from;
  const double guess = std::ceil(static_cast<double>(motionT0_) + (threshold - counts0_) / countsPerUs_);
  if (!(guess < 1.0e17)) return kNever;
  int64_t t = std::max<int64_t>(from, static_cast<int64_t>(guess));
  // The guess is off by a rounding at most; settle on the first microsecond exactly.
  while (!holds(t)) ++t;
  while (t - 1 > from && holds(t - 1)) --t;
  return t;
}

void CardEngine::PositionWindow(int64_t now, int64_t& lo, int64_t& hi) const {
  if (current_.positionZ) {
    const bool holds = current_.ge ? positionZ_ >= current_.target : positionZ_ <= current_.target;
    if (!holds) lo = kNever;
    return;
  }
  // counts >= target (GE), or counts <= target, i.e. the position below target + 1 (LE).
  const double threshold = current_.ge ? static_cast<double>(current_.target) : static_cast<double>(current_.target) + 1.0;
  const bool wantAbove = current_.ge;
  const bool holdsNow = wantAbove ? CountsAt(now) >= threshold : CountsAt(now) < threshold;
  if (countsPerUs_ == 0.0) {
    if (!holdsNow) lo = kNever;
    return;
  }
  const bool towards = wantAbove ? countsPerUs_ > 0.0 : countsPerUs_ < 0.0;
  if (towards) {
    lo = std::max(lo, FirstTime(threshold, wantAbove, now));
  } else if (!holdsNow) {
    lo = kNever;
  } else {
    hi = std::min(hi, FirstTime(threshold, !wantAbove, now));
  }
}

int64_t CardEngine::Earliest(int64_t now) const {
  const Instruction& in = current_;
  if (!in.drives) return now;
  if (in.softTR && !(control_ & bits_.softTrigger)) return kNever;
  if (in.softEN && !(control_ & bits_.softEnable)) return kNever;
  if (in.maskA || in.maskB) {
    const bool a = MaskHolds(in.maskWordA);
    const bool b = MaskHolds(in.maskWordB);
    const bool holds = in.maskA && in.maskB ? (in.masksAnd ? a && b : a || b) : (in.maskA ? a : b);
    if (!holds) return kNever;
  }
  int64_t lo = now;
  int64_t hi = kNever;
  if (in.time) {
    if (in.relative) {
      lo = std::max(lo, counter_.UsWhenAdvanced(in.startUs, in.ticks));
    } else {
      const uint32_t delta = in.ticks - counter_.ValueAtUs(now);
      if (static_cast<int32_t>(delta) > 0) lo = std::max(lo, counter_.UsWhenAdvanced(now, delta));
    }
  }
  if (lo == kNever) return kNever;
  if (in.position) PositionWindow(now, lo, hi);
  return lo < hi ? lo : kNever;
}

void CardEngine::DriveOutputs(uint32_t outputs, int64_t t, int32_t slot) {
  const uint16_t next = static_cast<uint16_t>(outputs & 0xFFFF);
  const uint16_t changed = next ^ outputs_;
  if (changed == 0) return;
  const int32_t position = PositionAt(t);
  for (uint8_t line = 0; line < 16; ++line) {
    if (!((changed >> line) & 1u)) continue;
    const bool rising = (next >> line) & 1u;
    if (line == 0 && rising) ++formatterRises_;
    if (edges_.size() >= edgeLimit_) {
      edges_.pop_front();
      ++droppedEdges_;
    }
    edges_.push_back(OutputEdge{t, position, slot, line, rising});
  }
  outputs_ = next;
}

void CardEngine::Complete(int64_t t) {
  Instruction in = current_;
  current_.valid = false;
  if (in.drives) DriveOutputs(in.output, t, in.slot);
  if (in.softTR) control_ &= ~bits_.softTrigger;
  fireBits_ = (in.position ? (in.ge ? kPosGE : kPosLE) : 0u) | (in.maskA || in.maskB ? kMaskFire : 0u) |
              (in.time ? kTimeFire : 0u) | (in.softTR ? kTriggered : 0u);
  const int32_t position = in.positionZ ? positionZ_ : PositionAt(t);
  const uint32_t ticks = counter_.ValueAtUs(t);
  const uint32_t io = IoWord();
  debugWords_[3] = debugWords_[0];
  debugWords_[4] = debugWords_[1];
  debugWords_[5] = debugWords_[2];
  debugWords_[0] = static_cast<uint32_t>(position);
  debugWords_[1] = ticks;
  debugWords_[2] = io;
  if (in.slot < 0) return;
  debugPointer_ = static_cast<uint32_t>(in.slot);
  if (control_ & bits_.noDebug) return;
  uint32_t* record = memory_.data() + memoryBase_ + size_t{static_cast<uint32_t>(in.slot)} * slotWords_;
  if (layout_ == CardLayout::Tr) {
    record[0] = (in.positionZ ? kTagPosZ : kTagPosY) | (static_cast<uint32_t>(position) & kTrValueMask);
    record[1] = in.position || in.time ? (kTagTime | (ticks & kTrValueMask)) : (kTagIo | (io & kTrValueMask));
  } else {
    std::fill(record, record + 8, 0u);
    record[0] = static_cast<uint32_t>(position);
    record[1] = ticks;
    record[2] = io;
  }
}

bool CardEngine::RunAt(int64_t t) {
  const uint16_t before = outputs_;
  while (Running()) {
    if (!current_.valid && !Fetch(t)) break;
    if (Earliest(t) != t) break;
    Complete(t);
  }
  return outputs_ != before;
}

int64_t CardEngine::NextEventUs(int64_t now) const {
  if (!Running() || !current_.valid) return kNever;
  return Earliest(now);
}

void CardEngine::SetEdgeLimit(size_t limit) {
  edgeLimit_ = std::max<size_t>(limit, 1);
  while (edges_.size() > edgeLimit_) {
    edges_.pop_front();
    ++droppedEdges_;
  }
}

}  // namespace sim::trigger
