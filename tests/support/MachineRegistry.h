// MachineRegistry: the registry of a whole machine built from the registry, for tests
// (header-only; use with TestEnvironment): the machine's own values, the points of the
// cover, cooler, developer, 1-Wire supply and air, the smallest flatbed, all on an
// Interbus memory bus at fixed places, and the optional points on request.
//
// Wire places: flatbed nodes 1..6 (FlatbedRegistry), developer inputs node 7, cover
// inputs node 10 and outputs node 20, cooler inputs node 32 and output node 40,
// "OWLANPower" output node 30 bit 1, "MainAirValve" output node 25 bit 1,
// "CompressorSensor" input node 26 bit 1, "EmergencyButton" input node 27 bit 1,
// "PlateDown" input node 27 bit 2, "LaserStatusLamp" output node 28 bit 1.
#pragma once
#include <cstdint>
#include <random>
#include <string>
#include <vector>
#include "app/JobRecords.h"
#include "app/RegistryAccess.h"
#include "fieldio/onewire/OWLANController.h"
#include "tests/support/FlatbedRegistry.h"
#include "tests/support/IOTestPoints.h"
#include "tests/support/TiffTestFiles.h"

namespace machinetest {

inline constexpr int32_t kAirNode = 25;
inline constexpr int32_t kCompressorNode = 26;
inline constexpr int32_t kOptionalInNode = 27;
inline constexpr int32_t kEmergencyBit = 1;
inline constexpr int32_t kPlateDownBit = 2;
inline constexpr int32_t kLampNode = 28;
inline constexpr int32_t kOneWireNode = 30;
inline constexpr int32_t kCoolerInNode = 32;
inline constexpr int32_t kCoolerOutNode = 40;

inline std::string Root() { return kRegistryRootKey; }

// A queued job as the GUI sends it: id, file, dockpoint (-1 none) and plate type.
inline EXPOSUREJOBSTRUCT QueuedJob(int32_t id, const std::string& file, int32_t dock, int32_t plateType = 0) {
  EXPOSUREJOBSTRUCT job;
  job.jobID = id;
  SetText(job.fileName, file);
  job.dockpoint = dock;
  job.autoProgram = plateType;
  return job;
}

// A queued TIFF job of the first head on a 100 mm plate at its bottom left corner, moved
// after its end to done (ended well) or failed.
inline EXPOSUREJOBSTRUCT MovedTiffJob(int32_t id, const std::string& file, const std::string& done,
                                      const std::string& failed) {
  EXPOSUREJOBSTRUCT job = QueuedJob(id, file, 0);
  job.headSelection = EXPOSUREJOBSTRUCT::kFirstHead;
  job.plateWidth = 100000;
  job.plateHeight = 100000;
  job.alignX = EXPOSUREJOBSTRUCT::kAlignLeft;
  job.alignY = EXPOSUREJOBSTRUCT::kAlignBottom;
  job.postHandlingOn = 1;
  job.postHandling = 2;
  SetText(job.moveTarget1, done);
  SetText(job.moveTarget2, failed);
  for (PLATETYPEBLOCK& b : job.plateTypeBlock) {
    b.imageWidth = 10240;
    b.imageHeight = 7680;
    b.lightTime = 10.0f;
  }
  return job;
}

// Every value the machine requires (the table's required ones), with the given filters.
inline void WriteRequiredValues() {
  RegistryAccess r;
  r.WriteDword(Root() + "Heads\\", "StripBufferSize", 4000000);
  r.WriteDword(Root() + "Heads\\", "StripElementsToBuffer", 50);
  r.WriteDword(Root(), "LampShutDownTemp[\xB0" "C]", 0xB0);
  r.WriteDword(Root(), "LogFilter", 0xF);
  r.WriteDword(Root() + "Automation\\", "Timeout_For_Second_Plate[sec]", 5);
  r.WriteDword(Root() + "Automation\\", "Simulate Exposure[bool]", 0);
  r.WriteDword(Root() + "Automation\\", "Simulation Exposure Time[sec]", 10);
  r.WriteDword(Root() + "Overlay\\", "useExternScanGUI", 0);
  r.WriteString(Root() + "Overlay\\", "overlayBitmapPath", "overlay.bmp");
  r.WriteString(Root() + "Overlay\\", "overlayCalculatorPath", "calc");
  r.WriteString(Root() + "Overlay\\", "scannerSoftwarePath", "scan");
  r.WriteDword(Root() + "TifPreview\\", "IsActive[bool]", 0);
  r.WriteString(Root() + "TifPreview\\", "ViewerPath", "viewer");
}

// The points of the parts every machine owns, and the flatbed.
inline void WriteMachineParts() {
  ConfigureInterbus();
  RegistryAccess r;
  r.WriteDword(std::string(OWLANController::kKey) + "\\", "IsActive[bool]", 0);
  flatbedtest::WriteMachine85Flatbed();
  for (auto [name, bit] : {std::pair{"CoverSwitch", 1}, {"LimitCoverOpen", 2}, {"LimitCoverClose", 3},
                           {"CoverIsOnPower", 4}})
    WriteDigitalPoint("Cover", name, true, 10, bit);
  for (auto [name, bit] : {std::pair{"CoverLock", 1}, {"CoverDirection", 2}, {"CoverPower", 3}})
    WriteDigitalPoint("Cover", name, false, 20, bit);
  WriteDigitalPoint("Cooler", "LiquidLevel", true, kCoolerInNode, 1);
  WriteDigitalPoint("Cooler", "NotError", true, kCoolerInNode, 2);
  WriteDigitalPoint("Cooler", "CoolerPower", false, kCoolerOutNode, 1);
  WriteDigitalPoint("Automation\\Developer", "ready", true, 7, 1);
  WriteDigitalPoint("Automation\\Developer", "busy", true, 7, 2);
  WriteDigitalPoint("Automation\\Developer", "fault", true, 7, 3);
  r.WriteDword(Root() + "Automation\\Developer\\", "IsActive", 0);
  r.WriteDword(Root() + "MachineHoursCounter\\", "Hours", 3600);
  r.WriteDword(Root() + "MachineHoursCounter\\", "InitialCounterUpdate", 0);
  r.WriteDword(Root() + "MachineHoursCounter\\", "ResetValue", 0);
  r.WriteDword(Root() + "Backup\\Key-1\\", "Value", 3600);
  WriteDigitalPoint("Heads", "OWLANPower", false, kOneWireNode, 1);
  WriteDigitalPoint("Automation\\Veltrum", "MainAirValve", false, kAirNode, 1);
  WriteDigitalPoint("Automation\\Veltrum", "CompressorSensor", true, kCompressorNode, 1);
}

inline void WriteEmergencyButton() { WriteDigitalPoint("", "EmergencyButton", true, kOptionalInNode, kEmergencyBit); }
inline void WritePlateDown() { WriteDigitalPoint("Automation", "PlateDown", true, kOptionalInNode, kPlateDownBit); }
inline void WriteLaserStatusLamp() { WriteDigitalPoint("Heads", "LaserStatusLamp", false, kLampNode, 1); }

// 768 x 1024 micromirror frames of 10 um pixels, no displacements, strips typed by
// the judge, one producer per head.
inline void WriteScreening() {
  RegistryAccess r;
  r.WriteDword(Root() + "Heads\\Screening\\Size\\", "X[pixel]", 768);
  r.WriteDword(Root() + "Heads\\Screening\\Size\\", "Y[pixel]", 1024);
  const std::string d = Root() + "Heads\\Screening\\Displacement\\";
  r.WriteString(d, "ConnectedHeadDisplacement[pixel]", "0");
  for (const char* name : {"ShuffleDisplacementX[pixel]", "ShuffleDisplacementY[pixel]", "DisplacementX[pixel]",
                           "DisplacementY[pixel]"})
    r.WriteDword(d, name, 0);
  r.WriteDword(Root() + "Heads\\Screening\\", "Typing", 0);
  r.WriteDword(Root() + "Heads\\", "AllowSmallJobDistance[bool]", 0);
  r.WriteDword(Root() + "Heads\\", "UseSingleProducer[bool]", 0);
}

// A job image of width x height pixels, about one in five set, the same for a seed.
inline TiffImage Pattern(uint32_t width, uint32_t height, uint32_t seed) {
  TiffImage image{width, height, std::vector<uint8_t>(static_cast<size_t>((width + 7) / 8) * height, 0)};
  std::mt19937 rng(seed);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
      if (rng() % 5 == 0) image.Set(y, x);
  return image;
}

}  // namespace machinetest
