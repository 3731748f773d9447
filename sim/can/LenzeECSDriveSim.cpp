#include "sim/can/LenzeECSDriveSim.h"

namespace sim {

namespace {
std::string Le(uint32_t v, int n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  return s;
}
constexpr uint32_t kScale = 10000;
}  // namespace

LenzeECSDriveSim::LenzeECSDriveSim(std::unique_ptr<CanTransportInterface> transport, uint8_t nodeId,
                                   std::string applicationText)
    : CanNodeSim(std::move(transport), nodeId, "LenzeECS " + std::to_string(nodeId)) {
  SetU32(0x5032, 0, 0, false);
  SetU32(0x5055, 0, 1);
  SetU32(0x5061, 0, 0, false);
  SetU32(0x5414, 0, 0, false);
  SetText(kApplicationText, applicationText);
  SetText(0x5F31, "2019-03-04");
  SetText(0x5F36, "2018-11-20");
  SetText(0x5F37, "33.ECSxA-POS");
  SetU32(0x5F33, 0, 4711 * kScale, false);
  SetU32(0x5F78, 0, 0);
  SetU32(0x5F9C, 0, 15 * 1000, false);  // 1.5
  SetU32(0x5FA2, 0, 32 * kScale, false);
  SetU32(0x5FFC, 0, 0);
  for (int p = 0; p < 10; ++p)
    for (uint8_t profile = 1; profile <= 15; ++profile)
      SetU32(kProfileIndices[p], profile, static_cast<uint32_t>((p + 1) * 100 + profile) * kScale);
}

LenzeECSDriveSim::~LenzeECSDriveSim() { Stop(); }

void LenzeECSDriveSim::SetMoveDurationMs(int64_t ms) {
  std::lock_guard lock(Mutex());
  moveDurationMs_ = ms;
}

void LenzeECSDriveSim::SetDriveError(int32_t error) {
  std::lock_guard lock(Mutex());
  driveError_ = error;
  PublishStatus();
}

void LenzeECSDriveSim::SetText(uint16_t index, const std::string& text) {
  SetObject(index, 0, text, false);
  SetU32(index, 1, static_cast<uint32_t>(text.size()), false);
}

void LenzeECSDriveSim::SetEnabled(bool enabled) {
  std::lock_guard lock(Mutex());
  enabled_ = enabled;
  if (!enabled_) moving_ = false;
  PublishStatus();
}

uint32_t LenzeECSDriveSim::RefusedStarts() const {
  std::lock_guard lock(Mutex());
  return refusedStarts_;
}

std::vector<uint16_t> LenzeECSDriveSim::SyncLog() const {
  std::lock_guard lock(Mutex());
  return syncLog_;
}

uint16_t LenzeECSDriveSim::ControlWord() const {
  std::lock_guard lock(Mutex());
  return control_;
}

uint16_t LenzeECSDriveSim::StatusWord() const {
  std::lock_guard lock(Mutex());
  return ComputeStatus();
}

int LenzeECSDriveSim::ActiveProfile() const {
  std::lock_guard lock(Mutex());
  return activeProfile_;
}

uint32_t LenzeECSDriveSim::ProfileRaw(int parameter, int profile) const {
  if (parameter < 0 || parameter > 9) return 0;
  return GetU32(kProfileIndices[parameter], static_cast<uint8_t>(profile));
}

void LenzeECSDriveSim::SetProfileRaw(int parameter, int profile, uint32_t raw) {
  if (parameter < 0 || parameter > 9) return;
  SetU32(kProfileIndices[parameter], static_cast<uint8_t>(profile), raw);
}

uint16_t LenzeECSDriveSim::ComputeStatus() const {
  uint16_t s = 1u << 14;
  if (enabled_) s |= 1u << 4;
  if (driveError_ == 0) s |= 1u << 1;
  else s |= 1u << 10;
  s |= static_cast<uint16_t>((activeProfile_ & 15) << 6);
  const bool jogging = enabled_ && (control_ & (1u << 12 | 1u << 13)) != 0;
  if (moving_ || jogging) s |= 1u << 12;
  return s;
}

void LenzeECSDriveSim::PublishStatus() {
  const uint16_t status = ComputeStatus();
  if (status == lastStatus_) return;
  const uint8_t bytes[2] = {static_cast<uint8_t>(status), static_cast<uint8_t>(status >> 8)};
  if (SendTxPdo(1, bytes, 2)) lastStatus_ = status;
}

void LenzeECSDriveSim::OnRxPdo(int n, const CanFrame& frame) {
  if (n != 1 || frame.dlc < 2) return;
  received_ = static_cast<uint16_t>(frame.data[0] | frame.data[1] << 8);
}

void LenzeECSDriveSim::OnSync() {
  const uint16_t old = control_;
  control_ = received_;
  syncLog_.push_back(control_);
  const uint16_t rising = static_cast<uint16_t>(control_ & ~old);
  if (control_ & (1u << 11)) driveError_ = 0;
  if (rising & (1u << 8)) {
    const int profile = (control_ >> 4) & 15;
    if (!enabled_) {
      ++refusedStarts_;
    } else if (profile >= 1 && profile <= 15) {
      targetProfile_ = profile;
      moving_ = true;
      moveEnd_ = SteadyMs() + moveDurationMs_;
      OnTick(SteadyMs());
    }
  }
  PublishStatus();
}

void LenzeECSDriveSim::OnTick(int64_t nowMs) {
  if (moving_ && nowMs >= moveEnd_) {
    moving_ = false;
    activeProfile_ = targetProfile_;
    positionRaw_ = ProfileRaw(4, activeProfile_);  // the profile's "Position"
  }
  PublishStatus();
}

uint32_t LenzeECSDriveSim::OnSdoRead(uint16_t index, uint8_t subIndex, std::string& value, bool exists) {
  if (subIndex == 0) {
    if (index == 0x5032) value = Le(ComputeStatus(), 4);
    if (index == 0x5061) value = Le(static_cast<uint32_t>(driveError_) * kScale, 4);
    if (index == 0x5414) value = Le(positionRaw_, 4);
  }
  return CanNodeSim::OnSdoRead(index, subIndex, value, exists);
}

uint32_t LenzeECSDriveSim::OnSdoWrite(uint16_t index, uint8_t subIndex, const std::string& value) {
  return CanNodeSim::OnSdoWrite(index, subIndex, value);
}

}  // namespace sim
