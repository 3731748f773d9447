// DigitalIoNodeSim: a simulated digital I/O node. Each receive PDO n (1 to 4) drives 64
// outputs (bit b is bit b of the PDO's data); the inputs of transmit PDO n are set by
// the test (SetInput) and sent at once, and again after an NMT start.
//
// Threads: as CanNodeSim.
#pragma once
#include <cstdint>
#include <vector>
#include "sim/can/CanNodeSim.h"

namespace sim {

class DigitalIoNodeSim : public CanNodeSim {
 public:
  DigitalIoNodeSim(std::unique_ptr<CanTransportInterface> transport, uint8_t nodeId);
  ~DigitalIoNodeSim() override;

  bool Output(int pdo, int bit) const;
  uint64_t Outputs(int pdo) const;
  // Every output image received on that PDO, in order.
  std::vector<uint64_t> OutputHistory(int pdo) const;
  void SetInput(int pdo, int bit, bool level);
  void SetInputs(int pdo, uint64_t image);

 protected:
  void OnRxPdo(int n, const CanFrame& frame) override;
  void OnNmtCommand(uint8_t command) override;

 private:
  void SendInputs(int pdo);
  uint64_t outputs_[4] = {};
  uint64_t inputs_[4] = {};
  std::vector<uint64_t> history_[4];
};

}  // namespace sim
