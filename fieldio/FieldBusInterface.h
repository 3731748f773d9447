// FieldBusInterface: one field bus as IOEngine sees it. The Interbus master and the CAN
// bus manager each plug in behind an adapter of this interface; MemoryFieldBus is the
// in-memory bus of the tests and the plant simulation.
//
// A bus keeps two process images (inputs and outputs), addressed by node: for Interbus
// the word address in the image, for CAN the node number. Digital points are reached
// through module objects the bus makes (CreateDigitalIn/CreateDigitalOut), because each
// bus has its own bit layout and its own transfer rules (Interbus refreshes the whole
// image around every access, CAN keeps the last received and sent PDO). Words are read
// and written directly.
//
// Contract for implementers:
// - Open and Reopen never leave a half-open bus: true means usable, false (or an
//   Error thrown) means not usable. Reopen replaces the connection behind the same
//   object: module objects made earlier stay valid and work again after a successful
//   Reopen. While the bus is closed they make no transfers.
// - The bus outlives every module object it made (IOEngine keeps the bus until its
//   records are gone).
// - Holds nest: while any holder holds, digital Set changes only the output image and
//   input refreshes are skipped; the transfers resume when every hold is released.
// - Every operation may be called from any thread once the bus is open; the bus
//   serialises the read-modify-write of its output image with the transfer.
// - Failed image transfers throw Error (3 for the inputs, 4 for the outputs).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include "app/IOConfigRecords.h"
#include "fieldio/DigitalInInterface.h"
#include "fieldio/DigitalOutInterface.h"

class FieldBusInterface {
 public:
  FieldBusInterface() = default;
  virtual ~FieldBusInterface() = default;
  FieldBusInterface(const FieldBusInterface&) = delete;
  FieldBusInterface& operator=(const FieldBusInterface&) = delete;

  // The bus's name in reports: "Interbus", "CAN", ...
  virtual std::string Name() const = 0;

  // Opens the bus, reusing a connection that is already open. deviceName is the
  // Interbus "InterbusDeviceName"; the CAN bus is opened at program start and ignores it
  // (its adapter answers whether that open succeeded). True when the bus is usable.
  virtual bool Open(std::string_view deviceName) = 0;
  // Closes and opens again, after a bus failure. True when the bus is usable again.
  virtual bool Reopen(std::string_view deviceName) {
    Close();
    return Open(deviceName);
  }
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;
  // Starts the bus's cyclic work once the engine has opened it (CAN: nodes to
  // operational, heartbeat, the SYNC producer). Default: nothing.
  virtual void Start() {}

  // The module object of a digital input or output point (node, bit, module width and
  // inversion from signal). Throws Error when the point cannot be bound (an address
  // outside the image); never returns null.
  virtual std::unique_ptr<DigitalInInterface> CreateDigitalIn(const IBSIGNALCONFIG& signal) = 0;
  virtual std::unique_ptr<DigitalOutInterface> CreateDigitalOut(const IBSIGNALCONFIG& signal) = 0;

  // The input word of node, refreshed from the bus first (unless held).
  virtual uint16_t ReadInputWord(int32_t node) = 0;
  // Sets the output word of node and sends it; false when the bus refused.
  virtual bool WriteOutputWord(int32_t node, uint16_t value) = 0;

  // Raises (true) or releases (false) one hold of the image transfers.
  virtual void SetHold(bool hold) = 0;
  // One transfer of the whole output image to the bus / of the inputs from the bus.
  // Nothing while held or closed.
  virtual void TransferOutputs() = 0;
  virtual void TransferInputs() = 0;

  // One CAN SYNC telegram; false when the bus has no SYNC producer (the default).
  virtual bool SendSyncMessage() { return false; }
};
