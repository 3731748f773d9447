// Machine: the threads a machine built from the registry runs besides its exposure: the
// health watch and the automatic exposure start, on the machine's own parts.
#include <string>
#include <utility>

#include "app/Error.h"
#include "app/JobQueue.h"
#include "app/ThreadHelpers.h"
#include "machine/CameraManager.h"
#include "machine/Machine.h"
#include "machine/MachineBuild.h"

void Machine::StartMachineThreads() {
  if (!build_ || build_->threadsStarted.exchange(true)) return;
  StartBuiltMachineThreads();
  // Whole and running: from now on its heads reach it.
  Construction().OpenPorts();
}

void Machine::StartBuiltMachineThreads() {
  MachineBuild& b = *build_;
  HealthWatch::Parts watch;
  watch.developer = b.developer.get();
  watch.pacer = b.options.healthPacer;
  watch.laserStatusLamp = b.laserStatusLamp ? b.laserStatusLamp->GetHandle() : -1;
  watch.emergencyButton = b.emergencyButton ? b.emergencyButton->GetHandle() : -1;
  watch.oneWirePower = b.oneWirePower->GetHandle();
  watch.writeIoStatus = [this](const std::string& title) { commands_.WriteIOStatus(title); };
  if (b.options.healthThread)
    StartHealthStatusThread(std::move(watch));
  else
    BuildHealthWatch(std::move(watch));

  AutoExposureStart::Jobs jobs;
  JobQueue* queue = b.queue;
  jobs.queuedJobs = [queue] { return queue->GetCount(); };
  jobs.buildJobList = [this] {
    JobList list = BuildExposureJobList();
    build_->currentJobs = list;
    return list;
  };
  jobs.raisePins = [this](const JobList& list) { RaisePins(list); };
  jobs.startExposure = [this](const JobList& list) -> platform::Waitable* {
    StartExposure(list);
    return &exposureThreadEnded_;
  };
  jobs.exposureRunning = [this] { return exposing_.load(); };
  jobs.emptyQueue = [this, queue] {
    queue->RemoveAll();
    build_->currentJobs.RemoveAll();
  };
  AttachAutoExposureJobs(std::move(jobs), b.pacer);
}

void Machine::EndBuiltMachineThreads() {
  // The automatic start first: it could otherwise start an exposure after the exposure
  // thread was ended. Then the watch, which reads the heads.
  try {
    StopAutoExposure();
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(2029, "\"catch(...)\" in Machine::~Machine()  (StopAutoExposureStart())", Error::DEBUG);
  }
  StopHealthStatusThread();
}


std::string MachineConstruction::GetComputerName() const { return machine_.build_ ? machine_.build_->computerName : std::string(); }
