// MachineSettings: the machine's own configuration values, read once when the machine is
// built. Required values throw (402 or 702 FATAL); optional ones are written back with
// their default and reported at their level. The error masks are set from the filters
// as the values are read.
#pragma once
#include <cstdint>
#include <string>

struct MachineSettings {
  // "Heads\"
  uint32_t stripBufferSize = 0;
  uint32_t stripElementsToBuffer = 0;
  bool logLightLevel = false;
  uint32_t logLightLevelTimeMs = 60000;
  bool moveToNestAfterEveryExposure = false;
  bool limitCheckDmdTemp = true;
  bool limitCheckLampTemp = true;
  bool headLogicResetWhileWarmup = false;
  bool checkDmdTempBeforeWarmup = false;
  // "Automation\Unloader\"
  uint32_t coverUnlockDelayMs = 0;
  // root
  uint32_t lampShutDownTemp = 0;
  bool cameraPresent = false;
  bool preBumpActive = false;  // "Bump\IsActive[bool]"
  bool automaticErrorHandling = false;
  uint32_t logFilter = 0;
  uint32_t guiFilter = 0;
  // "Automation\"
  uint32_t timeoutForSecondPlateSec = 5;
  bool simulateExposure = false;
  uint32_t simulationExposureTimeSec = 0;
  bool simulateAutomation = false;
  uint32_t simulateAutomationTimeSec = 10;
  bool abortAutomationAfterLaserError = false;
  // "Overlay\", "TifPreview\", the database and the post-handling.
  uint32_t overlayAssistantType = 0;
  bool useExternScanGui = false;
  std::string overlayBitmapPath, overlayCalculatorPath, scannerSoftwarePath;
  bool previewActive = false;
  std::string viewerPath;
  std::string databasePassword;  // only for the GUI's layout record, never reported
  uint32_t postHandlingTimeoutMs = 500;
  uint32_t previewRotation = 0;
};

// The first group: the "Heads\" values, the cover unlock delay, the root values with the
// masks and the "Automation\" values, in that order.
void ReadMachineValues(MachineSettings& s);
// The overlay, preview, database and post-handling values.
void ReadMachineViewerValues(MachineSettings& s);
// "GUI Preview Rotation[degrees]": 0, 90, 180 or 270; another value is reported and 0 used.
void ReadPreviewRotation(MachineSettings& s);
