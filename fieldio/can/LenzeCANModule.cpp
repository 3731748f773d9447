/*
 * Talks to the drive by two routes: numbered codes read and written through the SDO client, and
 * control bits set through the output object and taken on a SYNC. The constructor looks up the
 * node's objects, reads the drive's information and fills the profile table, from which the
 * position and velocity getters then answer without the bus. Setters change that table first and
 * let WriteProfile send what is marked changed. Profile starts and jogs meet in Command, which
 * raises the start bit last. The object pointers may be null, so public methods test them before
 * use.
 */
#include "fieldio/can/LenzeCANModule.h"

#include <cmath>
#include <cstdio>

#include "app/Error.h"
#include "fieldio/can/CanBusManager.h"
#include "fieldio/IOEngine.h"
#include "fieldio/can/canopen/CCanSdoClient.h"
#include "fieldio/can/canopen/CDigitalInput.h"
#include "fieldio/can/canopen/CDigitalOutput.h"

namespace {
constexpr uint32_t kBitStart = 8;
constexpr uint32_t kBitClear = 9;
constexpr uint32_t kBitReset = 11;
constexpr uint32_t kBitJogForward = 12;
constexpr uint32_t kBitJogBackward = 13;
constexpr size_t kMaxText = 39;
}  // namespace

LenzeCANModule::LenzeCANModule(IOEngine* engine, int node) : LenzeCANModule(engine, node, CanBusManager::GetInstance()) {}

LenzeCANModule::LenzeCANModule(IOEngine* engine, int node, CanBusManager& manager) : engine_(engine), node_(node) {
  sdoClient_ = manager.GetSdoClient(node, 1);
  statusInput_ = manager.GetDigitalInput(node, 1);
  controlOutput_ = manager.GetDigitalOutput(node, 1);
  if (sdoClient_ == nullptr)
    Error(Error::FATAL, 512, -1, "LenzeCANModule: Failed to create SDO client for Node-ID: %d", node);
  if (statusInput_ == nullptr)
    Error(Error::FATAL, 512, -1, "LenzeCANModule: Failed to create 'input PDO' for Node-ID: %d", node);
  if (controlOutput_ == nullptr)
    Error(Error::FATAL, 512, -1, "LenzeCANModule: Failed to create 'output PDO' for Node-ID: %d", node);
  uint32_t firmware = 0;
  // This read only probes whether the drive answers. With a silent drive construction ends here,
  // leaving driveInfo_ and the profiles at their defaults.
  if (sdoClient_ != nullptr && sdoClient_->fetch(kFirmwareVersion, 0, firmware) == CAN_OK) {
    ReadDriveInfo();
    // A substring match, so a text with a version behind the name, such as "ECSPos_A 1.3", counts.
    // If the text could not be read it is still empty and the profiles are not read.
    if (driveInfo_.applicationText.find("ECSPos_A") != std::string::npos) {
      hasPositionFirmware_ = true;
      ReadAllProfiles();
    }
  }
}

// The CAN objects are held as raw pointers and not deleted here, so they have to stay valid for as
// long as the module is used.
LenzeCANModule::~LenzeCANModule() = default;

void LenzeCANModule::Sync() {
  if (engine_ != nullptr) engine_->SendCanSyncMessage();
}

// sdoClient_ must not be null; ReadDriveInfo tests it before calling. The length is read first
// because it bounds the transfer. On failure field keeps what it had.
bool LenzeCANModule::ReadText(uint16_t index, std::string& field) {
  uint32_t length = 0;
  if (sdoClient_->fetch(index, 1, length) != CAN_OK) return false;
  // Keeps the transfer inside the buffer: a reported length of 60 is cut to 39, and the buffer
  // holds one byte more.
  if (length > kMaxText) length = kMaxText;
  char buffer[kMaxText + 1] = {};
  uint32_t got = length;
  if (sdoClient_->segReceive(index, 0, got, reinterpret_cast<uint8_t*>(buffer)) != CAN_OK) return false;
  field.assign(buffer, got);
  return true;
}

// The firmware version alone decides the result. If a later text or number cannot be read, its
// field keeps its value and the answer is still true.
bool LenzeCANModule::ReadDriveInfo() {
  if (sdoClient_ == nullptr) return false;
  uint32_t raw = 0;
  if (sdoClient_->fetch(kFirmwareVersion, 0, raw) != CAN_OK) return false;
  driveInfo_.firmwareVersion = static_cast<float>(raw / 10000.0);
  ReadText(kApplicationText, driveInfo_.applicationText);
  ReadText(kSoftwareCode, driveInfo_.softwareCode);
  ReadText(kSoftwareDate, driveInfo_.softwareDate);
  ReadText(kProductionDate, driveInfo_.productionDate);
  // Integer division drops the scale: raw 47110000 becomes 4711.
  if (sdoClient_->fetch(kSerialNumber, 0, raw) == CAN_OK) driveInfo_.serialNumber = raw / 10000;
  if (sdoClient_->fetch(kIdentification, 0, raw) == CAN_OK) driveInfo_.identification = raw / 10000;
  return true;
}

// Identification and firmware version are read from the drive on each call, while the three texts
// at the end are those ReadDriveInfo stored earlier.
std::string LenzeCANModule::GetDriveInfo() {
  if (sdoClient_ == nullptr) return "Cannot access Drive!";
  uint32_t raw = 0;
  if (sdoClient_->fetch(kIdentification, 0, raw) != CAN_OK) return "Drive did not answer!";
  const uint32_t id = raw / 10000;
  std::string text;
  char buffer[256];
  switch (id) {
    case 0: text = "invalid drive"; break;
    case 1: text = "no drive"; break;
    case 4:
    case 8:
    case 16:
    case 32:
    case 48:
    case 64:
      // Id 4 is padded to two digits and gives ECSxA004C4; id 32 gives ECSxA032C4.
      std::snprintf(buffer, sizeof buffer, "ECSxA0%02dC4", id);
      text = buffer;
      break;
    default: text = "invalid drive indent value"; break;
  }
  if (sdoClient_->fetch(kFirmwareVersion, 0, raw) != CAN_OK) return text + "  Betriebssystem Version: not found!";
  std::snprintf(buffer, sizeof buffer, "    Betriebssystem Version: %.1f", raw / 10000.0);
  text += buffer;
  std::snprintf(buffer, sizeof buffer, "  SW-EKZ: %s   SW-Datum: %s   Produktionsdatum:%s",
                driveInfo_.softwareCode.c_str(), driveInfo_.softwareDate.c_str(), driveInfo_.productionDate.c_str());
  return text + buffer;
}

int LenzeCANModule::ReadDriveError() {
  uint32_t raw = 0;
  if (sdoClient_ == nullptr || sdoClient_->fetch(kDriveError, 0, raw) != CAN_OK) return 4711;
  // The cast comes before the division so that a negative code keeps its sign: 0xFFFFD8F0 is
  // -10000 and gives -1, where an unsigned division would give 429495.
  return static_cast<int32_t>(raw) / 10000;
}

bool LenzeCANModule::ResetError() {
  if (controlOutput_ == nullptr || sdoClient_ == nullptr) return false;
  const CanError rc = controlOutput_->set(kBitReset, true);
  // A failed send is reported but does not end the call; the answer comes from the status word
  // read after the SYNC.
  if (rc != CAN_OK)
    Error(Error::FATAL, 512, -1, "CAN Error while resetting error on Lenze drive: %d", static_cast<int>(rc));
  Sync();
  uint32_t status = 0;
  if (sdoClient_->fetch(kStatusWord, 0, status) != CAN_OK) return false;
  return (status & 0x02) != 0;
}

float LenzeCANModule::GetActualPosition() {
  uint32_t raw = 0;
  if (sdoClient_ == nullptr || sdoClient_->fetch(kActualPosition, 0, raw) != CAN_OK) return 0.0f;
  return static_cast<float>(raw / 10000.0);
}

// Each condition is tested on its own read of the status word. Idle needs bits 4 and 14 set and
// bits 10 and 12 clear, as in 0x4010. Without a client the words stay 0, the ready bits are
// missing and the answer is busy.
bool LenzeCANModule::IsBusy() {
  uint32_t words[4];
  for (uint32_t& w : words) {
    w = 0;
    if (sdoClient_ != nullptr) sdoClient_->fetch(kStatusWord, 0, w);
  }
  return (words[0] & (1u << 12)) != 0 || (words[1] & (1u << 4)) == 0 || (words[2] & (1u << 10)) != 0 ||
         (words[3] & (1u << 14)) == 0;
}

// Answers from the table; a profile that was never read still shows the initial -9999.99.
float LenzeCANModule::GetProfilePosition(int index) {
  if (index < 1 || index > kMaxProfile) return 0.0f;
  return profiles_[static_cast<size_t>(index)].values[LenzeProfile::kPosition];
}

float LenzeCANModule::GetProfileVelocity(int index) {
  if (index < 1 || index > kMaxProfile) return 0.0f;
  return profiles_[static_cast<size_t>(index)].values[LenzeProfile::kVelocity];
}

bool LenzeCANModule::SetProfileValue(int index, int parameter, float value) {
  // Tested before the cast to size_t, where a negative index would turn into a huge one.
  if (index < 1 || index > kMaxProfile) {
    Error(2029, "invalid index for lenze position profile", Error::FATAL);
    return false;
  }
  LenzeProfile& p = profiles_[static_cast<size_t>(index)];
  // An exact comparison: setting the value already held marks nothing, so the WriteProfile call
  // below sends nothing for it.
  if (p.values[parameter] != value) {
    p.values[parameter] = value;
    p.changed[parameter] = true;
  }
  WriteProfile(index);
  return true;
}

bool LenzeCANModule::SetProfilePosition(int index, float value) {
  return SetProfileValue(index, LenzeProfile::kPosition, value);
}

bool LenzeCANModule::SetProfileVelocity(int index, float value) {
  return SetProfileValue(index, LenzeProfile::kVelocity, value);
}

// The pointer leads into the module's own table, so it shows later changes and is valid only while
// the module lives.
const LenzeProfile* LenzeCANModule::GetProfileRecord(int index) {
  if (index < 1 || index > kMaxProfile) return nullptr;
  return &profiles_[static_cast<size_t>(index)];
}

bool LenzeCANModule::WriteProfile(int n) {
  if (n < 1 || n > kMaxProfile) return false;
  LenzeProfile& p = profiles_[static_cast<size_t>(n)];
  bool written = false;
  if (sdoClient_ != nullptr) {
    for (int i = 0; i < LenzeProfile::kParameters; ++i) {
      if (!p.changed[i]) continue;
      // 12.5 becomes 125000 and -2.25 becomes -22500; digits beyond the fourth decimal are cut
      // toward zero. The negative value travels as its 32-bit two's complement.
      const int32_t raw = static_cast<int32_t>(std::trunc(static_cast<double>(p.values[i]) * kScale));
      // The parameter picks the code and the profile is the sub-index, so the position of profile
      // 3 goes to 0x53E3 sub-index 3. This relies on kProfileIndices having the order of
      // LenzeProfile::values.
      if (sdoClient_->write(kProfileIndices[i], static_cast<uint8_t>(n), static_cast<uint32_t>(raw)) != CAN_OK) break;
      written = true;
    }
  }
  for (bool& c : p.changed) c = false;
  return written;
}

bool LenzeCANModule::ReadAllProfiles() {
  if (sdoClient_ == nullptr) return false;
  bool ok = true;
  for (int n = 1; n <= kMaxProfile; ++n) {
    LenzeProfile& p = profiles_[static_cast<size_t>(n)];
    for (int i = 0; i < LenzeProfile::kParameters; ++i) {
      uint32_t raw = 0;
      if (sdoClient_->fetch(kProfileIndices[i], static_cast<uint8_t>(n), raw) != CAN_OK) {
        // A failed read ends this profile only; the following ones are still read.
        ok = false;
        break;
      }
      // Taken as signed before scaling: 0xFFFFA81C is -22500 and gives -2.25.
      p.values[i] = static_cast<float>(static_cast<int32_t>(raw) / 10000.0);
    }
    for (bool& c : p.changed) c = false;
  }
  return ok;
}

bool LenzeCANModule::WriteAllProfiles() {
  bool any = false;
  // WriteProfile stands left of the || so that it runs for every profile; the other way round, the
  // first success would skip the rest.
  for (int n = 1; n <= kMaxProfile; ++n) any = WriteProfile(n) || any;
  return any;
}

bool LenzeCANModule::SaveParameters() {
  return sdoClient_ != nullptr && sdoClient_->write(kSaveCommand, 0, uint32_t{10000}) == CAN_OK;
}

int LenzeCANModule::GetActiveProfile() {
  uint32_t status = 0;
  if (sdoClient_ == nullptr || sdoClient_->fetch(kStatusWord, 0, status) != CAN_OK) return -1;
  // The mask keeps four bits: a status of 0x00C0 gives 3. The -1 above for a failed read therefore
  // cannot be mistaken for a profile.
  return static_cast<int>((status >> 6) & 15);
}

bool LenzeCANModule::Command(int profile, Jog jog) {
  if (controlOutput_ == nullptr) return false;
  controlOutput_->set(kBitClear, false);
  Sync();
  // The start bit is taken as 0 by a SYNC before it rises at the end, so a command shows the drive
  // a new 0 to 1 change even when the last one left the bit set.
  controlOutput_->set(kBitStart, false);
  Sync();
  // Profile 3 sets bits 4 and 5, 0x0030. All four bits go out before a single SYNC, so the drive
  // does not take a half-changed number.
  for (uint32_t b = 0; b < 4; ++b) controlOutput_->set(4 + b, ((profile >> b) & 1) != 0);
  if (jog != Jog::None) {
    // Jog::Stop equals neither direction, so it clears both bits.
    controlOutput_->set(kBitJogForward, jog == Jog::Forward);
    controlOutput_->set(kBitJogBackward, jog == Jog::Backward);
  }
  Sync();
  const CanError rc = controlOutput_->set(kBitStart, true);
  Sync();
  if (rc != CAN_OK) {
    Error(Error::FATAL, 512, -1, "CAN Error while writing position to Lenze drive: %d", static_cast<int>(rc));
    return false;
  }
  return true;
}

bool LenzeCANModule::StartProfile(int n) {
  // Profile 0 is refused here; it is the number the jog commands send.
  if (n < 1 || n > kMaxProfile) return false;
  return Command(n, Jog::None);
}

bool LenzeCANModule::StartJog(bool forward) { return Command(0, forward ? Jog::Forward : Jog::Backward); }

bool LenzeCANModule::StopJog() { return Command(0, Jog::Stop); }

bool LenzeCANModule::SetStartBit(bool on) {
  return controlOutput_ != nullptr && controlOutput_->set(kBitStart, on) == CAN_OK;
}

bool LenzeCANModule::SetOperatingMode(int n) {
  if (n > 4 || sdoClient_ == nullptr) return false;
  uint32_t mode = 0;
  if (sdoClient_->fetch(kOperatingMode, 0, mode) != CAN_OK) return false;
  // The mode is already set, so the control word is left alone.
  if (mode == static_cast<uint32_t>(n)) return true;
  uint32_t control = 0;
  if (sdoClient_->fetch(kControlWord, 0, control) != CAN_OK) return false;
  // The control word was read first so that it can be put back exactly: 0x0004 becomes 0x0204
  // while the mode is written, then 0x0004 again. If this write fails, the mode is not touched.
  if (sdoClient_->write(kControlWord, 0, control | 0x200u) != CAN_OK) return false;
  const bool modeWritten = sdoClient_->write(kOperatingMode, 0, static_cast<uint32_t>(n)) == CAN_OK;
  // The controller is released again also when the mode was refused.
  const bool released = sdoClient_->write(kControlWord, 0, control) == CAN_OK;
  return modeWritten && released;
}
