// HeadMachinePorts: every port of the machine that one exposure head and the parts it
// builds receive (light source, axes, hardware manager and its APIs, trigger list).
// Each is a MachinePort: default ones are "no machine". HeadPortsOf fills all of them
// from one object that implements every other port (the machine's MachinePorts, a test's
// fake machine) and the machine's error bits, gated by open (null: always open).
// Lifetime and threads: MachinePort.h.
#pragma once
#include <atomic>
#include "app/interfaces/AlignmentTesterSource.h"
#include "app/interfaces/ErrorHandler.h"
#include "app/interfaces/ExposureRunPort.h"
#include "app/interfaces/ExposureStatusLog.h"
#include "app/interfaces/HeadSource.h"
#include "app/interfaces/MachinePort.h"
#include "heads/HeadMachine.h"
#include "heads/LightSourceMachine.h"

struct HeadMachinePorts {
  MachinePort<HeadMachine> head;                    // plate down, the lamp's cooler
  MachinePort<LightSourceMachine> light;            // the light source's interlocks
  MachinePort<AlignmentTesterSource> alignment;     // the head's pre-condition, the XY drive API
  MachinePort<ExposureRunPort> exposure;            // the hardware manager's cancel and abort
  MachinePort<ExposureStatusLog> statusLog;         // the axes' time-outs
  MachinePort<ErrorHandler> errors;                 // the projector's trigger-count bit
  MachinePort<HeadSource> heads;                    // the trigger list's driving area
};

template <class Machine>
HeadMachinePorts HeadPortsOf(Machine& machine, ErrorHandler* errors, const std::atomic<bool>* open = nullptr) {
  HeadMachinePorts ports;
  ports.head = MachinePort<HeadMachine>(&machine, open);
  ports.light = MachinePort<LightSourceMachine>(&machine, open);
  ports.alignment = MachinePort<AlignmentTesterSource>(&machine, open);
  ports.exposure = MachinePort<ExposureRunPort>(&machine, open);
  ports.statusLog = MachinePort<ExposureStatusLog>(&machine, open);
  ports.errors = MachinePort<ErrorHandler>(errors, open);
  ports.heads = MachinePort<HeadSource>(&machine, open);
  return ports;
}
