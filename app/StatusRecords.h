// The shared status records answered to the GUI and read by the workflow export:
// MACHINESTATUSSTRUCT (the status poll), JOBLAYOUTSTRUCT (the job layout answer) with
// DOCKSTRUCT, and JOBPROGRESSSTRUCT (the automation status tables) with its one
// process-wide, locked instance JobProgressTable.
//
// The records are plain values built on the caller's stack and filled by the
// Kommunikator, the machine and the workflow manager on the caller's thread; only the
// process-wide JobProgressTable is shared between threads, and it takes its own lock.
#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/Geometry.h"

// What a dock record refers to: the flatbed's dock object (machine), not owned.
class DockInterface {
 public:
  virtual ~DockInterface() = default;
  // The number the layout answer sends for the dock.
  virtual int32_t GetDockNumber() const = 0;
};

// One dockpoint of the flatbed.
struct DOCKSTRUCT {
  const DockInterface* dock = nullptr;  // not owned; null when it refers to nothing
  int32_t x = 0;                        // "X[um]"
  int32_t y = 0;                        // "Y[um]"
  uint32_t type = 0;                    // "Type": dock type 1 to 6
};

// The layout of the jobs on the plate, filled by the machine for the GUI.
struct JOBLAYOUTSTRUCT {
  int32_t flags = 0;      // the machine's layout flags (bit 3 set by every machine)
  int32_t headCount = 0;  // number of heads of the layout (0 to 2)
  int32_t layoutMarker = 999;
  int32_t automationType = 0;
  std::vector<RECT> vacuumFields;  // the flatbed's vacuum-field rectangles
  std::vector<DOCKSTRUCT> docks;
  std::vector<RECT> headAreas;  // each head's driving area
  // The original left these two and databasePassword unset; they start defined here.
  int32_t lampShutDownTemp = 0;  // "LampShutDownTemp[°C]"
  int32_t overlayAssistantType = 0;
  std::string overlayPath1, overlayPath2, overlayPath3;  // up to 259 characters each
  uint8_t externalScanGui = 0;
  int32_t layoutValue4 = -1;
  int32_t layoutValue5 = 0;
  // Only for a GUI on this computer: the link blanks it for any other peer.
  std::string databasePassword;
  int32_t fixedValue = 0;  // the same non-zero constant in every answer
  int32_t punchProgramCount = 0;
  std::vector<std::string> punchProgramNames;
  std::string viewerPath;
  uint8_t compressorSensorPresent = 0;
  int32_t previewRotation = 0;
  uint8_t cameraPresent = 0;
  int32_t laserLight1 = 0, laserLight2 = 0;  // per head: the light source is built from laser modules
  int32_t firstModule1 = 0, firstModule2 = 0;  // per head: first laser module (0 for a lamp)
  int32_t lastModule1 = 0, lastModule2 = 0;    // per head: last laser module (0 for a lamp)
  uint8_t preBumpActive = 0;
};

// The automation's job progress: ten rows (cassettes) and per row two module entries
// (plate stacks), plus the automation module rows (textRowA..D: module name, state
// description, condition, program name) and a few flags. Reset restores exactly the
// construction values.
struct JOBPROGRESSSTRUCT {
  static constexpr int kRows = 10;
  static constexpr int kModules = 2;
  template <class T>
  using Rows = std::array<T, kRows>;
  template <class T>
  using Modules = std::array<std::array<T, kModules>, kRows>;

  int32_t headerWord = 0;  // set by the machine when it fills the status record
  Modules<int32_t> moduleInt1{};
  Modules<uint8_t> moduleByte1{};
  Rows<uint8_t> rowByte1{};
  Rows<std::string> rowText1;
  Modules<std::string> moduleText1;
  Modules<int32_t> moduleInt2;  // -1
  Rows<int32_t> rowInt1{};
  Rows<int32_t> rowInt2;        // -1
  Modules<uint8_t> moduleByte2{};
  Rows<uint8_t> rowByte2{};
  Modules<uint8_t> moduleByte3{};
  Modules<int32_t> moduleInt3{};
  Modules<int32_t> moduleInt4{};
  Modules<std::string> moduleText2;
  int32_t rowCount = 0;
  uint8_t eventFlag = 0;  // one-shot: sent by the status answer, then cleared
  uint8_t flagByte1 = 1;
  int32_t textRowCount = 0;
  Rows<std::string> textRowA, textRowB, textRowC, textRowD;
  uint8_t flagByte2 = 0;
  // stateBytes[1]: compressed air present, set by the machine from its input.
  std::array<uint8_t, 4> stateBytes{0, 1, 0, 0};

  JOBPROGRESSSTRUCT();
  void Reset();
  void ClearFlag() { eventFlag = 0; }
};

// The one process-wide JOBPROGRESSSTRUCT. The automations write it from their scan
// threads while the status answer and the workflow export read it, so every access
// goes through its lock: readers take a copy, writers change it inside Modify.
class JobProgressTable {
 public:
  static JobProgressTable& Instance();

  JOBPROGRESSSTRUCT Get() const;
  // Runs change on the record under the lock. change must not call back into the table.
  void Modify(const std::function<void(JOBPROGRESSSTRUCT&)>& change);
  void Reset();
  void ClearFlag();

 private:
  mutable std::mutex mutex_;
  JOBPROGRESSSTRUCT record_;
};

// The status record of the GUI's status poll. Arrays of two are per head, first head
// first. Construction clears it but for the values marked.
struct MACHINESTATUSSTRUCT {
  // Per-head arrays hold the first head's value first; a missing head's entries keep
  // the values below.
  float plateTemperature = 0.0f;             // the flatbed's plate sensor
  std::array<float, 2> dmdTemperature{};
  std::array<float, 2> lampTemperature{};
  std::array<uint8_t, 2> lampOn{};           // light source switched on
  std::array<uint8_t, 2> electronicsOn{};    // head electronics power reads on
  std::array<uint8_t, 2> headReady{};
  std::array<uint8_t, 2> motorPower{};       // either linear motor of the head is powered
  std::array<uint8_t, 2> motorsReady{};
  uint8_t vacuumDisabled = 0;                // the flatbed's "DisableVacuum"
  std::array<uint8_t, 2> lightSourceHold{}, shutterHold{};  // the GUI's two head flags, echoed
  std::array<uint8_t, 2> reservedA{}, reservedB{};          // always 0
  std::array<int32_t, 2> headX{};  // micrometres; the same exposing head's X for both
  std::array<int32_t, 2> headY{};  // micrometres, each head's own
  uint8_t coolerOn = 0;
  uint8_t coverClosed = 0;
  uint8_t coverOpen = 0;
  int32_t vacuumState = 0;  // bit mask of the vacuum fields whose output is on
  float exposureProgress = 0.0f;
  float diskFree = 0.0f;    // percent, from the Kommunikator's meter
  float memoryFree = 0.0f;  // percent, from the Kommunikator's meter
  uint8_t exposing = 0;     // the machine's exposure runs (also read by the command words)
  int32_t exposedJobs = 0;  // jobs in the machine's exposed-jobs list
  uint64_t machineHours = 0;               // seconds
  std::array<uint64_t, 2> lampHours{};     // seconds
  std::array<int32_t, 2> healthValues{-1, -1};  // the health watch's head words (0 until valid)
  int32_t statusFlags = 0;
  std::array<int32_t, 2> focusState{3, 3};  // 3: no head
  int32_t automationMode = 0;
  int32_t workflowFileCount = 0;        // workflow manager: files whose delay has run out
  int32_t workflowNewJobCount = 0;      // new complete files ready to be fetched
  int32_t workflowDeletedJobCount = 0;  // files gone and not yet reported
  uint8_t statusByte = 0;
  uint8_t autoCover = 0, coverPower = 0;  // automatic cover and cover power (manual plate machines)
  uint8_t previewActive = 0;              // "IsActive[bool]" of "TifPreview\"
  uint8_t systemValid = 1;
  int32_t eventBits = 0;
  std::array<uint8_t, 2> headFlagE{};
  int32_t autoStartState = 0;  // the machine sets 1 idle, -1 not available
  int32_t autoStartStep = 0;
  std::string autoStartText;
  uint8_t noUser = 1;
  std::string userName;
  int32_t userLevel = -1;
  uint8_t anyHeadFlag = 0;  // per head, the OR of the head's byte in the process-wide head table
  std::array<int32_t, 2> moduleBits{};
};
