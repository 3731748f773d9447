/*
 * Imitates a field bus in memory with two layers for each direction: an image, which the points
 * work on, and a wire, which tests set and inspect. A transfer copies the whole map from one layer
 * to the other, and only while the bus is open and not held. Point objects keep just node, mask
 * and inversion and go back to the bus for each access. One mutex guards the shared state; the
 * methods ending in Locked expect the caller to hold it.
 */
#include "fieldio/MemoryFieldBus.h"

#include "app/Error.h"

// Refers to the bus without owning it, so the bus must outlive the point.
class MemoryFieldBus::DigitalInput final : public DigitalInInterface {
 public:
  DigitalInput(MemoryFieldBus& bus, int32_t node, uint64_t mask, bool invert)
      : bus_(bus), node_(node), mask_(mask), invert_(invert) {}
  // Each read first fetches the inputs. The comparison applies the inversion: a bit at 0 with
  // invert set gives true.
  bool Get() override { return bus_.GetInputImage(node_, mask_) != invert_; }

 private:
  MemoryFieldBus& bus_;
  const int32_t node_;
  const uint64_t mask_;
  const bool invert_;
};

class MemoryFieldBus::DigitalOutput final : public DigitalOutInterface {
 public:
  DigitalOutput(MemoryFieldBus& bus, int32_t node, uint64_t mask, bool invert)
      : bus_(bus), node_(node), mask_(mask), invert_(invert) {}
  // Any level other than 0 counts as on, so -1 switches on just like 1.
  void Set(int level) override { bus_.SetOutputImage(node_, mask_, (level != 0) != invert_); }
  // Reads the image, not the wire, so it shows the last level set even while a hold keeps it from
  // going out.
  bool Get() override { return bus_.GetOutputImage(node_, mask_) != invert_; }

 private:
  MemoryFieldBus& bus_;
  const int32_t node_;
  const uint64_t mask_;
  const bool invert_;
};

MemoryFieldBus::MemoryFieldBus(std::string name) : name_(std::move(name)) {}
MemoryFieldBus::~MemoryFieldBus() = default;

// Bits count from 1: bit 3 gives 1 << 2 = 4. The result 0 marks a bit outside the range and also
// avoids an undefined shift.
uint64_t MemoryFieldBus::Mask(int32_t bit) {
  if (bit < 1 || bit > kBitsPerNode) return 0;
  return uint64_t{1} << (bit - 1);
}

bool MemoryFieldBus::Open(std::string_view) {
  std::lock_guard lock(mutex_);
  // Counts attempts, including those that fail.
  ++opens_;
  open_ = openResult_;
  return open_;
}

bool MemoryFieldBus::Reopen(std::string_view) {
  std::lock_guard lock(mutex_);
  ++opens_;
  // A failed reopen also closes a bus that was open before.
  open_ = openResult_;
  return open_;
}

void MemoryFieldBus::Close() {
  std::lock_guard lock(mutex_);
  open_ = false;
}

bool MemoryFieldBus::IsOpen() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void MemoryFieldBus::Start() {
  std::lock_guard lock(mutex_);
  ++starts_;
}

std::unique_ptr<DigitalInInterface> MemoryFieldBus::CreateDigitalIn(const IBSIGNALCONFIG& signal) {
  const uint64_t mask = Mask(signal.bit);
  // A point with mask 0 would ignore its wire, so it is refused here and not at the first access.
  if (mask == 0)
    throw Error(Error::FATAL, 203, -1, "%s: bit %d of input %s outside 1..64", name_.c_str(),
                static_cast<int>(signal.bit), signal.name.c_str());
  return std::make_unique<DigitalInput>(*this, signal.node, mask, signal.invert);
}

std::unique_ptr<DigitalOutInterface> MemoryFieldBus::CreateDigitalOut(const IBSIGNALCONFIG& signal) {
  const uint64_t mask = Mask(signal.bit);
  if (mask == 0)
    throw Error(Error::FATAL, 203, -1, "%s: bit %d of output %s outside 1..64", name_.c_str(),
                static_cast<int>(signal.bit), signal.name.c_str());
  return std::make_unique<DigitalOutput>(*this, signal.node, mask, signal.invert);
}

void MemoryFieldBus::TransferInputsLocked() {
  // Comes before the failure check, so a closed or held bus does not throw and readers get the
  // last image.
  if (!open_ || holds_ > 0) return;
  if (transferFailure_) throw Error(Error::FATAL, 3, -1, "%s: reading the inputs failed", name_.c_str());
  inputImage_ = wireInputs_;
  ++reads_;
}

void MemoryFieldBus::TransferOutputsLocked() {
  if (!open_ || holds_ > 0) return;
  // Throws before the copy: the wire keeps its old levels, but the change stays in the image and
  // goes out with the next successful transfer.
  if (transferFailure_) throw Error(Error::FATAL, 4, -1, "%s: writing the outputs failed", name_.c_str());
  wireOutputs_ = outputImage_;
  ++writes_;
}

void MemoryFieldBus::TransferInputs() {
  std::lock_guard lock(mutex_);
  TransferInputsLocked();
}

void MemoryFieldBus::TransferOutputs() {
  std::lock_guard lock(mutex_);
  TransferOutputsLocked();
}

bool MemoryFieldBus::GetInputImage(int32_t node, uint64_t mask) {
  std::lock_guard lock(mutex_);
  TransferInputsLocked();
  // Looks the node up without creating it; an unknown node reads as off.
  const auto it = inputImage_.find(node);
  return it != inputImage_.end() && (it->second & mask) != 0;
}

bool MemoryFieldBus::GetOutputImage(int32_t node, uint64_t mask) {
  std::lock_guard lock(mutex_);
  const auto it = outputImage_.find(node);
  return it != outputImage_.end() && (it->second & mask) != 0;
}

void MemoryFieldBus::SetOutputImage(int32_t node, uint64_t mask, bool on) {
  // The bit change and the transfer under one lock, so that two threads changing bits
  // of the same node cannot lose each other's change.
  std::lock_guard lock(mutex_);
  // Creates the node with all bits off on first use. The image changes even when the bus is closed
  // or held.
  uint64_t& bits = outputImage_[node];
  bits = on ? (bits | mask) : (bits & ~mask);
  TransferOutputsLocked();
}

uint16_t MemoryFieldBus::ReadInputWord(int32_t node) {
  std::lock_guard lock(mutex_);
  TransferInputsLocked();
  const auto it = inputImage_.find(node);
  return it == inputImage_.end() ? 0 : static_cast<uint16_t>(it->second & 0xFFFF);
}

bool MemoryFieldBus::WriteOutputWord(int32_t node, uint16_t value) {
  std::lock_guard lock(mutex_);
  // Unlike a single bit, a word is refused on a closed bus and leaves the image as it was.
  if (!open_) return false;
  uint64_t& bits = outputImage_[node];
  // Replaces bits 1 to 16 and keeps the upper 48, since words and single bits share the same
  // storage.
  bits = (bits & ~uint64_t{0xFFFF}) | value;
  TransferOutputsLocked();
  return true;
}

// Holds are counted, so two calls with true need two with false; surplus releases are ignored.
// Releasing does not transfer anything, so the caller has to do that afterwards.
void MemoryFieldBus::SetHold(bool hold) {
  std::lock_guard lock(mutex_);
  if (hold)
    ++holds_;
  else if (holds_ > 0)
    --holds_;
}

bool MemoryFieldBus::IsHeld() const {
  std::lock_guard lock(mutex_);
  return holds_ > 0;
}

bool MemoryFieldBus::SendSyncMessage() {
  std::lock_guard lock(mutex_);
  if (!open_) return false;
  ++syncs_;
  return true;
}

// Changes the wire only; points see the level after the next input transfer.
void MemoryFieldBus::SetInput(int32_t node, int32_t bit, bool level) {
  const uint64_t mask = Mask(bit);
  std::lock_guard lock(mutex_);
  uint64_t& bits = wireInputs_[node];
  bits = level ? (bits | mask) : (bits & ~mask);
}

void MemoryFieldBus::SetInputWord(int32_t node, uint16_t value) {
  std::lock_guard lock(mutex_);
  uint64_t& bits = wireInputs_[node];
  bits = (bits & ~uint64_t{0xFFFF}) | value;
}

// Reads the wire, so a level still waiting in the image does not show.
bool MemoryFieldBus::GetOutput(int32_t node, int32_t bit) const {
  const uint64_t mask = Mask(bit);
  std::lock_guard lock(mutex_);
  const auto it = wireOutputs_.find(node);
  return it != wireOutputs_.end() && (it->second & mask) != 0;
}

uint16_t MemoryFieldBus::GetOutputWord(int32_t node) const {
  std::lock_guard lock(mutex_);
  const auto it = wireOutputs_.find(node);
  return it == wireOutputs_.end() ? 0 : static_cast<uint16_t>(it->second & 0xFFFF);
}

uint64_t MemoryFieldBus::ReadCount() const {
  std::lock_guard lock(mutex_);
  return reads_;
}
uint64_t MemoryFieldBus::WriteCount() const {
  std::lock_guard lock(mutex_);
  return writes_;
}
uint64_t MemoryFieldBus::OpenCount() const {
  std::lock_guard lock(mutex_);
  return opens_;
}
uint64_t MemoryFieldBus::StartCount() const {
  std::lock_guard lock(mutex_);
  return starts_;
}
uint64_t MemoryFieldBus::SyncCount() const {
  std::lock_guard lock(mutex_);
  return syncs_;
}

void MemoryFieldBus::ResetCounters() {
  std::lock_guard lock(mutex_);
  // Leaves images, wires, holds and the failure switches untouched.
  reads_ = writes_ = opens_ = starts_ = syncs_ = 0;
}

void MemoryFieldBus::SetOpenResult(bool ok) {
  std::lock_guard lock(mutex_);
  // Takes effect at the next Open or Reopen; an open bus stays open until then.
  openResult_ = ok;
}

void MemoryFieldBus::SetTransferFailure(bool fail) {
  std::lock_guard lock(mutex_);
  // Applies to both directions and lasts until it is switched off again.
  transferFailure_ = fail;
}
