// InterbusFieldBus: the Interbus behind the IO engine's FieldBusInterface, over an
// InterbusFactory (the process's by default). Open is InterbusFactory::GetInterbus,
// Reopen InterbusFactory::CreateInterbus, the transfers are the master's UpdateOutputs
// and UpdateInputs, and the digital points are IBDigitalIn / IBDigitalOut bound through
// the factory, so they keep working on the new master after a Reopen.
//
// Holds nest here and reach the master's hold flag (set while any hold is raised, also
// on a master built later). Words are big-endian image words at the node's word
// address (after the generation's offset): ReadInputWord refreshes the inputs first,
// WriteOutputWord changes the word and sends the outputs. A node outside the image
// throws Error 5 / 6; one below the offset reads 0 and writes nothing.
//
// Threads: as FieldBusInterface.
#pragma once
#include <mutex>

#include "fieldio/FieldBusInterface.h"
#include "fieldio/interbus/InterbusFactory.h"

class InterbusFieldBus final : public FieldBusInterface {
 public:
  explicit InterbusFieldBus(InterbusFactory& factory = InterbusFactory::Instance());

  std::string Name() const override { return "Interbus"; }
  // True when a master came back; its Errors pass on.
  bool Open(std::string_view deviceName) override;
  bool Reopen(std::string_view deviceName) override;
  // Closes and drops the master.
  void Close() override;
  bool IsOpen() const override;
  std::unique_ptr<DigitalInInterface> CreateDigitalIn(const IBSIGNALCONFIG& signal) override;
  std::unique_ptr<DigitalOutInterface> CreateDigitalOut(const IBSIGNALCONFIG& signal) override;
  uint16_t ReadInputWord(int32_t node) override;
  bool WriteOutputWord(int32_t node, uint16_t value) override;
  void SetHold(bool hold) override;
  void TransferOutputs() override;
  void TransferInputs() override;

  InterbusFactory& Factory() const { return factory_; }
  // The handle for the installers of motors, drives and serial terminals.
  InterbusRef Ref() const { return InterbusRef(factory_); }

 private:
  void ApplyHold();

  InterbusFactory& factory_;
  std::mutex holdLock_;
  int holds_ = 0;
};
