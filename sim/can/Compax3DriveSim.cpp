/*
 * Simulates a positioning drive on top of CanNodeSim. Receive PDO 1 carries a control byte whose
 * rising bits reset errors and start homing or moves; OnTick ends these when their time is up, and
 * PublishStatus sends the status byte when it has changed. SDO reads of status, error and position
 * objects are filled from the live members, not from the dictionary. A write to 0x2200 is a
 * command on a second set of values, c3Objects_, and its result is left in 0x2201. All of this
 * state is guarded by the base's mutex.
 */
#include "sim/can/Compax3DriveSim.h"

namespace sim {

namespace {
std::string Le(uint32_t v, int n) {
  std::string s(static_cast<size_t>(n), '\0');
  for (int i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
  return s;
}
uint32_t FromLe(const std::string& s) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4 && i < s.size(); ++i) v |= uint32_t{static_cast<uint8_t>(s[i])} << (8 * i);
  return v;
}
constexpr uint32_t kAbortGeneral = 0x08000000;
}  // namespace

Compax3DriveSim::Compax3DriveSim(std::unique_ptr<CanTransportInterface> transport, uint8_t nodeId)
    : CanNodeSim(std::move(transport), nodeId, "Compax3 " + std::to_string(nodeId)) {
  SetU32(0x03E8, 0, 0x00020192, false);
  SetU8(0x2020, 2, 1, false);
  SetU8(0x2021, 2, 4, false);
  SetU32(0x2022, 0, 0, false);
  for (uint8_t s = 1; s <= 7; ++s) SetU16(0x2100, s, static_cast<uint16_t>(100 + s));
  for (uint8_t s = 1; s <= 5; ++s) SetU16(0x2101, s, static_cast<uint16_t>(200 + s));
  // Write-only and fixed at eight bytes, so the base refuses commands of another length before
  // OnSdoWrite sees them.
  SetObject(0x2200, 0, std::string(8, '\0'), true, false, true);
  SetObject(0x2201, 0, std::string(), false, true);
  SetU32(0x2301, 1, 0);
  SetU32(0x2301, 32, 0);
  for (uint8_t s = 1; s <= 5; ++s) SetU16(0x2302, s, 0);
  SetU16(0x2303, 1, 0);
  SetU16(0x2303, 2, 0);
  SetU16(0x2305, 5, 0, false);
  for (uint8_t s = 1; s <= 4; ++s) SetU32(0x2306, s, 0);
  SetU16(0x603F, 0, 1, false);
  SetU16(0x6040, 0, 0, false);
  SetU16(0x6041, 0, 0, false);
  SetU32(0x6064, 0, 0, false);
  SetU16(0x6100, 1, 0x0007, false);
  SetU16(0x6300, 1, 0, false);
  // Only entries in this map can be reached through 0x2200; a test adds more with SetC3Object.
  for (uint8_t s = 1; s <= 6; ++s) c3Objects_[0x866u << 8 | s] = 0;
}

Compax3DriveSim::~Compax3DriveSim() { Stop(); }

// A homing already running keeps its end time, but a negative value holds it open as well, since
// OnTick looks at the duration too.
void Compax3DriveSim::SetHomingDurationMs(int64_t ms) {
  std::lock_guard lock(Mutex());
  homingDurationMs_ = ms;
}

void Compax3DriveSim::SetMoveDurationMs(int64_t ms) {
  std::lock_guard lock(Mutex());
  moveDurationMs_ = ms;
}

// The error blocks homing and positioning until a rising reset bit clears it.
void Compax3DriveSim::InjectError(uint16_t code) {
  std::lock_guard lock(Mutex());
  error_ = true;
  errorCode_ = code;
  PublishStatus();
}

// Sets no status bit, so a client sees this code only by reading 0x2305 subindex 5.
void Compax3DriveSim::InjectErrorXB(uint16_t code) {
  std::lock_guard lock(Mutex());
  errorCodeXB_ = code;
}

// Also cancels a homing in progress; otherwise OnTick would later finish it, mark the drive homed
// and set the position to 0.
void Compax3DriveSim::SetHomed(bool homed) {
  std::lock_guard lock(Mutex());
  homed_ = homed;
  homing_ = false;
  PublishStatus();
}

void Compax3DriveSim::SetInputs(uint16_t inputs) { SetU16(0x6100, 1, inputs, false); }

uint8_t Compax3DriveSim::ControlBits() const {
  std::lock_guard lock(Mutex());
  return control_;
}

uint8_t Compax3DriveSim::StatusBits() const {
  std::lock_guard lock(Mutex());
  return ComputeStatus();
}

std::vector<uint8_t> Compax3DriveSim::ControlHistory() const {
  std::lock_guard lock(Mutex());
  return history_;
}

int32_t Compax3DriveSim::Position() const {
  std::lock_guard lock(Mutex());
  return position_;
}

uint32_t Compax3DriveSim::HomingStarts() const {
  std::lock_guard lock(Mutex());
  return homingStarts_;
}

uint32_t Compax3DriveSim::PositioningStarts() const {
  std::lock_guard lock(Mutex());
  return positioningStarts_;
}

uint32_t Compax3DriveSim::RefusedStarts() const {
  std::lock_guard lock(Mutex());
  return refusedStarts_;
}

int32_t Compax3DriveSim::C3Object(uint16_t object, uint8_t subIndex) const {
  std::lock_guard lock(Mutex());
  auto it = c3Objects_.find(uint32_t{object} << 8 | subIndex);
  return it == c3Objects_.end() ? 0 : it->second;
}

void Compax3DriveSim::SetC3Object(uint16_t object, uint8_t subIndex, int32_t value) {
  std::lock_guard lock(Mutex());
  c3Objects_[uint32_t{object} << 8 | subIndex] = value;
}

// An error hides the powered bit even while the control byte still asks for power.
uint8_t Compax3DriveSim::ComputeStatus() const {
  uint8_t s = 0;
  if ((control_ & kPower) && !error_) s |= kStatusPowered;
  if (inPosition_) s |= kStatusInPosition;
  if (homed_) s |= kStatusHomed;
  if (error_) s |= kStatusError;
  if (handshake_) s |= kStatusHandshake;
  return s;
}

// lastStatus_ changes only after a successful send. A status that could not go out, for example
// before the NMT start, is therefore tried again on each tick.
void Compax3DriveSim::PublishStatus() {
  const uint8_t status = ComputeStatus();
  if (status == lastStatus_) return;
  const uint8_t bytes[2] = {status, 0};
  if (SendTxPdo(1, bytes, 2)) lastStatus_ = status;
}

void Compax3DriveSim::OnNmtCommand(uint8_t /*command*/) {
  lastStatus_ = 0xFF;  // a node that starts sends its status again
  PublishStatus();
}

void Compax3DriveSim::OnRxPdo(int n, const CanFrame& frame) {
  if (n != 1 || frame.dlc < 1) return;
  const uint8_t old = control_;
  control_ = frame.data[0];
  history_.push_back(control_);
  // Only bits going from 0 to 1 count: 0x01 followed by 0x03 gives 0x02. A bit that stays set
  // triggers nothing again; the client must clear it first.
  const uint8_t rising = static_cast<uint8_t>(control_ & ~old);
  const int64_t now = SteadyMs();
  if (rising & kHandshake) handshake_ = true;
  // Handled before home and start, so one frame can clear an error and start a motion.
  if (rising & kReset) {
    error_ = false;
    errorCode_ = 1;
    errorCodeXB_ = 0;
  }
  if ((rising & kHome) && !error_) {
    ++homingStarts_;
    homed_ = false;
    homing_ = true;
    homingEnd_ = now + homingDurationMs_;
  }
  // position_ is not advanced during a move, so a move cut off by power loss leaves the position
  // it began with, and the in-position bit stays off.
  if ((old & kPower) && !(control_ & kPower) && moving_) moving_ = false;  // stops where it is
  const bool relative = (GetU32(0x2303, 1) & 0x02) != 0;
  // A start needs power, and an absolute one also needs a homed drive. A start during an error is
  // counted neither as refused nor as started.
  if ((rising & kStart) && !error_ && (!(control_ & kPower) || (!relative && !homed_))) {
    ++refusedStarts_;
  } else if ((rising & kStart) && !error_) {
    ++positioningStarts_;
    handshake_ = false;  // the drive took the target
    target_ = static_cast<int32_t>(GetU32(0x2301, 1));
    // The move ends within this frame, so the single PublishStatus below shows only the end state
    // and the handshake is never seen low.
    if (moveDurationMs_ <= 0) {
      position_ = target_;
      inPosition_ = true;
      moving_ = false;
      handshake_ = true;
    } else {
      inPosition_ = false;
      moving_ = true;
      moveEnd_ = now + moveDurationMs_;
    }
  }
  PublishStatus();
}

// Times are compared with >=, so a homing of 50 ms begun at 1000 ends on the first tick at or
// after 1050. A negative homing duration never ends.
void Compax3DriveSim::OnTick(int64_t nowMs) {
  if (homing_ && homingDurationMs_ >= 0 && nowMs >= homingEnd_) {
    homing_ = false;
    homed_ = true;
    position_ = 0;
    SetU16(0x2302, 3, 1234);
    SetU16(0x2302, 4, 1234);
  }
  if (moving_ && nowMs >= moveEnd_) {
    moving_ = false;
    position_ = target_;
    inPosition_ = true;
    handshake_ = true;
  }
  PublishStatus();
}

// The live value is filled in first; the base then checks that the object exists and is readable,
// and leaves value as it is.
uint32_t Compax3DriveSim::OnSdoRead(uint16_t index, uint8_t subIndex, std::string& value, bool exists) {
  if (index == 0x6041 && subIndex == 0) value = Le(static_cast<uint32_t>(ComputeStatus() | 0x10), 2);
  if (index == 0x603F && subIndex == 0) value = Le(errorCode_, 2);
  if (index == 0x2305 && subIndex == 5) value = Le(errorCodeXB_, 2);
  if ((index == 0x6064 || index == 0x2022) && subIndex == 0) value = Le(static_cast<uint32_t>(position_), 4);
  if (index == 0x6040 && subIndex == 0) value = Le(control_, 2);
  return CanNodeSim::OnSdoRead(index, subIndex, value, exists);
}

// The first byte selects read (1) or write (2), followed by object, low byte first, and subindex.
// 01 66 08 03 reads object 0x866 subindex 3.
uint32_t Compax3DriveSim::OnSdoWrite(uint16_t index, uint8_t subIndex, const std::string& value) {
  if (index == 0x2200 && subIndex == 0) {
    if (value.size() < 4) return kAbortGeneral;
    const uint8_t op = static_cast<uint8_t>(value[0]);
    const uint16_t object = static_cast<uint16_t>(static_cast<uint8_t>(value[1]) | static_cast<uint8_t>(value[2]) << 8);
    const uint8_t sub = static_cast<uint8_t>(value[3]);
    const uint32_t key = uint32_t{object} << 8 | sub;
    std::string answer = value.substr(0, 4);
    auto it = c3Objects_.find(key);
    // A refused command still completes as an SDO write; the client learns of it from the first
    // answer byte, which is 1 instead of 0. The answer has eight bytes after a successful read and
    // four otherwise.
    if (it == c3Objects_.end() || (op != 1 && op != 2) || (op == 2 && value.size() < 8)) {
      answer[0] = 1;
    } else {
      answer[0] = 0;
      if (op == 1) answer += Le(static_cast<uint32_t>(it->second), 4);
      if (op == 2) it->second = static_cast<int32_t>(FromLe(value.substr(4, 4)));
    }
    SetObject(0x2201, 0, answer, false, true);
    return 0;
  }
  const uint32_t abort = CanNodeSim::OnSdoWrite(index, subIndex, value);
  // Runs after the base has stored the value, so a refused write does not reach subindex 2.
  if (abort == 0 && index == 0x2302 && subIndex == 1) SetObject(0x2302, 2, value, true, true, true);
  return abort;
}

}  // namespace sim
