// ScrollingHeadRegistry: the registry of a scrolling head for the tests of machines with
// real heads (header-only; use with TestEnvironment and MachineRegistry): a lamp head on
// the simulated drives, its outputs away from the flatbed's nodes (node 41 + 10 * head),
// focus, projector and trigger inactive, the XY drive active. The first head drives X
// 0..400000, the second 400000..800000; nestX places the head's nest.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "fieldio/can/CanBusManager.h"
#include "heads/ScrollingExposureHead.h"
#include "machine/Flatbed.h"
#include "machine/MachineOptions.h"
#include "platform/DrivePacer.h"
#include "tests/support/MotorDriveSim.h"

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
  headtest::WriteOnlyXYDriveActive(Root() + path);
}

// The machine's head maker for such heads: head i drives drives[2 i] (X) and
// drives[2 i + 1] (Y), waits through pacer, and has an idle CAN bus. All three outlive
// the heads.
inline std::function<std::unique_ptr<ScrollingExposureHead>(const MachineHeadContext&)> SimulatedHeadMaker(
    platform::DrivePacer& pacer, CanBusManager& can, MotorDriveSim* drives) {
  return [&pacer, &can, drives](const MachineHeadContext& c) {
    ScrollingHeadParts parts;
    parts.seams.pacer = &pacer;
    parts.seams.can = &can;
    parts.seams.threadEndMs = 2000;
    MotorDriveSim* x = &drives[2 * c.index];
    MotorDriveSim* y = &drives[2 * c.index + 1];
    parts.seams.installMotor = [x, y](const std::string& axis, const std::string&) -> MotorXYInterface* {
      return axis == "MotorX" ? x : y;
    };
    parts.setPosJudge = c.setPosJudge;
    parts.imageJudge = c.imageJudge;
    parts.seams.machine = c.ports;
    parts.hwBounds.projectorCancelMs = 200;
    parts.hwBounds.otherCancelMs = 200;
    parts.hwBounds.threadEndMs = 2000;
    return std::make_unique<ScrollingExposureHead>(c.index, c.engine, c.flatbed, c.supply, parts);
  };
}

}  // namespace machinetest
