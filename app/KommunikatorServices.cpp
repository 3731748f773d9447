// The Kommunikator's services for the GUI's commands and queries: forwarding to the
// machine and the workflow manager, the automation commands and the automation-ready
// timer, the head moves and the test picture.
#include <algorithm>

#include "app/Error.h"
#include "app/Kommunikator.h"
#include "app/LanguageDll.h"
#include "app/MicromirrorGeometry.h"
#include "app/RegistryAccess.h"
#include "app/TestPictureBitmap.h"
#include "app/UserLogin.h"
#include "platform/Clock.h"
#include "platform/Path.h"

// ---------------------------------------------------------------------------------------
// Forwarding to the machine

bool Kommunikator::SetPosition(int32_t head, int32_t x, int32_t y, bool wait) {
  std::shared_ptr<MachineInterface> machine = GetMachine();
  if (!machine) throw Error(1800, "SetPosition", Error::FATAL);
  return machine->SetPosition(head, x, y, wait);
}

void Kommunikator::ResetHeadLogic() {
  std::shared_ptr<MachineInterface> machine = GetMachine();
  if (!machine) throw Error(1800, "theMachine", Error::FATAL);
  machine->ResetHeadLogic();
}

bool Kommunikator::GetJobLayout(JOBLAYOUTSTRUCT& layout) {
  std::shared_ptr<MachineInterface> machine = GetMachine();
  if (!machine) return false;
  machine->GetMachineConfiguration(layout);
  return true;
}

bool Kommunikator::CheckAndStartAutomation() {
  std::shared_ptr<MachineInterface> machine = GetMachine();
  return machine && machine->CheckAndStartAutomation();
}

bool Kommunikator::HeadCommand(int32_t code, int32_t head, int32_t value, const std::string& text,
                               const ParameterTriple& parameters) {
  std::shared_ptr<MachineInterface> machine = GetMachine();
  if (!machine) return false;
  try {
    return machine->HeadCommand(code, head, value, text, parameters);
  } catch (const Error&) {
    return false;
  }
}

bool Kommunikator::HeadCommandAll(int32_t code, const ParameterTriple& parameters) {
  std::shared_ptr<MachineInterface> machine = GetMachine();
  if (!machine) return false;
  try {
    return machine->HeadCommandAll(code, parameters);
  } catch (const Error&) {
    return false;
  }
}

bool Kommunikator::SetHeadData(int32_t code, int32_t head, HeadDataRecord* data) {
  std::shared_ptr<MachineInterface> machine = GetMachine();
  if (!machine) return false;
  try {
    return machine->SetHeadData(code, head, data);
  } catch (const Error&) {
    return false;
  }
}

bool Kommunikator::GetHeadData(int32_t code, int32_t head, std::string& text) {
  std::shared_ptr<MachineInterface> machine = GetMachine();
  if (!machine) return false;
  try {
    return machine->GetHeadData(code, head, text);
  } catch (const Error&) {
    return false;
  }
}

void Kommunikator::ExecuteMachineCode(int32_t code) {
  std::shared_ptr<MachineInterface> machine = GetMachine();
  if (!machine) return;
  try {
    machine->ExecuteMachineCommand(code);
  } catch (const Error&) {
  }
}

void Kommunikator::DropOnDock(int32_t dock) {
  if (std::shared_ptr<MachineInterface> machine = GetMachine()) machine->DropOnDock(dock);
}

void Kommunikator::RemoveFromDock(int32_t dock) {
  std::shared_ptr<MachineInterface> machine = GetMachine();
  if (!machine) return;
  if (FlatbedInterface* flatbed = machine->GetFlatbed()) flatbed->RemoveFromDock(dock);
}

void Kommunikator::SetAutoMode(int32_t mode) {
  std::shared_ptr<MachineInterface> machine = GetMachine();
  if (!machine) return;
  if (mode == 2 && machine->GetAutoStartState() != 1) {
    Error(1802, "\"Auto mode\" not allowed while \"Automatic exposure start\" running.", Error::FATAL);
    return;
  }
  machine->SetAutoMode(mode, true);
}

bool Kommunikator::FillCurrentJobList(JobList& list) {
  if (initRunning_) return false;
  std::shared_ptr<MachineInterface> machine = GetMachine();
  return machine && machine->FillCurrentJobList(list);
}

bool Kommunikator::ClearJobList(JobList& list) {
  if (initRunning_) return false;
  std::shared_ptr<MachineInterface> machine = GetMachine();
  return machine && machine->ClearJobList(list);
}

void Kommunikator::ResetLampCounter(int32_t head) {
  std::shared_ptr<MachineInterface> machine = GetMachine();
  if (!machine || head < 0 || head >= machine->GetHeadCount()) return;
  ExposureHeadInterface* exposureHead = machine->GetHead(head);
  if (exposureHead == nullptr) return;
  if (LightSourceInterface* light = exposureHead->GetLightSource()) light->ResetLampCounter();
}

bool Kommunikator::SetFocusParameter(int32_t head, int32_t a, int32_t b) {
  Error(2029, "Kommunikator::SetFocusParameter()", Error::DEBUG);
  if (std::shared_ptr<MachineInterface> machine = GetMachine()) machine->SetFocusParameter(head, a, b);
  return true;
}

bool Kommunikator::ExecuteFocusCmd(int32_t head, int32_t command, int32_t value) {
  Error(Error::DEBUG, 2029, -1, "Kommunikator::ExecuteFocusCmd(), Orvanta CommandID: %i", command);
  std::shared_ptr<MachineInterface> machine = GetMachine();
  if (!machine) return true;
  return machine->ExecuteFocusCmd(head, command, value);
}

void Kommunikator::StartTestMoves(const TestMoveRecord& parameters) {
  if (std::shared_ptr<MachineInterface> machine = GetMachine()) machine->StartTestMoves(parameters);
}

void Kommunikator::StopTestMoves() {
  if (std::shared_ptr<MachineInterface> machine = GetMachine()) machine->StopTestMoves();
}

void Kommunikator::SetHeadFlag(int32_t /*head*/, bool /*on*/) {}

void Kommunikator::ExecuteCassetteCommand(const std::string& command, const std::string& cassette) {
  if (std::shared_ptr<MachineInterface> machine = GetMachine()) machine->ExecuteCassetteCommand(command, cassette);
}

void Kommunikator::SetCassetteParameters(int32_t stack, PLATESTACK_STRUCT parameters) {
  if (std::shared_ptr<MachineInterface> machine = GetMachine()) machine->SetCassetteParameters(stack, parameters);
}

void Kommunikator::ReloadCassette(const std::string& name, int32_t listPosition, int32_t cassetteType,
                                  PLATESTACK_STRUCT first, PLATESTACK_STRUCT second) {
  if (std::shared_ptr<MachineInterface> machine = GetMachine())
    machine->ReloadCassette(name, listPosition, cassetteType, first, second);
}

void Kommunikator::SetCassetteActive(int32_t cassette, int32_t active) {
  if (std::shared_ptr<MachineInterface> machine = GetMachine()) machine->SetCassetteActive(cassette, active);
}

void Kommunikator::RefillCassette(int32_t cassette) {
  if (std::shared_ptr<MachineInterface> machine = GetMachine()) machine->RefillCassette(cassette);
}

void Kommunikator::StartAutoExposure() {
  if (std::shared_ptr<MachineInterface> machine = GetMachine()) machine->StartAutoExposure();
}

void Kommunikator::StopAutoExposure() {
  if (std::shared_ptr<MachineInterface> machine = GetMachine()) machine->StopAutoExposure();
}

bool Kommunikator::StartCameraExposure(int32_t head, int32_t value) {
  std::shared_ptr<MachineInterface> machine = GetMachine();
  return machine && machine->StartCameraExposure(head, value);
}

bool Kommunikator::ExecuteCameraCommand(int32_t /*head*/, const CAMERACOMMANDSTRUCT& command) {
  std::shared_ptr<MachineInterface> machine = GetMachine();
  return machine && machine->ExecuteCameraCommand(command);
}

std::string Kommunikator::GetAutomationParameter(int32_t a, int32_t b) {
  std::shared_ptr<MachineInterface> machine = GetMachine();
  return machine ? machine->GetAutomationParameter(a, b) : std::string();
}

std::string Kommunikator::SetAutomationParameter(int32_t a, int32_t b, const std::string& value) {
  std::shared_ptr<MachineInterface> machine = GetMachine();
  return machine ? machine->SetAutomationParameter(a, b, value) : std::string();
}

bool Kommunikator::PopMachineJob(EXPOSUREJOBSTRUCT& job) {
  std::shared_ptr<MachineInterface> machine = GetMachine();
  return machine && machine->PopFirstJob(job);
}

void Kommunikator::LogExposureStatus() {
  if (std::shared_ptr<MachineInterface> machine = GetMachine()) machine->LogExposureStatus();
}

bool Kommunikator::ExecuteLoginCommand(int32_t code, const std::string& text1, const std::string& text2) {
  return UserLogin::Instance().ExecuteCommand(code, text1, text2);
}

std::string Kommunikator::GetText(int32_t id) const { return LanguageDll::Instance().LoadText(id); }

// ---------------------------------------------------------------------------------------
// Forwarding to the workflow manager

void Kommunikator::ExecuteWorkflowCommand(int32_t code, const std::string& file, int32_t value) {
  if (std::shared_ptr<WorkflowManagerInterface> manager = GetWorkflowManager())
    manager->ExecuteCommand(code, file, value);
}

std::string Kommunikator::GetWorkflowCounterText(const std::string& file, int32_t code) {
  std::shared_ptr<WorkflowManagerInterface> manager = GetWorkflowManager();
  return manager ? manager->GetCounterText(file, code) : std::string();
}

void Kommunikator::AddFolder(const std::string& path, const std::string& rule, const std::string& workflowType,
                             int32_t folderType) {
  if (std::shared_ptr<WorkflowManagerInterface> manager = GetWorkflowManager())
    manager->AddFolder(path, rule, workflowType, folderType);
}

void Kommunikator::DeleteFolder(const std::string& path) {
  if (std::shared_ptr<WorkflowManagerInterface> manager = GetWorkflowManager()) manager->DeleteFolder(path);
}

void Kommunikator::ResetHotFolders() {
  if (std::shared_ptr<WorkflowManagerInterface> manager = GetWorkflowManager()) manager->ResetHotFolders();
}

void Kommunikator::GetJobList(std::vector<std::string>& files) {
  if (std::shared_ptr<WorkflowManagerInterface> manager = GetWorkflowManager()) manager->GetJobList(files);
}

void Kommunikator::GetNewJobList(std::vector<std::string>& files) {
  if (std::shared_ptr<WorkflowManagerInterface> manager = GetWorkflowManager()) manager->GetNewJobList(files);
}

void Kommunikator::GetDeletedJobList(std::vector<std::string>& files) {
  if (std::shared_ptr<WorkflowManagerInterface> manager = GetWorkflowManager()) manager->GetDeletedJobList(files);
}

// ---------------------------------------------------------------------------------------
// Automation commands and the automation-ready timer

bool Kommunikator::ExecuteAutomationCommand(int32_t id, const std::string& text1, const std::string& text2) {
  try {
    if (std::shared_ptr<MachineInterface> machine = GetMachine()) {
      if (id == 4102) {
        Error(2029, "'LogExposureStatus' called by user.", Error::DEBUG);
        machine->LogExposureStatus();
      }
      if (machine->ExecuteAutomationCommand(id, text1, text2)) return true;
    }
    Error(Error::FATAL, 504, -1, "ID: %i", id);
  } catch (const Error&) {
  }
  return false;
}

bool Kommunikator::ExecuteAutomationCommand(int32_t id, const std::string& text) {
  try {
    if (std::shared_ptr<MachineInterface> machine = GetMachine()) {
      if (id == 4102) {
        Error(2029, "'LogExposureStatus' called by user.", Error::DEBUG);
        machine->LogExposureStatus();
      }
      if (machine->ExecuteAutomationCommand(id, text)) return true;
    }
    Error(Error::FATAL, 504, -1, "ID: %i", id);
  } catch (const Error&) {
  }
  return false;
}

bool Kommunikator::ExecuteAutomationRequest(int32_t id, const std::string& text) {
  try {
    if (std::shared_ptr<MachineInterface> machine = GetMachine())
      if (machine->ExecuteBumpCommand(id, text)) return true;
    Error(Error::FATAL, 504, -1, "ID: %i", id);
  } catch (const Error&) {
  }
  return false;
}

bool Kommunikator::IsAutomationIdleLong() {
  std::shared_ptr<MachineInterface> machine = initRunning_ ? nullptr : GetMachine();
  if (!machine) {
    automationBusySinceMs_ = kTimerStopped;
    return false;
  }
  if (machine->IsAutomationIdle()) return true;
  const int64_t now = platform::GetClock().NowMs();
  int64_t since = kTimerStopped;
  // The first busy caller starts the timer; a caller that loses the race reads the winner's start.
  if (automationBusySinceMs_.compare_exchange_strong(since, now)) return false;
  return now - since >= kAutomationBusyLongMs;
}

// ---------------------------------------------------------------------------------------
// Head moves

bool Kommunikator::MoveHeadsToPosition(int32_t positionId, bool wait) {
  std::shared_ptr<MachineInterface> machine = GetMachine();
  if (!machine) throw Error(1800, "SetPosition", Error::FATAL);
  CoverInterface* cover = machine->GetCover();
  // No cover object means no closed cover was confirmed: no move.
  if (cover == nullptr || !cover->IsClosed()) throw Error(713, "", Error::FATAL);

  const int count = std::min(machine->GetHeadCount(), 2);
  std::array<ExposureHeadInterface*, 2> heads{};
  for (int i = 0; i < count; ++i) {
    heads[i] = machine->GetHead(i);
    if (heads[i] == nullptr) throw Error(Error::FATAL, 1800, -1, "theMachine->head[%d].head", i);
  }

  std::array<bool, 2> poweredHere{};
  // Whatever way the moves end, power switched on for them goes off again, and a cover
  // that no powered head needs is unlocked.
  auto restore = [&] {
    for (int i = 0; i < count; ++i)
      if (poweredHere[i]) heads[i]->SetMotorPower(false);
    bool anyPowered = false;
    for (int i = 0; i < count; ++i) anyPowered = anyPowered || heads[i]->IsMotorPowered();
    if (!anyPowered) cover->Unlock();
  };
  try {
    cover->Lock();
    if (CoolerProxyInterface* cooler = machine->GetCooler()) cooler->SwitchPower(true);
    for (int i = 0; i < count; ++i) {
      if (!heads[i]->IsMotorPowered()) {
        heads[i]->SetMotorPower(true);
        poweredHere[i] = true;
      }
    }
    if (count == 1) {
      machine->SetPosition(0, positionId, wait);
    } else if (count == 2) {
      const bool firstHeadFirst = heads[0]->CheckPosition(positionId, 1);
      machine->SetPosition(firstHeadFirst ? 0 : 1, positionId, wait);
      machine->SetPosition(firstHeadFirst ? 1 : 0, positionId, wait);
    }
  } catch (...) {
    try {
      restore();
    } catch (...) {
      platform::RethrowIfThreadExit();
      Error(1800, "Kommunikator::MoveHeadsToPosition: restoring the motor power failed", Error::WARNING);
    }
    throw;
  }
  restore();
  return true;
}

bool Kommunikator::MoveMotor(int32_t head, int32_t value, bool xAxis) {
  std::shared_ptr<MachineInterface> machine = GetMachine();
  if (!machine) throw Error(1800, "MoveMotor", Error::FATAL);
  // The status holds two heads; any other index would read beyond it.
  if (head < 0 || head >= std::min(machine->GetHeadCount(), 2)) {
    Error(Error::WARNING, 1800, -1, "MoveMotor: the machine has no head %d", head);
    return false;
  }
  MACHINESTATUSSTRUCT status;
  machine->GetStatus(status);
  const int32_t x = xAxis ? value : status.headX[head];
  const int32_t y = xAxis ? status.headY[head] : value;
  return machine->SetPosition(head, x, y, true);
}

// ---------------------------------------------------------------------------------------
// Test picture

void Kommunikator::ShowTestPicture(const std::string& fileName, bool forCamera) {
  std::shared_ptr<MachineInterface> machine = GetMachine();
  if (!machine) return;
  Error(Error::DEBUG, 2029, -1, "Kommunikator: Show test picture: %s", fileName.c_str());
  // The GUI names pictures as it knows them, often with a Windows folder in front; only the
  // last part is taken, from the test-picture folder, so no name reaches another file.
  const size_t cut = fileName.find_last_of("\\/");
  const std::string base = cut == std::string::npos ? fileName : fileName.substr(cut + 1);
  if (!platform::IsPlainFileName(base) || base == "." || base == "..")
    throw Error(Error::FATAL, 1911, -1, "Testpicture \"%s\" is not a file name", fileName.c_str());
  RegistryAccess registry;
  std::string folder;
  if (!registry.ReadString(kRegistryRootKey, "TestPictureFolder", folder, true) || folder.empty()) {
    folder = kDefaultTestPictureFolder;
    registry.WriteString(kRegistryRootKey, "TestPictureFolder", folder);
  }
  folder = platform::ToLinuxPath(folder);
  if (folder.back() != '/') folder += '/';
  // The heads read a whole frame from the bits, so a picture of any other size is refused,
  // and before its pixels are read.
  TestPictureBitmap picture(folder + base, theMicromirrorGeometry.linePixels, theMicromirrorGeometry.frameLines);

  const int count = std::min(machine->GetHeadCount(), 2);
  for (int i = 0; i < count; ++i) {
    ExposureHeadInterface* head = machine->GetHead(i);
    if (head == nullptr) continue;
    LightSourceInterface* light = head->GetLightSource();
    if (light == nullptr) continue;
    if (!light->IsSwitchOnAllowed()) throw Error(1802, "Cover open while Switching Laser ON.", Error::WARNING);
    light->Reset();
  }
  for (int i = 0; i < count; ++i) {
    ExposureHeadInterface* head = machine->GetHead(i);
    if (head == nullptr) continue;
    if (forCamera)
      head->ShowTestPicForCamera(picture.GetBits());
    else
      head->ShowTestPic(picture.GetBits());
  }
}

void Kommunikator::CancelTestPicture() {
  std::shared_ptr<MachineInterface> machine = GetMachine();
  if (!machine) return;
  const int count = std::min(machine->GetHeadCount(), 2);
  for (int i = 0; i < count; ++i)
    if (ExposureHeadInterface* head = machine->GetHead(i)) head->CancelTestPicture();
  for (int i = 0; i < count; ++i)
    if (ExposureHeadInterface* head = machine->GetHead(i)) head->CloseShutter(1, 0);
}
