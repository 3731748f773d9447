// DoorAutomation: a test automation that holds only what an automation family is handed,
// the machine's AutomationReplyInterface and its MachineServicesInterface, and drives the
// machine through them in a few steps (header-only, test thread only). If an automation
// needed more of machine/, this would not build.
#pragma once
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

 private:
  AutomationReplyInterface& reply_;
  MachineServicesInterface& services_;
};
