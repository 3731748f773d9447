// Machine: the machine's part of the GUI's status record.
#include <optional>

#include "app/Error.h"
#include "app/HourCounter.h"
#include "app/RegistryAccess.h"
#include "app/StatusRecords.h"
#include "app/interfaces/ExposureHeadInterface.h"
#include "fieldio/IOEngine.h"
#include "machine/CoolerProxy.h"
#include "machine/Flatbed.h"
#include "machine/Machine.h"
#include "platform/LastError.h"
#include "platform/Thread.h"

namespace {

constexpr uint32_t kPlateHot = 0x1;
constexpr uint32_t kPlateCold = 0x2;
constexpr uint32_t kSecondMachineEvent = 0x8;
constexpr uint32_t kFirstMachineEvent = 0x10;
constexpr uint32_t kSecondVlfEvent = 0x20;
constexpr uint32_t kFirstVlfEvent = 0x40;
constexpr int32_t kExposureStarting = 0x1;
constexpr int32_t kExposureFinished = 0x2;

void SetBit(int32_t& word, uint32_t bit, bool on) {
  uint32_t w = static_cast<uint32_t>(word);
  w = on ? (w | bit) : (w & ~bit);
  word = static_cast<int32_t>(w);
}

bool PreviewActive() {
  uint32_t active = 0;
  RegistryAccess().ReadDword(std::string(kRegistryRootKey) + "TifPreview\\", "IsActive[bool]", active, true);
  return active != 0;
}

}  // namespace

void MachineStatus::SetAutoExposureStartText(std::string text) {
  std::lock_guard lock(autoStartTextMutex_);
  autoStartText_ = std::move(text);
}

std::string MachineStatus::GetAutoExposureStartText() const {
  std::lock_guard lock(autoStartTextMutex_);
  return autoStartText_;
}

void MachineStatus::GetStatus(MACHINESTATUSSTRUCT& status) {
  if (machine_.beingDestroyed_.load()) return;
  int position = 0;
  try {
    if (machine_.parts_.flatbed != nullptr) {
      status.plateTemperature = machine_.parts_.flatbed->GetPlateTemperature();
      status.vacuumDisabled = machine_.parts_.flatbed->IsVacuumDisabled() ? 1 : 0;
    }
    position = 10;
    const HealthWatch* watch = machine_.health_.Get();
    const bool healthValid = watch != nullptr && watch->IsValid();
    const int count = machine_.GetHeadCount();
    // One X for every head: the exposing one's (the first head's unless only the second exposes).
    const int32_t headX = count > 0 ? machine_.GetCurrentHeadX() : 0;
    for (int i = 0; i < count && i < 2; ++i) {
      ExposureHeadInterface* head = machine_.GetHead(i);
      if (head == nullptr) break;
      const size_t h = static_cast<size_t>(i);
      LightSourceInterface* light = head->GetLightSource();
      status.dmdTemperature[h] = head->GetDMDTemp();
      status.lampTemperature[h] = head->GetLampTemp();
      status.lampOn[h] = light->IsOn() ? 1 : 0;
      status.electronicsOn[h] = head->IsHeadElectronicsOn() ? 1 : 0;
      status.headReady[h] = head->IsReady() ? 1 : 0;
      status.motorPower[h] = head->IsMotorPowered() ? 1 : 0;
      status.motorsReady[h] = head->AreMotorsReady() ? 1 : 0;
      status.lightSourceHold[h] = head->GetLightSourceHold() ? 1 : 0;
      status.shutterHold[h] = head->GetShutterHold() ? 1 : 0;
      status.reservedA[h] = 0;
      status.reservedB[h] = 0;
      status.headX[h] = headX;
      status.headY[h] = head->GetYPosition();
      status.lampHours[h] = light->GetLampCounter();
      status.healthValues[h] = healthValid ? static_cast<int32_t>(watch->GetHeadHealth(i)) : 0;
      status.focusState[h] = head->GetFocusState();
      status.moduleBits[h] = light->GetModuleBits();
    }
    position = 20;
    status.coolerOn = machine_.parts_.cooler != nullptr && machine_.parts_.cooler->IsPowerOn() ? 1 : 0;
    status.coverClosed = machine_.parts_.cover != nullptr && machine_.parts_.cover->IsClosed() ? 1 : 0;
    status.coverOpen = machine_.IsCoverOpen() ? 1 : 0;
    if (machine_.parts_.flatbed != nullptr)
      status.vacuumState = static_cast<int32_t>(machine_.parts_.flatbed->GetVacuumState());
    position = 30;
    int32_t bits = healthValid ? static_cast<int32_t>(watch->GetMachineHealth()) : 0;
    if (machine_.parts_.flatbed != nullptr) {
      const int level = machine_.parts_.flatbed->CheckPlateTemperatureLevel();
      if (level > 0) SetBit(bits, kPlateHot, true);
      if (level < 0) SetBit(bits, kPlateCold, true);
    }
    SetBit(bits, kFirstMachineEvent, firstMachineEvent_.load());
    SetBit(bits, kSecondMachineEvent, secondMachineEvent_.load());
    if (machine_.IsManualOperationAllowed()) {
      SetBit(bits, kFirstVlfEvent, firstVlfEvent_.load());
      SetBit(bits, kSecondVlfEvent, secondVlfEvent_.load());
    } else {
      // The record's own values stay.
      bits = static_cast<int32_t>((static_cast<uint32_t>(bits) & ~(kFirstVlfEvent | kSecondVlfEvent)) |
                                  (static_cast<uint32_t>(status.statusFlags) & (kFirstVlfEvent | kSecondVlfEvent)));
    }
    status.statusFlags = bits;
    position = 40;
    const bool exposing = machine_.exposing_.load();
    status.exposing = exposing ? 1 : 0;
    status.exposureProgress = machine_.GetExposureProgress();
    const JobList* exposed = machine_.exposureParts_.exposedJobs;
    status.exposedJobs = exposed != nullptr ? exposed->GetRecordedCount() : 0;
    if (machine_.parts_.machineHours != nullptr) status.machineHours = machine_.parts_.machineHours->GetValue();
    status.automationMode = machine_.automationMode_.load();
    position = 60;
    SetBit(status.eventBits, kExposureStarting, exposureStartingEvent_.exchange(false));
    SetBit(status.eventBits, kExposureFinished, exposureFinishedEvent_.exchange(false));
    status.autoStartState = machine_.GetAutoStartState();
    status.autoStartStep = machine_.automationSide_.GetAutoExposureStartState();
    const AutoExposureStart* start = machine_.autoStart_.Get();
    status.autoStartText = start != nullptr ? start->GetText() : GetAutoExposureStartText();
    const int32_t queued = machine_.GetQueuedJobCount();
    const bool compressor = machine_.automationSide_.GetCompressorSensor();
    JobProgressTable::Instance().Modify([&](JOBPROGRESSSTRUCT& progress) {
      progress.headerWord = queued;
      progress.stateBytes[1] = compressor ? 1 : 0;
    });
    position = 70;
    status.previewActive = PreviewActive() ? 1 : 0;
  } catch (const Error&) {
    throw;
  } catch (...) {
    platform::RethrowIfThreadExit();
    throw Error(Error::FATAL, 10001, -1, "Error in 'Machine::GetStatus'. Position: %d, GetLastError: %d", position,
                static_cast<int>(platform::GetLastError()));
  }
}

void MachineStatus::ClearReportedStatusEvents(const MACHINESTATUSSTRUCT& status) {
  firstMachineEvent_ = false;
  secondMachineEvent_ = false;
  const uint32_t bits = static_cast<uint32_t>(status.statusFlags);
  if ((bits & kFirstVlfEvent) != 0) firstVlfEvent_ = false;
  if ((bits & kSecondVlfEvent) != 0) secondVlfEvent_ = false;
}

void MachineStatus::FillCoverStatus(MACHINESTATUSSTRUCT& status, bool coverOnPower) {
  status.autoCover = machine_.IsAutoCover() ? 1 : 0;
  status.coverPower = coverOnPower ? 1 : 0;
}

void MachineStatus::RaiseExposureStartingEvent() { exposureStartingEvent_ = true; }
void MachineStatus::RaiseExposureFinishedEvent() { exposureFinishedEvent_ = true; }
void MachineStatus::RaiseMachineEvent(bool second) {
  (second ? secondMachineEvent_ : firstMachineEvent_) = true;
}
void MachineStatus::RaiseVlfEvent(bool second) { (second ? secondVlfEvent_ : firstVlfEvent_) = true; }
bool MachineStatus::IsFirstMachineEventPending() const { return firstMachineEvent_.load(); }
