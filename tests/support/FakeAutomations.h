// Recording fakes of the automations a machine type owns, one per seam, for the tests
// of the machine types. Actions are recorded in the CallLog ("Automation85Z.Load(2)"),
// answers are scripted through public members (waitLoadRunning 4, a refused Load with
// loadAnswer = false). Each fake overrides only the command-interface slots its real
// automation overrides, so the others keep the base's 10000 reports. Header-only.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/JobList.h"
#include "automation/framework/Automation323Interface.h"
#include "automation/framework/Automation564Interface.h"
#include "automation/framework/Automation66X3Interface.h"
#include "automation/framework/Automation85ZInterface.h"
#include "automation/framework/AutomationUnloader6663Interface.h"
#include "automation/framework/AutomationUnloaderInterface.h"
#include "automation/framework/Loader564Interface.h"
#include "automation/framework/PaperGripper564Interface.h"
#include "automation/framework/Puncher564Interface.h"
#include "automation/framework/UnloadPositionInterface.h"
#include "tests/support/FakeBase.h"
#include "tests/support/FakeJudgeParts.h"

// Scripted answers every fake shares.
struct FakeAutomationAnswers {
  bool modusAnswer = true;
  bool reinitAnswer = true;
  bool loadAnswer = true;
  int waitLoadReady = LOADING_COMPLETE;
  bool checkLoadingAnswer = true;
  bool unloadAnswer = true;
  bool readyAnswer = true;
  bool waitAnswer = true;  // the automation's own waits
  bool commandAnswer = true;
};

class FakeLoader564 : public Loader564Interface, public FakeBase {
 public:
  explicit FakeLoader564(std::shared_ptr<CallLog> log = nullptr) : FakeBase("Loader564", std::move(log)) {}
  int WaitLoadRunning(int timeoutMs) override {
    Record("WaitLoadRunning", timeoutMs);
    return waitLoadRunning;
  }
  bool IsStopRequested() override { return stopRequested; }
  bool IsPlatePickedUp() override { return platePickedUp; }
  bool IsLoadAborted() override { return loadAborted; }
  bool IsLayoutEmpty() override { return layoutEmpty; }
  bool IsClearOfMagazine() override { return clearOfMagazine; }
  int waitLoadRunning = LOADING_RUNNING;
  bool stopRequested = false, platePickedUp = false, loadAborted = false, layoutEmpty = true, clearOfMagazine = true;
};

class FakePuncher564 : public Puncher564Interface {
 public:
  bool IsSafeForMagazine() override { return safe; }
  int GetSafeScanCount() override { return safeScans; }
  bool IsSPC11Controlled() override { return spc11; }
  bool safe = true;
  int safeScans = 0;
  bool spc11 = false;
};

class FakePaperGripper564 : public PaperGripper564Interface, public FakeBase {
 public:
  explicit FakePaperGripper564(std::shared_ptr<CallLog> log = nullptr) : FakeBase("PaperGripper564", std::move(log)) {}
  bool StartRemovePaper(const EXPOSUREJOBSTRUCT& job) override {
    Record("StartRemovePaper", job.jobID);
    if (startAnswer) command = kRemovePaperCommand;
    return startAnswer;
  }
  int GetCommand() override { return command; }
  bool IsPaperRemoved() override { return paperRemoved; }
  bool IsAborted() override { return aborted; }
  bool startAnswer = true;
  int command = 4128;
  bool paperRemoved = false, aborted = false;
};

class FakeUnloadPosition : public UnloadPositionInterface, public FakeBase {
 public:
  explicit FakeUnloadPosition(std::shared_ptr<CallLog> log = nullptr) : FakeBase("Unloader", std::move(log)) {}
  int32_t GetUnloadPosition(JobList jobs, bool plateEdge) override {
    Record("GetUnloadPosition", jobs.GetCount(), plateEdge);
    return position;
  }
  int32_t position = 0;
};

class FakeAutomation564 : public Automation564Interface, public FakeBase, public FakeAutomationAnswers {
 public:
  explicit FakeAutomation564(std::shared_ptr<CallLog> log = nullptr)
      : FakeBase("Automation564", std::move(log)), loader(SharedLog()), paperGripper(SharedLog()), unloader(SharedLog()) {}
  using AutomationCommandInterface::Load;
  bool ChangeAutomationModus(int mode) override { return Rec("ChangeAutomationModus", mode), modusAnswer; }
  bool Reinit() override { return Rec("Reinit"), reinitAnswer; }
  int WaitLoadReady(int ms) override { return Rec("WaitLoadReady", ms), waitLoadReady; }
  bool Unload(JobList& jobs) override { return Rec("Unload", jobs.GetCount()), unloadAnswer; }
  bool StartAutomation() override { return Rec("StartAutomation"), true; }
  void StopAutomation() override { Rec("StopAutomation"); }
  bool IsUnloaderReady(int) override { return readyAnswer; }
  bool WaitUnloaderReady(int ms) override { return Rec("WaitUnloaderReady", ms), waitAnswer; }
  bool WaitUnloadingComplete(int ms) override { return Rec("WaitUnloadingComplete", ms), waitAnswer; }
  int GetIdleState() override { return idleState; }
  void StopLoading() override { Rec("StopLoading"); }
  bool ExecuteAutomationCommand(int id, const std::string& text) override {
    return Rec("ExecuteAutomationCommand", id, text), commandAnswer;
  }
  std::string GetAutomationParameter(int code, int index) override {
    return Rec("GetAutomationParameter", code, index), parameter;
  }
  std::string SetAutomationParameter(int code, int index, const std::string& value) override {
    return Rec("SetAutomationParameter", code, index, value), "1";
  }
  bool ExecuteCassetteCommand(int command, int cassette) override {
    return Rec("ExecuteCassetteCommand", command, cassette), commandAnswer;
  }
  bool EjectCassette(int index) override { return Rec("EjectCassette", index), commandAnswer; }
  std::string GetPunchProgramName(int index) override { return "Punch" + std::to_string(index); }
  int GetPunchProgramCount() override { return punchPrograms; }
  Loader564Interface& GetLoader() override { return loader; }
  Puncher564Interface& GetPuncher() override { return puncher; }
  PaperGripper564Interface& GetPaperGripper() override { return paperGripper; }
  UnloadPositionInterface& GetUnloader() override { return unloader; }

  int idleState = 1;
  std::string parameter = "0.000000";
  int punchPrograms = 0;
  FakeLoader564 loader;
  FakePuncher564 puncher;
  FakePaperGripper564 paperGripper;
  FakeUnloadPosition unloader;

 private:
  template <class... A>
  int Rec(const char* m, const A&... a) {
    Record(m, a...);
    return 0;
  }
};

// The part both loader automations share; Base is Automation85ZInterface or Automation323Interface.
template <class Base>
class FakeLoaderAutomation : public Base, public FakeBase, public FakeAutomationAnswers {
 public:
  FakeLoaderAutomation(std::string name, std::shared_ptr<CallLog> log)
      : FakeBase(std::move(name), std::move(log)), loaderObject("Loader", SharedLog()) {}
  using AutomationCommandInterface::Load;
  bool ChangeAutomationModus(int mode) override { return Rec("ChangeAutomationModus", mode), modusAnswer; }
  bool Reinit() override { return Rec("Reinit"), reinitAnswer; }
  bool Load(JobList& jobs, int = 0) override { return Rec("Load", jobs.GetCount()), loadAnswer; }
  int WaitLoadReady(int ms) override { return Rec("WaitLoadReady", ms), waitLoadReady; }
  bool CheckLoadingPossible(JobList& jobs, JobList&) override {
    return Rec("CheckLoadingPossible", jobs.GetCount()), checkLoadingAnswer;
  }
  bool Unload(JobList& jobs) override { return Rec("Unload", jobs.GetCount()), unloadAnswer; }
  bool StartAutomation() override { return Rec("StartAutomation"), true; }
  bool EnsureAutomationRunning() override { return Rec("EnsureAutomationRunning"), true; }
  void Shutdown() override { Rec("Shutdown"); }
  bool PutPlatesBack() override { return Rec("PutPlatesBack"), true; }
  int FindCassetteForPlateType(int plateType) override { return Rec("FindCassetteForPlateType", plateType), dock; }
  void ExecuteCassetteCommand(int command, int cassette) override { Rec("ExecuteCassetteCommand", command, cassette); }
  void SetCassetteActive(int index, bool active) override { Rec("SetCassetteActive", index, active); }
  bool ExecuteAutomationCommand(int id, const std::string& text) override {
    return Rec("ExecuteAutomationCommand", id, text), commandAnswer;
  }
  bool IsUnloadReady() override { return readyAnswer; }
  bool WaitLoadRunning(int ms) override { return Rec("WaitLoadRunning", ms), waitLoadRunning; }
  AutomationMovingObjectInterface& GetLoaderObject() override { return loaderObject; }

  int dock = 0;
  bool waitLoadRunning = true;
  FakeAutomationMovingObject loaderObject;

 protected:
  template <class... A>
  int Rec(const char* m, const A&... a) {
    Record(m, a...);
    return 0;
  }
};

class FakeAutomation85Z : public FakeLoaderAutomation<Automation85ZInterface> {
 public:
  explicit FakeAutomation85Z(std::shared_ptr<CallLog> log = nullptr) : FakeLoaderAutomation("Automation85Z", std::move(log)) {}
  bool IsAutomationReady() override { return readyAnswer; }
  bool IsUnloaderIdle() override { return unloaderIdle; }
  bool IsFlatbedFree() override { return flatbedFree; }
  bool WaitUnloaderIdle(int ms) override { return Rec("WaitUnloaderIdle", ms), waitAnswer; }
  bool ReleaseFlatbedAdjusters(JobList& jobs) override { return Rec("ReleaseFlatbedAdjusters", jobs.GetCount()), adjusterUsed; }
  void ClearFlatbedAdjusterFlags() override { Rec("ClearFlatbedAdjusterFlags"); }
  bool unloaderIdle = true, flatbedFree = true, adjusterUsed = false;
};

class FakeAutomation323 : public FakeLoaderAutomation<Automation323Interface> {
 public:
  explicit FakeAutomation323(std::shared_ptr<CallLog> log = nullptr) : FakeLoaderAutomation("Automation323", std::move(log)) {}
  bool WaitUnloadReady(int ms) override { return Rec("WaitUnloadReady", ms), waitAnswer; }
  int32_t GetUnloadPosition(JobList jobs, bool plateEdge) override {
    return Rec("GetUnloadPosition", jobs.GetCount(), plateEdge), unloadPosition;
  }
  void ParkLoader() override { Rec("ParkLoader"); }
  int32_t unloadPosition = 0;
};

class FakeAutomation66X3 : public Automation66X3Interface, public FakeBase, public FakeAutomationAnswers {
 public:
  explicit FakeAutomation66X3(std::shared_ptr<CallLog> log = nullptr) : FakeBase("Automation66X3", std::move(log)) {}
  using AutomationCommandInterface::Load;
  bool ChangeAutomationModus(int mode) override { return Rec("ChangeAutomationModus", mode), modusAnswer; }
  int WaitLoadReady(int ms) override { return Rec("WaitLoadReady", ms), waitLoadReady; }
  bool Unload(JobList& jobs) override { return Rec("Unload", jobs.GetCount()), unloadAnswer; }
  void RequestStatusPrint() override { Rec("RequestStatusPrint"); }
  bool StartAutomation() override { return Rec("StartAutomation"), true; }
  void AttachIO(IOEngine&) override { Rec("AttachIO"); }
  void DetachIO() override { Rec("DetachIO"); }
  void ReadSettings() override { Rec("ReadSettings"); }
  bool IsReloadPlatesAfterAlignmentError() override { return reloadAfterAlignmentError; }
  int GetPunchProgramCount() override { return 0; }
  std::string GetPunchProgramName(int index) override { return "Punch" + std::to_string(index); }
  bool IsIdle() override { return idle; }
  bool IsAutomaticStartRequested() override { return automaticStartRequested; }
  void RequestAutomaticStart() override { Rec("RequestAutomaticStart"), automaticStartRequested = true; }
  bool IsNoPlatesFound() override { return noPlatesFound; }
  bool IsLoadingStarted() override { return loadingStarted; }
  bool IsStopped() override { return stopped; }
  bool IsJobInCassette(EXPOSUREJOBSTRUCT) override { return jobInCassette; }
  int GetAvailablePlateStacks(int plateType, std::vector<PLATESTACK_STRUCT>& stacks, bool kind) override {
    Rec("GetAvailablePlateStacks", plateType, kind);
    stacks = availableStacks;
    return static_cast<int>(stacks.size());
  }
  int WaitLoadRunning(int ms) override { return Rec("WaitLoadRunning", ms), waitLoadRunning; }
  bool WaitForUnloaderReady(int ms) override { return Rec("WaitForUnloaderReady", ms), waitAnswer; }
  bool WaitForIdle(int ms) override { return Rec("WaitForIdle", ms), waitAnswer; }
  bool WaitForUnloaderIdle(int ms) override { return Rec("WaitForUnloaderIdle", ms), waitAnswer; }
  bool IsUnloaderIdleNow() override { return idle; }
  bool IsPlateHandlerIdle() override { return idle; }
  bool IsInitialising() override { return false; }
  void ExecuteCassetteCommand(int command, int cassette) override { Rec("ExecuteCassetteCommand", command, cassette); }
  void FillCassette(int index) override { Rec("FillCassette", index); }
  bool ExecuteAutomationCommand(int id, const std::string& text) override {
    return Rec("ExecuteAutomationCommand", id, text), true;
  }
  bool ExecuteAutomationCommand(int id, const std::string& a, const std::string& b) override {
    return Rec("ExecuteAutomationCommand", id, a, b), true;
  }
  void OnCoverClosed() override { Rec("OnCoverClosed"); }

  int waitLoadRunning = LOADING_RUNNING;
  bool reloadAfterAlignmentError = false, idle = true, automaticStartRequested = false, noPlatesFound = false,
       loadingStarted = false, stopped = false, jobInCassette = true;
  std::vector<PLATESTACK_STRUCT> availableStacks;

 private:
  template <class... A>
  int Rec(const char* m, const A&... a) {
    Record(m, a...);
    return 0;
  }
};

class FakeAutomationUnloader : public AutomationUnloaderInterface, public FakeBase, public FakeAutomationAnswers {
 public:
  explicit FakeAutomationUnloader(std::shared_ptr<CallLog> log = nullptr)
      : FakeBase("AutomationUnloader", std::move(log)) {}
  bool Unload(JobList& jobs) override {
    Record("Unload", jobs.GetCount());
    return unloadAnswer;
  }
  bool WaitUnloadingComplete(int ms) override {
    Record("WaitUnloadingComplete", ms);
    return waitAnswer;
  }
  void StopAutomation() override { Record("StopAutomation"); }
  bool ExecuteAutomationCommand(int id, const std::string& text) override {
    Record("ExecuteAutomationCommand", id, text);
    return commandAnswer;
  }
};

class FakeAutomationUnloader6663 : public AutomationUnloader6663Interface, public FakeBase, public FakeAutomationAnswers {
 public:
  explicit FakeAutomationUnloader6663(std::shared_ptr<CallLog> log = nullptr)
      : FakeBase("AutomationUnloader6663", std::move(log)) {}
  bool Unload(JobList& jobs) override {
    Record("Unload", jobs.GetCount());
    return unloadAnswer;
  }
  bool WaitUnloadReady(int ms) override {
    Record("WaitUnloadReady", ms);
    return waitAnswer;
  }
  void Shutdown() override { Record("Shutdown"); }
  bool ExecuteAutomationCommand(int id, const std::string& text) override {
    Record("ExecuteAutomationCommand", id, text);
    return true;
  }
};
