// The machine's handling of flagged hardware errors: a head-logic reset at the end of an
// exposure run when automatic handling is on.
#include <vector>

#include "app/Error.h"
#include "machine/Machine.h"
#include "machine/MachineHeadInterface.h"

namespace {

constexpr uint32_t kResetBits = 0x11;
constexpr int64_t kElectronicsOffMs = 1000;
constexpr int64_t kElectronicsSettleMs = 20000;

// Clears the running flag however the reset ends.
class ResetRun {
 public:
  explicit ResetRun(std::atomic<bool>& flag) : flag_(flag) {}
  ~ResetRun() { flag_ = false; }
  ResetRun(const ResetRun&) = delete;
  ResetRun& operator=(const ResetRun&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

void MachineErrors::HandleErrors(uint32_t) {
  if (!machine_.HasError() || !machine_.IsAutomaticErrorHandling()) {
    machine_.ResetError(0xFFFFFFFFu);
    return;
  }
  if ((machine_.GetErrors() & kResetBits) == 0) return;
  machine_.ResetError(kResetBits);
  machine_.ResetHeadLogic();
}

void MachineErrors::RefuseExposureStartDuringReset() {
  if (resetRunning_.load()) throw Error(1801, "StartExposure while ResetHeadLogic is running", Error::WARNING);
}

void MachineErrors::ResetHeadLogic() {
  if (machine_.IsExposureRunning()) {
    Error(1802, "ResetHeadLogic while exposing", Error::WARNING);
    return;
  }
  bool expected = false;
  if (!resetRunning_.compare_exchange_strong(expected, true)) {
    Error(1802, "ResetHeadLogic is already running", Error::WARNING);
    return;
  }
  ResetRun run(resetRunning_);
  // Only heads whose electronics were on come back on.
  std::vector<MachineHeadInterface*> wereOn;
  for (MachineHeadInterface* head : machine_.heads_)
    if (head != nullptr && head->IsHeadElectronicsOn()) wereOn.push_back(head);
  for (MachineHeadInterface* head : machine_.heads_)
    if (head != nullptr) head->SwitchHeadLogic(false);
  machine_.Sleep(kElectronicsOffMs);
  for (MachineHeadInterface* head : wereOn) head->SwitchHeadElectronics(true);
  machine_.Sleep(kElectronicsSettleMs);
  for (MachineHeadInterface* head : wereOn) head->SwitchHeadLogic(true);
}

void MachineErrors::SetAutomaticErrorHandling(bool on) { automaticErrorHandling_ = on; }
bool MachineErrors::IsResetHeadLogicRunning() const { return resetRunning_.load(); }
