#include "machine/MachinePorts.h"

HeadMachinePorts MachinePorts::ForHeads() { return HeadPortsOf(*this, &machine_, &open_); }

MachinePort<ExposureStatusLog> MachinePorts::StatusLog() { return MachinePort<ExposureStatusLog>(this, &open_); }

bool MachinePorts::IsPlateDown() { return machine_.IsPlateDown(); }

CoolerProxyInterface* MachinePorts::GetCooler() { return machine_.GetCooler(); }

CoverInterface* MachinePorts::GetCover() { return machine_.GetCover(); }

void MachinePorts::GetStatus(MACHINESTATUSSTRUCT& status) { machine_.GetStatus(status); }

bool MachinePorts::HeadCommand(int32_t code, int32_t head, int32_t value, const std::string& text,
                               const ParameterTriple& parameters) {
  return machine_.HeadCommand(code, head, value, text, parameters);
}

void MachinePorts::SetLaserStatusLamp(bool on) { machine_.SetLaserStatusLamp(on); }

IAlignmentTester* MachinePorts::GetAlignmentTester() { return machine_.GetAlignmentTester(); }

bool MachinePorts::IsExposureRunning() { return machine_.IsExposureRunning(); }

void MachinePorts::AbortExposure() { machine_.AbortExposure(); }

void MachinePorts::LogExposureStatus() { machine_.LogExposureStatus(); }

ExposureHeadInterface* MachinePorts::GetHead(int index) { return machine_.GetHead(index); }
