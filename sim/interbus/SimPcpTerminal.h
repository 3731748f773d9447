// SimPcpTerminal: a serial-line terminal on the ring. Its serial data goes over PCP
// (object 0x5FE0: a write sends bytes on the line, a read takes up to the chunk size of
// the bytes received from the line; 0x5FFF takes the 20-byte line configuration). One
// input word at nodeIn tells that received bytes wait: bit 0x100 of the word read in the
// host order of the controller PCs (little-endian), that is bit 0 of its second byte.
// The output word at nodeOut is the control word, read the same way.
//
// The line side is what a test sees: Receive puts bytes on the line towards the terminal,
// Sent returns what the terminal sent out.
#pragma once
#include <string>

#include "sim/interbus/SimPcpDevice.h"

namespace interbus_sim {

class SimPcpTerminal final : public SimPcpDevice {
 public:
  SimPcpTerminal(int communicationReference, int nodeIn, int nodeOut);

  void OnOutputs(const uint8_t* outputs, int64_t nowMs) override;
  void UpdateInputs(uint8_t* inputs, int64_t nowMs) override;

  // Bytes arriving on the line.
  void Receive(const std::string& bytes);
  // What the terminal sent on the line so far.
  std::string Sent() const;
  // Largest read answer in bytes (default 32).
  void SetChunkSize(size_t bytes);
  size_t PendingCount() const;
  // The 10 words of the last line configuration (empty before one).
  std::vector<uint16_t> Configuration() const;
  // The control word values, each time it changed.
  std::vector<uint16_t> ControlWords() const;
  // Data writes so far (the byte count of each).
  std::vector<size_t> DataWrites() const;

 protected:
  std::optional<std::vector<uint8_t>> ReadObject(uint16_t index, uint16_t subindexWord) override;
  bool WriteObject(uint16_t index, uint16_t lengthWord, const std::vector<uint8_t>& data) override;

 private:
  const int nodeIn_;
  const int nodeOut_;
  std::string pending_;
  std::string sent_;
  size_t chunk_ = 32;
  std::vector<uint16_t> configuration_;
  std::vector<uint16_t> controlWords_;
  std::vector<size_t> dataWrites_;
  uint16_t control_ = 0;
};

}  // namespace interbus_sim
