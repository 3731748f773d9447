// The machine's construction from the registry, its heads, its shut-down and its end.
#include <atomic>
#include <exception>
#include <utility>

#include "app/Error.h"
#include "app/JobQueue.h"
#include "app/RegistryAccess.h"
#include "app/ThreadHelpers.h"
#include "exposure_hw/HwManagerApis.h"
#include "exposure_hw/LinearMotor.h"
#include "fieldio/onewire/OWLANController.h"
#include "heads/LightSource.h"
#include "machine/CameraAlignmentTester.h"
#include "machine/AutomationMakers.h"
#include "machine/CameraManager.h"
#include "machine/Flatbed.h"
#include "machine/Machine.h"
#include "machine/MachineBuild.h"
#include "platform/DrivePacer.h"
#include "platform/HostName.h"
#include "trigger_focus/TriggerCommands.h"

namespace {

const std::string kRoot = kRegistryRootKey;
std::atomic<bool> g_lightSourceFlag{false};

// The optional points exist only where their key does.
bool PointConfigured(const std::string& pointPath) {
  return RegistryAccess().KeyExists(std::string(IOEngine::kIOConfigKey) + pointPath);
}

template <class Point>
std::unique_ptr<Point> OptionalPoint(IOEngine& engine, const char* name, const char* path) {
  const std::string pointPath = std::string(path) + name;
  if (!PointConfigured(pointPath)) return nullptr;
  try {
    return std::make_unique<Point>(engine, name, path);
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(702, std::string("Unable to init '") + name + "'", Error::WARNING);
    return nullptr;
  }
}

std::unique_ptr<ScrollingExposureHead> MakeProductionHead(const MachineHeadContext& c, platform::DrivePacer& pacer) {
  ScrollingHeadParts parts;
  parts.seams.pacer = &pacer;
  parts.setPosJudge = c.setPosJudge;
  parts.imageJudge = c.imageJudge;
  parts.seams.machine = c.ports;
  return std::make_unique<ScrollingExposureHead>(c.index, c.engine, c.flatbed, c.supply, parts);
}

bool AxisCalibrated(LinearMotor& axis) { return !axis.GetIsActive() || axis.UpdateCalibrated(); }

// The head's card command layer; null without an active card (nothing to check on it).
TriggerCommands* TriggerOf(ScrollingExposureHead& head) {
  TriggerAPIInterface* api = head.GetHwManager().GetTriggerAPI();
  return api != nullptr && api->GetIsActive() ? api->GetTriggerCommands() : nullptr;
}

}  // namespace

Machine::Machine() = default;

Machine::Machine(bool firstInitialisation, JobQueue& queue, MachineOptions options)
    : build_(std::make_unique<MachineBuild>(*this)) {
  MachineBuild& b = *build_;
  b.options = std::move(options);
  b.pacer = b.options.pacer != nullptr ? b.options.pacer : &platform::DrivePacer::Default();
  b.queue = &queue;
  automationSide_.SetAutoExposureStartState(0);

  b.engine = b.options.engine ? b.options.engine(firstInitialisation) : std::make_unique<IOEngine>(firstInitialisation);
  b.oneWirePower = std::make_unique<DigitalOut>(*b.engine, "OWLANPower", "Heads\\");
  // A supply that was off gets a second switch after it settled.
  if (!b.oneWirePower->Get()) {
    b.oneWirePower->Set(true);
    b.pacer->SleepMs(200);
  }
  b.oneWirePower->Set(true);
  b.engine->GetOneWire().OpenBus();
  b.supply.power = b.oneWirePower.get();
  b.supply.io = b.engine.get();

  b.cover = std::make_unique<Cover>(*b.engine);
  b.cooler = std::make_unique<CoolerProxy>(*b.engine, *b.pacer);
  b.hours = std::make_unique<HourCounter>("", "MachineHoursCounter", "Key-1", false);
  b.developer = std::make_unique<Developer>(*b.engine, *b.pacer);
  // The vacuum automation watches the flatbed, so the flatbed is built first.
  b.flatbed = std::make_unique<Flatbed>(*b.engine, b.setPosJudge, *b.pacer);
  b.vacuum = std::make_unique<AutomationVacuum>(*b.engine, *b.flatbed, *b.pacer);
  b.preBump = std::make_unique<ExternalPreBump>(b.engine.get(), &b.setPosJudge, [this] { return MoveHeadsToNest(); },
                                                *b.pacer, b.options.canManager);
  b.compressorSensor = std::make_unique<DigitalIn>(*b.engine, "CompressorSensor", "Automation\\Veltrum\\");
  b.mainAirValve = std::make_unique<DigitalOut>(*b.engine, "MainAirValve", "Automation\\Veltrum\\");
  b.hours->Start(false);
  b.computerName = platform::GetHostName();

  ReadMachineValues(b.settings);
  cameraManager_ = std::make_unique<CameraManager>(*this);
  if (b.settings.cameraPresent) cameraManager_->Init();

  {
    std::lock_guard lock(b.layoutMutex);
    size_t position = 0;
    RECT field;
    for (bool more = b.flatbed->GetFirstVacuumField(field, position); more;
         more = b.flatbed->GetNextVacuumField(field, position))
      b.layout.vacuumFields.push_back(field);
    DOCKSTRUCT dock;
    position = 0;
    for (bool more = b.flatbed->GetFirstDock(dock, position); more; more = b.flatbed->GetNextDock(dock, position))
      b.layout.docks.push_back(dock);
  }
  b.mainAirValve->Set(true);
  ReadMachineViewerValues(b.settings);
  {
    std::lock_guard lock(b.layoutMutex);
    b.layout.overlayPath1 = b.settings.overlayBitmapPath;
    b.layout.overlayPath2 = b.settings.overlayCalculatorPath;
    b.layout.overlayPath3 = b.settings.scannerSoftwarePath;
    b.layout.viewerPath = b.settings.viewerPath;
    b.layout.databasePassword = b.settings.databasePassword;
    b.layout.externalScanGui = static_cast<uint8_t>(b.settings.useExternScanGui ? 1 : 0);
    b.layout.overlayAssistantType = static_cast<int32_t>(b.settings.overlayAssistantType);
    b.layout.preBumpActive = static_cast<uint8_t>(b.settings.preBumpActive ? 1 : 0);
    b.layout.flags |= 0x8;
    b.layout.cameraPresent = static_cast<uint8_t>(b.settings.cameraPresent ? 1 : 0);
  }
  automationMode_ = 0;
  ReadPreviewRotation(b.settings);
  {
    std::lock_guard lock(b.layoutMutex);
    b.layout.previewRotation = static_cast<int32_t>(b.settings.previewRotation);
  }

  b.jobJudge = std::make_unique<JobJudgeSCR>();
  b.exposureStarted = std::make_unique<platform::Event>(platform::Event::Reset::Auto, false,
                                                        "/Machine/hExposureStarted/" + MakeUniqueName(99));

  BuildSignalTower();
  b.laserStatusLamp = OptionalPoint<DigitalOut>(*b.engine, "LaserStatusLamp", "Heads\\");
  b.emergencyButton = OptionalPoint<DigitalIn>(*b.engine, "EmergencyButton", "");
  automationSide_.SetEmergencyButtonOk(b.emergencyButton == nullptr || b.engine->GetDigital(b.emergencyButton->GetHandle()));
  if (!IsEmergencyButtonOk()) throw Error(756, "", Error::FATAL);
  b.plateDown = OptionalPoint<DigitalIn>(*b.engine, "PlateDown", "Automation\\");
  if (!IsPlateDown()) Error(758, "", Error::FATAL);

  const int compressor = b.compressorSensor->GetHandle();
  if (b.engine->IsModuleInstalled(compressor) && b.engine->GetIsActive(compressor)) {
    std::lock_guard lock(b.layoutMutex);
    b.layout.compressorSensorPresent = 1;
  }

  Parts parts;
  parts.engine = b.engine.get();
  parts.flatbed = b.flatbed.get();
  parts.cover = b.cover.get();
  parts.preBump = b.preBump.get();
  parts.jobJudge = b.jobJudge.get();
  parts.cooler = b.cooler.get();
  parts.machineHours = b.hours.get();
  parts.compressorSensor = compressor;
  parts.mainAirValve = b.mainAirValve->GetHandle();
  AttachParts(std::move(parts));

  // The health watch waits for StartMachineThreads: a machine type's constructor runs on.
  b.vacuum->StartThread();
}

Machine::~Machine() noexcept(false) {
  beingDestroyed_ = true;
  if (build_) build_->ports.Close();
  // The camera thread switches the heads through the machine.
  if (cameraManager_) cameraManager_->EndCameraThread();
  if (!build_) return;
  MachineBuild& b = *build_;
  try {
    b.hours->Stop();
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(2029, "\"catch(...)\" in Machine::~Machine()", Error::DEBUG);
  }
  EndBuiltMachineThreads();
  EndExposureThread();
  for (auto& head : b.heads) {
    try {
      head.reset();
    } catch (...) {
      platform::RethrowIfThreadExit();
      head.release();
    }
  }
  try {
    StopAutoExposure();
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(2029, "\"catch(...)\" in Machine::~Machine()  (StopAutoExposureStart())", Error::DEBUG);
  }
  AttachParts(Parts{});
  try {
    b.jobJudge.reset();
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(2029, "\"catch(...)\" in Machine::~Machine():  \"delete jobJudge\"", Error::DEBUG);
  }
  b.laserStatusLamp.reset();
  b.emergencyButton.reset();
  b.plateDown.reset();
  b.exposureStarted.reset();
  build_.reset();
}

void Machine::EndExposureThread() {
  // The machine's end begins here (every machine type's destructor starts with it): from
  // now on its heads find no machine.
  if (build_) build_->ports.Close();
  if (build_) EndBuiltMachineThreads();
  if (exposureThread_.thread) {
    platform::Thread& thread = *exposureThread_.thread;
    thread.RequestExit();
    if (!JoinWithinClockMs(thread, build_ ? build_->options.threadEndMs : 3000)) {
      Error(736, "ExposureThread in ~Machine", Error::FATAL);
      thread.Join(-1);
    }
    exposureThread_.thread.reset();
  }
  if (postHandler_) postHandler_->Shutdown(PostHandler::kShutdownMs);
}

bool Machine::CreateHeads(int32_t count, bool calibrate) {
  MachineBuild& b = *build_;
  if (count < 1 || count > 2) Error(457, "Invalid number of heads", Error::FATAL);
  const int heads = count == 2 ? 2 : 1;
  for (int i = 0; i < heads; ++i) {
    const MachineHeadContext context{i,           *b.engine,      b.flatbed.get(),   &b.supply,
                                     &b.setPosJudge, &b.imageJudge, b.ports.ForHeads()};
    std::unique_ptr<ScrollingExposureHead> head =
        b.options.head ? b.options.head(context) : MakeProductionHead(context, *b.pacer);
    std::lock_guard lock(b.headsMutex);
    b.heads[static_cast<size_t>(i)] = std::move(head);
  }
  {
    std::lock_guard lock(b.layoutMutex);
    b.layout.headCount = heads;
    b.layout.headAreas.clear();
  }
  for (int i = 0; i < heads; ++i) {
    ScrollingExposureHead& head = *b.heads[static_cast<size_t>(i)];
    {
      std::lock_guard lock(b.layoutMutex);
      b.layout.headAreas.push_back(head.GetDrivingArea());
    }
    if (head.GetLight().IsOn()) b.cooler->SwitchPower(true);
    b.jobJudge->RegisterHead(&head);
  }
  std::vector<MachineHeadInterface*> services;
  b.headServices.clear();
  for (int i = 0; i < heads; ++i) {
    b.headServices.push_back(std::make_unique<ScrollingHeadServices>(*b.heads[static_cast<size_t>(i)]));
    services.push_back(b.headServices.back().get());
  }
  AttachHeads(std::move(services));
  exposure_.AttachExposurePartsFromBuild();
  SetReInitState();
  if (calibrate) {
    b.cooler->SwitchPower(true);
    b.preBump->InitPosition();
    bool needed = false;
    for (int i = 0; i < heads; ++i) {
      ScrollingExposureHead& head = *b.heads[static_cast<size_t>(i)];
      const bool motors = AxisCalibrated(head.GetAxisX()) && AxisCalibrated(head.GetAxisY());
      TriggerCommands* trigger = TriggerOf(head);
      const bool handshake = trigger == nullptr || trigger->CheckHandshakeInputs();
      if (!motors || !handshake) needed = true;
    }
    if (needed) CalibrateHeads(false);
  }
  return true;
}

int32_t Machine::SetReInitState() {
  if (!build_) return 0;
  MachineBuild& b = *build_;
  for (size_t i = 0; i < b.heads.size(); ++i) {
    ScrollingExposureHead* head = b.heads[i].get();
    if (head != nullptr && (head->GetLight().IsOn() || MachineConstruction::GetLightSourceFlag())) {
      const bool stateOn = b.cooler->IsPowerOn();
      const bool ok = b.cooler->IsNotError();
      if (stateOn && ok) {
        b.cooler->SwitchPower(true);
      } else {
        Error(stateOn ? 746 : 729, "Machine::SetReInitState()", Error::FATAL);
        Error(Error::FATAL, 2027, -1, "Switching off lightsource of %shead in Machine function \"SetReInitState\"",
              i == 0 ? "First" : "Second");
        head->SwitchLightSource(false, true);
      }
    }
    b.flatbed->SwitchVacuum(false, 0);
  }
  return 0;
}

uint32_t MachineConstruction::ReadAutomationType() {
  uint32_t type = 0;
  if (!RegistryAccess().ReadDword(kRoot + "Automation\\", "AutomationType", type, true))
    throw Error(702, kRoot + "Automation\\AutomationType", Error::FATAL);
  std::lock_guard lock(machine_.build_->layoutMutex);
  machine_.build_->layout.automationType = static_cast<int32_t>(type);
  return type;
}

uint32_t MachineConstruction::ReadExposureTimeLogType() {
  uint32_t type = 0;
  if (!RegistryAccess().ReadDword(kRoot, "ExposureTimeLogType", type, true))
    throw Error(702, kRoot + "ExposureTimeLogType", Error::FATAL);
  return type;
}

void MachineConstruction::CreateAlignmentTester() {
  MachineBuild& b = *machine_.build_;
  const std::string key = kRoot + "Automation\\AlignmentTest\\";
  RegistryAccess registry;
  uint32_t type = 0;
  if (!registry.ReadDword(key, "Type", type, true)) {
    registry.WriteDword(key, "Type", 0);
    Error(510, key + "Type", Error::INFO);
  }
  if (type != 1) return;
  Machine::Parts parts = machine_.parts_;
  parts.alignmentTester = nullptr;
  machine_.AttachParts(parts);
  b.alignmentTester.reset();
  b.alignmentTester = std::make_unique<CameraAlignmentTester>(*b.engine, &machine_, *b.pacer);
  parts.alignmentTester = b.alignmentTester.get();
  machine_.AttachParts(std::move(parts));
}

void Machine::BuildSignalTower() {
  MachineBuild& b = *build_;
  const char* const path = "Automation\\SignalTower\\";
  for (const char* lamp : {"Red", "Yellow", "Green"})
    if (!PointConfigured(std::string(path) + lamp)) return;
  try {
    b.signalTower = std::make_unique<SignalTower>(
        SignalTowerParams{b.engine.get(), {"Red", path}, {"Yellow", path}, {"Green", path}});
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(702, "Unable to init 'SignalTower'", Error::WARNING);
    return;
  }
  lamps_.Attach(b.signalTower.get());
}

bool Machine::IsPlateDown() {
  if (!build_ || !build_->plateDown) return true;
  return build_->engine->GetDigital(build_->plateDown->GetHandle());
}

int Machine::GetHeadCount() {
  if (!build_) return 1;
  std::lock_guard lock(build_->headsMutex);
  return build_->heads[1] ? 2 : 1;
}

ExposureHeadInterface* Machine::GetHead(int index) { return construction_.GetScrollingHead(index); }

ScrollingExposureHead* MachineConstruction::GetScrollingHead(int index) {
  if (!machine_.build_ || index < 0 || index >= ExposureHead::kHeads) return nullptr;
  std::lock_guard lock(machine_.build_->headsMutex);
  return machine_.build_->heads[static_cast<size_t>(index)].get();
}

void Machine::Shutdown() {
  MachineBuild& b = *build_;
  b.cover->Unlock();
  b.queue->RemoveAll();
  if (exposing_.load()) {
    CancelExposure();
    for (int32_t i = 0; i < b.options.shutdownWaitChecks && exposing_.load(); ++i)
      b.pacer->SleepMs(b.options.shutdownWaitStepMs);
  }
  try {
    const int32_t steps[] = {803, 805, 804};
    for (size_t s = 0; s < 3; ++s) {
      if (s > 0) b.pacer->SleepMs(100);
      for (auto& head : b.heads)
        if (head)
          if (TriggerCommands* trigger = TriggerOf(*head)) trigger->RunCardTest(steps[s]);
    }
  } catch (...) {
    platform::RethrowIfThreadExit();
    Error(2029, "Exception reseting Triggercard while machine shutdown", Error::DEBUG);
  }
  b.vacuum->StopThread();
}

void Machine::CancelExposure() {
  Error(2029, jobIds_.GetJobIDs(), "Machine::CancelExposure()", Error::DEBUG);
  cancel_ = true;
  if (!build_) return;
  MachineBuild& b = *build_;
  b.currentJobs.RemoveAll();
  b.jobJudge->Reset();
  b.jobJudge->ResetHeadList();
  b.pacer->SleepMs(1000);
  // Only a head whose job the exposure thread started: one still in its pre-condition
  // (or idle) would take the cancel as its own hardware round, running beside that
  // pre-condition, and fail it; the thread cancels such a head itself once its
  // pre-condition has ended.
  for (size_t i = 0; i < b.heads.size(); ++i)
    if (b.heads[i] && headRunning_[i].load()) b.heads[i]->GetHwManager().RequestCancel();
}

void Machine::AbortExposure() {
  abort_ = true;
  CancelExposure();
}


void MachineConstruction::SetLightSourceFlag(bool on) { g_lightSourceFlag = on; }
bool MachineConstruction::GetLightSourceFlag() { return g_lightSourceFlag.load(); }

const MachineSettings& MachineConstruction::Settings() const {
  static const MachineSettings kNone;
  return machine_.build_ ? machine_.build_->settings : kNone;
}

JOBLAYOUTSTRUCT MachineConstruction::GetLayout() const {
  if (!machine_.build_) return {};
  std::lock_guard lock(machine_.build_->layoutMutex);
  return machine_.build_->layout;
}

IOEngine* MachineConstruction::GetEngine() { return machine_.build_ ? machine_.build_->engine.get() : nullptr; }


bool MachineConstruction::IsBeingDestroyed() const { return machine_.beingDestroyed_.load(); }
Flatbed* MachineConstruction::GetFlatbedObject() { return machine_.parts_.flatbed; }

std::vector<int32_t> MachineConstruction::GetDockIndices() const {
  std::vector<int32_t> indices;
  const Flatbed* flatbed = machine_.parts_.flatbed;
  if (flatbed == nullptr) return indices;
  DOCKSTRUCT entry;
  size_t position = 0;
  for (bool more = flatbed->GetFirstDock(entry, position); more; more = flatbed->GetNextDock(entry, position))
    if (entry.dock != nullptr) indices.push_back(entry.dock->GetDockNumber());
  return indices;
}
JobJudgeSCR* MachineConstruction::GetJobJudge() { return machine_.parts_.jobJudge; }

void MachineConstruction::OpenPorts() {
  if (machine_.build_) machine_.build_->ports.Open();
}

MachinePort<ExposureStatusLog> MachineConstruction::StatusLogPort() {
  return machine_.build_ ? machine_.build_->ports.StatusLog() : MachinePort<ExposureStatusLog>();
}

const AutomationMakers* MachineConstruction::GetAutomationMakers() const {
  return machine_.build_ ? machine_.build_->options.automations : nullptr;
}

AutomationContext MachineConstruction::GetAutomationContext() {
  MachineBuild* b = machine_.build_.get();
  if (b == nullptr || !b->engine || !b->developer)
    throw Error(10001, "MachineConstruction::GetAutomationContext: machine built from parts", Error::FATAL);
  return AutomationContext{*b->engine, *b->developer, machine_.AutomationSide(), machine_};
}

void MachineConstruction::EndThreadsBeforeAutomation() { machine_.EndExposureThread(); }
