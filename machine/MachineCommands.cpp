// The machine's numbered commands and its diagnostic logs.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "app/Error.h"
#include "app/HeadStatusTable.h"
#include "app/LanguageDll.h"
#include "app/LogFile.h"
#include "fieldio/IOEngine.h"
#include "machine/Machine.h"
#include "machine/MachineHeadInterface.h"
#include "platform/Clock.h"

namespace {

constexpr int32_t kLampOff = 1080;
constexpr int32_t kWarmup = 1090;
constexpr int32_t kMotorTablesOffline = 1495;
constexpr int32_t kMotorTablesOnline = 1496;
constexpr int32_t kTriggerStatus = 1002;
constexpr int32_t kMotorStatus = 1004;
const char* const kAllStatus = "65535";
const char* const kExposureStatusLog = ".\\logs\\ExposureStatus.log";
const char* const kIOStatusLog = ".\\logs\\AutomationIOStatus.log";
const char* const kRootKey = "";
constexpr size_t kMaxPath = 259;
constexpr int32_t kPunchTitleText = 532;

std::string TimeStamp() {
  const platform::WallTime t = platform::GetClock().WallNow();
  char text[64];
  std::snprintf(text, sizeof text, "%02d.%02d.%04d %02d:%02d:%02d: ", t.day, t.month, t.year, t.hour, t.minute,
                t.second);
  return text;
}

void WriteRow(std::ostream& out, const HeadStatusRow& row) {
  out << LogFile::EscapeControls(row.moduleName) << "\t" << LogFile::EscapeControls(row.statusText) << "\t"
      << LogFile::EscapeControls(row.stateDescription) << "\t" << LogFile::EscapeControls(row.condition) << "\n";
}

}  // namespace

void MachineCommands::ExecuteMachineCommand(int32_t code) {
  machine_.ReportEmergency();
  switch (code) {
    case kLampOff:
      machine_.LampOff();
      break;
    case kWarmup:
      machine_.Warmup();
      break;
    case kMotorTablesOffline:
    case kMotorTablesOnline: {
      const ParameterTriple parameters{false, -1, -1};
      for (MachineHeadInterface* head : machine_.heads_)
        if (head != nullptr) head->ExecuteMotorCommand(code, -1, "", parameters);
      break;
    }
    default:
      Error(Error::FATAL, 10000, -1, "Unknown machine command: %i", code);
  }
}

void MachineCommands::LogExposureStatus() {
  std::lock_guard lock(reportLock_);
  try {
    {
      LogFile log(kExposureStatusLog, kRootKey);
      if (log.is_open()) {
        log << "\n\n" << TimeStamp() << "Status of exposure\n";
        log << (machine_.IsExposureRunning() ? "\nExposure running\n" : "\nExposure not running\n");
        for (int32_t i = 0; i < 2; ++i) {
          MachineHeadInterface* head = machine_.HeadAt(i);
          if (head == nullptr) break;
          log << "\n" << (i == 0 ? "First Head " : "Second Head ");
          log << (head->IsExposing() ? "exposing\n" : "not exposing\n");
          std::string file;
          if (head->GetCurrentJobFile(file)) log << "Current job: " << LogFile::EscapeControls(file) << "\n";
          log << "\n"
              << "Module name\t"
              << "Program name\t"
              << "Current state\t"
              << "Condition to continue\t"
              << "\n";
          const HeadStatusEntry entry = HeadStatusTable::Instance().GetEntry(i);
          WriteRow(log, entry.hwManager);
          for (size_t api = 0; api < entry.update.size(); ++api) {
            WriteRow(log, entry.update[api]);
            WriteRow(log, entry.command[api]);
          }
        }
        log << "\n";
        log.flush();
      }
    }
    for (MachineHeadInterface* head : machine_.heads_) {
      std::string text = kAllStatus;
      if (head != nullptr) head->ExecuteStatusCommand(kTriggerStatus, text);
    }
    {
      LogFile log(kExposureStatusLog, kRootKey);
      if (log.is_open()) {
        log << "\n\n" << TimeStamp() << "Status of digital IOs\n";
        log << "\nComplete Digital Input list (unsorted):\n";
        if (machine_.parts_.engine != nullptr) machine_.parts_.engine->WriteInputList(&log);
        log << "\nComplete Digital Output list (unsorted):\n";
        if (machine_.parts_.engine != nullptr) machine_.parts_.engine->WriteOutputList(&log);
        log << "\n" << TimeStamp() << "Status of xy-drives\n";
      }
    }
    for (MachineHeadInterface* head : machine_.heads_) {
      std::string text = kAllStatus;
      if (head != nullptr) head->ExecuteStatusCommand(kMotorStatus, text);
    }
    LogFile log(kExposureStatusLog, kRootKey);
    if (log.is_open()) log << "\n" << TimeStamp() << "Report of exposure status finished\n\n";
  } catch (const Error&) {
    // Reported when it was made; the report ends here.
  } catch (const std::exception&) {
    Error(2029, "Systemerror in function 'Machine::LogExposureStatus'.", Error::FATAL);
  }
}

void MachineCommands::LogIOStatus() { WriteIOStatus("Machine: Status of digital input and output signals"); }

void MachineCommands::WriteIOStatus(const std::string& title) {
  LogFile log(kIOStatusLog, kRootKey);
  if (!log.is_open()) return;
  log << "\n\n" << TimeStamp() << title << "\n";
  log << "\nComplete Digital Input list (unsorted):\n";
  if (machine_.parts_.engine != nullptr) machine_.parts_.engine->WriteInputList(&log);
  log << "\nComplete Digital Output list (unsorted):\n";
  if (machine_.parts_.engine != nullptr) machine_.parts_.engine->WriteOutputList(&log);
  log << "\n";
  log.flush();
}

void MachineCommands::GetMachineConfiguration(JOBLAYOUTSTRUCT& out) {
  // A machine built from the registry keeps its layout with what it built.
  const JOBLAYOUTSTRUCT m = machine_.build_ ? machine_.construction_.GetLayout() : machine_.layout_;
  out.headCount = m.headCount;
  out.layoutMarker = m.layoutMarker;
  out.automationType = m.automationType;
  int32_t* laser[2] = {&out.laserLight1, &out.laserLight2};
  int32_t* first[2] = {&out.firstModule1, &out.firstModule2};
  int32_t* last[2] = {&out.lastModule1, &out.lastModule2};
  for (int32_t i = 0; i < std::min(m.headCount, 2); ++i) {
    MachineHeadInterface* head = machine_.HeadAt(i);
    if (head == nullptr) continue;
    const bool isLaser = head->IsLaserLight();
    *laser[i] = isLaser ? 1 : 0;
    *first[i] = isLaser ? head->GetFirstLaserModule() : 0;
    *last[i] = isLaser ? head->GetLastLaserModule() : 0;
  }
  out.vacuumFields.insert(out.vacuumFields.end(), m.vacuumFields.begin(), m.vacuumFields.end());
  out.docks.insert(out.docks.end(), m.docks.begin(), m.docks.end());
  out.headAreas.insert(out.headAreas.end(), m.headAreas.begin(), m.headAreas.end());
  out.lampShutDownTemp = m.lampShutDownTemp;
  out.overlayAssistantType = m.overlayAssistantType;
  out.externalScanGui = m.externalScanGui;
  out.overlayPath1 = m.overlayPath1.substr(0, kMaxPath);
  out.overlayPath2 = m.overlayPath2.substr(0, kMaxPath);
  out.overlayPath3 = m.overlayPath3.substr(0, kMaxPath);
  out.viewerPath = m.viewerPath;
  out.databasePassword = m.databasePassword;
  out.flags = m.flags;
  out.layoutValue4 = m.layoutValue4;
  out.layoutValue5 = m.layoutValue5;
  out.fixedValue = Machine::kLayoutFixedValue;
  out.punchProgramCount = m.punchProgramCount;
  out.punchProgramNames.clear();
  // The list holds exactly count entries; with the title its first is the title text.
  const int32_t count = std::max(m.punchProgramCount, 0);
  if (count > 0 && punchProgramTitle_.load()) {
    out.punchProgramNames.push_back(LanguageDll::Instance().LoadText(kPunchTitleText));
    for (int32_t i = 0; i < count - 1; ++i) out.punchProgramNames.push_back(machine_.GetPunchProgramName(i));
  } else {
    for (int32_t i = 0; i < count; ++i) out.punchProgramNames.push_back(machine_.GetPunchProgramName(i));
  }
  out.previewRotation = m.previewRotation;
  out.compressorSensorPresent = m.compressorSensorPresent;
  out.cameraPresent = m.cameraPresent;
  out.preBumpActive = m.preBumpActive;
}

void MachineCommands::SetPunchProgramTitle(bool on) { punchProgramTitle_ = on; }
