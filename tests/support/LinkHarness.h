// LinkHarness: the whole GUI side of the program for end-to-end tests: a TestEnvironment
// (temporary registry, working directory, manual clock), a Kommunikator whose own
// MachineFactory builds FakeMachines for "MachineSMTest" (MachineType 777) and
// FakeWorkflowManagers, and the two GUI listeners on free ports (the registry's
// "GUIPort1" and "GUIPort2" set to 0). Tests talk to it with guiclient::Client.
//
// Every machine and workflow manager the factory builds gets a CallLog of its own, kept
// here in build order, so a test can look at a machine after it was deleted. A test
// configures each new machine in OnMachine (called on the building thread, before the
// machine is handed out) and may hold builds at a gate (HoldBuilds / ReleaseBuilds).
//
// The platform's power-off command is replaced by "true" for the harness's life, so a
// shut-down with the computer (GUI code 1330) never powers the test machine off.
//
// One harness per test; construct and destroy on the test's thread.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "app/guilink/GuiDispatch.h"
#include "app/Kommunikator.h"
#include "app/MachineFactory.h"
#include "app/guilink/SocketStarter.h"
#include "tests/support/TestEnvironment.h"
#include "platform/Event.h"
#include "tests/support/CallLog.h"
#include "tests/support/FakeMachine.h"
#include "tests/support/FakeWorkflowManager.h"
#include "tests/support/GuiClient.h"

class LinkHarness {
 public:
  struct Config {
    int32_t machineType = 777;  // written as "MachineType"; negative: left missing
    int32_t automationType = 0;
    int headCount = 2;
    bool withWorkflowManager = true;
    bool startListeners = true;
    uint32_t maxCommandThreads = 32;
    std::shared_ptr<const DispatchTable> dispatch;  // null: the program's table
    int64_t meterStartDelayMs = 0;
    int64_t meterMemoryPeriodMs = 50;
    int64_t machineReleaseBoundMs = 10000;
    int64_t commandEndBoundMs = MessageProcessor::kCommandEndBoundMs;
  };

  LinkHarness() : LinkHarness(Config{}) {}
  explicit LinkHarness(Config config);
  ~LinkHarness();
  LinkHarness(const LinkHarness&) = delete;
  LinkHarness& operator=(const LinkHarness&) = delete;

  TestEnvironment& Env() { return env_; }
  MachineFactory& Factory() { return factory_; }
  Kommunikator& K() { return *kommunikator_; }
  // The owner lets the Kommunikator go now (listeners first, as at the program's end);
  // K() is not to be used after it. The environment stays for the test's checks.
  void ReleaseKommunikator();
  SocketStarter& Listeners() { return *listeners_; }
  uint16_t Port(int which) const;
  std::unique_ptr<guiclient::Client> Connect(int which = 0) const;

  // Called with every new FakeMachine before the factory returns it.
  void OnMachine(std::function<void(FakeMachine&)> configure);
  // Builds wait at the gate until ReleaseBuilds (bounded by 10 s).
  void HoldBuilds();
  void ReleaseBuilds();
  // True once a build is waiting at the gate (bounded wait).
  bool WaitBuildHeld(int64_t timeoutMs = 5000);

  // Logs of the machines and workflow managers built so far, oldest first.
  std::vector<std::shared_ptr<CallLog>> MachineLogs() const;
  std::vector<std::shared_ptr<CallLog>> WorkflowLogs() const;
  int MachinesBuilt() const;
  // The current machine as the fake it is (null without one); holds it while used.
  std::shared_ptr<FakeMachine> Machine() const;

  // True once no GUI command runs in the message processor; false after boundMs of real time.
  bool WaitCommandsDone(int64_t boundMs = 5000);

  // The codes' reports in the error list.
  static int CountReports(int32_t code, const std::string& infoPart = {});
  // Connects as the GUI, empties the error list and sends the GUI's Init (code 1310);
  // false, with the client's error, when it was not answered.
  bool InitFromGui(std::string* error);

 private:
  TestEnvironment env_;
  std::vector<std::string> savedPowerOff_;
  MachineFactory factory_;
  Config config_;
  mutable std::mutex mutex_;
  std::function<void(FakeMachine&)> configure_;
  std::vector<std::shared_ptr<CallLog>> machineLogs_;
  std::vector<std::shared_ptr<CallLog>> workflowLogs_;
  bool holdBuilds_ = false;
  platform::Event gate_{platform::Event::Reset::Manual};
  platform::Event held_{platform::Event::Reset::Manual};
  Kommunikator::Owner kommunikator_;
  std::unique_ptr<SocketStarter> listeners_;
};
