// AutoCoverMachine: a machine type with the motorised cover added: built on Base (a
// plate machine loaded by hand), it owns the AutoCoverUnit and answers the cover
// commands, the cover's status fields and the shut-down with it, and runs the
// automatic-cover preparation and release. Machine6663F9 (two heads) and Machine66X6
// (one head) are its two uses; the release's nesting follows the head count.
//
// Threads as AutoCoverUnit.
#pragma once
#include <memory>
#include <utility>

#include "machine/AutoCoverUnit.h"
#include "machine/MachineOptions.h"

class JobQueue;

template <class Base>
class AutoCoverMachine : public Base {
 public:
  // Base, then the cover drive (which closes the cover) and the automatic-cover setting.
  AutoCoverMachine(bool firstInitialisation, JobQueue& queue, MachineOptions options)
      : Base(firstInitialisation, queue, std::move(options)) {
    coverUnit_ = std::make_unique<AutoCoverUnit>(*this->Construction().GetEngine(), *this->GetCoverObject(), this->Pacer(),
                                                 this->autoCover_);
    coverUnit_->LoadSetting();
  }

  void DoPreCondition() override { this->PrepareWithAutoCover(coverUnit_->Drive(), coverUnit_->Jobs()); }
  void DoPostCondition() override { this->ReleaseWithAutoCover(coverUnit_->Drive()); }
  bool IsCoverOpen() override { return coverUnit_->IsCoverOpen(); }
  void Shutdown() override {
    coverUnit_->CloseForShutdown();
    Base::Shutdown();
  }
  void GetStatus(MACHINESTATUSSTRUCT& status) override {
    Base::GetStatus(status);
    if (!this->Construction().IsBeingDestroyed()) this->Status().FillCoverStatus(status, coverUnit_->IsCoverOnPower());
  }
  bool IsAutoCover() override { return coverUnit_->IsAutoCover(); }
  void SetAutoCover(bool on) override { coverUnit_->SetAutoCover(on); }
  bool OpenCover() override { return coverUnit_->OpenCover(); }
  bool CloseCover() override { return coverUnit_->CloseCover(); }

 protected:
  AutoCoverUnit& CoverUnit() { return *coverUnit_; }

 private:
  std::unique_ptr<AutoCoverUnit> coverUnit_;
};
