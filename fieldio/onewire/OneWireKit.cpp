#include "fieldio/onewire/OneWireKit.h"

#include <algorithm>

namespace {

// The adapter of a machine without one: no port ever opens.
class NoAdapter final : public OneWireAdapterInterface {
 public:
  bool Acquire(int, const std::string&) override { return false; }
  void Release(int) override {}
  ResetResult Reset(int) override { return ResetResult::Failed; }
  int TouchByte(int, uint8_t) override { return -1; }
  SearchResult SearchPass(int, const uint8_t[8], uint8_t[8], uint8_t[8]) override {
    return SearchResult::Failed;
  }
  bool SetLevel(int, LineLevel) override { return false; }
};

constexpr uint8_t kMatchRom = 0x55;
constexpr uint8_t kSearchRom = 0xF0;

constexpr uint8_t kCouplerAllLinesOff = 0x66;
constexpr uint8_t kCouplerDirectOnMain = 0xA5;
constexpr uint8_t kCouplerSmartOnMain = 0xCC;
constexpr uint8_t kCouplerStatus = 0x5A;

constexpr uint8_t kAtoDWriteMemory = 0x55;
constexpr uint8_t kAtoDReadMemory = 0xAA;
constexpr uint8_t kAtoDConvert = 0x3C;
constexpr uint8_t kAtoDAllChannels = 0x0F;
constexpr uint8_t kAtoDNoPreset = 0x00;
constexpr uint8_t kAtoDControlStart = 8;
constexpr int kAtoDControlBytes = 16;

constexpr uint8_t kReadScratchpad = 0xBE;

bool Bit(const uint8_t* bytes, int position) {  // position 0..63
  return (bytes[position / 8] >> (position % 8)) & 1;
}
void SetBit(uint8_t* bytes, int position, bool value) {
  const uint8_t mask = static_cast<uint8_t>(1u << (position % 8));
  if (value)
    bytes[position / 8] |= mask;
  else
    bytes[position / 8] &= static_cast<uint8_t>(~mask);
}

// The texts of the driver error numbers; the rest are unused numbers.
const char* const kErrorTexts[] = {
    "No error",
    "The port of the 1-Wire adapter could not be opened",
    "Port number out of range",
    "The adapter did not carry out the reset",
    "No device answered the reset",
    "The adapter failed to write a byte",
    "A byte written did not come back unchanged",
    "The adapter failed to read a byte",
    "The adapter failed in the ROM search",
    "CRC-8 of a ROM id found in the search is wrong",
    "The adapter failed to change the line level",
    "CRC-8 of the thermometer scratchpad is wrong",
    "The coupler did not confirm its command",
    "CRC-16 of a converter memory transfer is wrong",
    "A converter memory byte read back differs from the one written",
    "The converter did not finish its conversion",
    "Wrong argument to a driver function",
};

}  // namespace

OneWireKit::OneWireKit(std::shared_ptr<OneWireAdapterInterface> adapter)
    : adapter_(adapter ? std::move(adapter) : std::make_shared<NoAdapter>()) {}

bool OneWireKit::PortOk(int port) {
  if (port >= 0 && port < kPorts) return true;
  PushError(OneWireKitError::kPortOutOfRange);
  return false;
}

bool OneWireKit::Acquire(int port, const std::string& portName) {
  if (!PortOk(port)) return false;
  search_[static_cast<size_t>(port)] = SearchState{};
  if (adapter_->Acquire(port, portName)) return true;
  PushError(OneWireKitError::kOpenPortFailed);
  return false;
}

void OneWireKit::Release(int port) {
  if (port >= 0 && port < kPorts) adapter_->Release(port);
}

bool OneWireKit::Reset(int port) {
  if (!PortOk(port)) return false;
  switch (adapter_->Reset(port)) {
    case OneWireAdapterInterface::ResetResult::Presence:
      return true;
    case OneWireAdapterInterface::ResetResult::NoPresence:
      PushError(OneWireKitError::kNoPresence);
      return false;
    case OneWireAdapterInterface::ResetResult::Failed:
      break;
  }
  PushError(OneWireKitError::kResetFailed);
  return false;
}

bool OneWireKit::WriteByte(int port, uint8_t byte) {
  if (!PortOk(port)) return false;
  const int line = adapter_->TouchByte(port, byte);
  if (line < 0) {
    PushError(OneWireKitError::kWriteByteFailed);
    return false;
  }
  if (line != byte) {
    PushError(OneWireKitError::kWriteEchoWrong);
    return false;
  }
  return true;
}

int OneWireKit::ReadByte(int port) {
  if (!PortOk(port)) return -1;
  const int line = adapter_->TouchByte(port, 0xFF);
  if (line < 0) PushError(OneWireKitError::kReadByteFailed);
  return line;
}

bool OneWireKit::Block(int port, bool doReset, std::span<uint8_t> bytes) {
  if (doReset && !Reset(port)) return false;
  for (uint8_t& b : bytes) {
    const int line = adapter_->TouchByte(port, b);
    if (line < 0) {
      PushError(OneWireKitError::kReadByteFailed);
      return false;
    }
    b = static_cast<uint8_t>(line);
  }
  return true;
}

bool OneWireKit::Access(int port, const OneWireRom& rom) {
  if (!Reset(port)) return false;
  if (!WriteByte(port, kMatchRom)) return false;
  for (uint8_t b : rom)
    if (!WriteByte(port, b)) return false;
  return true;
}

bool OneWireKit::SetLevel(int port, LineLevel level) {
  if (!PortOk(port)) return false;
  if (adapter_->SetLevel(port, level)) return true;
  PushError(OneWireKitError::kLevelFailed);
  return false;
}

bool OneWireKit::First(int port) {
  if (!PortOk(port)) return false;
  search_[static_cast<size_t>(port)] = SearchState{};
  return Next(port);
}

void OneWireKit::FamilySearchSetup(int port, uint8_t family) {
  if (!PortOk(port)) return;
  SearchState& s = search_[static_cast<size_t>(port)];
  s.rom.fill(0);
  s.rom[0] = family;
  // Taking the 1 branch only at the very last position makes every earlier branch
  // follow the family code (and zeros), so the search lands on the family first.
  s.lastDiscrepancy = 64;
  s.lastDevice = false;
}

bool OneWireKit::Next(int port) {
  if (!PortOk(port)) return false;
  SearchState& s = search_[static_cast<size_t>(port)];
  if (s.lastDevice) {
    s = SearchState{};
    return false;
  }
  // A reset without presence just means no device: that is not a driver error.
  switch (adapter_->Reset(port)) {
    case OneWireAdapterInterface::ResetResult::Presence:
      break;
    case OneWireAdapterInterface::ResetResult::NoPresence:
      s = SearchState{};
      return false;
    case OneWireAdapterInterface::ResetResult::Failed:
      PushError(OneWireKitError::kResetFailed);
      s = SearchState{};
      return false;
  }
  if (!WriteByte(port, kSearchRom)) {
    s = SearchState{};
    return false;
  }

  uint8_t choose[8] = {};
  for (int p = 1; p <= 64; ++p) {
    const bool bit = p < s.lastDiscrepancy ? Bit(s.rom.data(), p - 1) : p == s.lastDiscrepancy;
    SetBit(choose, p - 1, bit);
  }
  uint8_t rom[8] = {};
  uint8_t discrepancies[8] = {};
  switch (adapter_->SearchPass(port, choose, rom, discrepancies)) {
    case OneWireAdapterInterface::SearchResult::Done:
      break;
    case OneWireAdapterInterface::SearchResult::NoResponse:
      s = SearchState{};
      return false;
    case OneWireAdapterInterface::SearchResult::Failed:
      PushError(OneWireKitError::kSearchFailed);
      s = SearchState{};
      return false;
  }
  if (Crc8(std::span<const uint8_t>(rom, 7)) != rom[7]) {
    PushError(OneWireKitError::kRomCrcFailed);
    s = SearchState{};
    return false;
  }
  int lastZero = 0;
  for (int p = 1; p <= 64; ++p)
    if (Bit(discrepancies, p - 1) && !Bit(rom, p - 1)) lastZero = p;
  std::copy(rom, rom + 8, s.rom.begin());
  s.lastDiscrepancy = lastZero;
  s.lastDevice = lastZero == 0;
  return true;
}

OneWireRom OneWireKit::GetSerialNum(int port) const {
  if (port < 0 || port >= kPorts) return {};
  return search_[static_cast<size_t>(port)].rom;
}

int OneWireKit::FindFamily(int port, uint8_t family, std::span<OneWireRom> out) {
  if (out.empty()) return 0;
  FamilySearchSetup(port, family);
  size_t found = 0;
  while (found < out.size() && Next(port)) {
    const OneWireRom rom = GetSerialNum(port);
    if (rom[0] != family) break;  // past the family
    out[found++] = rom;
  }
  return static_cast<int>(found);
}

bool OneWireKit::SetSwitch1F(int port, const OneWireRom& rom, int command, int numExtra,
                             uint8_t& info) {
  if (numExtra < 0 || numExtra > 8) {
    PushError(OneWireKitError::kWrongArgument);
    return false;
  }
  uint8_t code = 0;
  switch (command) {
    case kAllLinesOff: code = kCouplerAllLinesOff; break;
    case kDirectOnMain: code = kCouplerDirectOnMain; break;
    case kSmartOnMain: code = kCouplerSmartOnMain; break;
    case kStatusReadWrite: code = kCouplerStatus; break;
    default:
      PushError(OneWireKitError::kWrongArgument);
      return false;
  }
  if (!Access(port, rom)) return false;
  if (!WriteByte(port, code)) return false;
  if (command == kStatusReadWrite && !WriteByte(port, info)) return false;

  uint8_t reply[9] = {};
  const int count = 1 + numExtra;
  for (int i = 0; i < count; ++i) {
    const int b = ReadByte(port);
    if (b < 0) return false;
    reply[i] = static_cast<uint8_t>(b);
  }
  bool confirmed = true;
  switch (command) {
    case kAllLinesOff:
    case kDirectOnMain:
      confirmed = reply[0] == code;
      break;
    case kSmartOnMain:  // reset stimulus, presence of the branch, confirmation
      confirmed = count < 3 || reply[2] == code;
      break;
    case kStatusReadWrite:  // the status byte, repeated
      confirmed = count < 2 || reply[0] == reply[1];
      break;
  }
  if (!confirmed) {
    PushError(OneWireKitError::kCouplerConfirmationWrong);
    return false;
  }
  if (count >= 2) info = reply[1];
  return true;
}

void OneWireKit::SetupAtoD(bool outputsOn, bool range512, uint8_t control[16]) {
  for (int channel = 0; channel < 4; ++channel) {
    // Control byte: resolution 0 (16 bits), output control 0 (transistor on) with the
    // output enabled only when asked.
    control[2 * channel] = outputsOn ? 0x80 : 0x00;
    // Range byte: input range; alarm enables off; writing 0 clears the power-on flag.
    control[2 * channel + 1] = range512 ? 0x01 : 0x00;
    control[8 + 2 * channel] = 0x00;      // low alarm threshold
    control[8 + 2 * channel + 1] = 0xFF;  // high alarm threshold
  }
}

bool OneWireKit::CheckCrc16(int port, uint16_t crc) {
  const int lo = ReadByte(port);
  if (lo < 0) return false;
  const int hi = ReadByte(port);
  if (hi < 0) return false;
  const uint16_t sent = static_cast<uint16_t>(lo | (hi << 8));
  if (sent == static_cast<uint16_t>(~crc)) return true;
  PushError(OneWireKitError::kMemoryCrcFailed);
  return false;
}

bool OneWireKit::WriteAtoD(int port, const OneWireRom& rom, const uint8_t control[16]) {
  if (!Access(port, rom)) return false;
  const uint8_t head[3] = {kAtoDWriteMemory, kAtoDControlStart, 0x00};
  for (uint8_t b : head)
    if (!WriteByte(port, b)) return false;
  for (int i = 0; i < kAtoDControlBytes; ++i) {
    const uint16_t address = static_cast<uint16_t>(kAtoDControlStart + i);
    const uint8_t data = control[i];
    if (!WriteByte(port, data)) return false;
    uint16_t crc = 0;
    if (i == 0) {
      const uint8_t first[4] = {head[0], head[1], head[2], data};
      crc = Crc16(first);
    } else {
      // Each following byte: CRC over its own (incremented) address and the data.
      const uint8_t next[3] = {static_cast<uint8_t>(address & 0xFF),
                               static_cast<uint8_t>(address >> 8), data};
      crc = Crc16(next);
    }
    if (!CheckCrc16(port, crc)) return false;
    const int back = ReadByte(port);
    if (back < 0) return false;
    if (back != data) {
      PushError(OneWireKitError::kMemoryReadBackWrong);
      return false;
    }
  }
  return true;
}

bool OneWireKit::DoAtoDConversion(int port, const OneWireRom& rom) {
  if (!Access(port, rom)) return false;
  const uint8_t command[3] = {kAtoDConvert, kAtoDAllChannels, kAtoDNoPreset};
  for (uint8_t b : command)
    if (!WriteByte(port, b)) return false;
  if (!CheckCrc16(port, Crc16(command))) return false;
  // The converter holds the line low while it converts.
  for (int i = 0; i < kConversionPolls; ++i) {
    const int b = ReadByte(port);
    if (b < 0) return false;
    if (b == 0xFF) return true;
  }
  PushError(OneWireKitError::kConversionNotFinished);
  return false;
}

bool OneWireKit::ReadAtoDResults(int port, const OneWireRom& rom, const uint8_t control[16],
                                 std::span<float, 4> volts) {
  if (!Access(port, rom)) return false;
  uint8_t bytes[11] = {kAtoDReadMemory, 0x00, 0x00};
  for (int i = 0; i < 3; ++i)
    if (!WriteByte(port, bytes[i])) return false;
  for (int i = 3; i < 11; ++i) {
    const int b = ReadByte(port);
    if (b < 0) return false;
    bytes[i] = static_cast<uint8_t>(b);
  }
  if (!CheckCrc16(port, Crc16(std::span<const uint8_t>(bytes, 11)))) return false;
  for (int channel = 0; channel < 4; ++channel) {
    int bits = control[2 * channel] & 0x0F;
    if (bits == 0) bits = 16;
    const double range = (control[2 * channel + 1] & 0x01) ? 5.12 : 2.56;
    uint32_t raw = bytes[3 + 2 * channel] | (bytes[4 + 2 * channel] << 8);
    raw &= ~((1u << (16 - bits)) - 1u) & 0xFFFFu;  // the result is left-aligned
    volts[static_cast<size_t>(channel)] = static_cast<float>(raw * range / 65536.0);
  }
  return true;
}

bool OneWireKit::ReadScratchpad1822(int port, const OneWireRom& rom, uint8_t pad[9]) {
  if (!Access(port, rom)) return false;
  if (!WriteByte(port, kReadScratchpad)) return false;
  for (int i = 0; i < 9; ++i) {
    const int b = ReadByte(port);
    if (b < 0) return false;
    pad[i] = static_cast<uint8_t>(b);
  }
  if (Crc8(std::span<const uint8_t>(pad, 8)) == pad[8]) return true;
  PushError(OneWireKitError::kScratchpadCrcFailed);
  return false;
}

double OneWireKit::Temperature1822(const uint8_t pad[9]) {
  const int resolution = 9 + ((pad[4] >> 5) & 0x03);
  const int undefined = 12 - resolution;
  uint16_t raw = static_cast<uint16_t>(pad[0] | (pad[1] << 8));
  raw = static_cast<uint16_t>(raw & ~((1u << undefined) - 1u));
  return static_cast<int16_t>(raw) * 0.0625;
}

void OneWireKit::PushError(int number) {
  const int kept = std::min(errorCount_, kErrorStackSize - 1);
  for (int i = kept; i > 0; --i) errors_[static_cast<size_t>(i)] = errors_[static_cast<size_t>(i - 1)];
  errors_[0] = number;
  errorCount_ = kept + 1;
}

int OneWireKit::PopError() {
  if (errorCount_ == 0) return OneWireKitError::kNone;
  const int newest = errors_[0];
  for (int i = 1; i < errorCount_; ++i) errors_[static_cast<size_t>(i - 1)] = errors_[static_cast<size_t>(i)];
  --errorCount_;
  return newest;
}

const char* OneWireKit::ErrorText(int number) {
  if (number < 0 || number > OneWireKitError::kMaxNumber) return nullptr;
  constexpr int listed = static_cast<int>(sizeof kErrorTexts / sizeof kErrorTexts[0]);
  return number < listed ? kErrorTexts[number] : "Unused 1-Wire driver error number";
}

uint8_t OneWireKit::Crc8(std::span<const uint8_t> bytes, uint8_t crc) {
  for (uint8_t byte : bytes) {
    for (int i = 0; i < 8; ++i) {
      const bool mix = (crc ^ byte) & 1;
      crc >>= 1;
      if (mix) crc ^= 0x8C;
      byte >>= 1;
    }
  }
  return crc;
}

uint16_t OneWireKit::Crc16(std::span<const uint8_t> bytes, uint16_t crc) {
  for (uint8_t byte : bytes) {
    for (int i = 0; i < 8; ++i) {
      const bool mix = (crc ^ byte) & 1;
      crc >>= 1;
      if (mix) crc ^= 0xA001;
      byte >>= 1;
    }
  }
  return crc;
}
