#include "sim/onewire/DS2480BAdapterSim.h"

namespace sim::onewire {

namespace {
constexpr uint8_t kEnterData = 0xE1;
constexpr uint8_t kLeaveData = 0xE3;
constexpr int kPullUpDuration = 2;  // parameter code of the strong pull-up duration
constexpr uint8_t kEndless = 7;
}  // namespace

DS2480BAdapterSim::DS2480BAdapterSim(OneWireAdapterInterface& network, int port) : network_(network), port_(port) {
  PowerUp();
}

void DS2480BAdapterSim::PowerUp() {
  calibrated_ = dataMode_ = pendingEscape_ = accelerator_ = pulsing_ = false;
  for (uint8_t& p : parameters_) p = 0;
  searchFill_ = 0;
}

std::string DS2480BAdapterSim::Feed(const std::string& fromHost) {
  std::string out;
  for (char c : fromHost) Byte(static_cast<uint8_t>(c), out);
  return out;
}

void DS2480BAdapterSim::Byte(uint8_t b, std::string& out) {
  if (!calibrated_) {
    calibrated_ = true;  // the timing byte
    return;
  }
  if (pulsing_) {
    // The byte ends the endless pulse and is taken by it.
    pulsing_ = false;
    network_.SetLevel(port_, OneWireAdapterInterface::LineLevel::Normal);
    out += static_cast<char>(0xEC);
    return;
  }
  if (!dataMode_) return Command(b, out);
  if (pendingEscape_) {
    pendingEscape_ = false;
    if (b == kLeaveData) return Data(b, out);
    dataMode_ = false;
    return Command(b, out);
  }
  if (b == kLeaveData) {
    pendingEscape_ = true;
    return;
  }
  Data(b, out);
}

void DS2480BAdapterSim::Command(uint8_t b, std::string& out) {
  if (b == kEnterData) {
    dataMode_ = true;
    searchFill_ = 0;
    return;
  }
  if ((b & 0x01) == 0) return;  // not a command the adapter knows: ignored
  if ((b & 0x80) == 0) {
    const int code = (b >> 4) & 0x07;
    if (code == 0) {
      out += static_cast<char>(parameters_[(b >> 1) & 0x07] << 1);  // read back
    } else {
      parameters_[code] = static_cast<uint8_t>((b >> 1) & 0x07);
      out += static_cast<char>(b & 0xFE);
    }
    return;
  }
  switch (b & 0xE0) {
    case 0xC0: {  // reset
      const auto r = network_.Reset(port_);
      const uint8_t bits = r == OneWireAdapterInterface::ResetResult::Presence ? 0x01
                           : r == OneWireAdapterInterface::ResetResult::NoPresence ? 0x03 : 0x00;
      out += static_cast<char>(0xCC | bits);
      return;
    }
    case 0x80: {  // single bit: a 1 is a read slot, a 0 a write-zero slot
      const bool one = (b & 0x10) != 0;
      const int line = network_.TouchByte(port_, one ? 0xFF : 0xFE);
      const bool read = line >= 0 && (line & 0x01) != 0;
      out += static_cast<char>((b & 0xFC) | (read ? 0x03 : 0x00));
      return;
    }
    case 0xA0:  // search accelerator on (bit 4) or off
      accelerator_ = (b & 0x10) != 0;
      return;
    case 0xE0:
      if ((b & 0xFC) == 0xEC) {  // pulse
        network_.SetLevel(port_, OneWireAdapterInterface::LineLevel::StrongPullUp);
        if (parameters_[kPullUpDuration] == kEndless) {
          pulsing_ = true;
        } else {
          network_.SetLevel(port_, OneWireAdapterInterface::LineLevel::Normal);
          out += static_cast<char>(0xEC);
        }
      }
      return;  // other 111x xxx1 bytes (0xF1, ...) outside a pulse do nothing
    default:
      return;
  }
}

void DS2480BAdapterSim::Data(uint8_t b, std::string& out) {
  if (!accelerator_) {
    const int line = network_.TouchByte(port_, b);
    out += static_cast<char>(line < 0 ? 0xFF : line);
    return;
  }
  search_[searchFill_++] = b;
  if (searchFill_ == 16) SearchPassFromBuffer(out);
}

void DS2480BAdapterSim::SearchPassFromBuffer(std::string& out) {
  searchFill_ = 0;
  uint8_t choose[8] = {};
  for (int n = 0; n < 64; ++n)
    if ((search_[n / 4] >> ((n % 4) * 2 + 1)) & 1) choose[n / 8] |= static_cast<uint8_t>(1u << (n % 8));
  uint8_t rom[8] = {}, disc[8] = {};
  const auto r = network_.SearchPass(port_, choose, rom, disc);
  uint8_t reply[16] = {};
  for (int n = 0; n < 64; ++n) {
    bool d = (disc[n / 8] >> (n % 8)) & 1;
    bool bit = (rom[n / 8] >> (n % 8)) & 1;
    if (r != OneWireAdapterInterface::SearchResult::Done) d = bit = true;
    reply[n / 4] |= static_cast<uint8_t>(((d ? 1 : 0) | (bit ? 2 : 0)) << ((n % 4) * 2));
  }
  out.append(reinterpret_cast<const char*>(reply), sizeof reply);
}

}  // namespace sim::onewire
