// SimPcpDevice: an intelligent bus terminal reached over the PCP channel by its
// communication reference. The controller hands it the mailbox requests addressed to it
// and sends back what it answers (the confirmation's parameters; nothing for a silent
// device):
//   0x0264 load CRL (index, 1, cr, value)  -> 0x8264 (0)
//   0x008B initiate (cr, 0)                -> 0x808B (cr, 0)
//   0x0081 read (cr, index, subindex word) -> 0x8081 (cr, 0, length, data words...)
//   0x0082 write (cr, index, length word, data words...) -> 0x8082 (cr, 0)
// A refused request gets the error word 0x0601 in place of the 0 result; reads and writes
// before an initiate are refused. Data words carry two bytes each, high byte first; the
// low byte of a length word is the number of data bytes.
#pragma once
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "sim/interbus/SimBusDevice.h"

namespace interbus_sim {

class SimPcpDevice : public SimBusDevice {
 public:
  static constexpr uint16_t kRefused = 0x0601;

  explicit SimPcpDevice(int communicationReference);

  int CommunicationReference() const { return communicationReference_; }

  // Called by the controller: the confirmation parameters, or none (silent).
  std::optional<std::vector<uint16_t>> HandleRequest(uint16_t code, const std::vector<uint16_t>& parameters);

  // A silent device answers nothing at all.
  void SetSilent(bool silent);
  bool Initiated() const;
  int InitiateCount() const;
  // The CRL loads so far, as (index, value).
  std::vector<std::pair<uint16_t, uint16_t>> CrlLoads() const;

 protected:
  // The object's data bytes, or none when the object cannot be read.
  virtual std::optional<std::vector<uint8_t>> ReadObject(uint16_t index, uint16_t subindexWord) = 0;
  // Takes the data bytes of a write; false refuses it.
  virtual bool WriteObject(uint16_t index, uint16_t lengthWord, const std::vector<uint8_t>& data) = 0;

  // Guards the state of the device and of its subclass.
  mutable std::mutex mutex_;

 private:
  const int communicationReference_;
  bool silent_ = false;
  bool initiated_ = false;
  int initiateCount_ = 0;
  std::vector<std::pair<uint16_t, uint16_t>> crlLoads_;
};

}  // namespace interbus_sim
