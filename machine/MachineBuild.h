// MachineBuild: what a machine built from the registry owns, in the order it is built;
// members are destroyed in reverse. Heads come after every part they use, so they go
// first; the flatbed comes before the vacuum automation that watches it.
#pragma once
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>
#include "app/HourCounter.h"
#include "app/JobList.h"
#include "app/StatusRecords.h"
#include "app/interfaces/IAlignmentTester.h"
#include "fieldio/DigitalIn.h"
#include "fieldio/DigitalOut.h"
#include "fieldio/IOEngine.h"
#include "fieldio/SignalTower.h"
#include "heads/ExposureHead.h"
#include "heads/ScrollingExposureHead.h"
#include "heads/judges/ImageJudge.h"
#include "heads/judges/JobJudgeSCR.h"
#include "heads/judges/SetPosJudge.h"
#include "machine/JobJudgeSource.h"
#include "machine/ScrollingHeadServices.h"
#include "machine/ScrollingPassHead.h"
#include "machine/StripProduction.h"
#include "strips/MemoryManager.h"
#include "machine/AutomationVacuum.h"
#include "machine/CameraManager.h"
#include "machine/CoolerProxy.h"
#include "machine/Cover.h"
#include "machine/Developer.h"
#include "machine/ExternalPreBump.h"
#include "machine/Flatbed.h"
#include "machine/MachineOptions.h"
#include "machine/MachinePorts.h"
#include "machine/MachineSettings.h"
#include "platform/Event.h"
#include "platform/Thread.h"

class JobQueue;

struct MachineBuild {
  explicit MachineBuild(MachineInterface& machine) : ports(machine) {}
  // What the heads and judges reach of the machine; before them, so it outlives them.
  MachinePorts ports;
  MachineOptions options;
  platform::DrivePacer* pacer = nullptr;
  JobQueue* queue = nullptr;
  MachineSettings settings;
  // Its camera thread is ended by the destructor while the heads still exist.
  JOBLAYOUTSTRUCT layout;
  mutable std::mutex layoutMutex;
  std::string computerName;
  SetPosJudge setPosJudge;
  ImageJudge imageJudge{ports.StatusLog()};
  std::unique_ptr<IOEngine> engine;
  std::unique_ptr<DigitalOut> oneWirePower;
  OneWireSupply supply;
  JobList currentJobs;
  std::unique_ptr<Cover> cover;
  std::unique_ptr<CoolerProxy> cooler;
  JobList exposedJobs;
  std::unique_ptr<HourCounter> hours;
  std::unique_ptr<Developer> developer;
  std::unique_ptr<Flatbed> flatbed;
  std::unique_ptr<AutomationVacuum> vacuum;
  std::unique_ptr<ExternalPreBump> preBump;
  std::unique_ptr<DigitalIn> compressorSensor;
  std::unique_ptr<DigitalOut> mainAirValve;
  JobList jobStates;
  std::unique_ptr<JobJudgeSCR> jobJudge;
  std::unique_ptr<platform::Event> exposureStarted;
  std::unique_ptr<SignalTower> signalTower;  // the machine's lamps switch it (TowerLamps)
  std::unique_ptr<DigitalOut> laserStatusLamp;
  std::unique_ptr<DigitalIn> emergencyButton;
  std::unique_ptr<DigitalIn> plateDown;
  std::unique_ptr<IAlignmentTester> alignmentTester;
  std::array<std::unique_ptr<ScrollingExposureHead>, ExposureHead::kHeads> heads;
  // Guards the slots of heads while CreateHeads fills them against GetHead and
  // GetHeadCount from other threads.
  mutable std::mutex headsMutex;
  // What the machine's head operations order of each head (after the heads, so they go first).
  std::vector<std::unique_ptr<ScrollingHeadServices>> headServices;
  // The exposure thread's parts over the heads and the judge (after both, so they go
  // first); the strip memory comes before the production that uses it.
  std::unique_ptr<MemoryManager> memory;  // when the options bring none
  std::unique_ptr<StripProduction> stripProduction;
  std::unique_ptr<JobJudgeSource> jobSource;
  std::vector<std::unique_ptr<ScrollingPassHead>> passHeads;
  // Serialises the starts of an exposure.
  std::mutex startMutex;
  // Set by the first StartMachineThreads.
  std::atomic<bool> threadsStarted{false};
};
