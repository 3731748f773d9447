// HeadsTestMachine: a TestMachine whose head, error and command operations are the
// abstract machine's own (header-only, tests only), over FakeMachineHeads or any other
// MachineHeadInterface, with a cooler, a settable exposing flag and a stepping pacer.
#pragma once
#include <memory>
#include <vector>
#include "machine/Machine.h"
#include "platform/DrivePacer.h"
#include "tests/support/FakeCooler.h"
#include "tests/support/TestMachine.h"

class HeadsTestMachine : public TestMachine {
 public:
  using TestMachine::TestMachine;
  using Machine::Heads;  // the head part beside the fixture's own Heads(list)

  void Heads(std::vector<MachineHeadInterface*> heads) {
    headCount = static_cast<int>(heads.size());
    AttachHeads(std::move(heads));
  }
  void Pacer(platform::DrivePacer* pacer) { SetPacer(pacer); }

  std::atomic<bool> exposing{false};
  CoolerProxyInterface* cooler = nullptr;
  int headCount = 0;

  bool IsExposureRunning() override { return exposing.load(); }
  CoolerProxyInterface* GetCooler() override { return cooler; }
  int GetHeadCount() override { return headCount; }

  using Machine::SetHeadData;
  using Machine::StartTestMoves;
  // The base's own operations, not the recording ones of TestMachine.
  bool SetPosition(int32_t h, POSITIONSTRUCT p, bool w) override { return Machine::SetPosition(h, p, w); }
  bool SetPosition(int32_t h, int32_t id, bool w) override { return Machine::SetPosition(h, id, w); }
  bool SetPosition(int32_t h, int32_t x, int32_t y, bool w) override { return Machine::SetPosition(h, x, y, w); }
  void GetHeadPosition(POSITIONSTRUCT& out, int32_t h, int32_t id) override { Machine::GetHeadPosition(out, h, id); }
  void MoveHeadsToPark() override { Machine::MoveHeadsToPark(); }
  void StartTestMoves(const TestMoveRecord& p) override { Machine::StartTestMoves(p); }
  void StopTestMoves() override { Machine::StopTestMoves(); }
  bool CalibrateHeads(bool force) override { return Machine::CalibrateHeads(force); }
  void SwitchHeadPower(bool on) override { Machine::SwitchHeadPower(on); }
  bool CalibrateHead(int32_t h) override { return Machine::CalibrateHead(h); }
  bool HeadCommandAll(int32_t c, const ParameterTriple& p) override { return Machine::HeadCommandAll(c, p); }
  bool HeadCommand(int32_t c, int32_t h, int32_t v, const std::string& t, const ParameterTriple& p) override {
    return Machine::HeadCommand(c, h, v, t, p);
  }
  bool GetHeadData(int32_t c, int32_t h, std::string& t) override { return Machine::GetHeadData(c, h, t); }
  bool SetHeadData(int32_t c, int32_t h, HeadDataRecord* d) override { return Machine::SetHeadData(c, h, d); }
  bool ExecuteFocusCmd(int32_t h, int32_t c, int32_t v) override { return Machine::ExecuteFocusCmd(h, c, v); }
  bool SetFocusParameter(int32_t h, int32_t a, int32_t b) override { return Machine::SetFocusParameter(h, a, b); }
  bool ExecuteBumpCommand(int32_t id, const std::string& t) override { return Machine::ExecuteBumpCommand(id, t); }
  bool IsHeadControlEnabledWhileExposing() override { return Machine::IsHeadControlEnabledWhileExposing(); }
  void HandleErrors(uint32_t bits) override { Machine::HandleErrors(bits); }
  bool IsAutomaticErrorHandling() override { return Machine::IsAutomaticErrorHandling(); }
  void ResetHeadLogic() override { Machine::ResetHeadLogic(); }
  void ExecuteMachineCommand(int32_t code) override { Machine::ExecuteMachineCommand(code); }
  void LogExposureStatus() override { Machine::LogExposureStatus(); }
  void GetMachineConfiguration(JOBLAYOUTSTRUCT& l) override { Machine::GetMachineConfiguration(l); }
  std::string GetPunchProgramName(int32_t index) override { return "program " + std::to_string(index); }
  JOBLAYOUTSTRUCT& Layout() { return LayoutRecord(); }
};
