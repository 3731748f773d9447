// Fakes of the trigger-card, focus and projector APIs on the real HwAPI base, for tests
// of the HwManager: each records its device calls in a CallLog ("Trigger.SetLastTrigger()")
// and counts its strips. The projector fake may drive a real ProjectorHw (a formatter
// board or its simulator): each strip's image goes up with LoadData, each strip start runs
// the board's list at 0x4000 of bank 0, PauseUpdate and ContinueUpdate are the
// ProjectorHw's, as in the projector API. Header-only; link orvix_exposure_hw and
// orvix_test_support.
//
// Knobs (set before the threads can reach them):
// - holdAtStrip / holdGate / held: the strip whose exposure waits for holdGate; held is
//   signalled when it is reached. Trigger and focus: their exposure is not ready while
//   held. Projector: its strip start waits in Cmd_ExposeStrip and, when the API is no
//   longer running afterwards (cancelled meanwhile), starts nothing on the board.
// - position (trigger): the card's position counter.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include "exposure_hw/ExposerDebugOptionsInterface.h"
#include "exposure_hw/FormatterStartData.h"
#include "exposure_hw/HwManagerApis.h"
#include "exposure_hw/ProjectorHw.h"
#include "platform/Event.h"
#include "platform/Waitable.h"
#include "tests/support/CallLog.h"

template <class Base>
class FakeStripApi : public Base {
 public:
  FakeStripApi(const char* name, HwType kind, int head, ExposureStripFifoInterface* fifo,
               std::shared_ptr<HwEventSet> events, std::shared_ptr<CallLog> log)
      : Base(kind, head, fifo, std::move(events)), name_(name), log_(std::move(log)) {}

  bool GetIsActive() override { return true; }
  bool Upd_DoPreCondition() override { return Record("Upd_DoPreCondition"); }
  bool Upd_UpdateStrip(ExposureStrip) override {
    ++uploads;
    return true;
  }
  bool Upd_DoPostCondition() override { return Record("Upd_DoPostCondition"); }
  bool Cmd_DoPreCondition() override { return Record("Cmd_DoPreCondition"); }
  bool Cmd_ExposeStrip() override {
    const int n = ++started;
    if (n == holdAtStrip && held != nullptr) held->Set();
    if (n == failAtStrip) {
      this->SetError(4108);
      return false;
    }
    return true;
  }
  bool Cmd_IsExposureReady(bool& ready) override {
    ready = !(started == holdAtStrip && holdGate != nullptr && !holdGate->IsSet());
    return true;
  }
  bool Cmd_DoPostCondition() override { return Record("Cmd_DoPostCondition"); }
  bool Cnc_Stop() override { return Record("Cnc_Stop"); }
  bool Cnc_Clear() override { return Record("Cnc_Clear"); }
  void ExecuteCommand(uint32_t command) override {
    if (onExecuteCommand) onExecuteCommand(command);
    log_->Add(FormatCall(name_, "ExecuteCommand", command));
  }
  bool GetStatusText(std::string& text) override {
    log_->Add(FormatCall(name_, "GetStatusText", text));
    text = statusText;
    return true;
  }

  std::atomic<int> uploads{0};
  std::atomic<int> started{0};
  std::string statusText;  // what GetStatusText answers
  std::function<void(uint32_t)> onExecuteCommand;  // runs before ExecuteCommand is recorded
  int holdAtStrip = 0;
  int failAtStrip = 0;  // the strip whose start fails with 4108 (0: none)
  platform::Event* holdGate = nullptr;  // manual-reset, owned by the test
  platform::Event* held = nullptr;

 protected:
  bool Record(const char* what) {
    log_->Add(FormatCall(name_, what));
    return true;
  }
  const char* name_;
  std::shared_ptr<CallLog> log_;
};

// A head's debug option word as the test sets it (0: no option).
class FakeDebugOptions : public ExposerDebugOptionsInterface {
 public:
  uint32_t GetExposerDebugOptions() override { return word.load(); }
  std::atomic<uint32_t> word{0};
};

class FakeTriggerAPI : public FakeStripApi<TriggerAPIInterface> {
 public:
  FakeTriggerAPI(int head, ExposureStripFifoInterface* fifo, std::shared_ptr<HwEventSet> events,
                 std::shared_ptr<CallLog> log)
      : FakeStripApi("Trigger", HwType::Trigger, head, fifo, std::move(events), std::move(log)) {}
  ~FakeTriggerAPI() override { EndThreads(); }
  void SetLastTrigger(platform::Waitable*) override { Record("SetLastTrigger"); }
  void PauseInstructionUpload() override { Record("PauseInstructionUpload"); }
  void ContinueInstructionUpload() override { Record("ContinueInstructionUpload"); }
  int32_t GetPosition() override { return position; }
  int32_t GetPositionOffset(int32_t y) override {
    log_->Add(FormatCall(name_, "GetPositionOffset", y));
    position = y;
    return 0;
  }
  std::atomic<int32_t> position{0};
};

class FakeFocusAPI : public FakeStripApi<FocusAPIInterface> {
 public:
  FakeFocusAPI(int head, ExposureStripFifoInterface* fifo, std::shared_ptr<HwEventSet> events,
               std::shared_ptr<CallLog> log)
      : FakeStripApi("Focus", HwType::ZDrive, head, fifo, std::move(events), std::move(log)) {}
  ~FakeFocusAPI() override { EndThreads(); }
  void CompensateFocusShift() override { Record("CompensateFocusShift"); }
  bool DoPostCondition() override { return Record("DoPostCondition"); }
  bool GetFocusConfig(FOCUSCONFIGSTRUCT&) override { return Record("GetFocusConfig"); }
  bool SetConfig(uint32_t index, uint32_t value) override {
    log_->Add(FormatCall(name_, "SetConfig", index, value));
    return true;
  }
  bool TestCommunication(uint32_t code, uint32_t value) override {
    log_->Add(FormatCall(name_, "TestCommunication", code, value));
    return true;
  }
  int32_t GetFocusMode() override { return 3; }
};

class FakeProjectorAPI : public FakeStripApi<ProjectorAPIInterface> {
 public:
  static constexpr uint32_t kListAddress = 0x4000;

  // hw: a connected ProjectorHw that outlives the API, or null.
  FakeProjectorAPI(int head, ExposureStripFifoInterface* fifo, std::shared_ptr<HwEventSet> events,
                   std::shared_ptr<CallLog> log, ProjectorHw* hw)
      : FakeStripApi("Projector", HwType::Projector, head, fifo, std::move(events), std::move(log)), hw_(hw) {}
  ~FakeProjectorAPI() override { EndThreads(); }

  bool Upd_UpdateStrip(ExposureStrip) override {
    if (hw_ != nullptr) {
      static const uint8_t image[0x400] = {0x5A};
      if (hw_->LoadData(0, image, sizeof image, true, false) != sizeof image) return false;
    }
    ++uploads;
    return true;
  }
  bool Cmd_ExposeStrip() override {
    const int n = ++started;
    if (n == holdAtStrip && holdGate != nullptr) {
      if (held != nullptr) held->Set();
      platform::WaitOne(*holdGate, platform::kInfinite, true);
      // Cancelled meanwhile: nothing is started; the command thread then takes the cancel.
      if (GetStatus() != HwStatus::Running) return true;
    }
    if (hw_ == nullptr) return true;
    hw_->ContinueUpdate();
    FORMATTERSTARTDATA start;
    start.instructionAddress = kListAddress;
    start.runMode = 1;
    start.stripIndex = static_cast<uint16_t>(n);
    return hw_->StartAt(start, false);
  }
  bool Cmd_IsExposureReady(bool& ready) override {
    ready = true;
    return true;
  }
  bool Cnc_Stop() override {
    if (onStop) onStop();
    if (hw_ != nullptr) hw_->Stop(false);
    return Record("Cnc_Stop");
  }
  void PauseUpdate() override {
    Record("PauseUpdate");
    if (hw_ != nullptr) hw_->PauseUpdate();
  }
  void ContinueUpdate() override {
    Record("ContinueUpdate");
    if (hw_ != nullptr) hw_->ContinueUpdate();
  }
  bool RestartFormatter() override { return Record("RestartFormatter"); }
  bool ShowTestPic(unsigned char*, unsigned int, unsigned int) override { return Record("ShowTestPic"); }
  bool CancelTestPic() override { return Record("CancelTestPic"); }
  bool IsNewFormatter() override { return hw_ != nullptr && hw_->IsNewFormatter(); }

  std::function<void()> onStop;  // runs first in Cnc_Stop (a board slow to stop)

 private:
  ProjectorHw* const hw_;
};
