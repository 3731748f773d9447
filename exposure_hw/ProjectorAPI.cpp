#include "exposure_hw/ProjectorAPI.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <string>
#include <type_traits>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "app/ThreadHelpers.h"
#include "exposure_hw/ProjectorFrames.h"
#include "platform/Clock.h"
#include "platform/LastError.h"
#include "platform/Path.h"
#include "platform/StringFormat.h"
#include "platform/Thread.h"
#include "platform/Waitable.h"

namespace {

constexpr uint32_t kLine = 128;
constexpr int kDmdLines = 768;

// The running strip counters of the three upload variants, shared by both heads.
std::atomic<uint16_t> mainStripIndex{0};
std::atomic<uint16_t> stepStripIndex{0};
std::atomic<uint16_t> scrollStripIndex{0};

uint16_t NextStripIndex(std::atomic<uint16_t>& counter, const ExposureStrip& strip) {
  if (strip.positionType & ExposureStrip::FIRSTSTEP) {
    counter = 0;
    return 0;
  }
  return static_cast<uint16_t>(counter.fetch_add(1) + 1);
}

// Polled without waiting; an auto-reset event is consumed.
bool Poll(platform::Event* event) {
  return event != nullptr && platform::WaitOne(*event, 0, true).status == platform::WaitStatus::Object;
}

// A line count of the strip's window that the lead blank can hold.
int ClampLines(int lines) { return std::clamp(lines, 0, kDmdLines); }

}  // namespace

// What one strip's upload keeps until its last unit is in place.
struct ProjectorAPI::StripUpload {
  std::array<std::vector<KZ_INSTRUCTION>, 5> lists;  // by unit 1..4
  std::vector<FORMATTERSTARTDATA> records;
};

// ---- construction ----

// Runs one operation of the API: an Error becomes the API's error code, anything else is
// reported as a system error of the operation; false then.
template <class Body>
bool ProjectorAPI::Guarded(const char* operation, Body&& body) {
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      return true;
    } else {
      return body();
    }
  } catch (...) {
    const std::optional<int32_t> code = CaughtErrorCode();
    if (!code)
      Error(10001, GetJobIDs(), std::string("SYSTEMERROR in \"ProjectorAPI::") + operation + "\"", Error::FATAL);
    SetError(code.value_or(10001));
  }
  return false;
}

ProjectorAPI::ProjectorAPI(int head, ExposureStripFifoInterface* stripFifo, std::shared_ptr<HwEventSet> events,
                           MachinePort<ErrorHandler> errors)
    : ProjectorAPIInterface(HwType::Projector, head, stripFifo, std::move(events)) {
  try {
    commands_ = std::make_unique<ProjectorCommands>(head, errors);
    startDataFifo_ = std::make_unique<RealFifoBufferTempl<FORMATTERSTARTDATA>>(
        kStartDataCapacity, HeadName() + "Projector\\" + "FormatterStartData");
    hWriteBankChange_ = std::make_unique<platform::Event>(platform::Event::Reset::Auto, false,
                                                          "ProjectorAPI/hWriteBankChange/" + MakeUniqueName(head));
    GetProjectorHw().SetBankChangeEvent(hWriteBankChange_.get());
    GetProjectorHw().SetPauseCancelEvent(Events().hUpdCancelReq.get());
    ReadSettings();
  } catch (...) {
    // The base's threads only wait for an exposure so far; they end before the members go.
    EndThreads();
    if (commands_) {
      GetProjectorHw().SetBankChangeEvent(nullptr);
      GetProjectorHw().SetPauseCancelEvent(nullptr);
    }
    throw;
  }
}

ProjectorAPI::~ProjectorAPI() {
  try {
    EndThreads();
    if (commands_) {
      GetProjectorHw().SetBankChangeEvent(nullptr);
      GetProjectorHw().SetPauseCancelEvent(nullptr);
    }
    hWriteBankChange_.reset();
    startDataFifo_.reset();
    commands_.reset();
  } catch (const platform::ThreadExit&) {
    // A destructor cannot pass the exit on; the thread ends at its next wait.
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(10001, "SYSTEMERROR in \"ProjectorAPI::~ProjectorAPI\"", Error::WARNING);
  }
}

void ProjectorAPI::ReadSettings() {
  RegistryAccess reg;
  const std::string heads = std::string(kRegistryRootKey) + "Heads\\" + HeadName();
  auto read = [&](const std::string& key, const char* name, uint32_t defaultValue, bool bounded, uint32_t minimum,
                  uint32_t maximum) {
    uint32_t value = defaultValue;
    const bool ok =
        bounded ? reg.ReadDwordBounded(key, name, value, minimum, maximum) : reg.ReadDword(key, name, value, true);
    if (!ok) {
      Error(402, GetJobIDs(), key + name, Error::INFO);
      value = defaultValue;
      reg.WriteDword(key, name, defaultValue);
    }
    return value;
  };
  const std::string debug = heads + "DebugOptions\\";
  settings_.usedDMDLinesForSBX = read(debug, "UsedDMDLinesForSBX", 768, true, 0, 768);
  settings_.toTopTopLinesOff = read(debug, "ToTop_TopLinesOff", 3, false, 0, 0);
  settings_.toTopBottomLinesOff = read(debug, "ToTop_BottomLinesOff", 0, false, 0, 0);
  settings_.toBottomTopLinesOff = read(debug, "ToBottom_TopLinesOff", 1, false, 0, 0);
  settings_.toBottomBottomLinesOff = read(debug, "ToBottom_BottomLinesOff", 1, false, 0, 0);
  settings_.blackWhiteTestFrequence = read(debug, "BlackWhiteTestFrequence", 2, false, 0, 0);
  settings_.restrictProjectorDataUpload = read(debug, "RestrictProjectorDataUpload[bool]", 0, false, 0, 0) != 0;
  settings_.minStripsUploadBeforeExposure = read(debug, "MinStripsUploadBeforeExposure", 3, false, 0, 0);
  settings_.usableDMDLines = read(heads + "Projector\\", "UsableDMDLines", 768, true, 64, 768);
  const std::string scrolling = std::string(kRegistryRootKey) + "Heads\\Screening\\Scrolling\\";
  uint32_t rotate = 0;
  if (!reg.ReadDword(scrolling, "Rotate180[bool]", rotate, true)) {
    Error(702, GetJobIDs(), scrolling + "Rotate180[bool]", Error::INFO);
    rotate = 0;
    reg.WriteDword(scrolling, "Rotate180[bool]", 0);
  }
  settings_.rotate180 = rotate != 0;
}

// ---- ProjectionInterface ----

bool ProjectorAPI::ShowTestPic(unsigned char* image, unsigned int, unsigned int) {
  if (!ChangeStatus(HwStatus::Special)) return false;
  commands_->ShowStillImage(image, 0, kDmdLines);
  return true;
}

bool ProjectorAPI::CancelTestPic() {
  if (!ChangeStatus(HwStatus::Special)) return false;
  // Standby runs a loop on the board's own triggers; clearing the display alone would
  // leave it running into the next exposure.
  if (commands_->IsStandbyOn()) {
    commands_->SetStandbyMode(false);
  } else {
    commands_->CancelStillImage();
  }
  return ChangeStatus(HwStatus::Idle);
}

bool ProjectorAPI::GetStatus() { return GetProjectorHw().IsConnected(); }

// ---- HwAPI: status and service ----

bool ProjectorAPI::SetJobID(int32_t id) {
  const bool set = HwAPI::SetJobID(id);
  if (set && commands_) commands_->SetJobID(id);
  return set;
}

bool ProjectorAPI::IsExposing() {
  try {
    return !GetProjectorHw().IsIdle();
  } catch (...) {
    platform::RethrowIfThreadExit();
    return false;
  }
}

bool ProjectorAPI::GetIsActive() { return !GetProjectorHw().IsSimulated(); }

bool ProjectorAPI::ResetForNextExposure() {
  return Guarded("ResetForNextExposure", [&] {
    startDataFifo_->Reset();
    // A pause left behind by a cancelled exposure would hold the next one's first upload.
    GetProjectorHw().ContinueUpdate();
    return HwAPI::ResetForNextExposure();
  });
}

bool ProjectorAPI::DoPreCondition(EXPOSUREJOBSTRUCT job) {
  return Guarded("DoPreCondition", [&] {
    if (HwAPI::GetStatus() == HwStatus::Special) CancelTestPic();
    commands_->LoadOverlapFile(job);
    return HwAPI::DoPreCondition(job);
  });
}

void ProjectorAPI::ExecuteCommand(uint32_t command) {
  Guarded("ExecuteCommand", [&] {
    ProjectorCommands& c = *commands_;
    switch (command) {
      case 810:
      case 811:
      case 1130: {
        // Board service, only while no exposure runs (the status may turn special only
        // from idle or special); the projector stays special while standby runs.
        const HwStatus before = HwAPI::GetStatus();
        if (!ChangeStatus(HwStatus::Special)) return;
        if (command == 810) {
          c.SetStandbyMode(false);
          c.ShowStandbyPicture();
        } else if (command == 811) {
          c.LogTriggerCounts();
          c.SetStandbyMode(true);
        } else {
          c.MemoryTest();
        }
        if (!c.IsStandbyOn() && before == HwStatus::Idle) ChangeStatus(HwStatus::Idle);
        return;
      }
      case 10001:
        if (ChangeStatus(HwStatus::Special)) c.SetStandbyMode(true);
        return;
      case 10002:
        if (ChangeStatus(HwStatus::Special)) {
          c.SetStandbyMode(false);
          ChangeStatus(HwStatus::Idle);
        }
        return;
      default:
        GetProjectorHw().ExecuteCommand(static_cast<int>(command));
        return;
    }
  });
}

void ProjectorAPI::PauseUpdate() { GetProjectorHw().PauseUpdate(); }

bool ProjectorAPI::RestartFormatter() {
  ProjectorHw& hw = GetProjectorHw();
  if (!hw.IsSimulated() && hw.IsConnected()) hw.RestartFormatter();
  return true;
}

// ---- pacing waits ----

bool ProjectorAPI::WaitForMinimumUpload(uint32_t timeoutMs) {
  try {
    if (CurrentJob().isSbx != 2) return true;
    platform::Clock& clock = platform::GetClock();
    const int64_t start = clock.NowMs();
    platform::Event* cancel = Events().hCmdCancelReq.get();
    while (GetExposureIndex() == 0 && clock.NowMs() < start + static_cast<int64_t>(timeoutMs) &&
           GetTransmissionIndex() < settings_.minStripsUploadBeforeExposure) {
      // A cancelled exposure waits no longer (the request stays for the command thread).
      if (cancel != nullptr && cancel->IsSet()) break;
      platform::SleepMs(100, true);
    }
    return GetTransmissionIndex() >= 2;
  } catch (...) {
    platform::RethrowIfThreadExit();
    return false;
  }
}

bool ProjectorAPI::WaitForUploadAllowed(uint32_t timeoutMs) {
  try {
    if (CurrentJob().isSbx != 2 || !settings_.restrictProjectorDataUpload) return true;
    platform::Clock& clock = platform::GetClock();
    const int64_t start = clock.NowMs();
    platform::Event* cancel = Events().hUpdCancelReq.get();
    while (clock.NowMs() < start + static_cast<int64_t>(timeoutMs) && GetExposureIndex() < GetTransmissionIndex()) {
      // Looked at, not taken: the upload that follows must see it too.
      if (cancel != nullptr && cancel->IsSet()) {
        Error(2029, GetJobIDs(), "Event 'hUpdCancelReq' triggered. (Position 13)", Error::DEBUG);
        break;
      }
      platform::SleepMs(100, true);
    }
    return true;
  } catch (...) {
    platform::RethrowIfThreadExit();
    return true;
  }
}

// ---- update side ----

int ProjectorAPI::DataKind() const {
  const int kind = CurrentJob().isSbx;
  if (kind == 3 && commands_->GetProjectorHw().IsNewFormatter()) return 2;
  return kind;
}

bool ProjectorAPI::Upd_DoPreCondition() {
  return Guarded("Upd_DoPreCondition", [&] {
    startDataFifo_->Reset();
    std::lock_guard<std::recursive_mutex> lock(AccessHardwareMutex());
    debugOptions_ = ReadExposerDebugOptions(GetHeadIndex());
    const EXPOSUREJOBSTRUCT& job = CurrentJob();
    const bool isNew = GetProjectorHw().IsNewFormatter();
    if (job.isSbx == 1 || job.isSbx == 2) {
      if (isNew) {
        LoadOverlayTable(job);
      } else {
        commands_->LoadOverlay(job);
      }
    } else if (job.isSbx == 3 && isNew) {
      LoadOverlayTable(job);
    }
    return true;
  });
}

bool ProjectorAPI::Upd_DoPostCondition() {
  try {
    startDataFifo_->SetEndOfData();
    return true;
  } catch (...) {
    platform::RethrowIfThreadExit();
    return false;
  }
}

bool ProjectorAPI::LoadOverlayTable(const EXPOSUREJOBSTRUCT& job) {
  const std::string name = OverlayValueOf(job, GetHeadIndex());
  std::string path;
  std::string lower = name;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".bin") == 0 && !commands_->OverlayPath(name, path)) {
    path.clear();
  }
  return overlay_.Load(name, path, GetJobIDs());
}

bool ProjectorAPI::CalculateOverlayLines(int firstLine, int lineCount, double overlayValue,
                                         ProjectorOverlay::LineTable& table, int& largest) {
  overlay_.CalculateLines(firstLine, lineCount, overlayValue, table, largest);
  return true;
}

bool ProjectorAPI::CancelRequested(const std::string& position) {
  if (!Poll(Events().hUpdCancelReq.get())) return false;
  Error(2029, GetJobIDs(), "Event 'hUpdCancelReq' triggered. (Position " + position + ")", Error::DEBUG);
  return true;
}

ProjectorAPI::Transfer ProjectorAPI::WriteData(int bank, const uint8_t* data, uint32_t total,
                                               const std::string& position, bool force) {
  uint32_t done = 0;
  while (done < total) {
    if (CancelRequested(position)) return Transfer::Cancelled;
    bool took = false;
    {
      std::lock_guard<std::recursive_mutex> lock(AccessHardwareMutex());
      took = commands_->LoadDataPart(bank, data, done, total, force);
    }
    platform::SleepMs(0, true);
    if (!took) return CancelRequested(position) ? Transfer::Cancelled : Transfer::Short;
  }
  return Transfer::Done;
}

ProjectorAPI::Transfer ProjectorAPI::WriteZeros(int bank, uint32_t total, const std::string& position, bool force) {
  if (total == 0) return Transfer::Done;
  const std::vector<uint8_t> zeros(total, 0);
  return WriteData(bank, zeros.data(), total, position, force);
}

ProjectorAPI::Transfer ProjectorAPI::WriteInstructions(int bank, const std::vector<KZ_INSTRUCTION>& list,
                                                       const std::string& position, bool force) {
  uint32_t done = 0;
  const uint32_t total = static_cast<uint32_t>(list.size());
  while (done < total) {
    if (CancelRequested(position)) return Transfer::Cancelled;
    bool took = false;
    {
      std::lock_guard<std::recursive_mutex> lock(AccessHardwareMutex());
      took = commands_->LoadInstructionPart(bank, list.data(), done, total, force);
    }
    platform::SleepMs(0, true);
    if (!took) return CancelRequested(position) ? Transfer::Cancelled : Transfer::Short;
  }
  return Transfer::Done;
}

int ProjectorAPI::WaitForFreeSpace(uint32_t required, bool mainUpload) {
  ProjectorHw& hw = GetProjectorHw();
  const char* variant = mainUpload ? " Upd_UpdateStrip() SCR" : " Upd_UpdateStrip() S&R";
  int bank = hw.GetWriteBank();
  if (bank < 0 || bank > 1) return -1;
  uint32_t free = hw.GetFreeWriteSpace(bank, false);
  if (free >= required) return bank;
  if (required > hw.GetBankSize()) {
    // No bank change can make room for it.
    Error(4600, GetJobIDs(),
          KeyName() + variant +
              platform::StringPrintf(" (strip needs %u bytes, a bank holds %u)", required, hw.GetBankSize()),
          Error::FATAL);
    return -1;
  }
  if (mainUpload) {
    SetUpdStateDescription(
        platform::StringPrintf("Not enough free memory on Formatter (Bank: %d free: %d required: %d). Waiting for "
                               "RAM bank change",
                               bank, static_cast<int>(free), static_cast<int>(required)));
  }
  const platform::WaitResult r =
      platform::WaitAny({Events().hUpdCancelReq.get(), hWriteBankChange_.get()}, platform::kInfinite, true);
  if (r.status == platform::WaitStatus::Object && r.index == 0) {
    Error(
        2029, GetJobIDs(),
        mainUpload ? "Event 'hUpdCancelReq' triggered. (Position 1)" : "Event 'hUpdCancelReq' triggered. (Position 12)",
        Error::DEBUG);
    return -1;
  }
  if (r.status != platform::WaitStatus::Object) return -1;
  bank = hw.GetWriteBank();
  if (bank < 0 || bank > 1) return -1;
  free = hw.GetFreeWriteSpace(bank, false);
  if (free < required) {
    // Writing on would run past the bank's end into memory the board exposes from.
    Error(4600, GetJobIDs(), KeyName() + variant, Error::FATAL);
    return -1;
  }
  return bank;
}

bool ProjectorAPI::QueueRecords(const std::vector<FORMATTERSTARTDATA>& records) {
  for (const FORMATTERSTARTDATA& record : records) {
    SetUpdCondition("Waiting for free start data FIFO");
    FORMATTERSTARTDATA* slot = nullptr;
    const int rc = startDataFifo_->GetWriteSlot(false, &slot);
    if (rc == fifo::kEndOfData || rc == fifo::kConsumerReady || rc == fifo::kCancelled) return false;
    if (rc != fifo::kOk) {
      Error(Error::FATAL, 4602, GetJobID(), "%s Upd_UpdateStrip() unexpected retVal %i", KeyName().c_str(), rc);
      return false;
    }
    SetUpdCondition("Calculation start data");
    *slot = record;
    startDataFifo_->CommitWrite();
  }
  return true;
}

uint32_t ProjectorAPI::StripTime(const ExposureStrip& strip) const {
  if (strip.positionType & (ExposureStrip::FIRSTSTEP | ExposureStrip::LASTSTEP)) return 1;
  if (strip.GetCount() == 0) return 0;
  const int32_t length = strip.GetLength();
  if (length <= 0) return 0;
  const int32_t speed =
      strip.GetSpeed(static_cast<int32_t>(strip.GetMinYPos()), static_cast<int32_t>(strip.GetMaxYPos()));
  if (speed <= 0) return 0;
  return static_cast<uint32_t>((static_cast<int64_t>(length) * 1000 + speed - 1) / speed);
}

bool ProjectorAPI::Upd_UpdateStrip(ExposureStrip strip) {
  int progress = 0;
  bool scroll = false;
  try {
    SetUpdCondition("Updating strip");
    const int kind = DataKind();
    const EXPOSUREJOBSTRUCT& job = CurrentJob();
    const int head = GetHeadIndex() == 1 ? 1 : 0;
    switch (kind) {
      case 1:
        return StepAndRepeatUpload(strip, progress);
      case 2: {
        if (job.headBump[head].active != 0) return BumpUpload(strip, progress);
        StripUpload s;
        const int bank = GetProjectorHw().GetWriteBank();
        if (!MainUpload(strip, s, 1, strip.firstDMDLine, strip.usedDMDLines, true, 1, 1, 0, bank, progress))
          return false;
        return QueueRecords(s.records);
      }
      case 3: {
        bool result = false;
        scroll = strip.positionType == ExposureStrip::MIDDLE && strip.GetMaxStepMode() != 0;
        if (scroll) {
          result = ScrollUpload(strip);
        } else {
          StripUpload s;
          const int bank = GetProjectorHw().GetWriteBank();
          result = MainUpload(strip, s, 1, 0, kDmdLines, true, 1, 1, 0, bank, progress) && QueueRecords(s.records);
        }
        // One strip at a time in memory: the next upload waits until this one is exposed.
        GetProjectorHw().PauseUpdate();
        return result;
      }
      default:
        Error(Error::FATAL, 4605, GetJobID(), "%s Upd_UpdStrip() %i", KeyName().c_str(), kind);
        return false;
    }
  } catch (...) {
    const int32_t code = CaughtErrorCode().value_or(10001);
    if (scroll) {
      Error(10001, GetJobIDs(), "SYSTEMERROR in \"ProjectorAPI::Upd_UpdateStrip\"", Error::FATAL);
    } else {
      Error(10001, GetJobIDs(),
            platform::StringPrintf("SYSTEMERROR in \"ProjectorAPI::Upd_UpdateStrip\" (Position: %d)", progress),
            Error::FATAL, platform::GetLastError());
    }
    SetError(code);
    return false;
  }
}

// ---- the main upload (one image unit) ----

bool ProjectorAPI::MainUpload(ExposureStrip& strip, StripUpload& s, int unit, int unitFirstLine, int unitLineCount,
                              bool last, int units, int memoryFactor, int32_t multi, int bankAtStart, int& progress) {
  ProjectorHw& hw = GetProjectorHw();
  const EXPOSUREJOBSTRUCT& job = CurrentJob();
  const int head = GetHeadIndex() == 1 ? 1 : 0;
  progress = 10;
  if (strip.GetCount() == 0) {
    Error(4602, GetJobIDs(), "Empty ExposureStrip", Error::FATAL);
    return false;
  }
  const uint32_t options = debugOptions_.load();
  const int P = ProjectorInstructionList::LineMultiplier(options);
  const int F = strip.firstDMDLine;
  const int L = strip.usedDMDLines;
  int64_t lines = 2;
  int64_t q = 2;
  bool anyGrey = false;
  double grey1 = 100.0;
  double overlayValue = -2.0;
  for (const DataStrip& ds : strip.DataStrips()) {
    if (ds.validLines > 0) {
      lines += ds.validLines + L;
      q += static_cast<int64_t>(ds.validLines + L) * P;
    }
    if (ds.individualSettings) {
      grey1 = anyGrey ? std::min<double>(grey1, ds.projectorPercent) : ds.projectorPercent;
      anyGrey = true;
      if (ds.projectorValue >= -1.0) overlayValue = ds.projectorValue;
    }
  }
  const bool isNew = hw.IsNewFormatter();
  const uint32_t leadBlank = static_cast<uint32_t>(std::max(0, kDmdLines - ClampLines(L) + 1)) * kLine;  // B0
  const uint64_t required64 =
      static_cast<uint64_t>(memoryFactor) * ((static_cast<uint64_t>(L) + lines) * kLine +
                                             static_cast<uint64_t>(q) * 16 + 2ull * leadBlank + (isNew ? 2048u : 0u));
  const uint32_t required = static_cast<uint32_t>(std::min<uint64_t>(required64, 0xFFFFFFFFu));
  std::vector<uint8_t> padded;

  for (;;) {
    progress = 20;
    const int bank = WaitForFreeSpace(required, true);
    if (bank < 0) return false;
    if (units >= 2 && bank != bankAtStart) {
      Error(2700, GetJobIDs(), KeyName() + "Bank change during bump data upload. Starting retry (5)", Error::DEBUG);
      return true;
    }
    // A piece the board did not take: after a bank switch the unit starts again in the
    // new bank; otherwise the strip fails rather than being started incomplete.
    auto shortTransfer = [&](Transfer t) {
      if (t == Transfer::Cancelled) return false;
      if (hw.GetWriteBank() != bank) {
        Error(2700, GetJobIDs(), KeyName() + "Bank change during data upload. Starting retry (7)", Error::DEBUG);
        return true;
      }
      Error(Error::FATAL, 4600, GetJobID(), "%s Upd_UpdateStrip() the formatter took no data (bank %d)",
            KeyName().c_str(), bank);
      return false;
    };

    SetUpdCondition("Uploading image data (start)");
    const uint32_t blank = hw.GetWriteAddress(bank);  // A0
    Transfer t = WriteZeros(bank, leadBlank, "4");
    if (t != Transfer::Done) {
      if (shortTransfer(t)) continue;
      return false;
    }

    progress = 30;
    SetUpdCondition("Uploading image data (step2)");
    const uint32_t base = hw.GetWriteAddress(bank);  // A1
    const uint32_t tableAddress = base + static_cast<uint32_t>(L + lines - 2) * kLine + leadBlank;
    const uint32_t instructionBase = tableAddress + (isNew ? 2048u : 0u);  // E
    ProjectorInstructionList::MainParams params;
    params.blankAddress = blank;
    params.baseAddress = base;
    params.instructionBase = instructionBase;
    params.secondAddress = isNew ? tableAddress : 0;
    params.firstLine = F;
    params.lineCount = L;
    params.unitFirstLine = unitFirstLine;
    params.lines = static_cast<int>(lines);
    params.count = static_cast<int>(q);
    params.direction = strip.direction;
    params.options = options;
    params.units = units;
    params.toTopTopLinesOff = static_cast<int>(settings_.toTopTopLinesOff);
    params.toTopBottomLinesOff = static_cast<int>(settings_.toTopBottomLinesOff);
    params.toBottomTopLinesOff = static_cast<int>(settings_.toBottomTopLinesOff);
    params.toBottomBottomLinesOff = static_cast<int>(settings_.toBottomBottomLinesOff);
    for (const DataStrip& ds : strip.DataStrips())
      if (ds.validLines > 0) params.dataLines.push_back(ds.validLines);
    bool directionOk = true;
    std::vector<KZ_INSTRUCTION> list = ProjectorInstructionList::BuildMain(params, directionOk);
    if (!directionOk) Error(4601, GetJobIDs(), KeyName() + " Upd_UpdateStrip() ScrollDir", Error::FATAL);

    progress = 40;
    SetUpdCondition("Uploading image data (step3)");
    double grey = grey1;
    if (unit >= 2) {
      const BUMPENTRYSTRUCT& entry = job.headBump[head].entries[unit - 2];
      grey = entry.kind == 42 ? entry.value : 100.0;
    }
    if (grey < 99.9) {
      Error(Error::INFO, 2029, GetJobID(), "Exposing strip with grey scale %f", grey);
      ProjectorInstructionList::ApplyGrey(list, grey, blank);
    }
    if (last && multi == 0 && units >= 2) {
      const int32_t divisor = job.alternative.stripsPerStep;
      const int64_t x = divisor > 0 ? static_cast<int64_t>(GetTransmissionIndex()) / divisor : 0;
      std::array<double, 3> shares{0.0, 0.0, 0.0};
      std::array<const std::vector<KZ_INSTRUCTION>*, 3> bump{nullptr, nullptr, nullptr};
      for (int k = 2; k <= 4; ++k) {
        if (s.lists[k].empty()) continue;  // a unit without images takes no share
        const BUMPENTRYSTRUCT& entry = job.headBump[head].entries[k - 2];
        shares[k - 2] = entry.bumpWidth + entry.bumpHeight * static_cast<double>(x);
        bump[k - 2] = &s.lists[k];
      }
      ProjectorInstructionList::MixBumpUnits(list, bump, shares);
    }

    progress = 50;
    SetUpdCondition("Uploading image data (step4)");
    t = WriteZeros(bank, static_cast<uint32_t>(ClampLines(L)) * kLine, "6");
    if (t != Transfer::Done) {
      if (shortTransfer(t)) continue;
      return false;
    }
    SetUpdCondition("Uploading image data (step5)");
    bool restart = false;
    for (auto it = strip.DataStrips().rbegin(); it != strip.DataStrips().rend(); ++it) {
      const DataStrip& ds = *it;
      if (ds.validLines <= 0) continue;
      SetUpdCondition("Uploading image data (step5-0)");
      const uint8_t* image = unit == 1 ? ds.image.get() : ds.bumpImage[unit - 2].image.get();
      const int64_t imageBytes = unit == 1 ? ds.imageBytes : ds.bumpImage[unit - 2].imageBytes;
      const uint32_t bytes = static_cast<uint32_t>(ds.validLines) * kLine;
      SetUpdCondition("Uploading image data (step5-1)");
      // Every DataStrip with lines fills its place in the layout the list was built for:
      // an image shorter than its lines (or none for this unit) is padded with zeros, and
      // nothing is read beyond the image block.
      const uint8_t* source = image;
      if (image == nullptr || imageBytes < static_cast<int64_t>(bytes)) {
        padded.assign(bytes, 0);
        if (image != nullptr && imageBytes > 0) std::copy(image, image + imageBytes, padded.begin());
        source = padded.data();
      }
      SetUpdCondition("Uploading image data (step5-1-1)");
      SetUpdCondition("Uploading image data (step5-1-2)");
      t = WriteData(bank, source, bytes, "7");
      if (t == Transfer::Done) {
        SetUpdCondition("Uploading image data (step5-2)");
        t = WriteZeros(bank, static_cast<uint32_t>(ClampLines(L)) * kLine, "8");
      }
      if (t != Transfer::Done) {
        if (!shortTransfer(t)) return false;
        restart = true;
        break;
      }
    }
    if (restart) continue;

    progress = 60;
    SetUpdCondition("Uploading image data (step6)");
    t = WriteZeros(bank, leadBlank, "9");
    if (t != Transfer::Done) {
      if (shortTransfer(t)) continue;
      return false;
    }
    int overlayLines = 0;
    if (isNew) {
      ProjectorOverlay::LineTable table{};
      CalculateOverlayLines(unitFirstLine, unitLineCount, overlayValue, table, overlayLines);
      if (job.headBump[head].log != 0) WriteOverlayLog(unit, unitFirstLine, unitLineCount, table);
      t = WriteData(bank, reinterpret_cast<const uint8_t*>(table.data()), 2048, "overlay upload");
      if (t != Transfer::Done) {
        if (shortTransfer(t)) continue;
        return false;
      }
    }

    progress = 70;
    if (hw.GetWriteAddress(bank) != instructionBase) {
      Error(4600, GetJobIDs(), KeyName() + " Upd_UpdateStrip() SCR improper InstrBaseAddr", Error::FATAL);
    }
    SetUpdCondition("Uploading instructions");
    t = WriteInstructions(bank, list, "10");
    if (t != Transfer::Done) {
      if (shortTransfer(t)) continue;
      return false;
    }

    progress = 80;
    s.lists[unit] = std::move(list);
    SetUpdStateDescription("Upload ready");
    SetUpdCondition("Waiting for free start data FIFO");
    if (last || multi != 0) {
      if (units < 2 || hw.GetWriteBank() == bankAtStart) {
        SetUpdCondition("Calculation start data");
        FORMATTERSTARTDATA r;
        r.instructionAddress = instructionBase;
        r.runMode = static_cast<uint32_t>(bank) + 1;
        r.instructionCount = static_cast<uint32_t>(q);
        r.flag = DataKind() == 2 ? 1 : 0;
        r.stripIndex = unit == 1 ? NextStripIndex(mainStripIndex, strip) : mainStripIndex.load();
        r.startLine = static_cast<uint32_t>(unitFirstLine);
        r.lineCount = static_cast<uint32_t>(unitLineCount);
        r.overlayOffset = static_cast<uint32_t>(std::max(0, (unitLineCount - overlayLines) / 2));
        r.modeWord = 512;
        r.unit = static_cast<uint32_t>(unit);
        r.lastRecord = last ? 1 : 0;
        r.usedUnits = multi != 0 ? static_cast<uint32_t>(units) : 1;
        r.stripTime = StripTime(strip);
        s.records.push_back(r);
      } else {
        Error(2700, GetJobIDs(), KeyName() + "Bank change during bump data upload. Starting retry (6)", Error::DEBUG);
      }
    }
    return true;
  }
}

bool ProjectorAPI::BumpUpload(ExposureStrip& strip, int& progress) {
  ProjectorHw& hw = GetProjectorHw();
  const EXPOSUREJOBSTRUCT& job = CurrentJob();
  const int head = GetHeadIndex() == 1 ? 1 : 0;
  const HEADBUMPSTRUCT& bump = job.headBump[head];
  const int32_t multi = bump.value;
  for (;;) {
    std::vector<int> used;
    for (int k = 2; k <= 4; ++k)
      if (strip.UsesImageBlock(k)) used.push_back(k);
    const int units = 1 + static_cast<int>(used.size());
    const int bank = hw.GetWriteBank();
    StripUpload s;
    bool retry = false;
    for (size_t i = 0; i < used.size(); ++i) {
      const int unit = used[i];
      const int memoryFactor = 2 + static_cast<int>(used.size() - i - 1);
      if (!MainUpload(strip, s, unit, strip.firstDMDLine, strip.usedDMDLines, false, units, memoryFactor, multi, bank,
                      progress)) {
        return false;
      }
      if (unitUploadedHook_) unitUploadedHook_(unit);
      if (hw.GetWriteBank() != bank) {
        Error(Error::DEBUG, 2700, GetJobID(), "%sBank change during bump data upload. Starting retry (%d)",
              KeyName().c_str(), unit - 1);
        retry = true;
        break;
      }
      if (bump.log != 0) {
        const uint32_t address = s.lists[unit].empty() ? 0 : s.lists[unit][0].imageAddress;
        Error(Error::DEBUG, 2700, GetJobID(), "Bump%d active. Strip: %d First image address: %d / %d", unit - 1,
              static_cast<int>(GetTransmissionIndex()), bank, static_cast<int>(address));
      }
    }
    if (retry) continue;
    if (!MainUpload(strip, s, 1, strip.firstDMDLine, strip.usedDMDLines, true, units, 1, multi, bank, progress)) {
      return false;
    }
    if (unitUploadedHook_) unitUploadedHook_(1);
    if (units >= 2 && hw.GetWriteBank() != bank) {
      Error(2700, GetJobIDs(), KeyName() + "Bank change during bump data upload. Starting retry (4)", Error::DEBUG);
      continue;
    }
    if (bump.log != 0) {
      const uint32_t address = s.lists[1].empty() ? 0 : s.lists[1][0].imageAddress;
      Error(Error::DEBUG, 2700, GetJobID(), "Main: Strip: %d First image address: %d / %d",
            static_cast<int>(GetTransmissionIndex()), bank, static_cast<int>(address));
    }
    return QueueRecords(s.records);
  }
}

void ProjectorAPI::WriteOverlayLog(int unit, int firstLine, int lineCount, const ProjectorOverlay::LineTable& table) {
  const platform::WallTime now = platform::ToLocal(platform::GetClock().WallMs());
  platform::MakeDirectories("logs");
  const std::string path = platform::ToLinuxPath(
      platform::StringPrintf("logs//overlaystrip%02d%02d.csv", static_cast<int>(GetTransmissionIndex()), now.day));
  std::FILE* file = std::fopen(path.c_str(), unit == 1 ? "w" : "a");
  if (file == nullptr) return;
  if (unit == 1) std::fprintf(file, "%s\n", OverlayValueOf(CurrentJob(), GetHeadIndex()).c_str());
  std::fprintf(file, "Unit: %d; first line:%d; lines:%d\n", unit, firstLine, lineCount);
  for (uint16_t v : table) std::fprintf(file, "%04d;", static_cast<int>(v));
  std::fprintf(file, "\n");
  std::fclose(file);
}

// ---- step and repeat ----

bool ProjectorAPI::StepAndRepeatUpload(ExposureStrip& strip, int& progress) {
  ProjectorHw& hw = GetProjectorHw();
  const uint32_t options = debugOptions_.load();
  const int F = strip.firstDMDLine;
  const int L = ClampLines(strip.usedDMDLines);
  const uint32_t frameBytes = static_cast<uint32_t>(L) * kLine;
  const uint32_t required = frameBytes + 64;
  std::vector<uint8_t> padded;
  for (;;) {
    progress = 10;
    const int bank = WaitForFreeSpace(required, false);
    if (bank < 0) return false;
    auto shortTransfer = [&](Transfer t) {
      if (t == Transfer::Cancelled) return false;
      if (hw.GetWriteBank() != bank) {
        Error(2700, GetJobIDs(), KeyName() + "Bank change during data upload. Starting retry (7)", Error::DEBUG);
        return true;
      }
      Error(Error::FATAL, 4600, GetJobID(), "%s Upd_UpdateStrip() the formatter took no data (bank %d)",
            KeyName().c_str(), bank);
      return false;
    };
    progress = 20;
    if (hw.GetWriteAddress(bank) == 0) {
      // The blank at the bank's start that the other instructions show.
      const Transfer t = WriteZeros(bank, frameBytes, "14");
      if (t != Transfer::Done) {
        if (shortTransfer(t)) continue;
        return false;
      }
    }
    const uint32_t a = hw.GetWriteAddress(bank);
    uint32_t e = a + frameBytes;
    const uint16_t lineCount = static_cast<uint16_t>(
        (options & 0x200) != 0 && (strip.positionType & ExposureStrip::FIRSTSTEP) == 0 ? settings_.usedDMDLinesForSBX
                                                                                       : static_cast<uint32_t>(L));
    std::vector<KZ_INSTRUCTION> list(4);
    for (KZ_INSTRUCTION& instruction : list) {
      instruction.startLine = static_cast<uint16_t>(F);
      instruction.lineCount = lineCount;
    }
    list[1].imageAddress = a;
    progress = 30;
    const DataStrip* first = strip.GetFirst();
    if (first != nullptr && first->image && first->validLines > 0) {
      // The image fills exactly the frame the instructions were placed behind.
      const uint8_t* source = first->image.get();
      if (first->imageBytes < static_cast<int32_t>(frameBytes) || first->validLines != L) {
        padded.assign(frameBytes, 0);
        const size_t take =
            std::min<size_t>({static_cast<size_t>(std::max(0, first->imageBytes)),
                              static_cast<size_t>(first->validLines) * kLine, static_cast<size_t>(frameBytes)});
        std::copy(source, source + take, padded.begin());
        source = padded.data();
      }
      const Transfer t = WriteData(bank, source, frameBytes, "15");
      if (t != Transfer::Done) {
        if (shortTransfer(t)) continue;
        return false;
      }
    } else {
      list[1].imageAddress = 0;
      e -= frameBytes;
    }
    for (int i = 0; i < 4; ++i) list[i].nextInstruction = i < 3 ? e + 16 * static_cast<uint32_t>(i + 1) : 0;
    progress = 40;
    if (hw.GetWriteAddress(bank) != e) {
      Error(4600, GetJobIDs(), KeyName() + " Upd_UpdateStrip() S&R improper InstrBaseAddr", Error::FATAL);
    }
    const Transfer t = WriteInstructions(bank, list, "16");
    if (t != Transfer::Done) {
      if (shortTransfer(t)) continue;
      return false;
    }
    progress = 50;
    FORMATTERSTARTDATA r;
    r.instructionAddress = e;
    r.runMode = static_cast<uint32_t>(bank) + 1;
    r.instructionCount = 4;
    r.flag = (options & 0x800) != 0 ? 1 : 0;
    r.stripIndex = NextStripIndex(stepStripIndex, strip);
    r.startLine = static_cast<uint32_t>(F);
    r.lineCount = static_cast<uint32_t>(strip.usedDMDLines);
    r.modeWord = 512;
    r.unit = 1;
    r.lastRecord = 1;
    r.usedUnits = 1;
    r.stripTime = StripTime(strip);
    return QueueRecords({r});
  }
}

// ---- scroll upload of the old formatter ----

bool ProjectorAPI::ScrollUpload(ExposureStrip& strip) {
  ProjectorHw& hw = GetProjectorHw();
  const EXPOSUREJOBSTRUCT& job = CurrentJob();
  const uint32_t frame = ProjectorInstructionList::kFrame;
  const uint32_t instructionBase = 5 * frame;
  FORMATTERSTARTDATA r;
  r.instructionAddress = instructionBase;
  r.runMode = 1;
  r.flag = 1;
  r.stripIndex = NextStripIndex(scrollStripIndex, strip);
  r.startLine = strip.firstDMDLine;
  r.lineCount = strip.usedDMDLines;
  r.modeWord = strip.direction == 1 ? 0x8100 : 256;
  r.unit = 1;
  r.lastRecord = 1;
  r.usedUnits = 1;
  r.stripTime = StripTime(strip);
  if (strip.GetCount() == 0) {
    r.instructionCount = 0;
    return QueueRecords({r});
  }
  // Bank 0 is written anew from its start for every strip, whichever bank is the write bank.
  hw.SetWriteAdress(0, 0);
  if (WriteZeros(0, frame, "2", true) != Transfer::Done) return false;
  const std::vector<uint8_t> pattern = ProjectorFrames::ScrollPattern(settings_.rotate180);
  if (WriteData(0, pattern.data(), static_cast<uint32_t>(pattern.size()), "3", true) != Transfer::Done) return false;

  const uint32_t options = debugOptions_.load();
  const int P = ProjectorInstructionList::LineMultiplier(options);
  const int L = strip.usedDMDLines;
  int64_t lines = 2;
  int64_t q = 2;
  int period = -1;
  for (const DataStrip& ds : strip.DataStrips()) {
    if (ds.validLines > 0) {
      lines += ds.validLines + L;
      q += static_cast<int64_t>(ds.validLines + L) * P;
    }
    if (ds.validLines > 1023 && ds.image && ds.imageBytes >= 131072) hw.LoadOverlay(ds.image.get(), 0, 131072);
    period = std::max(period, ds.projectorCycle);
  }
  if (period < 0 || period > 255) period = 256;

  ProjectorInstructionList::ScrollParams params;
  params.instructionBase = instructionBase;
  params.firstLine = strip.firstDMDLine;
  params.lineCount = L;
  params.lines = static_cast<int>(lines);
  params.count = static_cast<int>(q);
  params.direction = strip.direction;
  params.multiplier = P;
  params.period = period;
  params.stepMode = strip.GetMaxStepMode();
  params.stepCount = strip.GetMaxStepCount();
  params.rampLength = job.alternative.overlayAmplitude;
  bool directionOk = true;
  const std::vector<KZ_INSTRUCTION> list = ProjectorInstructionList::BuildScroll(params, directionOk);
  if (!directionOk) Error(4601, GetJobIDs(), KeyName() + " Upd_UpdateStrip() ScrollDir", Error::FATAL);
  if (hw.GetWriteAddress(0) != instructionBase) {
    Error(4600, GetJobIDs(), KeyName() + " Upd_UpdateStrip() SCR improper InstrBaseAddr", Error::FATAL);
  }
  if (WriteInstructions(0, list, "11", true) != Transfer::Done) return false;
  r.instructionCount = static_cast<uint32_t>(q);
  return QueueRecords({r});
}

// ---- command side ----

bool ProjectorAPI::Cmd_DoPreCondition() { return true; }

bool ProjectorAPI::Cmd_ExposeStrip() {
  try {
    ProjectorHw& hw = GetProjectorHw();
    SetCmdCondition("Exposing strip");
    SetCmdCondition("Test projector idle");
    if (!hw.IsIdle()) {
      Error(3811, GetJobIDs(), KeyName() + " ProjectorAPI::Cmd_ExposeStrip. Formatter not idle.", Error::WARNING);
      SetCmdCondition("Test projector idle (repeat)");
      platform::SleepMs(10, true);
      if (!hw.IsIdle()) {
        Error(3811, GetJobIDs(), KeyName() + " ProjectorAPI::Cmd_ExposeStrip. Formatter not idle.", Error::FATAL);
      }
    }
    // A cancelled exposure starts no further strip (the request stays for the command thread).
    platform::Event* cancel = Events().hCmdCancelReq.get();
    if (cancel != nullptr && cancel->IsSet()) return false;
    for (int n = 0; n < 4; ++n) {
      SetCmdCondition("Waiting for next exposure strip");
      FORMATTERSTARTDATA* slot = nullptr;
      const int rc = startDataFifo_->Get(false, &slot);
      if (rc == fifo::kEndOfData || rc == 3) return false;
      if (rc != fifo::kOk) {
        Error(Error::FATAL, 4602, GetJobID(), "%s Cmd_ExposeStrip() unexpected retVal %i", KeyName().c_str(), rc);
        return false;
      }
      const FORMATTERSTARTDATA record = *slot;
      SetStripTimeMs(record.stripTime);
      SetCmdCondition("Starting next exposure strip");
      stripConnectionLosses_ = hw.ConnectionLosses();
      if (!commands_->StartExposure(record)) {
        startDataFifo_->Release();
        Error(4603, GetJobIDs(), KeyName() + " Cmd_ExposeStrip()", Error::WARNING);
        // A strip that did not start fails the exposure rather than leaving it waiting.
        SetError(4603);
        return false;
      }
      SetCmdCondition("Free exposure strip memory");
      startDataFifo_->Release();
      if (record.lastRecord != 0) return true;
    }
    return true;
  } catch (...) {
    const int32_t code = CaughtErrorCode().value_or(10001);
    Error(4604, GetJobIDs(), KeyName() + " Cmd_ExposeStrip()", Error::WARNING);
    SetError(code);
    return false;
  }
}

bool ProjectorAPI::Cmd_IsExposureReady(bool& ready) {
  ready = false;
  try {
    ProjectorHw& hw = GetProjectorHw();
    SetCmdCondition("Waiting for projector idle");
    if (!hw.IsIdle()) {
      Error(3809, GetJobIDs(),
            KeyName() + " \"ProjectorAPI::Cmd_IsExposureReady\": Formatter not idle. Stopping formatter commands.",
            Error::WARNING);
      commands_->StopFormatter();
      while (!hw.IsIdle()) platform::SleepMs(10, true);
    }
    SetCmdCondition("Continue projector update");
    hw.ContinueUpdate();
    commands_->CheckProcessedTriggers(static_cast<int32_t>(GetExposureIndex()), CurrentJob().GetFileName());
    if (hw.ConnectionLosses() != stripConnectionLosses_) {
      // The board may have been restarted by the reconnection: what it showed of the
      // strip is unknown, so the exposure fails instead of passing as done.
      Error(Error::FATAL, 3821, GetJobID(), "%s connection to the formatter lost during strip %u",
            KeyName().c_str(), static_cast<unsigned>(GetExposureIndex()));
      SetError(3821);
      return false;
    }
    ready = true;
    return true;
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(4604, GetJobIDs(), KeyName() + " Cmd_IsExposureReady()", Error::WARNING);
    throw;
  }
}

bool ProjectorAPI::Cmd_DoPostCondition() {
  try {
    ProjectorHw& hw = GetProjectorHw();
    hw.SetWriteAdress(0, 0);
    hw.SetWriteAdress(1, 0);
    startDataFifo_->SetConsumerReady();
    hw.LogTemperature();
    return true;
  } catch (...) {
    platform::RethrowIfThreadExit();
    return false;
  }
}

bool ProjectorAPI::Cnc_Stop() {
  try {
    startDataFifo_->SetEndOfData();
    startDataFifo_->SetConsumerReady();
    GetProjectorHw().ContinueUpdate();
    return commands_->StopFormatter();
  } catch (...) {
    platform::RethrowIfThreadExit();
    return false;
  }
}

bool ProjectorAPI::Cnc_Clear() { return true; }
