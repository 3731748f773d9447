// FlatbedRegistry: writes a flatbed's registry for tests (header-only; use with
// TestEnvironment and IOTestPoints): the valves, blower and plate sensor, vacuum fields,
// pins and dockpoints, each I/O point on an Interbus memory bus at a fixed place, and
// WriteMachine85Flatbed, the flatbed of the smallest Machine85.
//
// Wire places: node 1 bits 1..3 blow valve, vacuum valve, blower; node 2 the plate
// sensor; field c: output node 3 bit c+1, "Present" input node 4 bit c+1; pin nn:
// checker node 5 bit nn+1, valve node 6 bit nn+1.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "app/Geometry.h"
#include "app/RegistryAccess.h"
#include "fieldio/IOEngine.h"
#include "platform/StringFormat.h"
#include "tests/support/IOTestPoints.h"

namespace flatbedtest {

inline constexpr int32_t kValveNode = 1;
inline constexpr int32_t kBlowValveBit = 1;
inline constexpr int32_t kVacuumValveBit = 2;
inline constexpr int32_t kBlowerBit = 3;
inline constexpr int32_t kFieldNode = 3;
inline constexpr int32_t kCheckerNode = 5;
inline constexpr int32_t kPinValveNode = 6;

inline std::string Area(const std::string& rest) { return std::string(kRegistryRootKey) + "Area\\" + rest; }

inline void WriteDigital(const std::string& path, const std::string& name, bool output, int32_t node, int32_t bit,
                         bool active = true) {
  WriteDigitalPoint(path, name, !output, node, bit, active);
}

// Valves, blower and an inactive plate sensor.
inline void WriteBasePoints(bool blowerActive = true) {
  WriteDigital("Automation\\Veltrum", "BlowValve", true, kValveNode, kBlowValveBit);
  WriteDigital("Automation\\Veltrum", "VacuumValve", true, kValveNode, kVacuumValveBit);
  WriteDigital("Vacuum", "SideChannelBlower", true, kValveNode, kBlowerBit, blowerActive);
  PointShape temp;
  temp.path = "";
  temp.name = "PlateTemp";
  temp.type = ModuleType::PT100;
  temp.node = 2;
  temp.bit = 1;
  temp.width = 2;
  temp.active = false;
  temp.defaultText = "22.5";
  WritePoint(temp);
  WriteLevels(temp, 40, 10, 2);
}

// Field c ('0', '1', ...) with its rectangle.
inline void WriteField(char c, const RECT& r) {
  const std::string name = std::string("vac") + c;
  RegistryAccess reg;
  const std::string key = Area("Vacuum\\" + name + "\\");
  reg.WriteString(key, "Xmin[um]", std::to_string(r.left));
  reg.WriteString(key, "Xmax[um]", std::to_string(r.right));
  reg.WriteString(key, "Ymin[um]", std::to_string(r.bottom));
  reg.WriteString(key, "Ymax[um]", std::to_string(r.top));
  WriteDigital("Vacuum", name, true, kFieldNode, c - '0' + 1);
  WriteDigital("Vacuum", "Present" + name, false, kFieldNode + 1, c - '0' + 1);
}

// Pin nn at (x, y), 1000 um square; sinkable pins get a checker and a valve.
inline void WritePin(int nn, int32_t x, int32_t y, bool sinkable, bool alignment = true) {
  RegistryAccess reg;
  const std::string keyName = platform::StringPrintf("Pins\\Pin%02d\\", nn);
  const std::string key = Area(keyName);
  reg.WriteString(key, "X[um]", std::to_string(x));
  reg.WriteString(key, "Y[um]", std::to_string(y));
  reg.WriteDword(key, "AlignmentPin[bool]", alignment ? 1 : 0);
  reg.WriteString(key + "PinSize\\", "Xmin[um]", "-500");
  reg.WriteString(key + "PinSize\\", "Xmax[um]", "500");
  reg.WriteString(key + "PinSize\\", "Ymin[um]", "-500");
  reg.WriteString(key + "PinSize\\", "Ymax[um]", "500");
  reg.WriteString(key + "PinSize\\", "Z[um]", "1000");
  if (sinkable) {
    WriteDigital(keyName, "SinkablePinChecker", false, kCheckerNode, nn + 1);
    WriteDigital(keyName, "SinkablePinValve", true, kPinValveNode, nn + 1);
  }
}

struct DockShape {
  int n = 0;
  std::vector<int> pins;
  int32_t x = 10000;
  int32_t y = 20000;
  uint32_t type = 1;
  uint32_t group = 1;
  uint32_t ySensor = 0;
  uint32_t xSensor = 0;
};

inline void WriteDock(const DockShape& d) {
  RegistryAccess reg;
  const std::string key = Area(platform::StringPrintf("Dockings\\Dockpoint%d\\", d.n));
  reg.WriteString(key, "X[um]", std::to_string(d.x));
  reg.WriteString(key, "Y[um]", std::to_string(d.y));
  reg.WriteDword(key, "Type", d.type);
  reg.WriteDword(key, "Group", d.group);
  reg.WriteDword(key, "LoaderPosition", 0);
  reg.WriteDword(key, "LoaderPositionSlowSpeed[ID]", 0);
  reg.WriteDword(key, "Loader3PointAlignmentPosition[ID]", 0);
  reg.WriteDword(key, "Y_AlignmentSensor[id]", d.ySensor);
  reg.WriteDword(key, "X_AlignmentSensor[id]", d.xSensor);
  reg.WriteDword(key, "FlatbedAdjuster[id]", 0);
  for (int nn : d.pins) reg.WriteDword(key + "Pins\\", platform::StringPrintf("UsePin%02d[bool]", nn), 1);
}

inline void WriteDisableVacuum(bool on) {
  RegistryAccess().WriteDword(kRegistryRootKey, "DisableVacuum[bool]", on ? 1 : 0);
}

// Three fields side by side (0..100000, 100000..200000, 200000..300000 um in X, 0..
// 100000 in Y); sinkable pins 00 (alignment) and 01 (not); dock 0 with both, sensors
// Y 11 and X 12.
inline void WriteMachine85Flatbed() {
  WriteBasePoints();
  WriteField('0', RECT{0, 100000, 100000, 0});
  WriteField('1', RECT{100000, 100000, 200000, 0});
  WriteField('2', RECT{200000, 100000, 300000, 0});
  WritePin(0, 50000, 1000, true, true);
  WritePin(1, 150000, 1000, true, false);
  WriteDock(DockShape{0, {0, 1}, 10000, 20000, 1, 1, 11, 12});
  WriteDisableVacuum(false);
}

}  // namespace flatbedtest
