// FakeHwAPI: a hardware API whose device operations only record themselves in a
// CallLog ("Hw.Upd_UpdateStrip(2)" with the strip's xPos), for tests of the HwAPI base,
// its threads and hand-shakes, and of what drives them (the HwManager). Header-only;
// link orvix_exposure_hw and orvix_test_support.
//
// Knobs (set before the threads can reach them):
// - uploadGate: when set, Upd_UpdateStrip signals uploadEntered (when set) and then waits
//   for the gate, alertably (a device upload in progress) or, with blockHard, not
//   alertably (a device call that ignores the exit request). Both events belong to the
//   test and outlive the API's threads.
// - failUploadAt: the xPos of a strip whose upload fails.
// - endBounds: the bounds the destructor gives the two threads.
#pragma once
#include <atomic>
#include <memory>
#include <utility>

#include "exposure_hw/HwAPI.h"
#include "platform/Event.h"
#include "platform/Waitable.h"
#include "tests/support/CallLog.h"

class FakeHwAPI : public HwAPI {
 public:
  FakeHwAPI(HwType kind, int head, ExposureStripFifoInterface* fifo, std::shared_ptr<HwEventSet> events,
            std::shared_ptr<CallLog> log)
      : HwAPI(kind, head, fifo, std::move(events)), log_(std::move(log)) {}
  ~FakeHwAPI() override { EndThreads(endBounds.first, endBounds.second); }

  using HwAPI::SetStatusUnchecked;

  bool GetIsActive() override { return true; }
  bool Upd_DoPreCondition() override { return Record("Upd_DoPreCondition"); }
  bool Upd_UpdateStrip(ExposureStrip strip) override {
    log_->Add(FormatCall("Hw", "Upd_UpdateStrip", strip.xPos));
    const bool ok = strip.xPos != failUploadAt;
    // Nothing of this object is touched after the wait: a test may destroy it meanwhile.
    if (platform::Event* gate = uploadGate) {
      const bool alertable = !blockHard;
      if (uploadEntered != nullptr) uploadEntered->Set();
      platform::WaitOne(*gate, platform::kInfinite, alertable);
    }
    return ok;
  }
  bool Upd_DoPostCondition() override { return Record("Upd_DoPostCondition"); }
  bool Cmd_DoPreCondition() override { return Record("Cmd_DoPreCondition"); }
  bool Cmd_ExposeStrip() override { return Record("Cmd_ExposeStrip"); }
  bool Cmd_IsExposureReady(bool& ready) override {
    ready = true;
    return true;
  }
  bool Cmd_DoPostCondition() override { return Record("Cmd_DoPostCondition"); }
  bool Cnc_Stop() override { return Record("Cnc_Stop"); }
  bool Cnc_Clear() override { return Record("Cnc_Clear"); }

  platform::Event* uploadGate = nullptr;
  bool blockHard = false;
  platform::Event* uploadEntered = nullptr;
  double failUploadAt = -1.0;
  std::pair<int64_t, int64_t> endBounds{kUpdateThreadBoundMs, kCommandThreadBoundMs};

 private:
  bool Record(const char* what) {
    log_->Add(FormatCall("Hw", what));
    return true;
  }
  std::shared_ptr<CallLog> log_;
};
