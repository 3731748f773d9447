// DoorAutomation: a test automation that holds only what an automation family is handed,
// the machine's AutomationReplyInterface and its MachineServicesInterface, and drives the
// machine through them in a few steps: unloading, air, pins, the head in use (header-only,
// test thread only). If an automation needed more of machine/, this would not build.
#pragma once
#include <cstdint>
#include "app/JobList.h"
#include "machine/AutomationReplyInterface.h"
#include "machine/MachineServicesInterface.h"

class DoorAutomation {
 public:
  DoorAutomation(AutomationReplyInterface& reply, MachineServicesInterface& services)
      : reply_(reply), services_(services) {}

  // The steps of an unloading cycle: plates free, air under them, the red lamp while
  // it runs, then pins down and air off; the jobs it would take read from the machine.
  void BlowPlatesFree() {
    services_.SetRedLamp(true);
    reply_.AutomaticPinsDown();
    reply_.SetBlowAir(true);
  }
  void EndBlowing() {
    reply_.SetBlowAir(false);
    services_.SetRedLamp(false);
  }
  bool ReadJobs(JobList& table, JobList& unload, JobList& current) {
    return services_.GetTableJobs(table) && services_.GetUnloadJobs(unload) && services_.GetCurrentJobs(current);
  }
  bool MachineIdle() { return !services_.IsExposureRunning() && services_.IsUnloaderIdle(); }
  // A scan cycle's air: the main air valve held open, then whether compressed air is there.
  bool HoldMainAir() {
    services_.SetMainAirValve(true);
    return services_.GetCompressorSensor();
  }
  void ReleaseMainAir() { services_.SetMainAirValve(false); }
  // A loading step: the jobs' pins up to lay the plates against, then the pins down and
  // the flatbed's all-pins check as the step's condition.
  void RaiseJobPins(const JobList& jobs) { services_.RaisePins(jobs); }
  bool LowerPinsAndCheck() {
    reply_.AutomaticPinsDown();
    return services_.ArePinsUp();
  }
  // Where the unloader's grab starts from: the X of the head in use.
  int32_t HeadInUseX() { return services_.GetCurrentHeadX(); }

 private:
  AutomationReplyInterface& reply_;
  MachineServicesInterface& services_;
};
