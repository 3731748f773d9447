// Machine: the health watch's parts and thread.
#include "machine/Machine.h"
#include "machine/MachineBuild.h"

HealthWatch::Parts Machine::WithMachineDefaults(HealthWatch::Parts parts) {
  if (parts.machine == nullptr) parts.machine = this;
  if (parts.engine == nullptr) parts.engine = parts_.engine;
  if (parts.lamps == nullptr) parts.lamps = &lamps_;
  if (parts.cooler == nullptr) parts.cooler = parts_.cooler;
  if (parts.machineHours == nullptr) parts.machineHours = parts_.machineHours;
  if (!parts.isExposing) parts.isExposing = [this] { return exposing_.load(); };
  if (!parts.firstStatusEvent) parts.firstStatusEvent = [this] { return status_.IsFirstMachineEventPending(); };
  return parts;
}

void Machine::StartHealthStatusThread(HealthWatch::Parts parts) {
  health_.Start(WithMachineDefaults(std::move(parts)));
}

void Machine::BuildHealthWatch(HealthWatch::Parts parts) { health_.Build(WithMachineDefaults(std::move(parts))); }

