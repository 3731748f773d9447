#include "sim/can/SerialCanNodeSim.h"

#include <cstring>

namespace sim {

namespace {
constexpr uint32_t kAbortNoObject = 0x06020000;
constexpr uint32_t kAbortReadOnly = 0x06010002;
constexpr uint32_t kAbortWriteOnly = 0x06010001;
constexpr uint32_t kAbortLength = 0x06070010;
constexpr uint32_t kAbortValue = 0x06090030;
constexpr uint32_t kAbortNoRoom = 0x08000020;
constexpr uint32_t kAbortState = 0x08000022;
}  // namespace

SerialCanNodeSim::SerialCanNodeSim(std::unique_ptr<CanTransportInterface> transport, uint8_t nodeId)
    : CanNodeSim(std::move(transport), nodeId, "SerialCoupler " + std::to_string(nodeId)) {}

SerialCanNodeSim::~SerialCanNodeSim() { Stop(); }

SerialCanNodeSim::Role SerialCanNodeSim::Classify(uint16_t index, uint8_t subIndex, int& line) {
  if (index >= 0x2C00 && index < 0x2C00 + 0x10 * kLines && subIndex == 0) {
    line = (index - 0x2C00) / 0x10 + 1;
    switch ((index - 0x2C00) % 0x10) {
      case 0: return Role::Config;
      case 1: return Role::Control;
      case 2: return Role::Transmit;
      case 3: return Role::Receive;
      case 4: return Role::Block;
      default: return Role::None;
    }
  }
  if (index == 0x5FFF) {
    if (subIndex >= 1 && subIndex <= kLines) return line = subIndex, Role::Transmit;
    if (subIndex >= 0x41 && subIndex < 0x41 + kLines) return line = subIndex - 0x40, Role::Config;
  }
  if (index == 0x5FE0) {
    if (subIndex >= 1 && subIndex <= kLines) return line = subIndex, Role::Receive;
    if (subIndex >= 0x41 && subIndex < 0x41 + kLines) return line = subIndex - 0x40, Role::Control;
    if (subIndex >= 0x61 && subIndex < 0x61 + kLines) return line = subIndex - 0x60, Role::Block;
  }
  return Role::None;
}

void SerialCanNodeSim::Receive(int line, const std::string& bytes) {
  if (line < 1 || line > kLines) return;
  std::lock_guard lock(Mutex());
  lines_[line - 1].received += bytes;
}

std::string SerialCanNodeSim::TakeTransmitted(int line) {
  if (line < 1 || line > kLines) return {};
  std::lock_guard lock(Mutex());
  std::string out;
  out.swap(lines_[line - 1].transmitted);
  return out;
}

bool SerialCanNodeSim::IsOpen(int line) const {
  if (line < 1 || line > kLines) return false;
  std::lock_guard lock(Mutex());
  return lines_[line - 1].open;
}

SSerialConfig SerialCanNodeSim::Config(int line) const {
  if (line < 1 || line > kLines) return {};
  std::lock_guard lock(Mutex());
  return lines_[line - 1].config;
}

uint32_t SerialCanNodeSim::ConfigWrites(int line) const {
  if (line < 1 || line > kLines) return 0;
  std::lock_guard lock(Mutex());
  return lines_[line - 1].configWrites;
}

uint32_t SerialCanNodeSim::BlockSize(int line) const {
  if (line < 1 || line > kLines) return 0;
  std::lock_guard lock(Mutex());
  return lines_[line - 1].blockSize;
}

size_t SerialCanNodeSim::Pending(int line) const {
  if (line < 1 || line > kLines) return 0;
  std::lock_guard lock(Mutex());
  return lines_[line - 1].received.size();
}

void SerialCanNodeSim::SetResponder(Responder responder) {
  std::lock_guard lock(Mutex());
  responder_ = std::move(responder);
}

void SerialCanNodeSim::SetTransmitCapacity(size_t bytes) {
  std::lock_guard lock(Mutex());
  transmitCapacity_ = bytes;
}

uint32_t SerialCanNodeSim::OnSdoRead(uint16_t index, uint8_t subIndex, std::string& value, bool exists) {
  int n = 0;
  const Role role = Classify(index, subIndex, n);
  if (role == Role::None) return CanNodeSim::OnSdoRead(index, subIndex, value, exists);
  Line& line = lines_[n - 1];
  switch (role) {
    case Role::Config:
      value.assign(reinterpret_cast<const char*>(&line.config), sizeof line.config);
      return 0;
    case Role::Control:
      value = std::string(1, line.open ? '\1' : '\0') + '\0';
      return 0;
    case Role::Receive: {
      if (!line.open) return kAbortState;
      const size_t take = line.received.size() < line.blockSize ? line.received.size() : line.blockSize;
      value = line.received.substr(0, take);
      line.received.erase(0, take);
      return 0;
    }
    case Role::Transmit:
    case Role::Block:
    default:
      return kAbortWriteOnly;
  }
}

uint32_t SerialCanNodeSim::OnSdoWrite(uint16_t index, uint8_t subIndex, const std::string& value) {
  int n = 0;
  const Role role = Classify(index, subIndex, n);
  if (role == Role::None) {
    if (!GetObject(index, subIndex)) return kAbortNoObject;
    return CanNodeSim::OnSdoWrite(index, subIndex, value);
  }
  Line& line = lines_[n - 1];
  auto word = [&value] {
    uint32_t v = 0;
    for (size_t i = 0; i < value.size() && i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(value[i])} << (8 * i);
    return v;
  };
  switch (role) {
    case Role::Config:
      if (value.size() != sizeof(SSerialConfig)) return kAbortLength;
      std::memcpy(&line.config, value.data(), sizeof line.config);
      ++line.configWrites;
      return 0;
    case Role::Control: {
      const uint32_t v = word();
      if (v > 1) return kAbortValue;
      line.open = v == 1;
      line.received.clear();
      line.transmitted.clear();
      return 0;
    }
    case Role::Block: {
      const uint32_t v = word();
      if (v == 0) return kAbortValue;
      line.blockSize = v;
      return 0;
    }
    case Role::Transmit: {
      if (!line.open) return kAbortState;
      if (line.transmitted.size() + value.size() > transmitCapacity_) return kAbortNoRoom;
      line.transmitted += value;
      if (responder_) line.received += responder_(n, value);
      return 0;
    }
    case Role::Receive:
    default:
      return kAbortReadOnly;
  }
}

}  // namespace sim
