/*
 * Reads and writes the positions, limits, target table and version text of a positioning drive
 * through PCP messages on an Interbus master. A public operation takes the PCP lock, gets the
 * master with its connection ensured, then makes its exchange through Read or Write. Positions
 * pass through ToDriveUnits and Words32 on the way out and through Signed and a division by scale_
 * on the way in. ReadTable fills a cache shared by later GetTargetPosition calls and relies on its
 * caller for the lock.
 */
#include "fieldio/drives/EcoDrive03.h"

#include <cmath>
#include <limits>

#include "app/Error.h"

namespace {

constexpr uint16_t kRead = 0x0081;
constexpr uint16_t kWrite = 0x0082;
constexpr uint16_t kVersion = 0x201E;
constexpr uint16_t kMaximum = 0x2031;
constexpr uint16_t kMinimum = 0x2032;
constexpr uint16_t kCurrent = 0x2033;
constexpr uint16_t kPreset = 0x2034;
constexpr uint16_t kCommand = 0x300C;
constexpr uint16_t kTable = 0x3FA6;
// The low byte is left free for the data length in bytes: a 32-bit write sends 0x0A04, a one-word
// write 0x0A02.
constexpr uint16_t kSubindex = 0x0A00;

// Never returns, so callers go on after it without a branch of their own, as Connect does with a
// null master.
[[noreturn]] void Fail(const char* text) { throw Error(2029, text, Error::DEBUG); }

// Joins the words as unsigned, because shifting a set top bit in a signed int is unsafe ground.
// 0xFFFF and 0xBD99 give -16999.
int32_t Signed(uint16_t high, uint16_t low) {
  return static_cast<int32_t>((static_cast<uint32_t>(high) << 16) | low);
}

// The reverse of Signed: 95000 is 0x00017318 and becomes 0x0001, 0x7318.
std::vector<uint16_t> Words32(int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  return {static_cast<uint16_t>(v >> 16), static_cast<uint16_t>(v)};
}

}  // namespace

EcoDrive03::EcoDrive03(InterbusRef master, int32_t communicationReference)
    : master_(std::move(master)), communicationReference_(communicationReference) {
  const uint16_t cr = static_cast<uint16_t>(communicationReference_);
  try {
    // Held only to the end of the try block; GetVersionText below takes the lock for itself.
    std::lock_guard lock(Lock());
    std::shared_ptr<Interbus> bus = master_.Get();
    // A null bus is caught in the first pass, so the initiate after the loop can use the pointer
    // unchecked.
    for (int32_t index : {14, 16}) {
      if (!bus || bus->PcpLoadCrlRequest(cr, 240, index) != 0 || bus->PcpLoadCrlConfirmation(2500) != 0)
        throw Error(11, "pIb->PCP_LoadCRLLocRequest failed", Error::FATAL);
    }
    if (bus->PcpInitiateRequest(cr) != 0 || bus->PcpInitiateConfirmation(cr, 2500) != 0)
      throw Error(11, "pIb->PCP_InitiateRequest failed", Error::FATAL);
  } catch (const Error&) {
    // Creating the Error is what reports it. It isn't thrown, so the constructor still completes
    // and the drive can be reached later.
    Error(2029, "Init PCP communication failed.", Error::DEBUG);
    return;
  }
  const std::string version = GetVersionText();
  Error(Error::DEBUG, 2029, -1, "Init PCP communication completed. Firmware version: %s", version.c_str());
}

std::shared_ptr<Interbus> EcoDrive03::Connect(const char* failure) {
  std::shared_ptr<Interbus> master = master_.Get();
  if (!master) Fail(failure);
  try {
    master->EnsurePcpConnection(communicationReference_);
  } catch (const Error&) {
    // Reported as 11 by the master; the caller sees the operation's own failure.
    Fail(failure);
  }
  return master;
}

bool EcoDrive03::Read(Interbus& master, uint16_t index, uint16_t subindexWord, int32_t timeoutMs, size_t& length,
                      std::vector<uint16_t>& words) {
  const uint16_t cr = static_cast<uint16_t>(communicationReference_);
  if (master.SendServiceMessage(IBMessage(kRead, {cr, index, subindexWord})) != 0) return false;
  IBMessage reply;
  if (master.ReceiveMessage(timeoutMs, reply) != 0) return false;
  length = reply.Parameter(2) & 0xFF;
  // Rounds up to whole words: 3 bytes need 2 words, 4 bytes also 2, and 0 bytes none.
  const size_t needed = (length + 1) / 2;
  // The answer's length word must not promise more data than the message holds.
  if (reply.count < 3 || reply.count - 3u < needed) return false;
  words.assign(reply.parameters.begin() + 3, reply.parameters.begin() + 3 + static_cast<std::ptrdiff_t>(needed));
  return true;
}

int32_t EcoDrive03::Write(Interbus& master, uint16_t index, uint16_t lengthWord, const std::vector<uint16_t>& words,
                          int32_t timeoutMs) {
  IBMessage request(kWrite, {static_cast<uint16_t>(communicationReference_), index, lengthWord});
  for (uint16_t word : words) request.Append(word);
  const int32_t sent = master.SendMessage(request);
  if (sent != 0) return sent;
  return master.WaitConfirmation(timeoutMs);
}

bool EcoDrive03::ToDriveUnits(float position, int32_t& out) {
  // Adding 0.5 and cutting toward zero turns 500.0 into 5000000 and -1.7 into -16999. The sum is
  // done in double, as a float can't hold all 32-bit counts.
  const double units = std::trunc(static_cast<double>(position) * 10000.0 + 0.5);
  // Must come before the cast, which is undefined for a value outside int32_t. The isfinite test
  // is needed for NaN, which would pass both comparisons.
  if (!std::isfinite(units) || units < std::numeric_limits<int32_t>::min() ||
      units > std::numeric_limits<int32_t>::max())
    return false;
  out = static_cast<int32_t>(units);
  return true;
}

std::string EcoDrive03::GetVersionText() {
  std::lock_guard lock(Lock());
  try {
    std::shared_ptr<Interbus> master = Connect("");
    size_t length = 0;
    std::vector<uint16_t> words;
    if (!Read(*master, kVersion, kSubindex, 5000, length, words)) return {};
    std::string text;
    // Each word holds two characters, high byte first: 0x4543 gives "EC". The text ends at a zero
    // byte, at the announced length or after 16 characters.
    for (size_t i = 0; i < length && i < 16; ++i) {
      const uint16_t word = words[i / 2];
      const char c = static_cast<char>(i % 2 == 0 ? word >> 8 : word & 0xFF);
      if (c == '\0') break;
      text += c;
    }
    return text;
  } catch (const Error&) {
    return {};
  }
}

float EcoDrive03::ReadPosition(uint16_t index, const char* failure) {
  std::lock_guard lock(Lock());
  std::shared_ptr<Interbus> master = Connect(failure);
  size_t length = 0;
  std::vector<uint16_t> words;
  if (!Read(*master, index, kSubindex, 5000, length, words)) Fail(failure);
  // Both accepted lengths need two words, and Read has made sure they are there, so words[0] and
  // words[1] exist. Another length yields 0 and no error.
  if (length != 3 && length != 4) return 0.0f;
  return static_cast<float>(Signed(words[0], words[1]) / static_cast<double>(scale_));
}

bool EcoDrive03::WritePosition(uint16_t index, float position, const char* failure) {
  std::lock_guard lock(Lock());
  int32_t units = 0;
  // Converted before Connect, so a position out of range fails without any message to the drive.
  if (!ToDriveUnits(position, units)) Fail(failure);
  std::shared_ptr<Interbus> master = Connect(failure);
  if (Write(*master, index, kSubindex | 4, Words32(units), 5000) != 0) Fail(failure);
  return true;
}

float EcoDrive03::GetCurrentPosition() { return ReadPosition(kCurrent, "Failure in EcoDrive03::GetCurrentPosition"); }

bool EcoDrive03::SetCurrentPosition(float position) {
  const char* failure = "Failure in EcoDrive03::SetCurrentPosition";
  // One lock spans the preset and the three command words, so no other holder of the PCP lock can
  // get in between.
  std::lock_guard lock(Lock());
  int32_t units = 0;
  if (!ToDriveUnits(position, units)) Fail(failure);
  std::shared_ptr<Interbus> master = Connect(failure);
  if (Write(*master, kPreset, kSubindex | 4, Words32(units), 5000) != 0) Fail(failure);
  // Each word must be confirmed before the next goes out. A failure here throws with the preset
  // already written.
  for (uint16_t command : {0, 3, 0})
    if (Write(*master, kCommand, kSubindex | 2, {command}, 5000) != 0) Fail(failure);
  return true;
}

void EcoDrive03::ReadTable() {
  const char* failure = "Failure in EcoDrive03::GetTargetPosition";
  std::shared_ptr<Interbus> master = Connect(failure);
  size_t length = 0;
  std::vector<uint16_t> words;
  // This first read only has to succeed; its data isn't used, and the loop overwrites it.
  if (!Read(*master, kTable, 0x0900, 2000, length, words)) Fail(failure);
  size_t stored = 0;
  for (int n = 0; stored < targetPositions_.size(); ++n) {
    // Segment n is asked for as 0x0A00, 0x0B00, 0x0C00 and so on. Each pass that goes on stores at
    // least one entry, so there are at most 64 passes and the word can't overflow.
    if (!Read(*master, kTable, static_cast<uint16_t>((n + 10) * 256), 5000, length, words)) break;
    if (words.size() < 2) break;
    for (size_t i = 0; i + 1 < words.size() && stored < targetPositions_.size(); i += 2)
      targetPositions_[stored++] = static_cast<float>(Signed(words[i], words[i + 1]) / static_cast<double>(scale_));
  }
  // Also reached when the table ends early: the entries stored so far are kept and the rest stay
  // 0. If the connection or the first read throws, the flag stays set and the next call tries
  // again.
  tableStale_ = false;
}

float EcoDrive03::GetTargetPosition(int index) {
  std::lock_guard lock(Lock());
  // Checked before the cache, so a bad index never starts a table read.
  if (index < 0 || index >= kTableSize) Fail("Failure in EcoDrive03::GetTargetPosition");
  if (tableStale_) ReadTable();
  return targetPositions_[static_cast<size_t>(index)];
}

bool EcoDrive03::SetTargetPosition(int index, float position) {
  std::lock_guard lock(Lock());
  int32_t units = 0;
  if (!ToDriveUnits(position, units))
    throw Error(Error::DEBUG, 2029, -1, "Failure in EcoDrive03::SetTargetPosition. PCP Errorcode: 0x%x", 0u);
  std::shared_ptr<Interbus> master = master_.Get();
  bool connected = false;
  if (master) {
    try {
      connected = master->EnsurePcpConnection(communicationReference_);
    } catch (const Error&) {
    }
  }
  // A missing master, a throw and a false result all end here. The code shown is 0 because no
  // write was tried; a failed write below shows its own result.
  if (!connected)
    throw Error(Error::DEBUG, 2029, -1, "Failure in EcoDrive03::SetTargetPosition. PCP Errorcode: 0x%x", 0u);
  std::vector<uint16_t> words{static_cast<uint16_t>(index)};
  for (uint16_t word : Words32(units)) words.push_back(word);
  // The data is the index and the two value words, 6 bytes, which is the low byte of 0x0A06.
  const int32_t result = Write(*master, kTable, 0x0A06, words, 2000);
  if (result != 0)
    throw Error(Error::DEBUG, 2029, -1, "Failure in EcoDrive03::SetTargetPosition. PCP Errorcode: 0x%x",
                static_cast<unsigned>(result));
  return true;
}

float EcoDrive03::GetMaximumPosition() { return ReadPosition(kMaximum, "Failure in EcoDrive03::GetMaximumPosition"); }

bool EcoDrive03::SetMaximumPosition(float position) {
  return WritePosition(kMaximum, position, "Failure in EcoDrive03::SetMaximumPosition");
}

float EcoDrive03::GetMinimumPosition() { return ReadPosition(kMinimum, "Failure in EcoDrive03::GetMinimumPosition"); }

bool EcoDrive03::SetMinimumPosition(float position) {
  return WritePosition(kMinimum, position, "Failure in EcoDriveInterface::SetMinimumPosition");
}
