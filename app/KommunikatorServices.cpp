// The Kommunikator's services for the GUI's commands and queries: forwarding to the
// machine and the workflow manager, the automation commands and the automation-ready
// timer, the head moves, the test picture and the registry services.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "app/Error.h"
#include "app/Kommunikator.h"
#include "app/LanguageDll.h"
#include "app/MicromirrorGeometry.h"
#include "app/RegistryAccess.h"
#include "app/TestPictureBitmap.h"
#include "app/UserLogin.h"
#include "platform/Clock.h"
#include "platform/Numbers.h"
#include "platform/Path.h"
#include "platform/Registry.h"

namespace {

constexpr const char kSettingsRoot[] = "Software\\Corvane\\Halvane";
constexpr int kMaxSaveFiles = 100000;      // a folder that full is not searched further

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Refuses a registry request of the GUI outside the settings root, with a report.
bool CheckSettingsKey(std::string_view key, const char* operation) {
  if (Kommunikator::IsSettingsKey(key)) return true;
  Error(Error::WARNING, 2036, -1, "%s refused: \"%.*s\" is not below \"Software\\Corvane\\Halvane\\\"", operation,
        static_cast<int>(std::min<size_t>(key.size(), 512)), key.data());
  return false;
}

std::string SaveFolderPath() { return platform::ToLinuxPath(Kommunikator::kRegistrySaveFolder); }

// The creation time of a file where the file system keeps one, else its last change.
bool FileBirthTime(const std::string& path, time_t& out) {
#ifdef STATX_BTIME
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) == 0) {
    out = (sx.stx_mask & STATX_BTIME) != 0 ? static_cast<time_t>(sx.stx_btime.tv_sec)
                                           : static_cast<time_t>(sx.stx_mtime.tv_sec);
    return true;
  }
#endif
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  out = st.st_mtime;
  return true;
}

std::string CreationDateText(const std::string& path) {
  time_t seconds = 0;
  struct tm local {};
  if (!FileBirthTime(path, seconds) || localtime_r(&seconds, &local) == nullptr) return "unknown";
  char text[64];
  std::snprintf(text, sizeof text, "%02d/%02d/%d  %02d:%02d", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900,
                local.tm_hour, local.tm_min);
  return text;
}

}  // namespace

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

// ---------------------------------------------------------------------------------------
// Registry services

bool Kommunikator::IsSettingsKey(std::string_view key) {
  const std::string normalised = platform::RegistryStore::NormaliseKey(key);
  const std::string_view root(kSettingsRoot);
  if (normalised.size() < root.size()) return false;
  if (!EqualsIgnoringCase(std::string_view(normalised).substr(0, root.size()), root)) return false;
  return normalised.size() == root.size() || normalised[root.size()] == '\\';
}

std::string Kommunikator::ReadRegistryValue(const RegistryRequest& request) {
  if (!CheckSettingsKey(request.key, "Registry read")) return {};
  RegistryAccess registry;
  if (request.type == 1) {
    std::string text;
    return registry.ReadString(request.key, request.valueName, text, true) ? text : std::string();
  }
  uint32_t value = 0;
  if (!registry.ReadDword(request.key, request.valueName, value, true)) return {};
  char text[16];
  std::snprintf(text, sizeof text, "%d", static_cast<int32_t>(value));
  return text;
}

bool Kommunikator::KeyExists(const RegistryRequest& request) {
  if (!CheckSettingsKey(request.key, "Registry key test")) return false;
  return RegistryAccess().KeyExists(request.key);
}

bool Kommunikator::WriteRegistryValue(const RegistryRequest& request) {
  if (!CheckSettingsKey(request.key, "Registry write")) return false;
  // Such a name would be stored, and every later save would write a file that its own
  // restore refuses whole.
  if (!platform::RegistryStore::IsStorableName(request.key) ||
      !platform::RegistryStore::IsStorableName(request.valueName)) {
    Error(Error::WARNING, 2036, -1, "Registry write refused: a key or value name below \"%.*s\" holds CR, LF or NUL",
          static_cast<int>(std::min<size_t>(request.key.size(), 512)), request.key.c_str());
    return false;
  }
  RegistryAccess registry;
  if (request.type == 1) return registry.WriteString(request.key, request.valueName, request.value);
  return registry.WriteDword(request.key, request.valueName, static_cast<uint32_t>(platform::WinAtoi(request.value)));
}

bool Kommunikator::DeleteRegistryKey(const RegistryRequest& request) {
  if (!CheckSettingsKey(request.key, "Registry delete")) return false;
  // An empty name would name the parent itself (the whole settings root, at worst).
  const std::string name = platform::RegistryStore::NormaliseKey(request.valueName);
  if (name.empty() || name == "." || name == "..") {
    Error(Error::WARNING, 2036, -1, "Registry delete refused: no key named below \"%s\"", request.key.c_str());
    return false;
  }
  return RegistryAccess().DeleteKey(request.key, name);
}

bool Kommunikator::SaveRegistryKey(const std::string& comment) {
  const std::string folder = SaveFolderPath();
  if (!platform::MakeDirectories(folder)) {
    Error(Error::WARNING, 2029, -1, "Registry save: the folder \"%s\" cannot be made", folder.c_str());
    return false;
  }
  for (int n = 0; n < kMaxSaveFiles; ++n) {
    char name[512];
    std::snprintf(name, sizeof name, kRegistrySaveFilePattern, kRegistrySaveFolder, n);
    if (platform::FileExists(platform::ToLinuxPath(name))) continue;
    return RegistryAccess().SaveKey(kRegistryRootKey, name, comment);
  }
  Error(Error::WARNING, 2029, -1, "Registry save: no free save file name in \"%s\"", folder.c_str());
  return false;
}

bool Kommunikator::RestoreRegistryKey(const std::string& fileName) {
  // A plain file name of the save folder, nothing that reaches beyond it.
  if (!platform::IsPlainFileName(fileName) || fileName.find("..") != std::string::npos) {
    Error(Error::WARNING, 2036, -1, "Registry restore refused: \"%s\" is not a file name of the save folder",
          fileName.c_str());
    return false;
  }
  return RegistryAccess().RestoreKey(kRegistryRootKey, std::string(kRegistrySaveFolder) + fileName);
}

bool Kommunikator::GetRegistrySaveFiles(std::vector<REGISTRYSAVEFILESTRUCT>& files) {
  constexpr std::string_view kPrefix = "VeltrumRegistry";
  const std::string folder = SaveFolderPath();
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) continue;
    const std::string name = it->path().filename().string();
    // The pattern matches without regard to case; the name must also hold the exact spelling.
    if (name.size() < kPrefix.size() || !EqualsIgnoringCase(std::string_view(name).substr(0, kPrefix.size()), kPrefix))
      continue;
    if (name.find(kPrefix) == std::string::npos) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
  });
  for (const std::string& name : names) {
    REGISTRYSAVEFILESTRUCT entry;
    entry.fileName = name;
    entry.fileName2 = name;
    entry.comment = "Not inplemented!";
    entry.creationDate = CreationDateText(folder + "/" + name);
    files.push_back(std::move(entry));
  }
  return true;
}

bool Kommunikator::ListRegistryKeys(const std::string& key, std::vector<std::string>& names) {
  names.clear();
  if (!CheckSettingsKey(key, "Registry key listing")) return false;
  std::shared_ptr<platform::RegistryStore> store = platform::RegistryStore::Default();
  if (!store || !store->KeyExists(platform::Hive::LocalMachine, key)) {
    Error(Error::WARNING, 312, -1, "Registrypath: %s", key.c_str());
    return false;
  }
  // Every name, however long: a fixed name buffer would end the listing at a long one.
  names = store->SubKeys(platform::Hive::LocalMachine, key);
  return true;
}

bool Kommunikator::ListRegistryValues(const std::string& key, std::vector<std::string>& names) {
  names.clear();
  if (!CheckSettingsKey(key, "Registry value listing")) return false;
  std::shared_ptr<platform::RegistryStore> store = platform::RegistryStore::Default();
  if (!store || !store->KeyExists(platform::Hive::LocalMachine, key)) {
    Error(Error::WARNING, 312, -1, "Registrypath: %s", key.c_str());
    return false;
  }
  for (platform::RegValue& value : store->Values(platform::Hive::LocalMachine, key))
    names.push_back(std::move(value.name));
  return true;
}
