#include "trigger_focus/FocusAPI.h"

#include <charconv>
#include <cmath>

#include "app/Error.h"
#include "app/LogFile.h"
#include "app/MicromirrorGeometry.h"
#include "app/RegistryAccess.h"
#include "platform/Clock.h"
#include "platform/StringFormat.h"
#include "platform/Thread.h"

namespace {

// A signed decimal read in the C locale; anything else is reported and read as 0.
int32_t SignedSetting(const std::string& key, const char* name, const std::string& text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  const std::string t = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(blanks) - first + 1);
  int32_t value = 0;
  const char* begin = t.data() + (!t.empty() && t[0] == '+' ? 1 : 0);
  const char* end = t.data() + t.size();
  const auto [ptr, ec] = std::from_chars(begin, end, value);
  if (t.empty() || ec != std::errc() || ptr != end) {
    Error(Error::WARNING, 402, -1, "%s%s: \"%s\" is no number; 0 taken", key.c_str(), name, t.substr(0, 64).c_str());
    return 0;
  }
  return value;
}

}  // namespace

FocusAPI::FocusAPI(int headIndex, ExposureStripFifoInterface* stripFifo, std::shared_ptr<HwEventSet> events,
                   IOEngine& io)
    : FocusAPI(headIndex, stripFifo, std::move(events), io, Options{}) {}

FocusAPI::FocusAPI(int headIndex, ExposureStripFifoInterface* stripFifo, std::shared_ptr<HwEventSet> events,
                   IOEngine& io, Options options)
    : FocusAPIInterface(HwType::ZDrive, headIndex, stripFifo, std::move(events)),
      calDuration_(options.calDurationMs),
      pacer_(options.commands.pacer != nullptr ? options.commands.pacer : &platform::DrivePacer::Default()) {
  try {
    commands_ = std::make_unique<FocusCommands>(headIndex == kSecondHead ? kSecondHead : kFirstHead, io,
                                                options.commands);
    records_ = std::make_unique<RealFifoBufferTempl<FOCUSEXPSTRIPDATA>>(
        kRecordCapacity, HeadKeyName() + "Focus\\" + "FocusExpStripData");
    ReadSettings();
  } catch (...) {
    EndThreads();
    throw;
  }
  lastTime_ = pacer_->NowMs();
}

FocusAPI::~FocusAPI() {
  EndThreads();
  if (records_) records_->Cancel();
  records_.reset();
  commands_.reset();
}

std::string FocusAPI::HeadKeyName() const { return HeadUnitKeyName(GetHeadIndex() == kSecondHead ? kSecondHead : kFirstHead); }

void FocusAPI::ReadSettings() {
  RegistryAccess registry;
  const std::string head = std::string(kRegistryRootKey) + "Heads\\" + HeadKeyName();
  auto dword = [&](const std::string& key, const char* name, uint32_t fallback, uint32_t lo, uint32_t hi) {
    uint32_t v = fallback;
    if (!registry.ReadDwordBounded(key, name, v, lo, hi)) {
      uint32_t raw = 0;
      const bool present = registry.ReadDword(key, name, raw, false);
      if (!present) {
        registry.WriteDword(key, name, fallback);
        Error(402, key + name, Error::INFO);
        v = fallback;
      } else {
        v = std::min(std::max(raw, lo), hi);
      }
    }
    return v;
  };
  usableDMDLines_ = static_cast<int32_t>(
      dword(head + "Projector\\", "UsableDMDLines", 768, 64, static_cast<uint32_t>(theMicromirrorGeometry.frameLines)));
  const std::string comp = head + "FocusControl\\ShiftCompensation\\";
  timeConstant_ = static_cast<int32_t>(dword(comp, "TimeConstant[ms]", 30000, 0, UINT32_MAX));
  float k = 0.0f;
  if (!registry.ReadFloat(comp, "FocusShiftConstant", k)) {
    k = 0.0f;
    registry.WriteString(comp, "FocusShiftConstant", platform::StringPrintf("%f", 0.0));
    Error(402, comp + "FocusShiftConstant", Error::INFO);
  }
  focusShiftConstant_ = k;
  compensationActive_ = dword(comp, "IsActive[bool]", 0, 0, UINT32_MAX) != 0;
  logActivity_ = dword(comp, "LogActivity[bool]", 0, 0, UINT32_MAX) != 0;
  minFocusCompensation_ = static_cast<int32_t>(dword(comp, "MinFocusCompensation", 5, 0, 100));
  const std::string dir = head + "FocusControl\\DirectionOffset\\";
  auto text = [&](const char* name) {
    std::string t;
    if (!registry.ReadString(dir, name, t, false)) {
      registry.WriteString(dir, name, "0");
      Error(402, dir + name, Error::INFO);
      t = "0";
    }
    return SignedSetting(dir, name, t);
  };
  toTop_ = text("ToTop");
  toBottom_ = text("ToBottom");
  waitNonFirst_ = dword(dir, "Wait[bool]", 1, 0, UINT32_MAX) != 0;
}

const PLATETYPEBLOCK& FocusAPI::HeadBlock() const {
  return CurrentJob().plateTypeBlock[GetHeadIndex() == kSecondHead ? 1 : 0];
}

bool FocusAPI::IsSpecialJob() const {
  const EXPOSUREJOBSTRUCT& job = CurrentJob();
  return (job.jobFlags & (EXPOSUREJOBSTRUCT::kJobFlagOverlay | EXPOSUREJOBSTRUCT::kJobFlagSpecial)) != 0 ||
         job.isSbx == 1;
}

bool FocusAPI::TransportOpen() { return commands_->Controller().Transport().IsOpen(); }

bool FocusAPI::GetIsActive() { return TransportOpen() && powered_.load(); }
void FocusAPI::SetInstalledHardware(HwType) {}

bool FocusAPI::ResetForNextExposure() {
  records_->Reset();
  return HwAPI::ResetForNextExposure();
}

void FocusAPI::ZCalibrationWait() {
  const int64_t start = calStart_.load();
  if (start != 0) {
    const int64_t remaining = start + calDuration_ - pacer_->NowMs();
    if (remaining > 0) {
      Error(Error::WARNING, 362, -1, "%s: Remaining Z-Calibration time: %d", HeadKeyName().c_str(),
            static_cast<int>(remaining));
      pacer_->SleepMs(remaining);
    }
  }
  if (testConnectionAfterCal_.exchange(false)) {
    const int64_t giveUp = start + 10 * static_cast<int64_t>(calDuration_);
    while (!commands_->ReadVersion()) {
      if (pacer_->NowMs() >= giveUp) {
        Error(362, "Test connection after automatic Z-Calibration failed.", Error::WARNING);
        break;
      }
      pacer_->SleepMs(1000);
    }
  }
}

// The focus is prepared before the base releases the update thread: that thread's own
// pre-condition resets the records, waits for a calibration and sets the job too, and
// must not run beside this one. An unpowered focus leaves the API idle.
bool FocusAPI::DoPreCondition(EXPOSUREJOBSTRUCT job) {
  if (!powered_.load()) return false;
  if (GetStatus() != HwStatus::Idle) return HwAPI::DoPreCondition(job);  // refused and reported there
  records_->Reset();
  ZCalibrationWait();
  commands_->SetJob(job);
  commands_->DoPreCondition();
  return HwAPI::DoPreCondition(job);
}

void FocusAPI::ExecuteCommand(uint32_t command) { commands_->ExecuteCommand(static_cast<int>(command)); }
bool FocusAPI::WaitForMinimumUpload(uint32_t) { return true; }
bool FocusAPI::WaitForUploadAllowed(uint32_t) { return true; }

void FocusAPI::AppendLog(const std::string& text) {
  LogFile log(GetHeadIndex() == kSecondHead ? ".\\logs\\FocusCompensation2_.csv" : ".\\logs\\FocusCompensation1_.csv",
              kRegistryRootKey);
  log << text;
}

bool FocusAPI::Upd_DoPreCondition() {
  if (!powered_.load()) return false;
  ZCalibrationWait();
  records_->Reset();
  commands_->SetJob(CurrentJob());
  {
    std::lock_guard lock(exposedMutex_);
    lastFocus_ = HeadBlock().focusValue;
    exposedValid_ = false;
  }
  if (compensationActive_) {
    const platform::WallTime t = platform::ToLocal(platform::GetClock().WallMs());
    AppendLog(CurrentJob().GetFileName() + "\n" +
              platform::StringPrintf("%04d-%02d-%02d %02d:%02d:%02d;", t.year, t.month, t.day, t.hour, t.minute,
                                     t.second) +
              "\n" + platform::StringPrintf("Energy;%f;Focus;%d;\n\n", static_cast<double>(HeadBlock().wattCount),
                                             static_cast<int>(HeadBlock().focusValue)) +
              "StripID;Coverage;Duration;New focus;\n");
  }
  return true;
}

bool FocusAPI::Upd_UpdateStrip(ExposureStrip strip) {
  try {
    if (!powered_.load()) return false;
    if (!strip.StartIteration()) return true;
    FOCUSEXPSTRIPDATA* slot = nullptr;
    const int r = records_->GetWriteSlot(false, &slot);
    if (r == fifo::kEndOfData || r == fifo::kConsumerReady) return false;
    if (r != fifo::kOk) {
      Error(Error::FATAL, 343, -1, "%s: FocusAPI::Upd_UpdateStrip", HeadKeyName().c_str());
      return false;
    }
    FOCUSEXPSTRIPDATA record;
    record.xPos = static_cast<int32_t>(strip.GetXPos());
    record.endY = static_cast<int32_t>(strip.direction == ExposureStrip::kBackward ? strip.GetMinYPos()
                                                                                   : strip.GetMaxYPos());
    record.focus = strip.GetFirst()->focus;
    record.positionType = strip.positionType;
    record.coverage = static_cast<double>(strip.light) * static_cast<double>(strip.GetCoverage()) /
                      (static_cast<double>(usableDMDLines_) * theMicromirrorGeometry.linePixels);
    record.waitForFocus = true;
    if (toTop_ != 0 || toBottom_ != 0) {
      if (!(strip.positionType & ExposureStrip::FIRST)) record.waitForFocus = waitNonFirst_;
      if (record.focus == 0) record.focus = HeadBlock().focusValue;
      record.focus += strip.direction == ExposureStrip::kBackward ? toBottom_ : toTop_;
    }
    *slot = record;
    records_->CommitWrite();
    return true;
  } catch (const Error&) {
    throw;
  } catch (...) {
    platform::RethrowIfThreadExit();
    throw Error(10001, CurrentJob().jobID, "SYSTEMERROR in \"FocusAPI::Upd_UpdateStrip\"", Error::FATAL);
  }
}

bool FocusAPI::Upd_DoPostCondition() {
  records_->SetEndOfData();
  return true;
}

bool FocusAPI::Cmd_DoPreCondition() {
  if (!powered_.load()) return false;
  lastCommanded_.store(INT_MIN);
  errorFlag_.store(false);
  return true;
}

bool FocusAPI::Cmd_ExposeStrip() {
  if (!powered_.load()) return false;
  FOCUSEXPSTRIPDATA* item = nullptr;
  const int r = records_->Get(false, &item);
  if (r == fifo::kEndOfData) return false;
  if (r != fifo::kOk) {
    Error(Error::FATAL, 343, -1, "%s: FocusAPI::Cmd_ExposeStrip", HeadKeyName().c_str());
    return false;
  }
  const FOCUSEXPSTRIPDATA record = *item;
  if (record.positionType & ExposureStrip::FIRST) {
    const int32_t value = HeadBlock().focusValue;
    if (commands_->StepToFocusValue(value, true)) {
      lastCommanded_.store(value);
      commands_->LogEncoderValue();
    } else {
      Error(340, HeadKeyName() + " Focus ExposeStrip: Function \"StepToFocusValue\" failed. Exposure will continue.",
            Error::WARNING);
    }
  }
  if (record.focus != 0 && record.focus != lastCommanded_.load() && (!compensationActive_ || IsSpecialJob())) {
    commands_->StepToFocusValue(record.focus, record.waitForFocus);
    lastCommanded_.store(record.focus);
  }
  {
    std::lock_guard lock(exposedMutex_);
    exposed_ = record;
    exposedValid_ = true;
    exposedIndex_ = GetExposureIndex();
  }
  records_->Release();
  if (errorFlag_.load()) {
    // Nothing sets the flag yet: failed steps are reported and the exposure goes on.
    Error(2029, CurrentJob().jobID, HeadKeyName() + " Aborting exposure after a focus error.", Error::FATAL);
    return false;
  }
  return true;
}

bool FocusAPI::Cmd_IsExposureReady(bool& ready) {
  if (!powered_.load()) return false;
  ready = true;
  return true;
}

// An Error answers false (it has reported itself); anything else is reported as the
// step's system error first.
template <class Step>
bool FocusAPI::Guarded(const char* step, Step body) {
  try {
    return body();
  } catch (const Error&) {
    return false;
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(10001, CurrentJob().jobID, platform::StringPrintf("SYSTEMERROR in \"FocusAPI::%s\"", step), Error::FATAL);
    return false;
  }
}

void FocusAPI::ForgetLastFocus() {
  lastCommanded_.store(INT_MIN);
  errorFlag_.store(false);
}

bool FocusAPI::Cmd_DoPostCondition() {
  return Guarded("Cmd_DoPostCondition", [this] {
    if (!GetIsActive()) return false;
    ForgetLastFocus();
    return true;
  });
}

bool FocusAPI::Cnc_Stop() {
  return Guarded("Cnc_Stop", [this] {
    records_->SetEndOfData();
    records_->SetConsumerReady();
    return true;
  });
}

bool FocusAPI::Cnc_Clear() {
  if (GetIsActive()) commands_->DoPostCondition();
  return true;
}

bool FocusAPI::DoPostCondition() {
  return Guarded("DoPostCondition", [this] {
    if (!GetIsActive()) return false;
    commands_->DoPostCondition();
    ForgetLastFocus();
    return true;
  });
}

// The strip just exposed has ended: its light coverage per millisecond.
void FocusAPI::CompensateFocusShift() {
  if (!compensationActive_) return;
  std::lock_guard lock(exposedMutex_);
  if (!exposedValid_) {
    rate_ = 0.0;
    return;
  }
  const int64_t now = pacer_->NowMs();
  duration_ = static_cast<int32_t>(now - lastTime_);
  rate_ = duration_ == 0 ? 0.0 : exposed_.coverage / duration_;
  if (logActivity_)
    Error(Error::DEBUG, 2029, -1,
          "%s Light coverage during exposure of strip %d: %f (Base coverage :%f Strip Time: %d Target pos %d:%d (X:Y) "
          "Type %d)",
          HeadKeyName().c_str(), static_cast<int>(exposedIndex_), rate_, exposed_.coverage, duration_, exposed_.xPos,
          exposed_.endY, exposed_.positionType);
  AppendLog(platform::StringPrintf("%d;%f;%d;", static_cast<int>(exposedIndex_), rate_, duration_));
  lastTime_ = now;
}

void FocusAPI::OnStripStarted() {
  if (!compensationActive_) return;
  std::lock_guard lock(exposedMutex_);
  const PLATETYPEBLOCK& block = HeadBlock();
  const float k = static_cast<float>(block.wattCount * focusShiftConstant_);
  const double factor =
      1.0 - std::exp(-static_cast<double>(static_cast<uint32_t>(duration_)) / static_cast<uint32_t>(timeConstant_));
  const double target = factor * (k * rate_ + block.focusValue - lastFocus_) + lastFocus_;
  const int32_t truncated = static_cast<int32_t>(target);
  const int32_t last = lastCommanded_.load();
  if (truncated != last && std::abs(static_cast<int64_t>(static_cast<double>(last) - target)) >= minFocusCompensation_) {
    if (IsSpecialJob()) {
      Error(2029, HeadKeyName() + " No focus compensation for special jobs", Error::DEBUG);
    } else if (target != 0) {
      commands_->StepToFocusValue(truncated, false);
      lastCommanded_.store(truncated);
    }
  }
  if (logActivity_)
    Error(Error::DEBUG, 2029, -1,
          "%s Focus compensation during exposure of strip %d: (Default Focus: %d  Last strip Focus: %0.3f  New Focus: "
          "%0.3f)",
          HeadKeyName().c_str(), static_cast<int>(GetExposureIndex()), static_cast<int>(block.focusValue), lastFocus_,
          target);
  AppendLog(platform::StringPrintf("%0.3f;\n", target));
  lastFocus_ = target;
}

bool FocusAPI::PowerOn() {
  powered_.store(commands_->SetPower(true));
  return powered_.load();
}

void FocusAPI::PowerOff() {
  if (TransportOpen()) {
    commands_->SetPower(false);
    powered_.store(false);
  }
}

bool FocusAPI::GetFocusConfig(FOCUSCONFIGSTRUCT& config) {
  if (!TransportOpen() || commands_->FunctionsBusy()) return false;
  return commands_->GetConfig(config);
}

bool FocusAPI::SetConfig(uint32_t index, uint32_t value) {
  if (!TransportOpen()) return false;
  if (index < static_cast<uint32_t>(FocusCommands::kFunctions) && commands_->Function(static_cast<int>(index)).canWrite) {
    if (value > 0xFFFF) {
      const Error error(Error::FATAL, 320, -1, "SetConfig: Value %d for Index %d out of Range", static_cast<int>(value),
                        static_cast<int>(index));
      throw error;
    }
    return commands_->Controller().WriteFunction(static_cast<int>(index), static_cast<int>(value));
  }
  Error(Error::WARNING, 320, -1, "SetConfig: Focus table index %d is write protected.", static_cast<int>(index));
  return false;
}

bool FocusAPI::TestCommunication(uint32_t code, uint32_t value) {
  if (!TransportOpen()) return false;
  switch (code) {
    case 3: return commands_->SwitchFocus(true);
    case 4: return commands_->SwitchFocus(false);
    case 5: return commands_->FixFocus(true);
    case 6: return commands_->CommandW();
    case 7: return commands_->CommandX();
    case 8: commands_->ReadAllFunctions(); return true;
    case 9: return commands_->StepToFocusValue(static_cast<int>(value), true);
    case 10: return commands_->StepToEncoderValue(static_cast<int>(value), true);
    case 11: return commands_->Controller().CommandR();
    case 12: {
      const bool ok = commands_->Controller().StartZCalibration();
      if (ok) {
        testConnectionAfterCal_.store(true);
        calStart_.store(pacer_->NowMs());
        Error(361, HeadKeyName(), Error::INFO);
      }
      return ok;
    }
    case 101: {
      if (!powered_.load()) return false;
      const int64_t start = pacer_->NowMs();
      int rounds = 0;
      do {
        commands_->ReadAllFunctions();
        ++rounds;
      } while (pacer_->NowMs() - start < static_cast<int64_t>(value));
      Error(Error::DEBUG, 2029, -1, "%s Time for communication test: %d ms. Test loops: %d", HeadKeyName().c_str(),
            static_cast<int>(pacer_->NowMs() - start), rounds);
      return false;
    }
    default: return false;
  }
}

int32_t FocusAPI::GetFocusMode() { return commands_->Controller().GetFocusMode(); }
