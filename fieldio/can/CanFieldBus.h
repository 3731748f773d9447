// CanFieldBus: the CAN bus as IOEngine sees it (FieldBusInterface), over the process's
// CanBusManager. The bus is opened at program start by the manager, so Open only
// answers whether that worked; Close does nothing (the manager closes at exit).
//
// Start covers CanBusManager::Start and creates the SYNC producer (CCanSyncManager with
// period 250, timer off): SYNC frames go out only through SendSyncMessage. Digital
// points are CanDigitalIn and CanDigitalOut on digital input / output 1 of the point's
// node ("Node"), bit "Bit" counted from 1; a node without that PDO gives a point that
// reads false and sends nothing. CAN has no process-data words: the word calls answer
// 0 and false, holds and image transfers do nothing.
//
// Threads: as FieldBusInterface.
#pragma once
#include <memory>
#include <mutex>
#include "fieldio/FieldBusInterface.h"

class CanBusManager;
class CCanSyncManager;

class CanFieldBus final : public FieldBusInterface {
 public:
  static constexpr uint32_t kSyncPeriodMs = 250;

  // REQUIRES: manager outlives the adapter.
  explicit CanFieldBus(CanBusManager& manager);
  ~CanFieldBus() override;

  std::string Name() const override { return "CAN"; }
  bool Open(std::string_view deviceName) override;
  bool Reopen(std::string_view deviceName) override;
  void Close() override {}
  bool IsOpen() const override;
  void Start() override;
  std::unique_ptr<DigitalInInterface> CreateDigitalIn(const IBSIGNALCONFIG& signal) override;
  std::unique_ptr<DigitalOutInterface> CreateDigitalOut(const IBSIGNALCONFIG& signal) override;
  uint16_t ReadInputWord(int32_t) override { return 0; }
  bool WriteOutputWord(int32_t, uint16_t) override { return false; }
  void SetHold(bool) override {}
  void TransferOutputs() override {}
  void TransferInputs() override {}
  bool SendSyncMessage() override;

  CanBusManager& Manager() { return manager_; }

 private:
  CanBusManager& manager_;
  std::mutex syncMutex_;
  std::unique_ptr<CCanSyncManager> sync_;
};
