// BackplaneNodeSim: a simulated bus coupler with I/O modules whose 16-bit parameter
// words the program sets and reads through CDigitalBackplane (message layout in
// fieldio/can/canopen/CDigitalBackplane.h): receive PDO 1 writes, receive PDO 2 requests,
// transmit PDO 1 and 2 answer them. Parameters exist once the test adds them
// (AddParameter); messages for others are refused.
//
// Threads: as CanNodeSim.
#pragma once
#include <cstdint>
#include <map>
#include "sim/can/CanNodeSim.h"

namespace sim {

class BackplaneNodeSim : public CanNodeSim {
 public:
  BackplaneNodeSim(std::unique_ptr<CanTransportInterface> transport, uint8_t nodeId);
  ~BackplaneNodeSim() override;

  void AddParameter(uint8_t module, uint8_t parameter, uint16_t word = 0);
  uint16_t Parameter(uint8_t module, uint8_t parameter) const;
  uint32_t Messages() const;
  // Fault injection: messages are taken but not answered.
  void SetSilent(bool silent);

 protected:
  void OnRxPdo(int n, const CanFrame& frame) override;

 private:
  std::map<uint16_t, uint16_t> words_;
  uint32_t messages_ = 0;
  bool silent_ = false;
};

}  // namespace sim
