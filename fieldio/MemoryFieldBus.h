// MemoryFieldBus: a field bus held in memory, for the tests and the plant simulation. It
// stands in for the Interbus or the CAN adapter behind FieldBusInterface.
//
// It has two sides. The program side is FieldBusInterface: module objects read the input
// image and change the output image, and the transfers copy between the images and the
// wire. The wire side is what a test or a plant model sees: it sets the inputs on the
// wire (SetInput, SetInputWord) and reads the outputs on the wire (GetOutput,
// GetOutputWord), which change only when the program transfers its outputs. Every node
// has 64 bits each way; digital points count their bit from 1 (bit 1 is bit 0 of the
// node), and a node's word is its low 16 bits.
//
// Transfers behave like the Interbus ones: a digital input's Get refreshes the inputs
// first, a digital output's Set sends the outputs after changing its bit, and both skip
// the transfer while a hold is raised or the bus is closed. Every transfer is counted,
// so a test can show how many reads and writes an operation made.
//
// Thread-safe: one lock guards the images, the wire and the counters; the wire side may
// be driven by a plant thread while program threads use the points.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include "fieldio/FieldBusInterface.h"

class MemoryFieldBus final : public FieldBusInterface {
 public:
  static constexpr int32_t kBitsPerNode = 64;

  // A closed bus named name; Open succeeds unless SetOpenResult(false).
  explicit MemoryFieldBus(std::string name = "MemoryFieldBus");
  ~MemoryFieldBus() override;

  // FieldBusInterface.
  std::string Name() const override { return name_; }
  bool Open(std::string_view deviceName) override;
  bool Reopen(std::string_view deviceName) override;
  void Close() override;
  bool IsOpen() const override;
  void Start() override;
  // A bit outside 1..64 throws Error 203 naming the signal.
  std::unique_ptr<DigitalInInterface> CreateDigitalIn(const IBSIGNALCONFIG& signal) override;
  std::unique_ptr<DigitalOutInterface> CreateDigitalOut(const IBSIGNALCONFIG& signal) override;
  uint16_t ReadInputWord(int32_t node) override;
  bool WriteOutputWord(int32_t node, uint16_t value) override;
  void SetHold(bool hold) override;
  void TransferOutputs() override;
  void TransferInputs() override;
  bool SendSyncMessage() override;

  // Wire side.
  void SetInput(int32_t node, int32_t bit, bool level);
  void SetInputWord(int32_t node, uint16_t value);
  bool GetOutput(int32_t node, int32_t bit) const;
  uint16_t GetOutputWord(int32_t node) const;

  // Counters: image transfers in each direction, opens (Open and Reopen), Start calls,
  // SYNC telegrams.
  uint64_t ReadCount() const;
  uint64_t WriteCount() const;
  uint64_t OpenCount() const;
  uint64_t StartCount() const;
  uint64_t SyncCount() const;
  void ResetCounters();

  // Faults. The result of later Open and Reopen calls (a failed Reopen leaves the bus
  // closed); transfers that throw Error 3 (inputs) or 4 (outputs) instead of copying.
  void SetOpenResult(bool ok);
  void SetTransferFailure(bool fail);
  bool IsHeld() const;

 private:
  class DigitalInput;
  class DigitalOutput;

  // Bit b (from 1) of a node's 64 bits.
  static uint64_t Mask(int32_t bit);
  void TransferInputsLocked();
  void TransferOutputsLocked();
  bool GetInputImage(int32_t node, uint64_t mask);
  bool GetOutputImage(int32_t node, uint64_t mask);
  void SetOutputImage(int32_t node, uint64_t mask, bool on);

  const std::string name_;
  mutable std::mutex mutex_;
  bool open_ = false;
  bool openResult_ = true;
  bool transferFailure_ = false;
  int holds_ = 0;
  std::map<int32_t, uint64_t> inputImage_;
  std::map<int32_t, uint64_t> outputImage_;
  std::map<int32_t, uint64_t> wireInputs_;
  std::map<int32_t, uint64_t> wireOutputs_;
  uint64_t reads_ = 0;
  uint64_t writes_ = 0;
  uint64_t opens_ = 0;
  uint64_t starts_ = 0;
  uint64_t syncs_ = 0;
};
