/*
 * Runs one motor axis through two eight-byte blocks: commands go out in the output image, status
 * comes back in the input image. Issue fills the command bytes and flips a toggle bit;
 * WaitCNCDoneBit polls until the status block shows the same toggle and can turn a set error bit
 * into an Error. ReadValue, SetSpeed, SetPower, Reset and SendCommand join both steps and hold
 * commandLock_ across them, so no other thread's command slips in before the answer is taken.
 * These calls nest, for example MoveTo into SetSpeed into Issue, so the lock has to be recursive.
 */
#include "fieldio/interbus/IBMotor.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "app/Error.h"
#include "app/LanguageDll.h"
#include "app/RegistryAccess.h"

namespace {

constexpr char kIOConfigKey[] = "Software\\Corvane\\Halvane\\IO-Config\\";

int32_t Clamp32(double value) {
  // The negated comparison also catches NaN, which becomes the lower limit; casting NaN or an
  // out-of-range double to int32_t would be undefined.
  if (!(value >= std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

// position + 0.5, truncated toward zero, kept inside 32 bits.
int32_t Rounded(double position) { return Clamp32(std::trunc(position + 0.5)); }

}  // namespace

// The parameter is moved from, so both blocks are bound through master_, which must be declared
// before them. Each temporary shared_ptr lives until its GetWordAddress call has returned.
IBMotor::IBMotor(InterbusRef master, const MOTORCONFIG& config, float busFrequency)
    : Motor(0),
      calibrationDirection_(config.calibrationDirection),
      master_(std::move(master)),
      busFrequency_(busFrequency),
      offset_(config.offset),
      commandBlock_(Interbus::GetWordAddress(master_.Get().get(), config.nodeOut, kWidth, Interbus::kOutput)),
      statusBlock_(Interbus::GetWordAddress(master_.Get().get(), config.nodeIn, kWidth, Interbus::kInput)),
      gantry_(config.gantry),
      scale_(config.scale),
      isActive_(config.isActive),
      name_(config.name) {}

// Replaces %s, %d, %i and %u in turn by the given strings, and %% by one percent sign: "%s: 5%%"
// with "X" gives "X: 5%". Placeholders without a value left vanish; an unknown letter or a
// trailing percent sign stays as written. The text is never used as a printf format, so a wrong
// placeholder cannot read a missing argument.
std::string IBMotor::FillText(const std::string& text, std::initializer_list<std::string> values) {
  std::string out;
  auto next = values.begin();
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '%' || i + 1 >= text.size()) {
      out += c;
      continue;
    }
    const char kind = text[i + 1];
    if (kind == '%') {
      out += '%';
      ++i;
    } else if (kind == 's' || kind == 'd' || kind == 'i' || kind == 'u') {
      if (next != values.end()) out += *next++;
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

// 50 gives 1000 / 50 = 20 ms. Zero, negative and NaN frequencies also give 20, and high ones such
// as 5000 are held at 1 ms so the polling loop still pauses.
int32_t IBMotor::PollIntervalMs() const {
  if (!(busFrequency_ > 0.0f)) return 20;
  const long interval = std::lround(1000.0 / busFrequency_);
  return interval < 1 ? 1 : static_cast<int32_t>(interval);
}

std::shared_ptr<Interbus> IBMotor::Refresh() {
  std::shared_ptr<Interbus> master = master_.Get();
  if (master) master->UpdateInputs();
  return master;
}

// Bytes 4 to 7, highest first: FF FF FF FE is -2. The unsigned casts keep a top byte of 0x80 or
// more from being shifted into a sign bit.
int32_t IBMotor::StatusValue(const Interbus* master) const {
  return static_cast<int32_t>((static_cast<uint32_t>(Status(master, 4)) << 24) |
                              (static_cast<uint32_t>(Status(master, 5)) << 16) |
                              (static_cast<uint32_t>(Status(master, 6)) << 8) | Status(master, 7));
}

// Low byte first, unlike the value above: byte 2 = 0x87 and byte 3 = 0x01 give 0x0187.
uint16_t IBMotor::StatusErrorCode(const Interbus* master) const {
  return static_cast<uint16_t>(Status(master, 2) | (Status(master, 3) << 8));
}

// The last command counts as answered once bit 0 of the first status byte equals the bit last
// written to the command block.
bool IBMotor::TogglesAgree(const Interbus* master) const {
  return (Status(master, 0) & 1) == (commandBlock_.Read(master, 0) & 1);
}

// Splits the parameter low byte first: 465 = 0x01D1 puts 0xD1 into byte 2 and 0x01 into byte 3.
void IBMotor::Issue(uint8_t code, uint16_t parameter, int32_t value, bool clearControl) {
  Issue(code, static_cast<uint8_t>(parameter & 0xFF), static_cast<uint8_t>(parameter >> 8), value, clearControl);
}

void IBMotor::Issue(uint8_t code, uint8_t byte2, uint8_t byte3, int32_t value, bool clearControl) {
  std::lock_guard lock(commandLock_);
  std::shared_ptr<Interbus> master = master_.Get();
  if (!master) return;
  // Held until the image is sent, so a transfer by another module under the same lock cannot carry
  // a half-written command.
  std::lock_guard access(master->AccessLock());
  Interbus* m = master.get();
  const uint32_t v = static_cast<uint32_t>(value);
  commandBlock_.Write(m, 1, code);
  commandBlock_.Write(m, 2, byte2);
  commandBlock_.Write(m, 3, byte3);
  commandBlock_.Write(m, 4, static_cast<uint8_t>(v >> 24));
  commandBlock_.Write(m, 5, static_cast<uint8_t>(v >> 16));
  commandBlock_.Write(m, 6, static_cast<uint8_t>(v >> 8));
  commandBlock_.Write(m, 7, static_cast<uint8_t>(v));
  const uint8_t control = commandBlock_.Read(m, 0);
  // Flipping bit 0 marks the block as a new command, even when its other bytes repeat the previous
  // one. From 0x21, a normal issue leaves 0x20, while clearControl drops the other control bits
  // and leaves 0x00.
  commandBlock_.Write(m, 0, static_cast<uint8_t>(clearControl ? ((control ^ 1u) & 1u) : (control ^ 1u)));
  master->UpdateOutputs();
}

void IBMotor::TimedOut(const char* operation) const {
  throw Error(Error::FATAL, 21, -1, "%s %s", name_.c_str(), operation);
}

// Returns false only on a timeout; an error shown by the drive is thrown when checkError is set.
// The image is refreshed and tested before the deadline is looked at, so even a timeout of 0 polls
// once and an answer arriving during the last pause still counts.
bool IBMotor::WaitCNCDoneBit(int32_t timeoutMs, bool checkError) {
  const int64_t deadline = Interbus::NowMs() + timeoutMs;
  std::shared_ptr<Interbus> master;
  for (;;) {
    master = Refresh();
    if (TogglesAgree(master.get())) break;
    if (Interbus::NowMs() >= deadline) return false;
    Interbus::Pause(PollIntervalMs(), true);
  }
  // Tested only after the toggles agree; before that the bit may still belong to the previous
  // command.
  if (checkError && (Status(master.get(), 0) & 0x04) != 0) {
    const int32_t code = Status(master.get(), 2);
    const std::string text =
        FillText(LanguageDll::Instance().LoadText(17000), {name_, std::to_string(code), GetDriveErrorText(code)});
    throw Error(Error::FATAL, 1711, -1, "IBMotor::WaitCNCDoneBit %s", text.c_str());
  }
  return true;
}

std::string IBMotor::GetDriveErrorText(int32_t code) {
  int32_t id = 0;
  switch (code) {
    case 10: id = 17013; break;
    case 86: id = 17001; break;
    case 87: id = 17002; break;
    case 89: id = 17003; break;
    case 132: id = 17014; break;
    case 135: id = 17004; break;
    case 136: id = 17009; break;
    case 138: id = 17010; break;
    case 140: id = 17005; break;
    case 141: id = 17006; break;
    case 142: id = 17007; break;
    case 143: id = 17008; break;
    case 144: id = 17011; break;
    case 152: id = 17015; break;
    case 200: id = 17012; break;
    default: return {};
  }
  return LanguageDll::Instance().LoadText(id);
}

bool IBMotor::IsPosReady() {
  if (!isActive_) return true;
  std::shared_ptr<Interbus> master = Refresh();
  if (!TogglesAgree(master.get())) return false;
  // Taken over only once the command is answered, so until then reachedTarget_ keeps the earlier
  // position.
  reachedTarget_ = target_.load();
  return true;
}

int32_t IBMotor::GetErrorCode() {
  if (!isActive_) return 0;
  std::shared_ptr<Interbus> master = Refresh();
  return (Status(master.get(), 0) & 0x04) != 0 ? StatusErrorCode(master.get()) : 0;
}

// Sends the command twice: first in a block with every other byte zero, which puts the toggle into
// a known state, then through Issue, which flips it from 0 to 1 so that the answer can be
// recognised. The lock is kept through the pauses so nothing else disturbs this sequence.
void IBMotor::Reset() {
  if (!isActive_) return;
  std::lock_guard lock(commandLock_);
  {
    std::shared_ptr<Interbus> master = master_.Get();
    if (master) {
      std::lock_guard access(master->AccessLock());
      commandBlock_.Write(master.get(), 0, 0);
      commandBlock_.Write(master.get(), 1, 1);
      for (int32_t i = 2; i < 8; ++i) commandBlock_.Write(master.get(), i, 0);
      master->UpdateOutputs();
    }
  }
  Interbus::Pause(50, true);
  Issue(1, 0, 0);
  if (!WaitCNCDoneBit(1000, true)) TimedOut("Reset");
  Interbus::Pause(200, true);
}

bool IBMotor::IsMotorCalibrated() {
  if (!isActive_) return true;
  std::shared_ptr<Interbus> master = Refresh();
  return (Status(master.get(), 1) & 0x08) != 0;
}

// The lock covers the request and the reading of its answer, because the next command's answer
// would replace bytes 4 to 7. False means timeout; a drive error is thrown by the wait.
bool IBMotor::ReadValue(uint16_t parameter, int32_t& value) {
  std::lock_guard lock(commandLock_);
  Issue(6, parameter, 0);
  Interbus::Pause(50, true);
  if (!WaitCNCDoneBit(1000, true)) return false;
  std::shared_ptr<Interbus> master = master_.Get();
  value = StatusValue(master.get());
  return true;
}

int32_t IBMotor::GetCurrentPos() {
  if (!isActive_) return 0;
  int32_t value = 0;
  if (!ReadValue(9, value)) TimedOut("GetCurrentPos");
  // Undoes Scaled for the factors 2 and 4, truncating toward zero: 7 / 2 gives 3.
  return scale_ == 2 || scale_ == 4 ? value / scale_ : value;
}

int32_t IBMotor::GetVMax() {
  if (!isActive_) return 0;
  int32_t value = 0;
  if (!ReadValue(12, value)) TimedOut("GetVMax");
  // The reverse of the factor in SetSpeed. A scale of 0 would divide by zero, so the result is
  // then 0.
  const double divisor = scale_ * kSpeedFactor;
  return divisor == 0.0 ? 0 : Clamp32(value / divisor);
}

int32_t IBMotor::GetSMVersion() {
  if (!isActive_) return 0;
  int32_t value = 0;
  if (!ReadValue(465, value)) {
    // Not thrown: a timeout makes the version 0 instead of stopping the caller. An error reported
    // by the drive still leaves as an exception.
    Error(Error::FATAL, 21, -1, "%s GetSMVersion", name_.c_str());
    return 0;
  }
  Error(Error::INFO, 2029, -1, "%s: Sieb&Meyer Software Version == %d", name_.c_str(), static_cast<int>(value));
  return value;
}

// Multiplies in 64 bits so that an overflow is seen, not wrapped: 1500000000 at scale 2 gives
// 3000000000, beyond int32_t, and throws.
int32_t IBMotor::Scaled(int64_t position) const {
  const int64_t value = scale_ == 2 || scale_ == 4 ? position * scale_ : position;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    throw Error(Error::FATAL, 21, -1, "%s position %lld out of range", name_.c_str(), static_cast<long long>(position));
  return static_cast<int32_t>(value);
}

// Modes 0 to 3 become the commands 54 to 57. The move is only started here; WaitComplete or
// IsPosReady tells when it is answered.
void IBMotor::SetPosition(double position, int32_t speed, int32_t mode) {
  const int32_t target = Rounded(position);
  if (!isActive_) return;
  if (mode < 0 || mode > 3) throw Error(Error::FATAL, 21, -1, "%s SetPosition mode %d", name_.c_str(), mode);
  std::lock_guard lock(commandLock_);
  SetSpeed(speed);
  moveType_ = mode;
  target_ = target;
  Issue(static_cast<uint8_t>(54 + mode), 0, Scaled(target));
}

bool IBMotor::SetPosition(double position, int32_t mode) {
  MoveTo(Rounded(position), mode);
  return true;
}

void IBMotor::MoveTo(int32_t position, int32_t mode) {
  if (!isActive_) return;
  if (mode < 0 || mode > 3) throw Error(Error::FATAL, 21, -1, "%s SetPosition mode %d", name_.c_str(), mode);
  std::lock_guard lock(commandLock_);
  // Without a speed chosen so far, the drive's maximum is read once and kept for later moves.
  if (speed_ == 0) speed_ = GetVMax();
  SetSpeed(speed_);
  moveType_ = mode;
  target_ = position;
  GetCurrentPos();  // the drive's answer is not used; the read keeps the drive's order
  Issue(static_cast<uint8_t>(54 + mode), 0, Scaled(position));
}

bool IBMotor::GetPower() {
  if (!isActive_) return true;
  std::shared_ptr<Interbus> master = Refresh();
  return (Status(master.get(), 1) & 0x04) != 0;
}

void IBMotor::SetPower(bool on) {
  if (!isActive_) return;
  std::lock_guard lock(commandLock_);
  Issue(on ? 33 : 32, 0, 0);
  if (!WaitCNCDoneBit(1000, true)) TimedOut("SetPower");
}

bool IBMotor::WaitComplete(int32_t timeoutMs) {
  if (!isActive_) return true;
  return WaitCNCDoneBit(timeoutMs, true);
}

void IBMotor::SetSpeed(int32_t speed) {
  // An unchanged speed costs no bus traffic, so repeated moves at one speed send only the move
  // itself.
  if (!isActive_ || speed == lastSpeed_) return;
  Error(Error::DEBUG, 2029, -1, "%s SetSpeed(LONG speed) with Speed == %d and LastSpeed == %d", name_.c_str(),
        static_cast<int>(speed), static_cast<int>(lastSpeed_.load()));
  std::lock_guard lock(commandLock_);
  lastSpeed_ = speed;
  Issue(7, 13, Clamp32(std::trunc(speed * kSpeedFactor * scale_)));
  if (!WaitCNCDoneBit(1000, true)) TimedOut("SetSpeed");
}

// Does not test isActive_; Calibrate does so before calling. With checkError the drive's error is
// thrown, without it the 16-bit code is returned, 0 meaning none.
int32_t IBMotor::SendCommand(uint8_t code, int32_t value, uint8_t byte2, uint8_t byte3, int32_t waitMs,
                             bool checkError) {
  std::lock_guard lock(commandLock_);
  // The previous command must be answered first. A second flip before that would bring the toggle
  // back to the old status value, and the new command would look finished at once.
  if (!WaitCNCDoneBit(1000, false)) throw Error(21, "SendCommand", Error::FATAL);
  Issue(code, byte2, byte3, value, false);
  // No wait was asked for, so this 0 says nothing about how the command ended.
  if (waitMs == 0) return 0;
  Interbus::Pause(5, true);
  if (!WaitCNCDoneBit(waitMs, checkError))
    throw Error(Error::FATAL, 21, -1, "%s SendCommand(%d)", name_.c_str(), static_cast<int>(code));
  std::shared_ptr<Interbus> master = master_.Get();
  return (Status(master.get(), 0) & 0x04) != 0 ? StatusErrorCode(master.get()) : 0;
}

// Sends no command: it reads whatever value the last answer left in the status block, so Calibrate
// calls it right after its wait.
int32_t IBMotor::GetOffsetValue() {
  std::shared_ptr<Interbus> master = Refresh();
  const int32_t value = StatusValue(master.get());
  Error(Error::INFO, 1717, -1, "%s Offsetvalue: %d", name_.c_str(), static_cast<int>(value));
  return value;
}

// Either runs the short test command on an axis already calibrated, when the registry asks for it,
// or the full calibration. An axis not yet calibrated takes the full way whatever the registry
// says.
void IBMotor::Calibrate() {
  if (!isActive_) return;
  RegistryAccess registry;
  const std::string key = std::string(kIOConfigKey) + name_;
  uint32_t testZPulse = 0;
  registry.ReadDword(key, "TestZPulse", testZPulse, true);
  if (IsMotorCalibrated() && testZPulse == 1) {
    uint32_t command = 34;
    if (!registry.ReadDword(key, "TestZPulseCommand", command, true)) {
      // Set again because the failed read may have touched the variable.
      command = 34;
      Error(Error::FATAL, 203, -1, "%s %s", name_.c_str(), "TestZPulseCommand");
    }
    Error(Error::DEBUG, 2029, -1, "%s starting TestZPulseCommand (%d)", name_.c_str(), static_cast<int>(command));
    // Called without checkError, so a drive error comes back as a code that is reported below and
    // does not end the call with an exception.
    const int32_t code = SendCommand(static_cast<uint8_t>(command), 0, 0, 0, 1000, false);
    if (code != 0)
      Error(Error::FATAL, 1711, -1, "%s TestZPulseCommand() %s (Cannot recover from last Error)", name_.c_str(),
            GetDriveErrorText(code).c_str());
    return;
  }

  // Any other direction would re-issue whatever command the block still holds.
  if (calibrationDirection_ != 0 && calibrationDirection_ != 1)
    throw Error(Error::FATAL, 21, -1, "%s Calibrate: CalibrationDirection %d", name_.c_str(),
                static_cast<int>(calibrationDirection_));
  {
    // Held for the issue alone; the wait of up to 90 seconds that follows runs without the lock.
    std::lock_guard lock(commandLock_);
    Issue(calibrationDirection_ == 1 ? 52 : 51, 0, offset_, true);
  }
  Interbus::Pause(2000, true);
  if (!WaitCNCDoneBit(90000, true)) throw Error(1, "", Error::FATAL);

  if (!gantry_) return;
  // The measured offset is only compared and reported, never stored in offset_.
  const int32_t measured = GetOffsetValue();
  if (offset_ == 0) {
    Error(Error::WARNING, 1717, -1,
          "No value for the offset specified in the machine configuration. (Offset in configuration: %d). The offset "
          "%d after the calibration remains active.",
          static_cast<int>(offset_), static_cast<int>(measured));
  } else if (std::llabs(static_cast<long long>(measured) - offset_) >= 1001) {
    Error(Error::WARNING, 1717, -1,
          "The configuration offset %d differs widely from the calibration offset %d.This can cause an axis fault.",
          static_cast<int>(offset_), static_cast<int>(measured));
  }
}
