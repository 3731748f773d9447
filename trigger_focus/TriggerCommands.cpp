#include "trigger_focus/TriggerCommands.h"

#include "trigger_focus/triggercard/CardReset.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "exposure_hw/XYDriverAPI.h"

using namespace triggercard;

std::atomic<bool> TriggerCommands::servoTestRunning{false};
std::atomic<bool> TriggerCommands::cardTestRunning{false};
std::atomic<bool> TriggerCommands::formatterTestRunning{false};

namespace {

constexpr uint32_t kResetOutputs = 0x8F;        // FORMATTER, X, Y_OWN, Y_OTHER, ZF
constexpr uint32_t kLaserResetOutputs = 0x88F;  // and LASER

struct Setting {
  const char* name;
  uint32_t fallback;
  const char* warning;  // null: written back silently
};

uint32_t ReadSetting(RegistryAccess& registry, const std::string& key, const Setting& s) {
  uint32_t value = s.fallback;
  if (registry.ReadDword(key, s.name, value, true)) return value;
  registry.WriteDword(key, s.name, s.fallback);
  if (s.warning != nullptr) Error(Error::WARNING, 4108, -1, "%s", s.warning);
  return s.fallback;
}

}  // namespace

TriggerCommands::TriggerCommands(int32_t head, PosConvertInterface* positionConverter)
    : TriggerCommands(head, positionConverter, Options{}) {}

TriggerCommands::TriggerCommands(int32_t head, PosConvertInterface* positionConverter, const Options& options)
    : head_(head),
      positionConverter_(positionConverter),
      pacer_(options.pacer != nullptr ? *options.pacer : platform::DrivePacer::Default()),
      softwareTriggerMarginMs_(options.softwareTriggerMarginMs),
      heads_(options.heads) {
  ReadConfiguration();
}

TriggerCommands::~TriggerCommands() = default;

std::string TriggerCommands::HeadKey() const { return HeadUnitKeyName(head_); }

void TriggerCommands::ReadConfiguration() {
  RegistryAccess registry;
  const std::string key = std::string(kRegistryRootKey) + "Heads\\" + HeadKey() + "Trigger\\";
  const std::string handshakeKey = std::string(kRegistryRootKey) + "Heads\\Handshake\\";
  const uint32_t type =
      ReadSetting(registry, key,
                  {"Type", 0, "Wrong or no triggercardtype defined in the registry! Inserted default value."});
  const uint32_t hardwareType =
      ReadSetting(registry, key,
                  {"HardwareType", 0, "Wrong or no hardware type defined in the registry! Inserted default value."});
  cardType_ = hardwareType == 1 ? kCardTypeFPGA : (type == 1 ? kCardTypeTR : kCardTypeTR8);
  syncBetweenStrips_ = ReadSetting(registry, key, {"SyncBetweenStrips[bool]", 1, nullptr}) != 0;
  waitAfterSyncMs_ = static_cast<int32_t>(ReadSetting(registry, key, {"WaitAfterSync[ms]", 0, nullptr}));
  simpleHandshake_ = ReadSetting(registry, handshakeKey, {"UseSimpleHandhake[bool]", 0, nullptr}) != 0;
  const int32_t indexPin = ReadSetting(registry, key, {"IndexOnPin15[bool]", 0, nullptr}) != 0 ? 15 : 0;
  const bool logActivity = ReadSetting(registry, key, {"LogActivity[bool]", 0, nullptr}) != 0;
  const bool logAllTrigger = ReadSetting(registry, key, {"LogAllTrigger[bool]", 0, nullptr}) != 0;
  const bool active =
      ReadSetting(registry, key,
                  {"IsActive[bool]", 0, "No activation state defined in the registry! Inserted default value."}) != 0;
  OpenCard(!active, logActivity, logAllTrigger, indexPin);
}

void TriggerCommands::OpenCard(bool simulation, bool logActivity, bool logAllTrigger, int32_t indexPin) {
  platform::DrivePacer* pacer = &pacer_;
  int32_t code = 0;
  double clockHz = 0;
  if (cardType_ == kCardTypeFPGA) {
    fpgaCard_ = std::make_unique<FpgaCardCommands>(simulation, logActivity, logAllTrigger, indexPin, pacer);
    code = fpgaCard_->Open(head_);
  } else if (cardType_ == kCardTypeTR) {
    trCard_ = std::make_unique<TrCardCommands>(simulation, logActivity, logAllTrigger, pacer);
    code = trCard_->Open(head_);
  } else {
    tr8Card_ = std::make_unique<Tr8CardCommands>(simulation, logActivity, logAllTrigger, indexPin, pacer);
    code = tr8Card_->Open(head_);
  }
  if (code != 0) {
    tr8Card_.reset();
    fpgaCard_.reset();
    trCard_.reset();
    throw Error(Error::FATAL, 4108, -1, "Triggercard for %s not found (Error: %d)", HeadKey().c_str(),
                static_cast<int>(code));
  }
  ResetCard(2, -2);
  if (cardType_ == kCardTypeTR8) {
    WriteRegister(TR8_ACTUAL_IO, kResetOutputs << 16);
    instructionMask_ = tr8Card_->GetDevice()->GetInstructionMask();
    clockHz = tr8Card_->GetDevice()->GetClockHz();
  } else if (cardType_ == kCardTypeTR) {
    ResetCard(2, -2);
    WriteRegister(TR_ACTUAL_IO, kResetOutputs << 16);
    instructionMask_ = trCard_->GetDevice()->GetInstructionMask();
    clockHz = trCard_->GetDevice()->GetClockHz();
  } else {
    WriteRegister(TR8_ACTUAL_IO, kResetOutputs << 16);
    instructionMask_ = FpgaCardCommands::kHeadRingMask;
    clockHz = fpgaCard_->GetDevice()->GetClockHz();
  }
  ReadMinTicks();
  Error(Error::INFO, 2029, -1, "%s triggercard: %dk instructions PCI-frequency %.0lf\n", HeadKey().c_str(),
        static_cast<int>(IsTr() ? instructionMask_ / 2048 : instructionMask_ / 8192), clockHz);
  try {
    if (IsTr())
      trList_.resize(size_t{instructionMask_} + 1);
    else
      tr8List_.resize(size_t{instructionMask_} + 1);
  } catch (const std::bad_alloc&) {
    throw Error(Error::FATAL, 2029, -1, "Memory error in function \"TriggerCommands::TriggerCommands\".(instrBuffer==NULL)");
  }
}

void TriggerCommands::ReadMinTicks() {
  if (IsTr()) {
    minPulseTicks_ = trCard_->MinPulseTicks();
    minPauseTicks_ = trCard_->MinPauseTicks();
  } else {
    minPulseTicks_ = OnTr8Format([](auto& c) { return c.MinPulseTicks(); });
    minPauseTicks_ = OnTr8Format([](auto& c) { return c.MinPauseTicks(); });
  }
}

int32_t TriggerCommands::ReadRegister(uint32_t number, uint32_t& value) {
  if (IsTr()) return trCard_->ReadRegister(number, value);
  return OnTr8Format([&](auto& c) { return c.ReadRegister(number, value); });
}
int32_t TriggerCommands::WriteRegister(uint32_t number, uint32_t value) {
  if (IsTr()) return trCard_->WriteRegister(number, value);
  return OnTr8Format([&](auto& c) { return c.WriteRegister(number, value); });
}
int32_t TriggerCommands::ReadMemory(std::span<uint32_t> buffer, uint32_t wordIndex) {
  if (IsTr()) return trCard_->ReadMemory(buffer, wordIndex);
  return OnTr8Format([&](auto& c) { return c.ReadMemory(buffer, wordIndex); });
}
int32_t TriggerCommands::WriteMemory(std::span<const uint32_t> buffer, uint32_t wordIndex) {
  if (IsTr()) return trCard_->WriteMemory(buffer, wordIndex);
  return OnTr8Format([&](auto& c) { return c.WriteMemory(buffer, wordIndex); });
}
bool TriggerCommands::SetControlBit(uint32_t bit) {
  if (IsTr()) return trCard_->SetControlBit(bit);
  return OnTr8Format([&](auto& c) { return c.SetControlBit(bit); });
}
bool TriggerCommands::ClearControlBit(uint32_t bit) {
  if (IsTr()) return trCard_->ClearControlBit(bit);
  return OnTr8Format([&](auto& c) { return c.ClearControlBit(bit); });
}

void TriggerCommands::ClearList() {
  count_ = 0;
  uploaded_ = 0;
  overflowed_ = false;
}

void TriggerCommands::ResetTr8Format(uint32_t startSlot, int32_t debugDelta, uint32_t outputs) {
  ClearList();
  OnTr8Format([&](auto& card) {
    ResetTr8FormatCard(card, startSlot, debugDelta, outputs);
    return 0;
  });
}

void TriggerCommands::ResetTr(uint32_t startSlot, int32_t debugDelta) {
  ClearList();
  ResetTrCard(*trCard_, pacer_, startSlot, debugDelta, kResetOutputs);
  resetRepeats_ = 0;
}

void TriggerCommands::ResetTrWithLaser(uint32_t startSlot, int32_t debugDelta) {
  TrCardCommands& card = *trCard_;
  ClearList();
  card.ClearControlBit(kTrControlActive);
  TrInstruction slot;
  card.SoftTrigger(slot, kLaserResetOutputs, TrCardCommands::kResetFields);
  card.ExecuteNow(slot, /*asCurrent=*/true);
  pacer_.SleepMs(2);
  card.HoldLastOutput(slot, TrCardCommands::kResetFields);
  card.ExecuteNow(slot);
  pacer_.SleepMs(2);
  uint32_t old = 0;
  card.ExchangeCommandPointer(startSlot - 1, old);
  card.SetWriteIndex(startSlot);
  card.ExchangeDebugPointer(startSlot - 1 + static_cast<uint32_t>(debugDelta), old);
  card.SetControlBit(kTrControlIOactive);
  pacer_.SleepMs(2);
  card.WriteRegister(TR_ACTUAL_IO, kLaserResetOutputs << 16);
  card.ClearControlBit(kTrControlSoftTrigger);
  card.ClearControlBit(kTrControlCleared);
  card.SetControlBit(kTrControlActive);
  card.SetControlBit(kTrControlRunning);
}

void TriggerCommands::ResetCard(uint32_t startSlot, int32_t debugDelta) {
  if (IsTr())
    ResetTr(startSlot, debugDelta);
  else
    ResetTr8Format(startSlot, debugDelta, kResetOutputs);
}

void TriggerCommands::ResetCardWithLaser(uint32_t startSlot, int32_t debugDelta) {
  if (IsTr())
    ResetTrWithLaser(startSlot, debugDelta);
  else
    ResetTr8Format(startSlot, debugDelta, kLaserResetOutputs);
}

void TriggerCommands::StopCard() {
  if (IsTr()) {
    ClearControlBit(kTrControlRunning);
    ClearControlBit(kTrControlActive);
  } else {
    ClearControlBit(kControlRunning);
    ClearControlBit(kControlActive);
  }
}

void TriggerCommands::GetPositionOffset(int32_t positionUm) {
  if (IsTr())
    trCard_->CalibrateOffset(positionUm, 10);
  else
    OnTr8Format([&](auto& c) { return c.CalibrateOffset(positionUm, 10); });
  offsetRead_ = true;
}

bool TriggerCommands::AddInstruction(int32_t kind, int32_t parameter, uint32_t outputs) {
  if (count_ > static_cast<int32_t>(instructionMask_)) {
    overflowed_ = true;
    ++refusals_;
    return false;
  }
  const uint32_t p = static_cast<uint32_t>(parameter);
  if (IsTr()) {
    TrCardCommands& c = *trCard_;
    TrInstruction& s = trList_[static_cast<size_t>(count_)];
    switch (kind) {
      case kPositionLE: c.PositionLE(s, outputs, parameter); break;
      case kPositionGE: c.PositionGE(s, outputs, parameter); break;
      case kPositionZLE2:
      case kPositionZLE3: c.PositionZLE(s, outputs, parameter); break;
      case kTimeRelative: c.TimeRelative(s, outputs, p); break;
      case kMaskA:
      case kMaskB: c.Mask(s, outputs, p); break;
      case kSoftTrigger: c.SoftTrigger(s, outputs); break;
      case kSoftEnable: c.SoftEnable(s, outputs); break;
      case kHold: c.Hold(s, outputs); break;
      case kHoldLastOutput: c.HoldLastOutput(s); break;
      default: return true;
    }
  } else {
    Tr8Instruction& s = tr8List_[static_cast<size_t>(count_)];
    const bool built = OnTr8Format([&](auto& c) {
      switch (kind) {
        case kPositionLE: c.PositionLE(s, outputs, parameter); return true;
        case kPositionGE: c.PositionGE(s, outputs, parameter); return true;
        case kTimeRelative: c.TimeRelative(s, outputs, p); return true;
        case kTimeAbsolute: c.TimeAbsolute(s, outputs, p); return true;
        case kMaskA: c.Mask(s, outputs, p, 0); return true;
        case kMaskB: c.Mask(s, outputs, 0, p); return true;
        case kSoftTrigger: c.SoftTrigger(s, outputs); return true;
        case kSoftEnable: c.SoftEnable(s, outputs); return true;
        case kHold: c.Hold(s, outputs); return true;
        case kHoldLastOutput: c.HoldLastOutput(s); return true;
        default: return false;
      }
    });
    if (!built) return true;
  }
  ++count_;
  return true;
}

int32_t TriggerCommands::UploadInstructions(bool verify) {
  if (count_ == 0) return -1;
  int32_t n = 0;
  uploadError_ = 0;
  if (IsTr()) {
    trCard_->ClearLastError();
    n = trCard_->Upload(trList_.data() + uploaded_, count_ - uploaded_, verify);
    if (n <= 0) uploadError_ = trCard_->GetLastError();
  } else {
    n = OnTr8Format([&](auto& c) {
      c.ClearLastError();
      const int32_t taken = c.Upload(tr8List_.data() + uploaded_, count_ - uploaded_, verify);
      if (taken <= 0) uploadError_ = c.GetLastError();
      return taken;
    });
  }
  uploaded_ += std::max(n, 0);
  if (uploaded_ >= count_) {
    ClearList();
    return -1;
  }
  return n;
}

void TriggerCommands::SetLastOutputBits(uint32_t value, uint32_t mask) {
  if (IsTr())
    trCard_->SetLastOutputBits(value, mask);
  else
    OnTr8Format([&](auto& c) {
      c.SetLastOutputBits(value, mask);
      return 0;
    });
}

uint32_t TriggerCommands::GetLastOutput() const {
  if (IsTr()) return trCard_->GetLastOutput();
  return OnTr8Format([](auto& c) { return c.GetLastOutput(); });
}

uint32_t TriggerCommands::GetTicks(double ms) const {
  if (IsTr()) return trCard_->TicksForMs(ms);
  return OnTr8Format([&](auto& c) { return c.TicksForMs(ms); });
}

const Tr8Instruction* TriggerCommands::Tr8Slot(int32_t index) const {
  if (IsTr() || index < 0 || index >= count_) return nullptr;
  return &tr8List_[static_cast<size_t>(index)];
}
const TrInstruction* TriggerCommands::TrSlot(int32_t index) const {
  if (!IsTr() || index < 0 || index >= count_) return nullptr;
  return &trList_[static_cast<size_t>(index)];
}

bool TriggerCommands::IsSWTriggerWaiting() {
  if (IsTr()) return trCard_->TestBit(TR_CONTROL, kTrControlSoftTrigger);
  return OnTr8Format([](auto& c) { return c.TestBit(TR8_CONTROL, kControlSoftTrigger); });
}

int32_t TriggerCommands::WaitSoftwareTriggerFree(int64_t pollMs, platform::Waitable* cancel) {
  // The bound is taken once: what the update thread notes meanwhile is for later waits.
  const int64_t bound = SoftwareTriggerBoundMs();
  const int64_t start = pacer_.NowMs();
  while (IsSWTriggerWaiting()) {
    if (cancel != nullptr && platform::WaitOne(*cancel, 0, true).status == platform::WaitStatus::Object)
      return kTriggerCancelled;
    if (pacer_.NowMs() - start >= bound) return kTriggerStuck;
    pacer_.SleepMs(pollMs);
  }
  return 0;
}

int32_t TriggerCommands::SoftwareTrigger(bool waitConsumed, const SoftwareTriggerWatch& watch) {
  // A card that never takes its trigger must not hang the caller: the waits are bounded.
  auto waitFree = [&](const char* what) {
    const int32_t r = WaitSoftwareTriggerFree(kPollMs, watch.cancel);
    if (r != kTriggerStuck) return r;
    if (watch.starving && watch.starving()) return kTriggerStarving;
    Error(Error::FATAL, 4108, -1, "%s SoftwareTrigger: the card did not %s within %d ms", HeadKey().c_str(), what,
          static_cast<int>(SoftwareTriggerBoundMs()));
    return kTriggerStuck;
  };
  if (const int32_t r = waitFree("take the previous software trigger"); r < 0) return r;
  const bool wasSet = SetControlBit(IsTr() ? kTrControlSoftTrigger : kControlSoftTrigger);
  if (!waitConsumed) return wasSet ? 1 : 0;
  return waitFree("take the software trigger");
}

double TriggerCommands::DrivingDiagonalUm(int head) const {
  HeadSource* machine = heads_.Get();
  ExposureHeadInterface* h = machine != nullptr ? machine->GetHead(head) : nullptr;
  if (h == nullptr) return 0.0;
  const RECT area = h->GetDrivingArea();
  return std::hypot(double(area.right) - area.left, double(area.top) - area.bottom);
}

void TriggerCommands::StartTriggerBound(bool twoHeads) {
  ownDiagonalUm_ = DrivingDiagonalUm(head_);
  const double partner = head_ == 0 || head_ == 1 ? DrivingDiagonalUm(1 - head_) : 0.0;
  // Without the other head's area its card is taken to travel as far as this one.
  partnerDiagonalUm_ = partner > 0.0 ? partner : ownDiagonalUm_.load();
  longestMoveUm_ = 0.0;
  slowestSpeedUmPerS_ = 0.0;
  timedWaitsMs_ = 0.0;
  twoHeads_ = twoHeads;
}

void TriggerCommands::NoteMove(double lengthUm, double speedUmPerS) {
  if (std::isfinite(lengthUm) && lengthUm > 0.0 && lengthUm > longestMoveUm_.load()) longestMoveUm_ = lengthUm;
  if (!std::isfinite(speedUmPerS) || speedUmPerS <= 0.0) return;
  const double slowest = slowestSpeedUmPerS_.load();
  if (slowest == 0.0 || speedUmPerS < slowest) slowestSpeedUmPerS_ = speedUmPerS;
}

int64_t TriggerCommands::SoftwareTriggerBoundMs() const {
  // Milliseconds a micrometre takes at 1 um/s, and a tenth over it: the drive's speed
  // variation goes up to that (exact in binary, unlike 1.1).
  constexpr double kMsPerUmAtUnitSpeed = 1100.0;
  const double positioning = XYDRIVERSTARTDATA::kPositioningSpeed;
  const double noted = slowestSpeedUmPerS_.load();
  const double speed = noted > 0.0 ? std::min(noted, positioning) : positioning;
  const double longest = longestMoveUm_.load();
  const double timed = timedWaitsMs_.load();
  auto waitedMs = [&](double diagonalUm) {
    return std::max(diagonalUm, longest) * kMsPerUmAtUnitSpeed / speed + timed;
  };
  double ms = double(softwareTriggerMarginMs_) + waitedMs(ownDiagonalUm_.load());
  if (twoHeads_.load()) ms += waitedMs(partnerDiagonalUm_.load());
  // The reports print the bound as an int.
  const double most = std::numeric_limits<int32_t>::max();
  return !(ms < most) ? static_cast<int64_t>(most) : static_cast<int64_t>(std::ceil(ms));
}

bool TriggerCommands::GetIsActive() const {
  if (IsTr()) return trCard_->IsActive();
  return OnTr8Format([](auto& c) { return c.IsActive(); });
}

int32_t TriggerCommands::GetPosition() {
  if (IsTr()) return trCard_->GetPositionUm();
  return OnTr8Format([](auto& c) { return c.GetPositionUm(); });
}

bool TriggerCommands::CheckHandshakeInputs() {
  if (Simulation()) return false;
  uint32_t debug = 0;
  if (ReadRegister(IsTr() ? uint32_t{TR_DEBUG0} : uint32_t{TR8_DEBUGSTATUS}, debug) != 0) return false;
  return (debug & 0x800) != 0 && (debug & 0x300) == 0;
}

void TriggerCommands::PauseUpload() {
  if (IsTr())
    trCard_->PauseUpload();
  else if (tr8Card_)
    tr8Card_->PauseUpload();
}

void TriggerCommands::ContinueUpload() {
  TriggerCardDevice* device = nullptr;
  if (trCard_)
    device = trCard_->GetDevice();
  else if (tr8Card_)
    device = tr8Card_->GetDevice();
  if (device == nullptr) return;
  device->SetUploadPaused(false);
  device->GetContinueEvent().Set();
}

void TriggerCommands::SetFpgaGlobalMode(uint32_t value) {
  if (fpgaCard_) fpgaCard_->WriteGlobalRegister(20, value);
}
