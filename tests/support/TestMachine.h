// TestMachine: the smallest machine on the abstract Machine (header-only, tests only):
// every operation the base leaves to the machine types records its name and gives a
// plain answer, so a test sees the base's own behaviour. Parts are attached by the test.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "machine/Machine.h"

// A machine built as MachineFactory::Build builds one: the whole object, then its threads.
template <class M, class... Args>
std::unique_ptr<M> BuildMachine(Args&&... args) {
  std::unique_ptr<M> machine = std::make_unique<M>(std::forward<Args>(args)...);
  machine->StartMachineThreads();
  return machine;
}

class TestMachine : public Machine {
 public:
  TestMachine() = default;
  explicit TestMachine(Parts parts) { AttachParts(std::move(parts)); }
  // A machine built from the registry, as the machine types build theirs.
  TestMachine(bool firstInitialisation, JobQueue& queue, MachineOptions options)
      : Machine(firstInitialisation, queue, std::move(options)) {}
  void Attach(Parts parts) { AttachParts(std::move(parts)); }
  using Machine::BuildHealthWatch;
  using Machine::StartHealthStatusThread;
  using Machine::StopHealthStatusThread;

  // The heads GetHeadCount and GetHead answer (none by default). Set before use.
  std::vector<ExposureHeadInterface*> heads;

  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // A move by coordinates, as SetPosition (head, x, y, wait) got it.
  struct Move {
    int32_t head;
    int32_t x;
    int32_t y;
    bool wait;
    bool operator==(const Move&) const = default;
  };
  std::vector<Move> Moves() {
    std::lock_guard lock(mutex_);
    return moves_;
  }
  // Runs inside each move by coordinates, after it is recorded. Set before use.
  std::function<void(const Move&)> onMove;
  // The named positions GetHeadPosition answers; any other gives (0, 0).
  void SetHeadPosition(int32_t head, int32_t positionId, POSITIONSTRUCT position) {
    std::lock_guard lock(mutex_);
    positions_[{head, positionId}] = position;
  }
  void GetHeadPosition(POSITIONSTRUCT& out, int32_t head, int32_t positionId) override {
    std::lock_guard lock(mutex_);
    const auto it = positions_.find({head, positionId});
    out = it != positions_.end() ? it->second : POSITIONSTRUCT(0, 0);
  }

  void DoPreCondition() override { Record("DoPreCondition"); }
  void DoPostCondition() override { Record("DoPostCondition"); }
  void SwitchHeadPower(bool on) override { Record(on ? "SwitchHeadPower on" : "SwitchHeadPower off"); }
  // What IsExposureRunning answers.
  std::atomic<bool> exposing{true};
  void HandleErrors(uint32_t) override { Record("HandleErrors"); }
  bool IsAutomaticErrorHandling() override {
    Record("IsAutomaticErrorHandling");
    return true;
  }
  int GetHeadCount() override {
    Record("GetHeadCount"); return static_cast<int>(heads.size());
  }
  ExposureHeadInterface* GetHead(int index) override {
    Record("GetHead");
    return index >= 0 && index < static_cast<int>(heads.size()) ? heads[static_cast<size_t>(index)] : nullptr;
  }
  void StartExposure() override {
    Record("StartExposure");
  }
  void CancelExposure() override {
    Record("CancelExposure");
  }
  void AbortExposure() override {
    Record("AbortExposure");
  }
  bool IsExposureRunning() override {
    Record("IsExposureRunning"); return exposing.load();
  }
  void SetRepeatExposure(bool) override {
    Record("SetRepeatExposure");
  }
  void SetDisableVacuum(bool) override {
    Record("SetDisableVacuum");
  }
  bool IsHeadControlEnabledWhileExposing() override {
    Record("IsHeadControlEnabledWhileExposing"); return true;
  }
  void StartAutoExposure() override {
    Record("StartAutoExposure");
  }
  void StopAutoExposure() override {
    Record("StopAutoExposure");
  }
  int32_t GetAutoStartState() override {
    Record("GetAutoStartState"); return 0;
  }
  void SetAutoStartReadyOutput(bool) override {
    Record("SetAutoStartReadyOutput");
  }
  void ResetAutoStartOutputs() override {
    Record("ResetAutoStartOutputs");
  }
  bool FillCurrentJobList(JobList&) override {
    Record("FillCurrentJobList"); return true;
  }
  bool ClearJobList(JobList&) override {
    Record("ClearJobList"); return true;
  }
  bool PopFirstJob(EXPOSUREJOBSTRUCT&) override {
    Record("PopFirstJob"); return true;
  }
  void GetStatus(MACHINESTATUSSTRUCT&) override {
    Record("GetStatus");
  }
  void ClearReportedStatusEvents(const MACHINESTATUSSTRUCT&) override {
    Record("ClearReportedStatusEvents");
  }
  void GetMachineConfiguration(JOBLAYOUTSTRUCT&) override {
    Record("GetMachineConfiguration");
  }
  void LogExposureStatus() override {
    Record("LogExposureStatus");
  }
  int32_t GetMachineType() override {
    Record("GetMachineType"); return 0;
  }
  bool IsEmergencyStopLatched() override {
    Record("IsEmergencyStopLatched"); return true;
  }
  bool GetCheckDMDTempBeforeWarmup() override {
    Record("GetCheckDMDTempBeforeWarmup"); return true;
  }
  bool CalibrateHead(int32_t) override {
    Record("CalibrateHead"); return true;
  }
  bool CalibrateHeads(bool) override {
    Record("CalibrateHeads"); return true;
  }
  void ResetHeadLogic() override {
    Record("ResetHeadLogic");
  }
  bool SetPosition(int32_t, POSITIONSTRUCT, bool) override {
    Record("SetPosition"); return true;
  }
  bool SetPosition(int32_t, int32_t, bool) override {
    Record("SetPosition"); return true;
  }
  bool SetPosition(int32_t head, int32_t x, int32_t y, bool wait) override {
    Record("SetPosition");
    const Move move{head, x, y, wait};
    {
      std::lock_guard lock(mutex_);
      moves_.push_back(move);
    }
    if (onMove) onMove(move);
    return true;
  }
  bool HeadCommand(int32_t, int32_t, int32_t, const std::string&, const ParameterTriple&) override {
    Record("HeadCommand"); return true;
  }
  bool HeadCommandAll(int32_t, const ParameterTriple&) override {
    Record("HeadCommandAll"); return true;
  }
  bool GetHeadData(int32_t, int32_t, std::string&) override {
    Record("GetHeadData"); return true;
  }
  bool SetHeadData(int32_t, int32_t, HeadDataRecord*) override {
    Record("SetHeadData"); return true;
  }
  void Shutdown() override {
    Record("Shutdown");
  }
  void MoveHeadsToPark() override {
    Record("MoveHeadsToPark");
  }
  void StartTestMoves(const TestMoveRecord&) override {
    Record("StartTestMoves");
  }
  void StopTestMoves() override {
    Record("StopTestMoves");
  }
  bool SetFocusParameter(int32_t, int32_t, int32_t) override {
    Record("SetFocusParameter"); return true;
  }
  bool ExecuteFocusCmd(int32_t, int32_t, int32_t) override {
    Record("ExecuteFocusCmd"); return true;
  }
  bool ExecuteBumpCommand(int32_t, const std::string&) override {
    Record("ExecuteBumpCommand"); return true;
  }
  void DropOnDock(int32_t) override {
    Record("DropOnDock");
  }
  void ExecuteMachineCommand(int32_t) override {
    Record("ExecuteMachineCommand");
  }
  void SetLaserStatusLamp(bool) override {
    Record("SetLaserStatusLamp");
  }
  CoolerProxyInterface* GetCooler() override {
    Record("GetCooler"); return nullptr;
  }

 protected:
  void Record(const std::string& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
  }

 private:

  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<Move> moves_;
  std::map<std::pair<int32_t, int32_t>, POSITIONSTRUCT> positions_;
};

// A test machine built from the registry whose construction, heads and exposure start
// are the base's own; the exposure body counts its runs and, held, waits (not
// alertably, as a body busy with the hardware would) until Release.
class BuiltTestMachine : public TestMachine {
 public:
  using TestMachine::TestMachine;
  ~BuiltTestMachine() noexcept(false) override {
    Machine::StopAutoExposure();
    StopHealthStatusThread();
    EndExposureThread();
  }
  void StartExposure() override { Machine::StartExposure(); }
  void CancelExposure() override { Machine::CancelExposure(); }
  void AbortExposure() override { Machine::AbortExposure(); }
  bool IsExposureRunning() override { return Machine::IsExposureRunning(); }
  bool FillCurrentJobList(JobList& list) override { return Machine::FillCurrentJobList(list); }
  bool PopFirstJob(EXPOSUREJOBSTRUCT& job) override { return Machine::PopFirstJob(job); }
  void Shutdown() override { Machine::Shutdown(); }
  int GetHeadCount() override { return Machine::GetHeadCount(); }
  ExposureHeadInterface* GetHead(int index) override { return Machine::GetHead(index); }
  void DropOnDock(int32_t dock) override { Machine::DropOnDock(dock); }
  void SetRepeatExposure(bool on) override { Machine::SetRepeatExposure(on); }
  void SetDisableVacuum(bool on) override { Machine::SetDisableVacuum(on); }
  void StartAutoExposure() override { Machine::StartAutoExposure(); }
  void StopAutoExposure() override { Machine::StopAutoExposure(); }
  int32_t GetAutoStartState() override { return Machine::GetAutoStartState(); }
  void GetStatus(MACHINESTATUSSTRUCT& status) override { Machine::GetStatus(status); }

  void Hold() { hold = true; }
  void Release() { release = true; }
  std::atomic<bool> hold{false};
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  std::atomic<int> bodies{0};

 protected:
  void ExposureThread() override {
    ++bodies;
    started = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (hold && !release && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

// A TestMachine whose status is the base's own (its automatic start idle, state 1), with
// the queue's length and the manual operation as the test sets them.
class StatusTestMachine : public TestMachine {
 public:
  void GetStatus(MACHINESTATUSSTRUCT& status) override { Machine::GetStatus(status); }
  void ClearReportedStatusEvents(const MACHINESTATUSSTRUCT& status) override {
    Machine::ClearReportedStatusEvents(status);
  }
  bool IsManualOperationAllowed() override { return manualAllowed.load(); }
  int32_t GetQueuedJobCount() override { return queuedJobs.load(); }
  int32_t GetAutoStartState() override { return 1; }
  using Machine::MarkDestroying;
  std::atomic<bool> manualAllowed{true};
  std::atomic<int32_t> queuedJobs{0};
};
