#include "sim/interbus/SimPcpTerminal.h"

#include "sim/interbus/InterbusSimWire.h"

namespace interbus_sim {

namespace {

bool WordInImage(int word) { return word >= 0 && 2 * word + 1 < static_cast<int>(kImageBytes); }

}  // namespace

SimPcpTerminal::SimPcpTerminal(int communicationReference, int nodeIn, int nodeOut)
    : SimPcpDevice(communicationReference), nodeIn_(nodeIn), nodeOut_(nodeOut) {}

void SimPcpTerminal::OnOutputs(const uint8_t* outputs, int64_t) {
  if (!WordInImage(nodeOut_)) return;
  const uint16_t word = static_cast<uint16_t>(outputs[2 * nodeOut_] | (outputs[2 * nodeOut_ + 1] << 8));
  std::lock_guard lock(mutex_);
  if (word == control_) return;
  control_ = word;
  controlWords_.push_back(word);
}

void SimPcpTerminal::UpdateInputs(uint8_t* inputs, int64_t) {
  if (!WordInImage(nodeIn_)) return;
  std::lock_guard lock(mutex_);
  uint8_t& high = inputs[2 * nodeIn_ + 1];
  high = static_cast<uint8_t>(pending_.empty() ? (high & ~1u) : (high | 1u));
}

std::optional<std::vector<uint8_t>> SimPcpTerminal::ReadObject(uint16_t index, uint16_t) {
  if (index != 0x5FE0) return std::nullopt;
  const size_t n = pending_.size() < chunk_ ? pending_.size() : chunk_;
  std::vector<uint8_t> data(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
  pending_.erase(0, n);
  return data;
}

bool SimPcpTerminal::WriteObject(uint16_t index, uint16_t, const std::vector<uint8_t>& data) {
  if (index == 0x5FFF) {
    if (data.size() != 20) return false;
    configuration_.clear();
    for (size_t i = 0; i < data.size(); i += 2)
      configuration_.push_back(static_cast<uint16_t>((data[i] << 8) | data[i + 1]));
    return true;
  }
  if (index == 0x5FE0) {
    sent_.append(data.begin(), data.end());
    dataWrites_.push_back(data.size());
    return true;
  }
  return false;
}

void SimPcpTerminal::Receive(const std::string& bytes) {
  std::lock_guard lock(mutex_);
  pending_ += bytes;
}
std::string SimPcpTerminal::Sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}
void SimPcpTerminal::SetChunkSize(size_t bytes) {
  std::lock_guard lock(mutex_);
  chunk_ = bytes == 0 ? 1 : bytes;
}
size_t SimPcpTerminal::PendingCount() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}
std::vector<uint16_t> SimPcpTerminal::Configuration() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}
std::vector<uint16_t> SimPcpTerminal::ControlWords() const {
  std::lock_guard lock(mutex_);
  return controlWords_;
}
std::vector<size_t> SimPcpTerminal::DataWrites() const {
  std::lock_guard lock(mutex_);
  return dataWrites_;
}

}  // namespace interbus_sim
