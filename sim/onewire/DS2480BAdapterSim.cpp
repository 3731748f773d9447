#include "sim/onewire/DS2480BAdapterSim.h"

namespace sim::onewire {

namespace {
constexpr uint8_t kEnterData = 0xE1;
constexpr uint8_t kLeaveData = 0xE3;
constexpr uint8_t kTerminate = 0xF1;
constexpr uint8_t kPulseReply = 0xEC;  // the pulse reply after a single bit or data byte
constexpr uint8_t kUntilEnded = 7;
constexpr int64_t kPullUpUs[6] = {16'400, 65'500, 131'000, 262'000, 524'000, 1'048'000};
constexpr uint8_t kPowerUp[8] = {0, 0, 4, 4, 0, 0, 4, 0};
}  // namespace

DS2480BAdapterSim::DS2480BAdapterSim(OneWireBus& bus) : bus_(bus) { PowerUp(); }

void DS2480BAdapterSim::PowerUp() {
  calibrated_ = dataMode_ = pendingEscape_ = accelerator_ = armed_ = false;
  for (int i = 0; i < 8; ++i) parameters_[i] = kPowerUp[i];
  if (pulse_ != Pulse::None && pulseIsPullUp_) bus_.SetStrongPullUp(false);
  pulse_ = Pulse::None;
  held_.clear();
}

int64_t DS2480BAdapterSim::NowUs() const {
  const platform::Clock* clock = bus_.GetClock();
  return clock != nullptr ? clock->NowUs() : 0;
}

int64_t DS2480BAdapterSim::UsUntilDue() const {
  if (pulse_ != Pulse::Timed) return -1;
  const int64_t left = pulseEndUs_ - NowUs();
  return left > 0 ? left : 0;
}

std::string DS2480BAdapterSim::Due() {
  std::string out;
  RunDue(out);
  return out;
}

void DS2480BAdapterSim::RunDue(std::string& out) {
  if (pulse_ != Pulse::Timed || NowUs() < pulseEndUs_) return;
  EndPulse(out);
  // What waited for the pulse runs now, and may start the next one.
  while (!held_.empty() && pulse_ == Pulse::None) {
    const uint8_t b = static_cast<uint8_t>(held_.front());
    held_.erase(held_.begin());
    Byte(b, out);
  }
}

std::string DS2480BAdapterSim::Feed(const std::string& fromHost) {
  std::string out;
  RunDue(out);
  for (char c : fromHost) {
    const uint8_t b = static_cast<uint8_t>(c);
    if (pulse_ == Pulse::Timed) {
      RunDue(out);
      if (pulse_ == Pulse::Timed) {
        if (b == kTerminate) {
          EndPulse(out);
          continue;
        }
        held_ += c;
        continue;
      }
    }
    Byte(b, out);
  }
  return out;
}

void DS2480BAdapterSim::StartPulse(bool pullUp, uint8_t reply, std::string& out) {
  const uint8_t code = parameters_[pullUp ? kPullUpDuration : kProgramPulse];
  pulseIsPullUp_ = pullUp;
  pulseReply_ = reply;
  if (pullUp) bus_.SetStrongPullUp(true);
  if (code >= 6 && (pullUp || code == kUntilEnded)) {
    pulse_ = Pulse::UntilEnded;
    return;
  }
  const int64_t us = pullUp ? kPullUpUs[code] : int64_t{32} << code;
  pulse_ = Pulse::Timed;
  pulseEndUs_ = NowUs() + us;
  if (bus_.GetClock() == nullptr) EndPulse(out);
}

void DS2480BAdapterSim::EndPulse(std::string& out) {
  if (pulse_ == Pulse::None) return;
  if (pulseIsPullUp_) bus_.SetStrongPullUp(false);
  pulse_ = Pulse::None;
  out += static_cast<char>(pulseReply_);
}

void DS2480BAdapterSim::Byte(uint8_t b, std::string& out) {
  if (!calibrated_) {
    calibrated_ = true;  // the timing byte
    return;
  }
  if (pulse_ == Pulse::UntilEnded) {
    EndPulse(out);
    if (b == kTerminate) return;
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
  if ((b & 0x01) == 0) return;  // bit 0 of every command is 1: ignored
  if ((b & 0x80) == 0) {
    const int code = (b >> 4) & 0x07;
    if (code == 0) {
      out += static_cast<char>(parameters_[(b >> 1) & 0x07] << 1);
    } else {
      parameters_[code] = static_cast<uint8_t>((b >> 1) & 0x07);
      out += static_cast<char>(b & 0xFE);
    }
    return;
  }
  switch (b & 0x60) {
    case 0x00: {  // single bit
      const bool line = bus_.Slot((b & 0x10) != 0);
      out += static_cast<char>((b & 0xFC) | (line ? 0x03 : 0x00));
      if (b & 0x02) StartPulse(true, kPulseReply, out);
      return;
    }
    case 0x20:  // search accelerator
      accelerator_ = (b & 0x10) != 0;
      return;
    case 0x40: {  // reset
      const bool presence = bus_.Reset();
      out += static_cast<char>(0xC0 | (resetBit5_ ? 0x20 : 0x00) | (revision_ << 2) | (presence ? 0x01 : 0x03));
      return;
    }
    default:
      if (b == kEnterData) {
        dataMode_ = true;
        return;
      }
      if ((b & 0x0C) == 0x0C) {  // pulse
        armed_ = (b & 0x02) != 0;
        StartPulse((b & 0x10) == 0, static_cast<uint8_t>(b & 0xFC), out);
      }
      return;  // 0xE3, 0xF1 and the other mode bytes outside a pulse do nothing
  }
}

uint8_t DS2480BAdapterSim::SearchByte(uint8_t b) {
  uint8_t reply = 0;
  for (int k = 0; k < 4; ++k) {
    const bool bit = bus_.Slot(true);
    const bool complement = bus_.Slot(true);
    bool discrepancy = false;
    bool path = bit;
    if (bit == complement) {  // a conflict (both 0) or nobody answered (both 1)
      discrepancy = true;
      path = bit ? true : ((b >> (2 * k + 1)) & 1) != 0;
    }
    bus_.Slot(path);
    reply = static_cast<uint8_t>(reply | ((discrepancy ? 1 : 0) << (2 * k)) | ((path ? 1 : 0) << (2 * k + 1)));
  }
  return reply;
}

void DS2480BAdapterSim::Data(uint8_t b, std::string& out) {
  uint8_t line = 0;
  if (accelerator_) {
    line = SearchByte(b);
  } else {
    for (int bit = 0; bit < 8; ++bit)
      if (bus_.Slot((b >> bit) & 1)) line = static_cast<uint8_t>(line | (1u << bit));
  }
  out += static_cast<char>(line);
  if (armed_) StartPulse(true, kPulseReply, out);
}

}  // namespace sim::onewire
