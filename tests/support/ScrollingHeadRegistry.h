// ScrollingHeadRegistry: the registry of a scrolling head for the tests of machines with
// real heads (header-only; use with TestEnvironment and MachineRegistry): a lamp head on
// the simulated drives, its outputs away from the flatbed's nodes (node 41 + 10 * head),
// focus, projector and trigger inactive, the XY drive active. The first head drives X
// 0..400000, the second 400000..800000; nestX places the head's nest.
#pragma once
#include <string>

#include "app/RegistryAccess.h"
#include "heads/ExposureHead.h"
#include "tests/support/HeadTestSetup.h"
#include "tests/support/MachineRegistry.h"

namespace machinetest {

inline void WriteScrollingHead(int head, int32_t nestX = 5000) {
  headtest::HeadLayout layout;
  layout.nestX = nestX;
  layout.axisX.max = head == 0 ? "400000" : "800000";
  layout.axisX.min = head == 0 ? "0" : "400000";
  headtest::WriteLampHead(head, layout);
  const std::string path = "Heads\\" + HeadUnitKeyName(head);
  const int32_t node = 41 + 10 * head;
  headtest::WriteOutput(path, "LampSwitch", node, headtest::kLampBit);
  headtest::WriteOutput(path, "OpenShutter", node, headtest::kShutterBit);
  headtest::WriteOutput(path, "headElectronicsPower", node, headtest::kElectronicsBit);
  RegistryAccess r;
  const std::string key = Root() + path;
  r.WriteDword(key + "FocusControl\\", "MinDistanceToFix[um]", 2500);
  r.WriteDword(key + "FocusControl\\", "IsActive[bool]", 0);
  r.WriteDword(key + "FocusControl\\", "PrePosition[steps]", 25000);
  r.WriteDword(key + "Projector\\", "IsActive[bool]", 0);
  r.WriteDword(key + "Trigger\\", "IsActive[bool]", 0);
  r.WriteDword(key + "XYDrive\\", "IsActive[bool]", 1);
}

}  // namespace machinetest
