#include "sim/onewire/OneWireDevices.h"

#include <algorithm>
#include <cmath>

namespace sim::onewire {

namespace {

constexpr uint8_t kReadRom = 0x33;
constexpr uint8_t kMatchRom = 0x55;
constexpr uint8_t kSkipRom = 0xCC;
constexpr uint8_t kSearchRom = 0xF0;
constexpr uint8_t kAlarmSearch = 0xEC;

// Whether d hangs below `line` of coupler c, with every coupler in between connected.
bool Below(const Device& d, const Coupler* c, Device::Line line) {
  const Coupler* p = d.Parent();
  Device::Line l = d.ParentLine();
  while (p != nullptr && p != c) {
    if (!p->LineOn(l)) return false;
    l = p->ParentLine();
    p = p->Parent();
  }
  return p == c && l == line;
}

}  // namespace

uint8_t Crc8(const uint8_t* bytes, size_t count, uint8_t crc) {
  for (size_t i = 0; i < count; ++i) {
    uint8_t b = bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      const uint8_t mix = (crc ^ b) & 0x01;
      crc = static_cast<uint8_t>(crc >> 1);
      if (mix) crc ^= 0x8C;
      b = static_cast<uint8_t>(b >> 1);
    }
  }
  return crc;
}

uint16_t Crc16(const uint8_t* bytes, size_t count, uint16_t crc) {
  for (size_t i = 0; i < count; ++i) {
    uint16_t b = bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      const uint16_t mix = (crc ^ b) & 0x0001;
      crc = static_cast<uint16_t>(crc >> 1);
      if (mix) crc ^= 0xA001;
      b = static_cast<uint16_t>(b >> 1);
    }
  }
  return crc;
}

Rom MakeRom(uint8_t family, uint64_t serial) {
  Rom rom{};
  rom[0] = family;
  for (int i = 0; i < 6; ++i) rom[static_cast<size_t>(1 + i)] = static_cast<uint8_t>(serial >> (8 * i));
  rom[7] = Crc8(rom.data(), 7);
  return rom;
}

// ---------------------------------------------------------------------------- Device

Device::Device(std::recursive_mutex& lock, Rom rom, Coupler* parent, Line line)
    : lock_(lock), rom_(rom), parent_(parent), line_(line) {}

void Device::SetFault(Fault fault) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  fault_ = fault;
  // Waking up from silence, a part has missed whatever went on meanwhile.
  if (fault == Fault::Silent) state_ = State::Idle;
}

Fault Device::GetFault() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return fault_;
}

void Device::OnReset() {
  OnActivity();
  state_ = State::RomCommand;
  index_ = 0;
  slot_ = 0;
}

void Device::Disconnect() {
  OnActivity();
  state_ = State::Idle;
  slot_ = 0;
}

uint8_t Device::Drive() {
  OnActivity();
  switch (state_) {
    case State::ReadRom:
      return rom_[static_cast<size_t>(index_)];
    case State::Function:
      return FunctionDrive();
    default:
      return 0xFF;
  }
}

void Device::Receive(uint8_t line) {
  switch (state_) {
    case State::Idle:
    case State::Search:  // a byte in the middle of a search: the device gives up
      state_ = State::Idle;
      return;
    case State::RomCommand:
      index_ = 0;
      switch (line) {
        case kReadRom: state_ = State::ReadRom; return;
        case kMatchRom: state_ = State::MatchRom; return;
        case kSkipRom:
          state_ = State::Function;
          BeginFunction();
          return;
        case kSearchRom: state_ = State::Search; return;
        case kAlarmSearch:  // no alarm conditions are simulated
        default:
          state_ = State::Idle;
          return;
      }
    case State::ReadRom:
      if (++index_ == 8) {
        state_ = State::Function;
        BeginFunction();
      }
      return;
    case State::MatchRom:
      if (line != rom_[static_cast<size_t>(index_)]) {
        state_ = State::Idle;
        return;
      }
      if (++index_ == 8) {
        state_ = State::Function;
        BeginFunction();
      }
      return;
    case State::Function:
      FunctionReceive(line);
      return;
  }
}

bool Device::SlotDrive() {
  if (state_ == State::Search) {
    if (searchSlot_ == 0) return SearchBit(searchPosition_);
    if (searchSlot_ == 1) return !SearchBit(searchPosition_);
    return true;  // the host writes the direction
  }
  if (slot_ == 0) {
    driving_ = Drive();
    seen_ = 0;
  } else {
    OnActivity();
  }
  return (driving_ >> slot_) & 1;
}

void Device::SlotSeen(bool line) {
  if (state_ == State::Search) {
    if (searchSlot_ < 2) {
      ++searchSlot_;
      return;
    }
    searchSlot_ = 0;
    SearchWritten(searchPosition_, line);
    ++searchPosition_;
    slot_ = 0;
    return;
  }
  if (line) seen_ = static_cast<uint8_t>(seen_ | (1u << slot_));
  if (++slot_ < 8) return;
  slot_ = 0;
  Receive(seen_);
  if (state_ == State::Search) searchPosition_ = searchSlot_ = 0;
}

bool Device::SearchBit(int position) const {
  return (rom_[static_cast<size_t>(position / 8)] >> (position % 8)) & 1;
}

void Device::SearchWritten(int position, bool bit) {
  if (SearchBit(position) != bit) {
    state_ = State::Idle;
    return;
  }
  if (position == 63) {
    state_ = State::Function;
    BeginFunction();
  }
}

// ---------------------------------------------------------------------------- Coupler

Coupler::Coupler(std::recursive_mutex& lock, Rom rom, Coupler* parent, Line line,
                 std::vector<Device*>* all)
    : Device(lock, rom, parent, line), all_(all) {}

bool Coupler::MainOn() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return main_;
}
bool Coupler::AuxOn() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return aux_;
}
int Coupler::SwitchCommands() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return switchCommands_;
}

void Coupler::Connect(Line line, bool on) {
  bool& state = line == Line::Main ? main_ : aux_;
  if (state == on) return;
  // Devices below a line that changes lose their place in any command.
  for (Device* d : *all_)
    if (Below(*d, this, line)) d->Disconnect();
  state = on;
}

bool Coupler::ResetLine(Line line) {
  bool presence = false;
  for (Device* d : *all_) {
    if (!Below(*d, this, line) || !d->Answers()) continue;
    d->OnReset();
    presence = true;
  }
  return presence;
}

void Coupler::BeginFunction() {
  command_ = 0;
  phase_ = 0;
}

uint8_t Coupler::FunctionDrive() {
  if (phase_ == 0) return 0xFF;  // the command byte comes from the host
  const uint8_t bad = BadCheck() ? 0x5A : 0x00;
  switch (command_) {
    case 0x66:
    case 0xA5:
    case 0x99:
      return phase_ == 1 ? static_cast<uint8_t>(command_ ^ bad) : 0xFF;
    case 0xCC:
    case 0x33:
      if (phase_ == 1) return 0xFF;  // reset stimulus
      if (phase_ == 2) return presence_ ? 0x00 : 0xFF;
      if (phase_ == 3) return static_cast<uint8_t>(command_ ^ bad);
      return 0xFF;
    case 0x5A:
      if (phase_ == 1) return 0xFF;  // control byte from the host
      {
        uint8_t status = static_cast<uint8_t>((main_ ? 0x01 : 0x00) | (aux_ ? 0x02 : 0x00));
        if (BadCheck() && phase_ % 2 == 1) status ^= 0x80;
        return status;
      }
    default:
      return 0xFF;
  }
}

void Coupler::FunctionReceive(uint8_t line) {
  if (phase_ == 0) {
    command_ = line;
    phase_ = 1;
    switch (line) {
      case 0x66:
        ++switchCommands_;
        Connect(Line::Main, false);
        Connect(Line::Aux, false);
        return;
      case 0xA5:
        ++switchCommands_;
        Connect(Line::Aux, false);
        Connect(Line::Main, true);
        return;
      case 0x99:  // discharge lines: both are pulled low, then left off
        ++switchCommands_;
        Connect(Line::Main, false);
        Connect(Line::Aux, false);
        return;
      case 0xCC:
      case 0x33:
        ++switchCommands_;
        return;
      case 0x5A:
        return;
      default:
        Deselect();
        return;
    }
  }
  switch (command_) {
    case 0xCC:
    case 0x33: {
      const Line target = command_ == 0xCC ? Line::Main : Line::Aux;
      if (phase_ == 1) {
        Connect(Line::Main, false);
        Connect(Line::Aux, false);
        presence_ = ResetLine(target);
      } else if (phase_ == 3) {
        // Connected after the confirmation, so the devices keep the reset they got.
        (target == Line::Main ? main_ : aux_) = true;
      }
      ++phase_;
      return;
    }
    case 0x5A:
      if (phase_ == 1) {
        // Control byte: bits 0/1 would select event flags to clear; none are simulated.
      }
      ++phase_;
      return;
    default:
      ++phase_;
      return;
  }
}

// ---------------------------------------------------------------------------- Thermometer

Thermometer::Thermometer(std::recursive_mutex& lock, Rom rom, Coupler* parent, Line line,
                         const platform::Clock* clock)
    : Device(lock, rom, parent, line), clock_(clock) {}

int64_t Thermometer::ConversionUs() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  const int bits = 9 + ((config_ >> 5) & 0x03);
  return int64_t{93'750} << (bits - 9);
}

int64_t Thermometer::NowUs() const { return clock_ != nullptr ? clock_->NowUs() : 0; }

void Thermometer::Settle(bool powerEnded) {
  const bool done = clock_ == nullptr || NowUs() - conversionStartUs_ >= ConversionUs();
  switch (conversion_) {
    case Conversion::Running:
      if (done) FinishConversion();
      return;
    case Conversion::Powered:
      if (!powerEnded) return;
      if (done) {
        FinishConversion();
      } else {  // the pull-up ended before the conversion did: it is lost
        conversion_ = Conversion::None;
        ++failedConversions_;
      }
      return;
    default:
      return;
  }
}

void Thermometer::SetTemperature(double celsius) {
  SetRawTemperature(static_cast<uint16_t>(static_cast<int16_t>(std::lround(celsius * 16.0))));
}

void Thermometer::SetRawTemperature(uint16_t raw) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  measured_ = raw;
}

void Thermometer::SetResolution(int bits) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  bits = std::clamp(bits, 9, 12);
  config_ = static_cast<uint8_t>(0x1F | ((bits - 9) << 5));
}

void Thermometer::SetParasitePowered(bool parasite) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  parasite_ = parasite;
}

int Thermometer::Conversions() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return conversions_;
}

int Thermometer::FailedConversions() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return failedConversions_;
}

uint16_t Thermometer::Register() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return register_;
}

void Thermometer::OnActivity() {
  switch (conversion_) {
    case Conversion::WaitingForPower:  // the line moved on without the pull-up
      conversion_ = Conversion::None;
      ++failedConversions_;
      break;
    case Conversion::Powered:  // the line left the pull-up for something else
      Settle(true);
      break;
    case Conversion::Running:
      Settle(false);
      break;
    case Conversion::None:
      break;
  }
}

void Thermometer::OnLevel(Level level) {
  if (level == Level::StrongPullUp && conversion_ == Conversion::WaitingForPower)
    conversion_ = Conversion::Powered;
  else if (level == Level::Normal && conversion_ == Conversion::Powered)
    Settle(true);
}

void Thermometer::FinishConversion() {
  conversion_ = Conversion::None;
  register_ = measured_;
  ++conversions_;
}

void Thermometer::FillScratchpad() {
  pad_[0] = static_cast<uint8_t>(register_ & 0xFF);
  pad_[1] = static_cast<uint8_t>(register_ >> 8);
  pad_[2] = th_;
  pad_[3] = tl_;
  pad_[4] = config_;
  pad_[5] = 0xFF;
  pad_[6] = 0x0C;
  pad_[7] = 0x10;
  pad_[8] = Crc8(pad_, 8);
  if (BadCheck()) pad_[8] ^= 0x01;
}

void Thermometer::BeginFunction() {
  command_ = 0;
  index_ = 0;
}

uint8_t Thermometer::FunctionDrive() {
  switch (command_) {
    case 0xBE:
      return index_ < 9 ? pad_[index_] : 0xFF;
    case 0xB4:
      return parasite_ ? 0x00 : 0xFF;
    default:
      return 0xFF;
  }
}

void Thermometer::FunctionReceive(uint8_t line) {
  if (command_ == 0) {
    command_ = line;
    index_ = 0;
    switch (line) {
      case 0x44:
        conversionStartUs_ = NowUs();
        conversion_ = parasite_ ? Conversion::WaitingForPower : Conversion::Running;
        if (!parasite_) Settle(false);
        Deselect();
        return;
      case 0xBE:
        Settle(false);
        FillScratchpad();
        return;
      case 0x4E:
      case 0xB4:
        return;
      case 0x48:  // copy scratchpad to EEPROM
      case 0xB8:  // recall EEPROM
        Deselect();
        return;
      default:
        Deselect();
        return;
    }
  }
  switch (command_) {
    case 0xBE:
      ++index_;
      return;
    case 0x4E:
      if (index_ == 0) th_ = line;
      if (index_ == 1) tl_ = line;
      if (index_ == 2) {
        config_ = static_cast<uint8_t>((line & 0x60) | 0x1F);
        Deselect();
      }
      ++index_;
      return;
    default:
      return;
  }
}

// ---------------------------------------------------------------------------- A/D converter

AtoDConverter::AtoDConverter(std::recursive_mutex& lock, Rom rom, Coupler* parent, Line line)
    : Device(lock, rom, parent, line) {
  for (int c = 0; c < 4; ++c) {
    memory_[static_cast<size_t>(8 + 2 * c)] = 0x08;       // 8 bits
    memory_[static_cast<size_t>(9 + 2 * c)] = 0x80;       // power-on flag, 2.56 V
    memory_[static_cast<size_t>(16 + 2 * c)] = 0x00;      // low alarm
    memory_[static_cast<size_t>(17 + 2 * c)] = 0xFF;      // high alarm
  }
}

void AtoDConverter::SetVoltage(int channel, double volts) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (channel >= 0 && channel < 4) volts_[static_cast<size_t>(channel)] = volts;
}

uint8_t AtoDConverter::Memory(int address) const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return address >= 0 && address < 32 ? memory_[static_cast<size_t>(address)] : 0xFF;
}

int AtoDConverter::Conversions() const {
  std::lock_guard<std::recursive_mutex> g(lock_);
  return conversions_;
}

void AtoDConverter::SetBusyReads(int reads) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  busyReads_ = std::max(reads, 0);
}

bool AtoDConverter::Writable(int address) const {
  return (address >= 8 && address < 24) || address == 0x1C;
}

uint16_t AtoDConverter::Inverted(uint16_t crc) const {
  const uint16_t sent = static_cast<uint16_t>(~crc);
  return BadCheck() ? static_cast<uint16_t>(sent ^ 0x0100) : sent;
}

void AtoDConverter::Convert(uint8_t mask) {
  for (int c = 0; c < 4; ++c) {
    if (!(mask & (1 << c))) continue;
    int bits = memory_[static_cast<size_t>(8 + 2 * c)] & 0x0F;
    if (bits == 0) bits = 16;
    const double range = (memory_[static_cast<size_t>(9 + 2 * c)] & 0x01) ? 5.12 : 2.56;
    // The tiny margin keeps exact steps (1.25 V of 5.12 V) from falling one count short.
    double scaled = std::floor(volts_[static_cast<size_t>(c)] / range * 65536.0 + 1e-6);
    scaled = std::clamp(scaled, 0.0, 65535.0);
    uint32_t raw = static_cast<uint32_t>(scaled);
    raw &= (0xFFFFu << (16 - bits)) & 0xFFFFu;
    memory_[static_cast<size_t>(2 * c)] = static_cast<uint8_t>(raw & 0xFF);
    memory_[static_cast<size_t>(2 * c + 1)] = static_cast<uint8_t>(raw >> 8);
  }
  ++conversions_;
}

void AtoDConverter::BeginFunction() {
  command_ = 0;
  phase_ = 0;
  out_.clear();
}

uint8_t AtoDConverter::FunctionDrive() {
  if (!out_.empty()) return out_.front();
  if (command_ == 0x3C && phase_ == 3) return busyLeft_ > 0 ? 0x00 : 0xFF;
  return 0xFF;
}

void AtoDConverter::FunctionReceive(uint8_t line) {
  if (!out_.empty()) {  // a byte the device was sending has gone out
    out_.erase(out_.begin());
    if (command_ == 0xAA && out_.empty()) {
      // The page's CRC was sent: the next page follows, its CRC of its data alone.
      if (address_ >= 32) {
        Deselect();
        return;
      }
      crc_ = 0;
      const uint16_t end = static_cast<uint16_t>((address_ | 7) + 1);
      for (; address_ < end; ++address_) {
        out_.push_back(memory_[address_]);
        crc_ = Crc16(&memory_[address_], 1, crc_);
      }
      const uint16_t sent = Inverted(crc_);
      out_.push_back(static_cast<uint8_t>(sent & 0xFF));
      out_.push_back(static_cast<uint8_t>(sent >> 8));
    } else if (command_ == 0x55 && out_.empty()) {
      phase_ = 3;  // ready for the next data byte
    } else if (command_ == 0x3C && out_.empty()) {
      Convert(mask_);
      busyLeft_ = busyReads_;
    }
    return;
  }
  if (phase_ == 0) {
    command_ = line;
    phase_ = 1;
    crc_ = Crc16(&line, 1);
    if (line != 0xAA && line != 0x55 && line != 0x3C) Deselect();
    return;
  }
  switch (command_) {
    case 0xAA:
      crc_ = Crc16(&line, 1, crc_);
      if (phase_ == 1) {
        address_ = line;
        phase_ = 2;
        return;
      }
      address_ = static_cast<uint16_t>(address_ | (line << 8));
      if (address_ >= 32) {
        Deselect();
        return;
      }
      {
        const uint16_t end = static_cast<uint16_t>((address_ | 7) + 1);
        for (; address_ < end; ++address_) {
          out_.push_back(memory_[address_]);
          crc_ = Crc16(&memory_[address_], 1, crc_);
        }
        const uint16_t sent = Inverted(crc_);
        out_.push_back(static_cast<uint8_t>(sent & 0xFF));
        out_.push_back(static_cast<uint8_t>(sent >> 8));
      }
      phase_ = 9;
      return;
    case 0x55:
      if (phase_ == 1) {
        crc_ = Crc16(&line, 1, crc_);
        address_ = line;
        phase_ = 2;
        return;
      }
      if (phase_ == 2) {
        crc_ = Crc16(&line, 1, crc_);
        address_ = static_cast<uint16_t>(address_ | (line << 8));
        phase_ = 4;  // the first data byte comes next
        return;
      }
      if (phase_ == 3) {  // a following byte: CRC restarts over the new address
        ++address_;
        const uint8_t a[2] = {static_cast<uint8_t>(address_ & 0xFF), static_cast<uint8_t>(address_ >> 8)};
        crc_ = Crc16(a, 2);
      }
      if (address_ >= 32) {
        Deselect();
        return;
      }
      data_ = line;
      crc_ = Crc16(&data_, 1, crc_);
      {
        const uint16_t sent = Inverted(crc_);
        out_.push_back(static_cast<uint8_t>(sent & 0xFF));
        out_.push_back(static_cast<uint8_t>(sent >> 8));
      }
      if (Writable(address_)) memory_[address_] = data_;
      out_.push_back(memory_[address_]);  // read-back
      phase_ = 5;
      return;
    case 0x3C:
      crc_ = Crc16(&line, 1, crc_);
      if (phase_ == 1) {
        mask_ = line & 0x0F;
        phase_ = 2;
        return;
      }
      if (phase_ == 2) {
        // Readout control: presetting the results is not simulated.
        const uint16_t sent = Inverted(crc_);
        out_.push_back(static_cast<uint8_t>(sent & 0xFF));
        out_.push_back(static_cast<uint8_t>(sent >> 8));
        phase_ = 3;
        return;
      }
      if (busyLeft_ > 0) --busyLeft_;
      return;
    default:
      return;
  }
}

}  // namespace sim::onewire
