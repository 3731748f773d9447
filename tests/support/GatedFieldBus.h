// GatedFieldBus: a MemoryFieldBus whose digital inputs can be made to hang, for tests of
// owners that must end a thread stuck in a bus call (header-only). While the gate is
// shut, every input read blocks in real time until the gate opens again; Blocked()
// counts the reads waiting at the gate. Everything else goes straight to the memory bus,
// whose wire side the test drives as usual.
#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>

#include "fieldio/MemoryFieldBus.h"

class GatedFieldBus final : public FieldBusInterface {
 public:
  explicit GatedFieldBus(std::shared_ptr<MemoryFieldBus> bus) : bus_(std::move(bus)) {}
  ~GatedFieldBus() override { SetGate(true); }

  // Shut (false): input reads hang; open (true): they go on.
  void SetGate(bool open) {
    {
      std::lock_guard lock(mutex_);
      open_ = open;
    }
    changed_.notify_all();
  }
  int Blocked() const {
    std::lock_guard lock(mutex_);
    return blocked_;
  }
  MemoryFieldBus& Memory() { return *bus_; }

  std::string Name() const override { return bus_->Name(); }
  bool Open(std::string_view deviceName) override { return bus_->Open(deviceName); }
  void Close() override { bus_->Close(); }
  bool IsOpen() const override { return bus_->IsOpen(); }
  std::unique_ptr<DigitalInInterface> CreateDigitalIn(const IBSIGNALCONFIG& signal) override {
    return std::make_unique<Input>(*this, bus_->CreateDigitalIn(signal));
  }
  std::unique_ptr<DigitalOutInterface> CreateDigitalOut(const IBSIGNALCONFIG& signal) override {
    return bus_->CreateDigitalOut(signal);
  }
  uint16_t ReadInputWord(int32_t node) override { return bus_->ReadInputWord(node); }
  bool WriteOutputWord(int32_t node, uint16_t value) override { return bus_->WriteOutputWord(node, value); }
  void SetHold(bool hold) override { bus_->SetHold(hold); }
  void TransferOutputs() override { bus_->TransferOutputs(); }
  void TransferInputs() override {
    PassGate();
    bus_->TransferInputs();
  }

 private:
  class Input final : public DigitalInInterface {
   public:
    Input(GatedFieldBus& owner, std::unique_ptr<DigitalInInterface> inner) : owner_(owner), inner_(std::move(inner)) {}
    bool Get() override {
      owner_.PassGate();
      return inner_->Get();
    }

   private:
    GatedFieldBus& owner_;
    std::unique_ptr<DigitalInInterface> inner_;
  };

  void PassGate() {
    std::unique_lock lock(mutex_);
    ++blocked_;
    changed_.wait(lock, [this] { return open_; });
    --blocked_;
  }

  std::shared_ptr<MemoryFieldBus> bus_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int blocked_ = 0;
};
