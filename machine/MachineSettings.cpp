#include "machine/MachineSettings.h"

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "platform/StringFormat.h"

namespace {

const std::string kRoot = kRegistryRootKey;
// The levels the log always keeps; without its own filter the GUI gets the log's mask.
constexpr uint32_t kLogMaskBits = 0x17BF;

// What a missing value does: thrown at its code, or written back and reported.
struct Missing {
  int32_t code;
  uint32_t level;
  bool required;
};
constexpr Missing Required(int32_t code) { return {code, Error::FATAL, true}; }
constexpr Missing WrittenBack(int32_t code, uint32_t level) { return {code, level, false}; }

class Reader {
 public:
  // A DWORD; info is the report's text (empty: key path and value name).
  uint32_t Dword(const std::string& sub, const char* name, uint32_t fallback, Missing missing,
                 const std::string& info = {}) {
    const std::string key = kRoot + sub;
    uint32_t value = 0;
    if (registry_.ReadDword(key, name, value, true)) return value;
    Report(key, name, missing, info);
    registry_.WriteDword(key, name, fallback);
    return fallback;
  }
  uint32_t Bounded(const std::string& sub, const char* name, uint32_t minimum, uint32_t maximum, uint32_t fallback,
                   Missing missing, const std::string& info) {
    const std::string key = kRoot + sub;
    uint32_t value = 0;
    if (registry_.ReadDwordBounded(key, name, value, minimum, maximum)) return value;
    Report(key, name, missing, info);
    registry_.WriteDword(key, name, fallback);
    return fallback;
  }
  bool Flag(const std::string& sub, const char* name, bool fallback, Missing missing, const std::string& info = {}) {
    return Dword(sub, name, fallback ? 1 : 0, missing, info) != 0;
  }
  // A text of at most 259 characters (the reader's bound).
  std::string Text(const std::string& sub, const char* name, const std::string& fallback, Missing missing,
                   const std::string& info = {}) {
    const std::string key = kRoot + sub;
    std::string value;
    if (registry_.ReadString(key, name, value, true)) return value;
    Report(key, name, missing, info);
    registry_.WriteString(key, name, fallback);
    return fallback;
  }

 private:
  static void Report(const std::string& key, const char* name, Missing missing, const std::string& info) {
    const std::string text = info.empty() ? key + name : info;
    if (missing.required) throw Error(missing.code, text, Error::FATAL);
    Error(missing.code, text, missing.level);
  }
  RegistryAccess registry_;
};

}  // namespace

void ReadMachineValues(MachineSettings& s) {
  Reader r;
  s.stripBufferSize = r.Bounded("Heads\\", "StripBufferSize", 2000000, 20000000, 0, Required(402), "Heads\\StripBufferSize");
  s.stripElementsToBuffer =
      r.Bounded("Heads\\", "StripElementsToBuffer", 10, 300, 0, Required(402), "Heads\\StripElementsToBuffer");
  s.logLightLevel = r.Flag("Heads\\", "LogLightLevel[bool]", false, WrittenBack(402, Error::INFO),
                           "Heads\\LogLightLevel[bool]");
  s.logLightLevelTimeMs = r.Dword("Heads\\", "LogLightLevelTime[ms]", 60000, WrittenBack(402, Error::INFO),
                                  "Heads\\LogLightLevelTime[ms]");
  s.moveToNestAfterEveryExposure =
      r.Flag("Heads\\", "MoveToNestAfterEveryExposure[bool]", false, WrittenBack(402, Error::INFO),
             "Heads\\MoveToNestAfterEveryExposure[bool]");
  s.limitCheckDmdTemp = r.Flag("Heads\\", "LimitCheckDMDTemp_IsActive[bool]", true, WrittenBack(402, Error::INFO));
  s.limitCheckLampTemp = r.Flag("Heads\\", "LimitCheckLampTemp_IsActive[bool]", true, WrittenBack(402, Error::INFO));
  s.headLogicResetWhileWarmup =
      r.Flag("Heads\\", "HeadLogicResetWhileWarmup[bool]", false, WrittenBack(402, Error::INFO));
  s.checkDmdTempBeforeWarmup = r.Flag("Heads\\", "CheckDMDTempBeforeWarmup[bool]", false, WrittenBack(402, Error::INFO));
  s.coverUnlockDelayMs = r.Bounded("Automation\\Unloader\\", "CoverUnlockDelay[ms]", 0, 5000, 0,
                                   WrittenBack(510, Error::DEBUG), "CoverUnlockDelay[ms]");

  s.lampShutDownTemp = r.Dword("", "LampShutDownTemp[\xB0" "C]", 0, Required(702));
  s.cameraPresent = r.Flag("", "CameraPresent[bool]", false, WrittenBack(402, Error::INFO));
  s.preBumpActive = r.Flag("Bump\\", "IsActive[bool]", false, WrittenBack(402, Error::INFO));
  s.automaticErrorHandling = r.Flag("", "AutomaticErrorHandling[bool]", false, WrittenBack(402, Error::INFO));
  s.logFilter = r.Dword("", "LogFilter", 0, Required(702));
  // Without its own filter the GUI sees what the log sees.
  const bool guiFilterSet = RegistryAccess().ReadDword(kRoot, "GUIFilter", s.guiFilter, true);
  s.guiFilter = r.Dword("", "GUIFilter", s.logFilter, WrittenBack(702, Error::WARNING));
  Error::SetMasksFromFilters(s.logFilter, guiFilterSet ? s.guiFilter : s.logFilter | kLogMaskBits);

  const uint32_t second = r.Dword("Automation\\", "Timeout_For_Second_Plate[sec]", 0, Required(702));
  s.timeoutForSecondPlateSec = second >= 2 && second <= 60 ? second : 5;
  s.simulateExposure = r.Flag("Automation\\", "Simulate Exposure[bool]", false, Required(702));
  s.simulationExposureTimeSec = r.Dword("Automation\\", "Simulation Exposure Time[sec]", 0, Required(702));
  s.simulateAutomation = r.Flag("Automation\\", "Simulate Automation[bool]", false, WrittenBack(702, Error::WARNING));
  s.simulateAutomationTimeSec =
      r.Bounded("Automation\\", "Simulate Automation Time[sec]", 0, 60, 10, WrittenBack(702, Error::WARNING), "");
  s.abortAutomationAfterLaserError =
      r.Flag("Automation\\", "AbortAutomation_AfterLaserError[bool]", false, WrittenBack(702, Error::INFO));
}

void ReadMachineViewerValues(MachineSettings& s) {
  Reader r;
  s.overlayAssistantType = r.Dword("Overlay\\", "OverlayAssistantType", 0, WrittenBack(702, Error::WARNING));
  s.useExternScanGui = r.Flag("Overlay\\", "useExternScanGUI", false, Required(702));
  s.overlayBitmapPath = r.Text("Overlay\\", "overlayBitmapPath", "", Required(402));
  s.overlayCalculatorPath = r.Text("Overlay\\", "overlayCalculatorPath", "", Required(402));
  s.scannerSoftwarePath = r.Text("Overlay\\", "scannerSoftwarePath", "", Required(402));
  s.previewActive = r.Flag("TifPreview\\", "IsActive[bool]", false, Required(702));
  s.viewerPath = r.Text("TifPreview\\", "ViewerPath", "", Required(402));
  // The report names the value, never its content.
  s.databasePassword = r.Text("", "DatabasePassword", "", WrittenBack(402, Error::INFO));
  s.postHandlingTimeoutMs =
      r.Dword("Workflow\\Posthandling\\", "PostHandlingTimeout[ms]", 500, WrittenBack(702, Error::WARNING),
              kRoot + "Workflow\\Posthandling\\PostHandlingTimeout[ms], create new entry");
}

void ReadPreviewRotation(MachineSettings& s) {
  Reader r;
  const uint32_t rotation = r.Dword("", "GUI Preview Rotation[degrees]", 0, WrittenBack(702, Error::INFO));
  if (rotation == 0 || rotation == 90 || rotation == 180 || rotation == 270) {
    s.previewRotation = rotation;
    return;
  }
  Error(Error::FATAL, 702, -1,
        "Invalid value for \"%sGUI Preview Rotation[degrees]\". Allowed values are '0','90'.'180' and '270'.",
        kRoot.c_str());
  s.previewRotation = 0;
}
