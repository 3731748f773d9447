// The scrolling head's numbered service commands: light source, shutter, hardware tests,
// configuration requests, status texts and logs, laser modules, the drives' parameter
// tables and the focus forwarders. Numbers, module texts and table records come from the
// GUI, so each is checked before it selects or indexes anything.
#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "app/Error.h"
#include "app/LogFile.h"
#include "app/MachineRecords.h"
#include "app/ParameterTable.h"
#include "app/RegistryAccess.h"
#include "exposure_hw/LinearMotor.h"
#include "heads/LightSource.h"
#include "heads/ScrollingExposureHead.h"
#include "heads/Shutter.h"
#include "platform/Clock.h"
#include "platform/Deadline.h"
#include "platform/StringFormat.h"
#include "trigger_focus/FocusCommands.h"
#include "trigger_focus/TriggerAPI.h"
#include "trigger_focus/TriggerCommands.h"

namespace {

const std::string kHeadsKey = std::string(kRegistryRootKey) + "Heads\\";
const char* const kExposureStatusLog = ".\\logs\\ExposureStatus.log";
constexpr int32_t kAllModules = -1;
constexpr int32_t kModules = 20;
constexpr size_t kShownTextLength = 32;
// How long a stop (811, 814) waits for its test (810, 813) when that is still on its way
// to the card: the start opens the shutter and takes the projector out of standby first.
constexpr int64_t kTestStartBoundMs = 10000;

// Tests started whose command has not returned: formatter signal tests (810; the card's
// run flag is shared by both heads, so this count is too) and each head's time test
// trigger (813; its run flag belongs to the head's trigger API).
std::atomic<int> formatterTestsUnderWay{0};
std::atomic<int> timeTestsUnderWay[2];

class TestUnderWay {
 public:
  explicit TestUnderWay(std::atomic<int>& count) : count_(count) { ++count_; }
  ~TestUnderWay() { --count_; }
  TestUnderWay(const TestUnderWay&) = delete;
  TestUnderWay& operator=(const TestUnderWay&) = delete;

 private:
  std::atomic<int>& count_;
};

std::atomic<int>& TimeTestsOf(int head) { return timeTestsUnderWay[head == 1 ? 1 : 0]; }

// A card test sets its run flag only when it begins, and its stop clears it: a stop that
// came before would be lost, and the start would loop (shutter open) until another stop.
// So the stop waits, bounded, until a start under way has begun or has returned.
template <class Begun>
void AwaitTestStart(const std::atomic<int>& underWay, Begun begun) {
  const platform::Deadline deadline(kTestStartBoundMs);
  while (underWay.load() > 0 && !begun() && !deadline.Expired()) platform::SleepMs(5, true);
}

// The key name without its backslash ("FirstHead").
std::string BareKeyName(const std::string& keyName) {
  return !keyName.empty() && keyName.back() == '\\' ? keyName.substr(0, keyName.size() - 1) : keyName;
}

platform::WallTime LocalNow() { return platform::ToLocal(platform::GetClock().WallMs()); }

// A whole decimal number, or nothing.
bool WholeNumber(const std::string& text, int32_t& out) {
  const char* first = text.data();
  const char* last = first + text.size();
  const auto [end, error] = std::from_chars(first, last, out);
  return !text.empty() && error == std::errc() && end == last;
}

// A plain file name: no folder, no parent, nothing but printable characters.
bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':') return false;
  return true;
}

std::string Shown(const std::string& text) { return LogFile::EscapeControls(text.substr(0, kShownTextLength)); }

}  // namespace

bool ScrollingExposureHead::HwCommandAnswer(uint32_t command) {
  if (!HwComplete()) {
    HwCommand(command);  // reports the missing APIs
    return false;
  }
  return hwManager_->ExecuteCommand(command);
}

bool ScrollingExposureHead::ExecuteCommand(int32_t command, HeadDataRecord* data) {
  switch (command) {
    case 801: case 802: case 803: case 804: case 805: case 806: case 807: case 808: case 809:
    case 815: case 816: case 817: case 818:
    case 1014: case 1015: case 1016: case 1533: case 1534:
      HwCommandAnswer(static_cast<uint32_t>(command));
      return true;
    case 810: {
      // Returns once 811 has ended the card's signal test.
      const TestUnderWay underWay(formatterTestsUnderWay);
      CloseShutter(false, false);
      GetShutter().Open();
      HwCommandAnswer(810);
      return true;
    }
    case 811:
    case 814:
      if (command == 811)
        AwaitTestStart(formatterTestsUnderWay, [] { return TriggerCommands::formatterTestRunning.load(); });
      else
        AwaitTestStart(TimeTestsOf(GetHead()), [this] {
          const auto* trigger = dynamic_cast<const TriggerAPI*>(hwManager_->GetTriggerAPI());
          return trigger == nullptr || trigger->IsTestTriggerRunning();
        });
      HwCommandAnswer(static_cast<uint32_t>(command));
      CloseShutter(true, false);
      return true;
    case 812:
      if (!IsHeadLogicOn()) return false;
      return HwCommandAnswer(812);
    case 813: {
      // Returns once 814 has ended the time test trigger.
      const TestUnderWay underWay(TimeTestsOf(GetHead()));
      CloseShutter(false, false);
      HwCommandAnswer(813);
      return true;
    }
    case 1000:
      SwitchLightOff();
      return true;
    case 1010:
      SwitchLightOn();
      return true;
    case 1011:
      if (GetLight().IsLaser()) {
        if (!GetLightSourceHold()) GetLight().SwitchLaser(true, false);
        CheckLaserReset();
      }
      return true;
    case 1020:
    case 1030:
      LightSource::SetLightSourceDemand(command == 1030);
      return true;
    case 1041:
      WriteLampLogLine();
      return true;
    case 1130:
      if (IsHeadLogicOn()) HwCommandAnswer(1130);
      return true;
    case 1350:
    case 1351:
      SetAutoStartHeadLogic(command == 1350);
      return true;
    case 4713: {
      auto* table = dynamic_cast<ParameterTable*>(data);
      LinearMotor* axis = table != nullptr ? AxisOfRecord(table->axis) : nullptr;
      if (axis == nullptr) return false;
      try {
        return axis->GetMotorParameterTable(*table);
      } catch (const Error&) {
        return false;  // reported when it was made
      } catch (const std::exception& e) {
        Error(2029, GetHeadKeyName() + " GetMotorParameterTable: " + e.what(), Error::WARNING);
        return false;
      }
    }
    case 5730: {
      auto* table = dynamic_cast<FocusConfigTable*>(data);
      if (table == nullptr || !HwComplete()) return false;
      auto config = std::make_unique<FOCUSCONFIGSTRUCT>();
      if (!hwManager_->GetFocusConfig(*config)) return false;
      for (size_t i = 0; i < table->values.size() && i < FOCUSCONFIGSTRUCT::kFunctions; ++i) {
        table->values[i] = config->values[i];
        table->texts[i] = std::to_string(i) + " : " + std::string(config->names[i]);
      }
      return true;
    }
    default:
      Error(Error::FATAL, 10000, -1, "Unknown head command: %i", command);
      return false;
  }
}

void ScrollingExposureHead::SwitchLightOff() {
  LightSource& light = GetLight();
  if (light.IsLaser()) {
    if (!GetLightSourceHold()) light.SwitchLaser(false, false);
    return;
  }
  // The lamp's ignition would upset electronics that are running.
  if (IsSupplyOn()) {
    Error(1802, "Unable to switch off light source while the head electronic is running.", Error::WARNING);
    return;
  }
  SwitchLightSource(false, true);
}

void ScrollingExposureHead::SwitchLightOn() {
  LightSource& light = GetLight();
  if (light.IsLaser()) {
    if (!GetLightSourceHold() && light.SwitchLaser(true, false)) HwCommandAnswer(1015);
    CheckLaserReset();
    return;
  }
  if (IsSupplyOn()) {
    Error(1802, "Unable to switch on light source while the head electronic is running.", Error::WARNING);
    return;
  }
  // A lamp is only lit with its cooling running; a machine without a cooler has none to start.
  HeadMachine* machine = parts_.seams.machine.head.Get();
  CoolerProxyInterface* cooler = machine != nullptr ? machine->GetCooler() : nullptr;
  if (machine == nullptr || (cooler != nullptr && !cooler->SwitchPower(true)))
    throw Error(1802, "Cooler failure.", Error::FATAL);
  SwitchLightSource(true, true);
}

void ScrollingExposureHead::CheckLaserReset() {
  if (GetLight().Reset()) Error(2029, "Light source error. (Function 'ExecuteCommand')", Error::WARNING);
}

void ScrollingExposureHead::WriteLampLogLine() {
  const int hours = static_cast<int>(GetLight().GetLampCounter() / 3600);
  GetLight().AppendLampLog(platform::StringPrintf(" Heads\\%s %s.  Current Lamp Counter: %i h.",
                                                  GetHeadKeyName().c_str(), " Reset DMD Counter", hours));
}

bool ScrollingExposureHead::ExecuteStatusCommand(int32_t command, std::string& text) {
  switch (command) {
    case 1001:
      if (TriggerAPIInterface* trigger = hwManager_->GetTriggerAPI()) trigger->GetStatusText(text);
      return true;
    case 1002: {
      std::lock_guard lock(statusMutex_);
      WriteTriggerStatus(text);
      return true;
    }
    case 1004: {
      std::lock_guard lock(statusMutex_);
      WriteMotorStatus();
      return true;
    }
    case 1012:
    case 1013:
      return ChangeModule(command, text);
    default:
      Error(Error::FATAL, 10000, -1, "Unknown head command: %i", command);
      return false;
  }
}

void ScrollingExposureHead::WriteTriggerStatus(std::string& text) {
  if (TriggerAPIInterface* trigger = hwManager_->GetTriggerAPI()) trigger->GetStatusText(text);
  LogFile log(kExposureStatusLog, kRegistryRootKey);
  if (!log.is_open()) return;
  const platform::WallTime t = LocalNow();
  log << "\n\n"
      << platform::StringPrintf("%02d.%02d.%04d %02d:%02d:%02d: %s: Status of TriggerCard\n", t.day, t.month, t.year,
                                t.hour, t.minute, t.second, BareKeyName(GetHeadKeyName()).c_str())
      << text << "\n";
  log.flush();
}

void ScrollingExposureHead::WriteMotorStatus() {
  LogFile log(kExposureStatusLog, kRegistryRootKey);
  if (!log.is_open()) return;
  log << "\n\n";
  const std::pair<LinearMotor*, const char*> axes[2] = {{&GetAxisX(), "X"}, {&GetAxisY(), "Y"}};
  for (const auto& [axis, name] : axes) {
    const int32_t code = axis->GetErrorCode();
    std::string description;
    axis->GetStateDescription(description);
    const std::string errorText = axis->GetErrorText(code);
    log << platform::StringPrintf("%s %s-Motor: Status code: 0x%X %s", GetHeadKeyName().c_str(), name,
                                  static_cast<unsigned>(code), errorText.c_str())
        << "\n\n " << description << " \n\n"
        << "\n";
  }
  log.flush();
}

bool ScrollingExposureHead::ChangeModule(int32_t command, const std::string& text) {
  int32_t module = 0;
  if (!WholeNumber(text, module) || module < kAllModules || module >= kModules) {
    Error(2029, GetHeadKeyName() + " Invalid laser module: '" + Shown(text) + "'", Error::WARNING);
    return false;
  }
  if (command == 1012)
    GetLight().ActivateModule(module);
  else
    GetLight().DeactivateModule(module);
  return true;
}

LinearMotor* ScrollingExposureHead::AxisOfRecord(int32_t axis) {
  if (GetHead() == 0 && (axis == 1 || axis == 2)) return &GetAxisX();
  if (GetHead() == 0 && axis == 3) return &GetAxisY();
  if (GetHead() == 1 && axis == 4) return &GetAxisY();
  return nullptr;
}

bool ScrollingExposureHead::ExecuteMotorCommand(int32_t command, ParameterTable& record) {
  switch (command) {
    case 1495:
    case 1496:
      GetAxisX().SetMotorTableOnline(command == 1496, record);
      GetAxisY().SetMotorTableOnline(command == 1496, record);
      return true;
    case 4711: {
      LinearMotor* axis = AxisOfRecord(record.axis);
      if (axis == nullptr) return false;
      axis->SaveMotorParameterTable(record);
      return true;
    }
    default:
      Error(Error::FATAL, 10000, -1, "Unknown motor command: %i", command);
      return false;
  }
}

bool ScrollingExposureHead::ExecuteMotorCommand(int32_t command, int32_t a, const std::string& b,
                                                ParameterTable& record) {
  if (command != 1494 && command != 4712) {
    Error(Error::FATAL, 10000, -1, "Unknown motor command: %i", command);
    return false;
  }
  LinearMotor* axis = AxisOfRecord(record.axis);
  if (axis == nullptr) return false;
  if (command == 4712) {
    // The name comes from the GUI: it names a file, never a place.
    if (!IsPlainFileName(b)) {
      Error(2029, GetHeadKeyName() + " Invalid motor table file name: '" + Shown(b) + "'", Error::WARNING);
      return false;
    }
    return axis->SaveAsMotorParameterTable(b, record) != 0;
  }
  try {
    return axis->SetMotorParamAtIndex(a, b, record);
  } catch (const std::logic_error& e) {
    // A row the drive does not have.
    Error(2029, GetHeadKeyName() + " SetMotorParamAtIndex: " + e.what(), Error::WARNING);
    return false;
  }
}

void ScrollingExposureHead::SetFocusConfig(uint32_t index, uint32_t value) {
  if (!IsHeadLogicOn()) {
    Error(422, GetJobIDs(), "ScrollingExposureHead::SetFocusConfig", Error::FATAL);
    return;
  }
  if (HwComplete()) hwManager_->SetFocusConfig(index, value);
}

bool ScrollingExposureHead::ExecuteFocusCmd(uint32_t code, uint32_t value) {
  if (!IsHeadLogicOn()) {
    Error(422, GetJobIDs(), "ScrollingExposureHead::ExecuteFocusCmd", Error::FATAL);
    return false;
  }
  return HwComplete() && hwManager_->TestFocusCommunication(code, value);
}

int32_t ScrollingExposureHead::GetFocusStatus() { return HwComplete() ? hwManager_->GetFocusMode() : -1; }

void ScrollingExposureHead::SetAutoStartHeadLogic(bool on) {
  RegistryAccess().WriteDword(kHeadsKey, "AutoStartHeadLogic[bool]", on ? 1 : 0);
  autoStartHeadLogic_ = on;
}
