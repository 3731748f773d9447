// COrvantaApp: the application object. InitInstance runs the program's one "modal
// dialog" (the main dialog with the GUI listeners, or the motor test) and ExitInstance
// tears down in order; main() calls Run, which does both and gives the exit code.
//
// InitInstance, in this order:
//   second terminate handler; 748 INFO; "Realtime Priority [bool]" (DWORD under the root
//   key, default 1 written back; set: process priority above normal, 2019 WARNING when
//   refused; 2029 DEBUG "Running Realtime" / "Running Non-Realtime"); the single-instance
//   lock "onlyOneOrvantaApp" (2008 FATAL thrown when it cannot be made; held by another
//   process: the message "Attention !\nOnly one instance of Veltrum Software is allowed.",
//   nothing else is done and the exit code is 1); the program table's entries from the
//   registry (ProgramSettings); the CAN bus opened when
//   "IO-Config\CAN\ApplicationName" exists; then
//   - command line exactly "/MotorTestOnly": the motor test (no listener, no registry
//     stamps); otherwise the main road:
//   - the "logs" folder; the main dialog (10001 FATAL "No Dialog!" thrown when its window
//     cannot be made) with the release text as its first line; 2029 DEBUG build text;
//     "Orvanta Version" and "MachineName" written under the root key; the two GUI
//     listeners (SocketStarter, 1205 INFO with the ports they listen on); the dialog runs
//     until a confirmed exit; then the listeners end (1205 INFO), then the diagnostics'
//     command threads (2029 DEBUG).
// ExitInstance: 2029 DEBUG "COrvantaApp::ExitInstance: machine shut-down" and
// Kommunikator::ShutdownForExit (running GUI commands ended, machine shut down and
// deleted); the main dialog deleted; the CAN bus closed when it was opened.
//
// The CAN bus is opened only once this process is known to be the only instance, so a
// second start touches nothing of the first.
//
// All on the main thread. The Kommunikator, the toolkit and the CAN hook must outlive
// the object.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>
#include "app/interfaces/CanBusHook.h"
#include "app/COrvantaDlg.h"
#include "app/CommandRunner.h"
#include "app/DialogToolkit.h"
#include "app/Kommunikator.h"
#include "app/guilink/SocketStarter.h"
#include "app/TerminateHandlers.h"
#include "platform/SingleInstance.h"

class COrvantaApp {
 public:
  enum class Road { NotStarted, SecondInstance, MotorTest, Main };

  static constexpr int kExitOk = 0;
  static constexpr int kExitSecondInstance = 1;
  static constexpr const char* kInstanceLockName = "onlyOneOrvantaApp";
  static constexpr const char* kSecondInstanceText = "Attention !\nOnly one instance of Veltrum Software is allowed.";
  static constexpr const char* kMotorTestArgument = "/MotorTestOnly";
  static constexpr const char* kRealtimeValue = "Realtime Priority [bool]";
  static constexpr const char* kVersionValue = "Orvanta Version";
  static constexpr const char* kMachineNameValue = "MachineName";
  // "MachineName" holds at most this much of the computer name (a Windows computer name).
  static constexpr size_t kMachineNameLength = 15;

  // The motor test: runs the motor test dialog until it is closed, and ends every thread
  // it started before it returns.
  using MotorTest = std::function<void(COrvantaApp&)>;

  struct Environment {
    Kommunikator* kommunikator = nullptr;  // required
    DialogToolkit* toolkit = nullptr;      // required
    CanBusHook* canBus = nullptr;          // null: no CAN bus manager in this program
    MotorTest motorTest;                   // null: the stand-in that reports and returns
    std::string lockName = kInstanceLockName;
    int64_t commandEndBoundMs = CommandRunner::kDefaultEndBoundMs;
  };

  explicit COrvantaApp(Environment environment);
  ~COrvantaApp();
  COrvantaApp(const COrvantaApp&) = delete;
  COrvantaApp& operator=(const COrvantaApp&) = delete;

  // Always false (as the framework's: no message loop follows). Throws what cannot be
  // handled (2008, 10001 "No Dialog!"); the terminate handler takes it.
  bool InitInstance(const std::vector<std::string>& arguments);
  // The exit code: 0, or kExitSecondInstance.
  int ExitInstance();
  int Run(const std::vector<std::string>& arguments);

  Road GetRoad() const { return road_; }
  // While the main dialog runs: the dialog and the listeners (null otherwise).
  COrvantaDlg* MainDialog() const { return mainDialog_.get(); }
  SocketStarter* Listeners() const { return listeners_.get(); }
  Kommunikator& GetKommunikator() const { return *env_.kommunikator; }
  DialogToolkit& Toolkit() const { return *env_.toolkit; }

  // True for exactly one argument equal to "/MotorTestOnly" (byte for byte).
  static bool IsMotorTestCommandLine(const std::vector<std::string>& arguments);

 private:
  void ApplyRealtimePriority();
  void OpenCanBus();
  void RunMainRoad();
  void RunMotorTest();
  void WriteRegistryStamps();

  Environment env_;
  Road road_ = Road::NotStarted;
  int exitCode_ = kExitOk;
  bool canOpened_ = false;
  bool windowCreated_ = false;
  std::unique_ptr<TerminateHandlerScope> terminateHandler_;  // the second handler
  std::unique_ptr<CommandRunner> commands_;  // before the dialog, which starts commands
  std::unique_ptr<COrvantaDlg> mainDialog_;
  std::unique_ptr<SocketStarter> listeners_;
};
