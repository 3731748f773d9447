/*
 * Answers the mailbox requests of a simulated terminal and turns data words into bytes for its
 * subclass and back. HandleRequest does the protocol checks, then leaves the object itself to
 * ReadObject or WriteObject. An initiate must come before reads and writes, and it stays in force
 * for the life of the object.
 */
#include "sim/interbus/SimPcpDevice.h"

namespace interbus_sim {

SimPcpDevice::SimPcpDevice(int communicationReference)
    : communicationReference_(communicationReference) {}

std::optional<std::vector<uint16_t>> SimPcpDevice::HandleRequest(
    uint16_t code, const std::vector<uint16_t>& parameters) {
  // Held across the virtual calls below, so subclass overrides must not lock mutex_ again.
  std::lock_guard lock(mutex_);
  if (silent_) return std::nullopt;
  const uint16_t cr = static_cast<uint16_t>(communicationReference_);
  switch (code) {
    case 0x0264:
      // This confirmation carries no communication reference, even when refused, unlike the other
      // ones.
      if (parameters.size() < 4) return std::vector<uint16_t>{kRefused};
      crlLoads_.emplace_back(parameters[0], parameters[3]);
      return std::vector<uint16_t>{0};
    case 0x008B:
      initiated_ = true;
      ++initiateCount_;
      return std::vector<uint16_t>{cr, 0};
    case 0x0081: {
      if (!initiated_ || parameters.size() < 3) return std::vector<uint16_t>{cr, kRefused};
      std::optional<std::vector<uint8_t>> data = ReadObject(parameters[1], parameters[2]);
      // The limit is what fits the low byte of a length word.
      if (!data || data->size() > 0xFF) return std::vector<uint16_t>{cr, kRefused};
      std::vector<uint16_t> reply{cr, 0, static_cast<uint16_t>(data->size())};
      for (size_t i = 0; i < data->size(); i += 2) {
        // An odd last byte is padded with 0: bytes 41 42 43 give length 3 and the words 4142 4300.
        const uint8_t low = i + 1 < data->size() ? (*data)[i + 1] : 0;
        reply.push_back(static_cast<uint16_t>(((*data)[i] << 8) | low));
      }
      return reply;
    }
    case 0x0082: {
      if (!initiated_ || parameters.size() < 3) return std::vector<uint16_t>{cr, kRefused};
      const size_t length = parameters[2] & 0xFF;
      // Rounds up to whole words: 5 bytes need 3 data words, so at least 6 parameters. Checked
      // before the loop indexes them.
      if (parameters.size() < 3 + (length + 1) / 2) return std::vector<uint16_t>{cr, kRefused};
      std::vector<uint8_t> data;
      for (size_t i = 0; i < length; ++i) {
        const uint16_t word = parameters[3 + i / 2];
        data.push_back(static_cast<uint8_t>(i % 2 == 0 ? word >> 8 : word));
      }
      if (!WriteObject(parameters[1], parameters[2], data)) return std::vector<uint16_t>{cr, kRefused};
      return std::vector<uint16_t>{cr, 0};
    }
    default:
      return std::vector<uint16_t>{cr, kRefused};
  }
}

void SimPcpDevice::SetSilent(bool silent) {
  std::lock_guard lock(mutex_);
  silent_ = silent;
}

bool SimPcpDevice::Initiated() const {
  std::lock_guard lock(mutex_);
  return initiated_;
}

int SimPcpDevice::InitiateCount() const {
  std::lock_guard lock(mutex_);
  return initiateCount_;
}

std::vector<std::pair<uint16_t, uint16_t>> SimPcpDevice::CrlLoads() const {
  std::lock_guard lock(mutex_);
  return crlLoads_;
}

}  // namespace interbus_sim
