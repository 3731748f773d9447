#include "sim/can/DigitalIoNodeSim.h"

namespace sim {

DigitalIoNodeSim::DigitalIoNodeSim(std::unique_ptr<CanTransportInterface> transport, uint8_t nodeId)
    : CanNodeSim(std::move(transport), nodeId, "DigitalIO " + std::to_string(nodeId)) {}

DigitalIoNodeSim::~DigitalIoNodeSim() { Stop(); }

bool DigitalIoNodeSim::Output(int pdo, int bit) const {
  if (pdo < 1 || pdo > 4 || bit < 0 || bit > 63) return false;
  std::lock_guard lock(Mutex());
  return (outputs_[pdo - 1] >> bit) & 1;
}

uint64_t DigitalIoNodeSim::Outputs(int pdo) const {
  if (pdo < 1 || pdo > 4) return 0;
  std::lock_guard lock(Mutex());
  return outputs_[pdo - 1];
}

std::vector<uint64_t> DigitalIoNodeSim::OutputHistory(int pdo) const {
  if (pdo < 1 || pdo > 4) return {};
  std::lock_guard lock(Mutex());
  return history_[pdo - 1];
}

void DigitalIoNodeSim::SetInput(int pdo, int bit, bool level) {
  if (pdo < 1 || pdo > 4 || bit < 0 || bit > 63) return;
  std::lock_guard lock(Mutex());
  const uint64_t mask = uint64_t{1} << bit;
  inputs_[pdo - 1] = level ? inputs_[pdo - 1] | mask : inputs_[pdo - 1] & ~mask;
  SendInputs(pdo);
}

void DigitalIoNodeSim::SetInputs(int pdo, uint64_t image) {
  if (pdo < 1 || pdo > 4) return;
  std::lock_guard lock(Mutex());
  inputs_[pdo - 1] = image;
  SendInputs(pdo);
}

void DigitalIoNodeSim::SendInputs(int pdo) {
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(inputs_[pdo - 1] >> (8 * i));
  SendTxPdo(pdo, bytes, 8);
}

void DigitalIoNodeSim::OnRxPdo(int n, const CanFrame& frame) {
  if (n < 1 || n > 4) return;
  uint64_t image = 0;
  for (int i = 0; i < frame.dlc; ++i) image |= uint64_t{frame.data[i]} << (8 * i);
  outputs_[n - 1] = image;
  history_[n - 1].push_back(image);
}

void DigitalIoNodeSim::OnNmtCommand(uint8_t command) {
  if (command == nmt::kStart)
    for (int pdo = 1; pdo <= 4; ++pdo) SendInputs(pdo);
}

}  // namespace sim
