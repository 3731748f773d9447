/*
 * Runs the program from start to exit code. Run hands the command line to InitInstance, which
 * returns only when the chosen road has ended, and then lets ExitInstance tear down. The two share
 * road_, exitCode_, canOpened_ and windowCreated_, so that the window and the CAN bus are closed
 * only where the start got as far as opening them. An Error thrown during the start passes through
 * Run without reaching ExitInstance.
 */
#include "app/COrvantaApp.h"

#include "app/Error.h"
#include "app/FileVersion.h"
#include "app/ProgramSettings.h"
#include "app/RegistryAccess.h"
#include "platform/LastError.h"
#include "platform/Path.h"
#include "platform/Process.h"
#include "platform/Registry.h"

namespace {

const std::string kCanKey = std::string(kRegistryRootKey) + "IO-Config\\CAN\\";

}  // namespace

COrvantaApp::COrvantaApp(Environment environment) : env_(std::move(environment)) {}

// The message box pointer goes first, since the toolkit that owns the box may end after this
// object. The rest goes in the reverse order of RunMainRoad: listeners, then the dialog, then the
// command runner the dialog refers to. After ExitInstance the pointers are already null and the
// resets do nothing.
COrvantaApp::~COrvantaApp() {
  SetTerminateMessageBox(nullptr);
  listeners_.reset();
  mainDialog_.reset();
  commands_.reset();
}

bool COrvantaApp::IsMotorTestCommandLine(const std::vector<std::string>& arguments) {
  return arguments.size() == 1 && arguments[0] == kMotorTestArgument;
}

int COrvantaApp::Run(const std::vector<std::string>& arguments) {
  // The result is false on each path, a second instance included, so it decides nothing; the
  // outcome travels through exitCode_.
  InitInstance(arguments);
  return ExitInstance();
}

bool COrvantaApp::InitInstance(const std::vector<std::string>& arguments) {
  // Set before the handler is installed, so the handler finds a message box from its first moment.
  SetTerminateMessageBox(&env_.toolkit->MessageBox());
  terminateHandler_ = std::make_unique<TerminateHandlerScope>(&SecondTerminateHandler);
  Error(748, "", Error::INFO);
  ApplyRealtimePriority();

  bool alreadyExists = false;
  std::unique_ptr<platform::SingleInstanceLock> instance =
      platform::SingleInstanceLock::Create(env_.lockName, alreadyExists);
  if (!instance) throw Error(2008, "COrvantaApp::InitInstance", Error::FATAL, platform::GetLastError());
  if (alreadyExists) {
    road_ = Road::SecondInstance;
    exitCode_ = kExitSecondInstance;
    env_.toolkit->MessageBox().Show(kSecondInstanceText, MessageBoxInterface::Buttons::Ok);
    return false;
  }

  ProgramSettings::Apply();
  OpenCanBus();
  if (IsMotorTestCommandLine(arguments)) {
    road_ = Road::MotorTest;
    RunMotorTest();
  } else {
    road_ = Road::Main;
    RunMainRoad();
  }
  return false;  // the lock is released here, as the dialog has ended
}

// A nonzero value means raised priority. When the value cannot be read, 1 is set again, whatever
// the failed read left in the variable, and written back. The closing DEBUG line names the
// setting; a refused raise has its own 2019 report before it.
void COrvantaApp::ApplyRealtimePriority() {
  RegistryAccess registry;
  uint32_t realtime = 1;
  if (!registry.ReadDword(kRegistryRootKey, kRealtimeValue, realtime, true)) {
    realtime = 1;
    registry.WriteDword(kRegistryRootKey, kRealtimeValue, realtime);
  }
  if (realtime != 0) {
    // An ordinary account may not raise itself: reported, and the start goes on.
    if (!platform::SetProcessPriority(platform::Priority::AboveNormal))
      Error(2019, "COrvantaApp::InitInstance", Error::WARNING, platform::GetLastError());
    Error(2029, "Running Realtime", Error::DEBUG);
  } else {
    Error(2029, "Running Non-Realtime", Error::DEBUG);
  }
}

void COrvantaApp::OpenCanBus() {
  if (env_.canBus == nullptr) return;
  // The value's presence counts, whatever its type.
  std::shared_ptr<platform::RegistryStore> store = platform::RegistryStore::Default();
  // Without a registry store or the value the bus stays shut and canOpened_ stays false, so
  // ExitInstance does not call Close.
  if (!store || !store->GetValue(platform::Hive::LocalMachine, kCanKey, "ApplicationName")) return;
  canOpened_ = env_.canBus->Open();
}

void COrvantaApp::RunMotorTest() {
  // Calling an empty std::function would throw std::bad_function_call, hence the test.
  if (env_.motorTest) {
    env_.motorTest(*this);
    return;
  }
  Error(2029, "COrvantaApp: the motor test dialog is not part of this program yet; nothing was started",
        Error::DEBUG);
}

void COrvantaApp::WriteRegistryStamps() {
  RegistryAccess registry;
  const std::string version = FileVersion().GetVersionText();
  if (!registry.WriteString(kRegistryRootKey, kVersionValue, version))
    Error(2029, "COrvantaApp::InitInstance: \"Orvanta Version\" could not be written", Error::WARNING);
  // Names of up to 15 characters pass whole; one of 20 loses its last 5.
  const std::string machineName = env_.kommunikator->GetComputerName().substr(0, kMachineNameLength);
  if (!registry.WriteString(kRegistryRootKey, kMachineNameValue, machineName))
    Error(2029, "COrvantaApp::InitInstance: \"MachineName\" could not be written", Error::WARNING);
}

void COrvantaApp::RunMainRoad() {
  if (!platform::MakeDirectory("logs"))
    Error(2030, "logs", Error::WARNING, platform::GetLastError());

  commands_ = std::make_unique<CommandRunner>(env_.toolkit->OutputWindows(), env_.commandEndBoundMs);
  mainDialog_ = std::make_unique<COrvantaDlg>(env_.toolkit->MessageBox(), *commands_);
  if (!env_.toolkit->CreateMainWindow(*mainDialog_)) throw Error(10001, "No Dialog!", Error::FATAL);
  // Set only after the window exists; the second instance and the motor test leave it false, and
  // ExitInstance then skips DestroyMainWindow.
  windowCreated_ = true;
  mainDialog_->AppendText(mainDialog_->StartupText());
  Error(2029, "Orvix " + FileVersion().GetVersionText() + " for Linux, built with g++ " __VERSION__, Error::DEBUG);
  WriteRegistryStamps();

  // A connection thread let go at its listener's bound keeps its share of the Kommunikator.
  std::shared_ptr<Kommunikator> kommunikator = env_.kommunikator->shared_from_this();
  // shared_from_this works only if a shared_ptr already owns the Kommunikator, so the raw pointer
  // in the environment must come from such an owner.
  listeners_ = std::make_unique<SocketStarter>(
      [kommunikator](const std::string& text, const std::string& peer) {
        return kommunikator->ProcessMessage(text, peer);
      });
  listeners_->Start();
  // The ports are read now because the report after the loop needs them when the listeners no
  // longer exist.
  const unsigned first = listeners_->First().BoundPort();
  const unsigned second = listeners_->Second().BoundPort();
  Error(Error::INFO, 1205, -1, "GUI-Communication: listening on ports %u and %u", first, second);

  env_.toolkit->RunMainWindow();

  // The GUI can send nothing more once its listeners are gone; only then the diagnostics
  // end and, in ExitInstance, the machine.
  listeners_.reset();
  Error(Error::INFO, 1205, -1, "GUI-Communication: listeners on ports %u and %u ended", first, second);
  commands_->EndAll();
  Error(2029, "COrvantaApp: diagnostic commands ended", Error::DEBUG);
}

// The machine is shut down before the dialog, the command runner and the CAN bus go. The window is
// destroyed before the dialog it was created with, and the dialog before its runner. Each flag is
// cleared after use, so window and bus are not closed twice.
int COrvantaApp::ExitInstance() {
  Error(2029, "COrvantaApp::ExitInstance: machine shut-down", Error::DEBUG);
  env_.kommunikator->ShutdownForExit();
  if (windowCreated_) env_.toolkit->DestroyMainWindow();
  windowCreated_ = false;
  mainDialog_.reset();
  commands_.reset();
  if (canOpened_) env_.canBus->Close();
  canOpened_ = false;
  Error(2029, "COrvantaApp::ExitInstance done", Error::DEBUG);
  return exitCode_;
}
