#include "fieldio/onewire/DS2480BAdapter.h"

#include <cstring>

#include "app/Error.h"
#include "fieldio/serial/ComNameTable.h"
#include "platform/Deadline.h"

namespace {

constexpr uint8_t kDataMode = 0xE1;
constexpr uint8_t kCommandMode = 0xE3;
constexpr uint8_t kReset = 0xC1;           // regular speed
constexpr uint8_t kBitOne = 0x91;          // write a 1 / read slot, regular speed
constexpr uint8_t kSearchOn = 0xB1;
constexpr uint8_t kSearchOff = 0xA1;
constexpr uint8_t kSlewRate = 0x17;        // pull-down slew rate 1.37 V/us
constexpr uint8_t kWriteOneLow = 0x45;     // 10 us
constexpr uint8_t kSampleOffset = 0x5B;    // 8 us
constexpr uint8_t kRate9600 = 0x71;        // RS-232 rate 9600 Bd
constexpr uint8_t kReadRate = 0x0F;        // reads the RS-232 rate back
constexpr uint8_t kPullUpUntilEnded = 0x3F;  // parameter 011 (strong pull-up duration) = 111: until ended
constexpr uint8_t kPulse = 0xED;             // the 5 V strong pull-up now, not armed for later bytes
constexpr uint8_t kPulseEnd = 0xF1;        // ends the pulse; the pulse's reply follows
constexpr uint8_t kResultMask = 0x03;

}  // namespace

DS2480BAdapter::DS2480BAdapter(int64_t replyTimeoutMs) : replyTimeoutMs_(replyTimeoutMs) {}

DS2480BAdapter::~DS2480BAdapter() = default;

DS2480BAdapter::ResetResult DS2480BAdapter::DecodeReset(uint8_t reply) {
  // 11xV VVRR: bit 5 undefined, the chip revision in bits 4-2, then 00 short, 01
  // presence, 10 alarming presence, 11 nothing (0xCD and 0xED both mean presence).
  if ((reply & 0xC0) != 0xC0) return ResetResult::Failed;
  switch (reply & kResultMask) {
    case 0x01:
    case 0x02: return ResetResult::Presence;
    case 0x03: return ResetResult::NoPresence;
    default: return ResetResult::Failed;  // the line is shorted
  }
}

void DS2480BAdapter::EncodeSearch(const uint8_t choose[8], uint8_t out[16]) {
  std::memset(out, 0, 16);
  for (int n = 0; n < 64; ++n) {
    if ((choose[n / 8] >> (n % 8)) & 1) out[n / 4] |= static_cast<uint8_t>(1u << ((n % 4) * 2 + 1));
  }
}

DS2480BAdapter::SearchResult DS2480BAdapter::DecodeSearch(const uint8_t reply[16], uint8_t rom[8],
                                                          uint8_t discrepancies[8]) {
  std::memset(rom, 0, 8);
  std::memset(discrepancies, 0, 8);
  for (int n = 0; n < 64; ++n) {
    const int pair = (reply[n / 4] >> ((n % 4) * 2)) & 0x03;
    if (pair & 0x02) rom[n / 8] |= static_cast<uint8_t>(1u << (n % 8));
    if (pair & 0x01) discrepancies[n / 8] |= static_cast<uint8_t>(1u << (n % 8));
  }
  // Once no device answers, the adapter sends 1s for flag and path to the end, so a
  // pass that failed anywhere ends with both set at the last position.
  return (reply[15] & 0xC0) == 0xC0 ? SearchResult::NoResponse : SearchResult::Done;
}

DS2480BAdapter::Line* DS2480BAdapter::Usable(int port) {
  if (port < 0 || port >= kPorts || !lines_[static_cast<size_t>(port)]) return nullptr;
  Line* line = lines_[static_cast<size_t>(port)].get();
  return line->lost || !line->serial.IsOpen() ? nullptr : line;
}

void DS2480BAdapter::Lost(Line& line, const char* what) {
  if (!line.lost)
    Error(3201, "1-Wire adapter on " + line.portName + ": " + what, Error::WARNING);
  line.lost = true;
}

bool DS2480BAdapter::Send(Line& line, const uint8_t* out, size_t size) {
  if (size == 0) return true;
  if (line.serial.Write(out, size, replyTimeoutMs_)) return true;
  Lost(line, "the line does not take bytes");
  return false;
}

bool DS2480BAdapter::Receive(Line& line, uint8_t* in, size_t size) {
  const platform::Deadline deadline(replyTimeoutMs_);
  size_t got = 0;
  while (got < size) {
    const int64_t n = line.serial.Read(in + got, size - got, deadline.RemainingMs(), false);
    if (n < 0) {
      Lost(line, "the line hung up");
      return false;
    }
    got += static_cast<size_t>(n);
    if (got < size && deadline.Expired()) {
      Lost(line, "the adapter does not answer");
      return false;
    }
  }
  return true;
}

bool DS2480BAdapter::Exchange(Line& line, const uint8_t* out, size_t outSize, uint8_t* in, size_t inSize) {
  return Send(line, out, outSize) && Receive(line, in, inSize);
}

bool DS2480BAdapter::EndPulse(Line& line) {
  if (!line.pulsing) return true;
  line.pulsing = false;
  uint8_t reply = 0;
  if (!Exchange(line, &kPulseEnd, 1, &reply, 1)) return false;
  if ((reply & 0xE0) == 0xE0) return true;
  Lost(line, "wrong reply to the end of a pulse");
  return false;
}

bool DS2480BAdapter::CommandMode(Line& line) {
  if (!line.dataMode) return EndPulse(line);
  line.dataMode = false;
  return Send(line, &kCommandMode, 1);
}

bool DS2480BAdapter::DataMode(Line& line) {
  if (!EndPulse(line)) return false;
  if (line.dataMode) return true;
  line.dataMode = true;
  return Send(line, &kDataMode, 1);
}

bool DS2480BAdapter::Detect(Line& line) {
  // Leave a data mode a former session may have left, then the timing byte: the adapter
  // calibrates on it and may or may not answer. What comes until the line is quiet goes.
  const uint8_t wake[] = {kCommandMode, kReset};
  if (!Send(line, wake, sizeof wake)) return false;
  uint8_t drop[16];
  for (int i = 0; i < 8 && line.serial.Read(drop, sizeof drop, 30, false) > 0; ++i) {
  }
  line.serial.Flush(platform::SerialPort::Queue::Input);
  const uint8_t sequence[] = {kSlewRate, kWriteOneLow, kSampleOffset, kRate9600, kReadRate, kBitOne};
  uint8_t reply[sizeof sequence] = {};
  if (!Exchange(line, sequence, sizeof sequence, reply, sizeof reply)) return false;
  // Configuration writes echo the command without bit 0; the rate reads back as 9600
  // (value 0); the bit command reads a 1.
  for (size_t i = 0; i < 4; ++i)
    if (reply[i] != (sequence[i] & 0xFE)) return false;
  if (reply[4] != 0x00) return false;
  return (reply[5] & 0xFC) == (kBitOne & 0xFC) && (reply[5] & kResultMask) == kResultMask;
}

bool DS2480BAdapter::Acquire(int port, const std::string& portName) {
  if (port < 0 || port >= kPorts) return false;
  Release(port);
  auto line = std::make_unique<Line>();
  line->portName = portName;
  std::string why;
  const std::string device = ComNameTable::DevicePath(portName, &why);
  if (device.empty()) {
    Error(3201, "1-Wire adapter port " + portName + ": " + why, Error::WARNING);
    return false;
  }
  if (!line->serial.Open(device) || !line->serial.Configure(platform::SerialSettings{9600})) {
    Error(3201, "1-Wire adapter port " + portName + ": " + device + " cannot be opened", Error::WARNING);
    return false;
  }
  if (!Detect(*line)) {
    if (!line->lost) Error(3201, "1-Wire adapter on " + portName + ": not detected", Error::WARNING);
    return false;
  }
  lines_[static_cast<size_t>(port)] = std::move(line);
  return true;
}

void DS2480BAdapter::Release(int port) {
  if (port < 0 || port >= kPorts) return;
  lines_[static_cast<size_t>(port)].reset();
}

DS2480BAdapter::ResetResult DS2480BAdapter::Reset(int port) {
  Line* line = Usable(port);
  if (line == nullptr || !CommandMode(*line)) return ResetResult::Failed;
  uint8_t reply = 0;
  if (!Exchange(*line, &kReset, 1, &reply, 1)) return ResetResult::Failed;
  return DecodeReset(reply);
}

int DS2480BAdapter::TouchByte(int port, uint8_t byte) {
  Line* line = Usable(port);
  if (line == nullptr || !DataMode(*line)) return -1;
  const uint8_t twice[2] = {byte, byte};
  uint8_t reply = 0;
  if (!Exchange(*line, twice, byte == kCommandMode ? 2 : 1, &reply, 1)) return -1;
  return reply;
}

DS2480BAdapter::SearchResult DS2480BAdapter::SearchPass(int port, const uint8_t choose[8], uint8_t rom[8],
                                                        uint8_t discrepancies[8]) {
  Line* line = Usable(port);
  if (line == nullptr || !CommandMode(*line) || !Send(*line, &kSearchOn, 1) || !DataMode(*line))
    return SearchResult::Failed;
  uint8_t out[16];
  EncodeSearch(choose, out);
  uint8_t escaped[32];
  size_t n = 0;
  for (uint8_t b : out) {
    escaped[n++] = b;
    if (b == kCommandMode) escaped[n++] = b;
  }
  uint8_t reply[16] = {};
  if (!Exchange(*line, escaped, n, reply, sizeof reply)) return SearchResult::Failed;
  if (!CommandMode(*line) || !Send(*line, &kSearchOff, 1)) return SearchResult::Failed;
  return DecodeSearch(reply, rom, discrepancies);
}

bool DS2480BAdapter::SetLevel(int port, LineLevel level) {
  Line* line = Usable(port);
  if (line == nullptr || !CommandMode(*line)) return false;
  if (level == LineLevel::Normal) return EndPulse(*line);
  uint8_t reply = 0;
  if (!Exchange(*line, &kPullUpUntilEnded, 1, &reply, 1)) return false;
  if (reply != (kPullUpUntilEnded & 0xFE)) {
    Lost(*line, "wrong reply to the pull-up duration");
    return false;
  }
  if (!Send(*line, &kPulse, 1)) return false;
  line->pulsing = true;
  return true;
}
