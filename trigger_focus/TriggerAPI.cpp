#include "trigger_focus/TriggerAPI.h"

#include "trigger_focus/SettingNumber.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <list>

#include "app/Error.h"
#include "app/LogFile.h"
#include "app/RegistryAccess.h"
#include "app/ThreadHelpers.h"
#include "exposure_hw/ExposerDebugOptionsInterface.h"
#include "exposure_hw/PosConvertInterface.h"
#include "platform/Clock.h"
#include "platform/StringFormat.h"
#include "platform/Thread.h"
#include "platform/Waitable.h"
#include "strips/StarvedHead.h"

namespace {

bool Poll(platform::Event* event) {
  return event != nullptr && platform::WaitOne(*event, 0, true).status == platform::WaitStatus::Object;
}

std::string Trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Doubles to 32-bit ints (the strip's own limits reach 2^31).
int32_t ClampToInt(double v) {
  if (!(v > std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (v >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(v);
}

// A value divided like the lines for the line multiplier (the signal delay's distance,
// the scroll's speed).
double DividedByMultiplier(double value, uint32_t options, int32_t fileKind) {
  if (fileKind != 2) return value;
  if (options & ExposerDebugOptionsInterface::kLineMultiplier2) value *= 0.5;
  if (options & ExposerDebugOptionsInterface::kLineMultiplier3) value /= 3;
  if (options & ExposerDebugOptionsInterface::kLineMultiplier4) value *= 0.25;
  return value;
}

}  // namespace

TriggerAPI::TriggerAPI(int headIndex, ExposureStripFifoInterface* stripFifo, std::shared_ptr<HwEventSet> events,
                       PosConvertInterface* converter, ExposerDebugOptionsInterface* debugOptions,
                       platform::DrivePacer* pacer, MachinePort<HeadSource> heads)
    : TriggerAPIInterface(HwType::Trigger, headIndex, stripFifo, std::move(events)),
      converter_(converter),
      debugOptions_(debugOptions),
      pacer_(pacer != nullptr ? *pacer : platform::DrivePacer::Default()) {
  try {
    TriggerCommands::Options options;
    options.pacer = &pacer_;
    options.heads = heads;
    commands_ = std::make_unique<TriggerCommands>(headIndex, converter, options);
    commands_->SetDebugOptions(debugOptions);
    ReadSettings();
    Error(Error::INFO, 2029, -1, "%s Triggercard: Option 'PauseUpdateAllowed[bool]' is %s", HeadName().c_str(),
          settings_.pauseUpdateAllowed ? "active. (Data upload will stop during strip exposure)" : "not active.");
  } catch (...) {
    // The base's threads only wait for an exposure so far; they end before the members go.
    EndThreads();
    throw;
  }
}

TriggerAPI::~TriggerAPI() {
  try {
    EndThreads();
    commands_.reset();
  } catch (const platform::ThreadExit&) {
    // A destructor cannot pass the exit on; the thread ends at its next wait.
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(10001, "SYSTEMERROR in \"TriggerAPI::~TriggerAPI\"", Error::WARNING);
  }
}

// ---- settings ------------------------------------------------------------------------

double TriggerAPI::ReadNumberSetting(const std::string& key, const char* name, uint32_t missingLevel) {
  RegistryAccess reg;
  std::string text;
  if (!reg.ReadString(key, name, text, true)) {
    Error(402, GetJobIDs(), key + name, missingLevel);
    reg.WriteString(key, name, std::string_view("0"));
    return 0.0;
  }
  double value = 0.0;
  if (!ParseSettingNumber(text, value)) {
    Error(402, GetJobIDs(),
          key + name + ": \"" + LogFile::EscapeControls(text) + "\" is no number; 0 is used", Error::WARNING);
    return 0.0;
  }
  return value;
}

void TriggerAPI::ReadSettings() {
  RegistryAccess reg;
  const std::string key = std::string(kRegistryRootKey) + "Heads\\" + HeadName() + "Trigger\\";
  auto flag = [&](const char* name) {
    uint32_t value = 0;
    if (!reg.ReadDword(key, name, value, true)) {
      Error(402, GetJobIDs(), key + name, Error::WARNING);
      reg.WriteDword(key, name, 0);
      value = 0;
    }
    return value != 0;
  };
  const double lineOffset = ReadNumberSetting(key, "LineOffset[um]", Error::WARNING);
  settings_.lineOffsetUp = lineOffset < 0 ? lineOffset : 0.0;
  settings_.lineOffsetDown = lineOffset < 0 ? 0.0 : lineOffset;
  settings_.signalDelay = ReadNumberSetting(key, "SignalDelay[ms]", Error::WARNING);
  settings_.verifyUpload = flag("VerifyUpload[bool]");
  settings_.pauseUpdateAllowed = flag("PauseUpdateAllowed[bool]");
}

void TriggerAPI::WriteActivityLine() {
  RegistryAccess reg;
  const std::string key = std::string(kRegistryRootKey) + "Heads\\" + HeadName() + "Trigger\\";
  uint32_t log = 0;
  if (!reg.ReadDword(key, "LogActivity[bool]", log, true)) {
    Error(402, GetJobIDs(), key + "LogActivity[bool]", Error::WARNING);
    reg.WriteDword(key, "LogActivity[bool]", 0);
    log = 0;
  }
  if (log == 0) return;
  LogFile file(GetHeadIndex() == 0 ? "logs\\TriggerCmds_1st.txt" : "logs\\TriggerCmds_2nd.txt", 'a');
  const platform::WallTime now = platform::ToLocal(platform::GetClock().WallMs());
  file << "\n"
       << platform::StringPrintf("%02d.%02d.%04d %02d:%02d:%02d", now.day, now.month, now.year, now.hour, now.minute,
                                 now.second)
       << "\t Starting job: " << LogFile::EscapeControls(CurrentJob().GetFileName()) << "\n";
}

// ---- HwAPI ---------------------------------------------------------------------------

bool TriggerAPI::SetJobID(int32_t id) {
  if (!HwAPI::SetJobID(id)) return false;
  return commands_->SetJobID(id);
}

bool TriggerAPI::GetIsActive() { return commands_->GetIsActive(); }

void TriggerAPI::SetInstalledHardware(HwType installed) {
  HwAPI::SetInstalledHardware(installed);
  commands_->timeBased = HasAny(installed, HwType::Trigger) && !HasAny(installed, HwType::XYDrive);
}

bool TriggerAPI::DoPreCondition(EXPOSUREJOBSTRUCT job) {
  settings_.plateTypeOffsetUp = settings_.plateTypeOffsetDown = 0.0;
  const std::string key =
      std::string(kRegistryRootKey) + "Heads\\" + HeadName() + "Trigger\\PlateTypeLineOffset[um]\\";
  // The plate type's text only names the value; it never becomes part of the key path.
  std::string plateType = Trimmed(GetText(job.plateTypeName));
  for (char& ch : plateType)
    if (ch == '\\') ch = '_';
  const double value = plateType.empty() ? 0.0 : ReadNumberSetting(key, plateType.c_str(), Error::INFO);
  if (value < 0)
    settings_.plateTypeOffsetUp = value;
  else
    settings_.plateTypeOffsetDown = value;
  return HwAPI::DoPreCondition(job);
}

bool TriggerAPI::GetStatusText(std::string& text) { return commands_->GetStatusText(text); }

void TriggerAPI::ExecuteCommand(uint32_t command) {
  switch (command) {
    case 813: RunTimeTest(); break;
    case 814: testTriggerRunning_ = false; break;
    case 1015: commands_->ResetCardWithLaser(1015, -2); break;
    case 1016: Cnc_Clear(); break;
    default: commands_->RunCardTest(static_cast<int32_t>(command)); break;
  }
}

void TriggerAPI::RunTimeTest() {
  testTriggerRunning_ = true;
  const int64_t sleepMs = static_cast<int64_t>(kTimeTestDurationMs);
  while (testTriggerRunning_) {
    {
      std::lock_guard lock(AccessHardwareMutex());
      commands_->PrepareTimeTestTrigger(kTimeTestDurationMs, kTimeTestPeriodMs);
      commands_->StartTestTrigger();
    }
    Error(Error::DEBUG, 2029, -1, "Start sleeping %d ms while TriggerTest running", static_cast<int>(sleepMs));
    if (!testTriggerRunning_) break;
    // The test list is far longer than one upload: its rest goes over while it runs.
    const int64_t start = pacer_.NowMs();
    bool listDone = false;
    while (testTriggerRunning_ && pacer_.NowMs() - start < sleepMs) {
      int32_t n = -1;
      if (!listDone) {
        std::lock_guard lock(AccessHardwareMutex());
        n = commands_->UploadInstructions(false);
        if (n == 0 && commands_->GetUploadError() != 0) {
          Error(4108, GetJobIDs(),
                platform::StringPrintf("%s time test trigger: card write failed (%d)", HeadName().c_str(),
                                       static_cast<int>(commands_->GetUploadError())),
                Error::FATAL);
          testTriggerRunning_ = false;
          break;
        }
        listDone = n < 0;
      }
      pacer_.SleepMs(n > kBusyUploadSlots ? 0 : kUploadSleepMs);
    }
  }
}

bool TriggerAPI::WaitForMinimumUpload(uint32_t timeoutMs) {
  if (CurrentJob().isSbx != EXPOSUREJOBSTRUCT::kFileKindOther) return true;
  if (GetExposureIndex() == 0) {
    const int64_t start = pacer_.NowMs();
    while (GetTransmissionIndex() == 0 && pacer_.NowMs() - start < static_cast<int64_t>(timeoutMs))
      pacer_.SleepMs(kUploadSleepMs);
  }
  Error(Error::DEBUG, 2029, -1, "%s::HwCommandThreadRoutine: TransmissionIndex after wait: %d (ExposureIndex: %d)",
        TypeText().c_str(), static_cast<int>(GetTransmissionIndex()), static_cast<int>(GetExposureIndex()));
  return GetTransmissionIndex() != 0;
}

bool TriggerAPI::CancelRequested(platform::Event* event) { return Poll(event); }

TriggerAPI::Upload TriggerAPI::UploadList(bool stripTexts, int32_t appended) {
  for (;;) {
    int32_t n = 0;
    int32_t failure = 0;
    {
      std::lock_guard lock(AccessHardwareMutex());
      n = commands_->UploadInstructions(settings_.verifyUpload);
      if (n == 0) failure = commands_->GetUploadError();
    }
    if (failure != 0) {
      // Waiting for memory would never end: the card does not take the list.
      Error(4108, GetJobIDs(),
            platform::StringPrintf("%s TriggerAPI: instruction upload failed (Error: %d)", HeadName().c_str(),
                                   static_cast<int>(failure)),
            Error::FATAL);
      SetError(4108);
      return Upload::Failed;
    }
    if (CancelRequested(Events().hUpdCancelReq.get())) {
      if (stripTexts) {
        Error(2029, GetJobIDs(),
              platform::StringPrintf("TriggerAPI::Upd_UpdateStrip (Abort) \t%s\t%i", HeadName().c_str(),
                                     static_cast<int>(appended)),
              Error::DEBUG);
        Error(2029, GetJobIDs(), "TriggerAPI: Event 'hUpdCancelReq' triggered. (Position 16)", Error::DEBUG);
      } else {
        Error(2029, GetJobIDs(), "Event 'hUpdCancelReq' triggered. (Position 14)", Error::DEBUG);
      }
      return Upload::Cancelled;
    }
    if (n < 0) return Upload::Done;
    if (stripTexts) {
      SetUpdCondition(n != 0 ? "Instruction upload running" : "Waiting for free triggercard memory");
      pacer_.SleepMs(n > kBusyUploadSlots ? 0 : kUploadSleepMs);
    } else {
      pacer_.SleepMs(n == 0 ? kUploadSleepMs : 0);
    }
  }
}

bool TriggerAPI::Upd_DoPreCondition() {
  WriteActivityLine();
  {
    std::lock_guard lock(AccessHardwareMutex());
    commands_->SetLastOutputBits(0x80, 0x380);
    commands_->AddTriggersForPreCondition(CurrentJob().splitMode);
  }
  return UploadList(false, 0) == Upload::Done;
}

int32_t TriggerAPI::MotorY(double y, double x) {
  if (!std::isfinite(y) || !std::isfinite(x) || std::abs(y) >= 2147483647.0 || std::abs(x) >= 2147483647.0) {
    motorYRefused_ = true;
    return 0;
  }
  const int32_t hx = static_cast<int32_t>(x);
  const int32_t hy = static_cast<int32_t>(y);
  if (converter_ == nullptr) return hy;
  int32_t mx = 0;
  int32_t my = 0;
  converter_->ToMotorCoordinates(hx, hy, mx, my);
  return my;
}

bool TriggerAPI::BuildStripList(ExposureStrip& strip, const EXPOSUREJOBSTRUCT& job, int32_t& appended) {
  TriggerCommands& c = *commands_;
  const int32_t fileKind = job.isSbx;
  const int32_t headsAtIndex = job.splitMode;
  const int32_t before = c.GetCount();
  const uint32_t options = debugOptions_ != nullptr ? debugOptions_->GetExposerDebugOptions() : 0;
  c.ClearPositionRefused();
  motorYRefused_ = false;
  bool noLinePeriod = false;
  int32_t orderErrors = 0;
  const double x = strip.xPos;
  // The last strip's opening pulse goes after the start's software triggers (see
  // AddTriggersForHandshakePostExposure), so that it reaches the board's run.
  const bool lastStep = (static_cast<uint32_t>(strip.positionType) & TriggerCommands::kLastStep) != 0;
  bool lateOpeningPulse = false;
  using Entries = std::list<FlagListEntryStruct>;

  if (fileKind == EXPOSUREJOBSTRUCT::kFileKindSbx) {
    c.AddTriggersForHandshakePreExposure(headsAtIndex, 1, strip.positionType);
    const DataStrip* first = strip.GetFirst();
    const int head = GetHeadIndex() == 1 ? 1 : 0;
    const double frame2 = first != nullptr && first->individualSettings ? first->light
                                                                          : job.plateTypeBlock[head].lightTime;
    c.AddTriggersForFrameExposure(strip.waitAfterXStep, frame2, strip.waitAfterExpose);
  } else if (fileKind == EXPOSUREJOBSTRUCT::kFileKindOther || fileKind == EXPOSUREJOBSTRUCT::kFileKindSdf) {
    const double minY = strip.GetMinYPos();
    const double maxY = strip.GetMaxYPos();
    const double pitch = strip.linePitch;
    const int32_t direction = strip.direction;
    auto hasImage = [](const DataStrip& ds) { return ds.image != nullptr; };
    auto delayOf = [&](const DataStrip& ds) {
      return DividedByMultiplier(static_cast<double>(ds.exposureSpeed / 1000) * settings_.signalDelay, options, fileKind);
    };
    auto scroll = [&](int32_t dir) {
      const int32_t speed = strip.GetSpeed(ClampToInt(minY), ClampToInt(maxY));
      // The drive scrolls slower by the projector's line multiplier.
      c.NoteMove(maxY - minY, DividedByMultiplier(speed, options, fileKind));
      if (!c.SetScrollParam(strip.dutyCycle, pitch, speed, dir, fileKind)) {
        for (const DataStrip& ds : strip.DataStrips())
          if (hasImage(ds)) noLinePeriod = true;
      }
    };
    const std::list<DataStrip>& all = strip.DataStrips();
    if (direction == 1) {
      double lastFlag = -4294967295.0;
      if (const DataStrip* first = strip.GetFirst())
        for (const FlagListEntryStruct& e : first->flags.Entries()) {
          if (e.yPos > minY) break;
          c.ApplyZFFlag(&e);
        }
      c.AddTriggersForHandshakePreExposure(headsAtIndex, fileKind, strip.positionType);
      if (strip.GetFirst() != nullptr) {
        if (lastStep)
          lateOpeningPulse = true;
        else
          c.AddFormatterPulse();
      }
      scroll(1);
      for (auto ds = all.begin(); ds != all.end() && !noLinePeriod; ++ds) {
        const auto nextDs = std::next(ds);
        const double delay = delayOf(*ds);
        double start = maxY;
        if (hasImage(*ds))
          start = ds->correctionY / 1000.0 + ds->imageStartY - (kMiddleDmdLine - strip.firstDMDLine) * pitch + pitch +
                  static_cast<float>(settings_.lineOffsetUp) + static_cast<float>(settings_.plateTypeOffsetUp) - delay;
        const Entries& flags = ds->flags.Entries();
        auto it = flags.begin();
        while (it != flags.end() && it->yPos <= minY) ++it;
        for (; it != flags.end() && it->yPos <= start; ++it) {
          c.ApplyZFFlag(&*it);
          c.AddPositionTrigger(MotorY(it->yPos, x));
        }
        double pos = MotorY(start, x);
        double next = it != flags.end() ? MotorY(it->yPos, x) : MotorY(maxY, x);
        if (hasImage(*ds)) {
          const int32_t lines = strip.usedDMDLines + ds->validLines;
          for (int32_t i = 0; i < lines; ++i) {
            while (next <= pos) {
              if (it != flags.end()) {
                c.ApplyZFFlag(&*it);
                lastFlag = MotorY(it->yPos, x);
                ++it;
              }
              if (it == flags.end()) {
                next = MotorY(maxY, x);
                break;
              }
              next = MotorY(it->yPos, x);
            }
            if (lastFlag > pos) ++orderErrors;
            c.AddTriggersForExposeScrollLine(pos, fileKind);
            pos += pitch;
          }
        }
        for (; it != flags.end(); ++it) {
          if (nextDs != all.end() && it->yPos > nextDs->stepStartY) break;
          c.ApplyZFFlag(&*it);
          const double p = std::min(static_cast<double>(it->yPos), ds->imageEndY);
          c.AddPositionTrigger(MotorY(p, x));
          lastFlag = MotorY(p, x);
        }
      }
    } else if (direction == 2) {
      double lastFlag = 4294967295.0;
      if (const DataStrip* last = strip.GetLast()) {
        const Entries& flags = last->flags.Entries();
        for (auto it = flags.rbegin(); it != flags.rend() && it->yPos >= maxY; ++it) c.ApplyZFFlag(&*it);
      }
      c.AddTriggersForHandshakePreExposure(headsAtIndex, fileKind, strip.positionType);
      if (strip.GetLast() != nullptr) {
        if (lastStep)
          lateOpeningPulse = true;
        else
          c.AddFormatterPulse();
      }
      scroll(2);
      for (auto ds = all.rbegin(); ds != all.rend() && !noLinePeriod; ++ds) {
        const auto prevDs = std::next(ds);
        const double delay = delayOf(*ds);
        double start = minY;
        if (hasImage(*ds))
          start = ds->correctionY / 1000.0 + ds->imageEndY -
                  (kMiddleDmdLine - strip.firstDMDLine - strip.usedDMDLines) * pitch -
                  static_cast<float>(settings_.lineOffsetDown) - static_cast<float>(settings_.plateTypeOffsetDown) +
                  delay;
        const Entries& flags = ds->flags.Entries();
        auto it = flags.rbegin();
        while (it != flags.rend() && it->yPos >= maxY) ++it;
        for (; it != flags.rend() && it->yPos >= start; ++it) {
          c.ApplyZFFlag(&*it);
          c.AddPositionTrigger(MotorY(it->yPos, x));
        }
        double pos = MotorY(start, x);
        double next = it != flags.rend() ? MotorY(it->yPos, x) : MotorY(minY, x);
        if (hasImage(*ds)) {
          const int32_t lines = strip.usedDMDLines + ds->validLines;
          for (int32_t i = 0; i < lines; ++i) {
            while (next >= pos) {
              if (it != flags.rend()) {
                c.ApplyZFFlag(&*it);
                lastFlag = MotorY(it->yPos, x);
                ++it;
              }
              if (it == flags.rend()) {
                next = MotorY(minY, x);
                break;
              }
              next = MotorY(it->yPos, x);
            }
            if (lastFlag < pos) ++orderErrors;
            c.AddTriggersForExposeScrollLine(pos, fileKind);
            pos -= pitch;
          }
        }
        for (; it != flags.rend(); ++it) {
          if (prevDs != all.rend() && it->yPos < prevDs->stepEndY) break;
          c.ApplyZFFlag(&*it);
          const double p = std::max(static_cast<double>(it->yPos), ds->imageStartY);
          c.AddPositionTrigger(MotorY(p, x));
          lastFlag = MotorY(p, x);
        }
      }
    }
    if (orderErrors > 0)
      Error(4114, GetJobIDs(),
            platform::StringPrintf("Wrong order for triggercard instructions. Error count: %d", orderErrors),
            Error::FATAL);
  } else {
    Error(4800, GetJobID(), platform::StringPrintf("%s Upd_UpdStrip() %i", HeadName().c_str(), fileKind),
          Error::FATAL);
  }
  c.AddTriggersForHandshakePostExposure(headsAtIndex, fileKind, strip.positionType, strip.waitAfterExpose,
                                        strip.waitAfterXStep, lateOpeningPulse);
  appended = c.GetCount() - before;

  // A strip whose lines are not all on the list must not be exposed.
  const char* refusal = nullptr;
  if (c.ListOverflowed())
    refusal = "does not fit the triggercard's instruction list";
  else if (noLinePeriod)
    refusal = "has no line period (speed 0)";
  else if (c.PositionRefused() || motorYRefused_)
    refusal = "has a trigger position outside the triggercard's range";
  if (refusal == nullptr) return true;
  Error(4114, GetJobIDs(),
        platform::StringPrintf("%s TriggerAPI: strip %u (X %.1f) %s; the strip is not exposed", HeadName().c_str(),
                               static_cast<unsigned>(GetTransmissionIndex() + 1), x, refusal),
        Error::FATAL);
  SetError(4114);
  c.DiscardList();
  return false;
}

bool TriggerAPI::Upd_UpdateStrip(ExposureStrip strip) {
  try {
    int32_t appended = 0;
    bool built = false;
    {
      std::lock_guard lock(AccessHardwareMutex());
      built = BuildStripList(strip, CurrentJob(), appended);
    }
    if (!built) return false;
    if (CancelRequested(Events().hUpdCancelReq.get())) {
      Error(2029, GetJobIDs(), "Event 'hUpdCancelReq' triggered. (Position 15)", Error::DEBUG);
      return false;
    }
    return UploadList(true, appended) == Upload::Done;
  } catch (const Error&) {
    return false;
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(10001, GetJobID(), "SYSTEMERROR in \"TriggerAPI::Upd_UpdateStrip\"", Error::FATAL);
    return false;
  }
}

bool TriggerAPI::Starving() {
  ExposureStripFifoInterface* fifo = StripFifo();
  ExposureStrip* strip = nullptr;
  // A strip still held by the upload is no starving: only a FIFO without one that has not ended.
  return fifo != nullptr && fifo->Get(true, strip) == ExposureStripFifoInterface::kEmpty;
}

void TriggerAPI::ReportStarving() {
  Error(kStarvedHeadError, GetJobIDs(), StarvedHeadText(GetHeadIndex()), Error::FATAL);
  SetError(kStarvedHeadError);
}

bool TriggerAPI::Trigger(bool waitConsumed, platform::Waitable* cancel) {
  SoftwareTriggerWatch watch;
  watch.cancel = cancel;
  watch.starving = [this] { return Starving(); };
  const int32_t r = commands_->SoftwareTrigger(waitConsumed, watch);
  if (r >= 0) return true;
  if (r == TriggerCommands::kTriggerStarving)
    ReportStarving();
  else if (r == TriggerCommands::kTriggerStuck)
    SetError(4108);
  return false;
}

bool TriggerAPI::WaitTriggerTaken() {
  const int32_t r = commands_->WaitSoftwareTriggerFree(kTriggerPollMs, Events().hCmdCancelReq.get());
  if (r != TriggerCommands::kTriggerStuck) return r == 0;
  if (Starving()) {
    ReportStarving();
    return false;
  }
  Error(4108, GetJobIDs(),
        platform::StringPrintf("%s TriggerAPI: the card did not take its software trigger within %d ms",
                               HeadName().c_str(), static_cast<int>(commands_->SoftwareTriggerBoundMs())),
        Error::FATAL);
  SetError(4108);
  return false;
}

bool TriggerAPI::Cmd_DoPreCondition() {
  commands_->RearmDrivingAreaWarning();
  const EXPOSUREJOBSTRUCT& job = CurrentJob();
  if (job.splitMode == EXPOSUREJOBSTRUCT::kOneHeadAtIndex) {
    if (job.headSelection == EXPOSUREJOBSTRUCT::kFirstHead)
      commands_->SetFpgaGlobalMode(234);
    else if (job.headSelection == EXPOSUREJOBSTRUCT::kSecondHead)
      commands_->SetFpgaGlobalMode(229);
  } else {
    commands_->SetFpgaGlobalMode(0);
  }
  platform::Event* cancel = Events().hCmdCancelReq.get();
  for (int i = 0; i < 2; ++i) {
    if (!Trigger(false, cancel)) return false;
    if (!WaitTriggerTaken()) return false;
  }
  return true;
}

bool TriggerAPI::Cmd_ExposeStrip() {
  platform::Event* cancel = Events().hCmdCancelReq.get();
  if (!WaitTriggerTaken()) return false;
  if (!Trigger(false, cancel)) return false;
  if (!WaitTriggerTaken()) return false;
  return Trigger(false, cancel);
}

bool TriggerAPI::Cmd_IsExposureReady(bool& ready) {
  ready = !commands_->IsSWTriggerWaiting();
  return true;
}

bool TriggerAPI::Cnc_Stop() {
  commands_->StopCard();
  return true;
}

bool TriggerAPI::Cnc_Clear() {
  std::lock_guard lock(AccessHardwareMutex());
  commands_->ResetCard(2, -2);
  return true;
}

// ---- TriggerAPIInterface -------------------------------------------------------------

void TriggerAPI::SetLastTrigger(platform::Waitable* cancel) {
  // A card that kept the first trigger would keep the second as well.
  if (Trigger(true, cancel)) Trigger(true, cancel);
}

void TriggerAPI::PauseInstructionUpload() {
  if (!settings_.pauseUpdateAllowed) return;
  commands_->PauseUpload();
  SetUpdCondition("Instruction upload paused");
}

void TriggerAPI::ContinueInstructionUpload() {
  if (!settings_.pauseUpdateAllowed) return;
  commands_->ContinueUpload();
}

int32_t TriggerAPI::GetPosition() { return commands_->GetPosition(); }

int32_t TriggerAPI::GetPositionOffset(int32_t yPosition) {
  std::lock_guard lock(AccessHardwareMutex());
  commands_->GetPositionOffset(yPosition);
  return 0;
}
