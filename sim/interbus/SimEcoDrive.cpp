/*
 * Keeps the parameters, target table and motion state of a simulated positioning drive. Mailbox
 * requests arrive through the base class, which calls ReadObject and WriteObject with the mutex
 * already held, while the public setters, getters and motion calls take that mutex themselves.
 * Both sides work on the same fields, so a value written over the mailbox is seen at once by a
 * test, and the reverse. Motion takes no time: a permitted start sets the current position
 * directly.
 */
#include "sim/interbus/SimEcoDrive.h"

namespace interbus_sim {

namespace {

// High byte first, matching the word packing of the base class. The shifts work on the unsigned
// value, so negative positions keep their bit pattern: -2 becomes FF FF FF FE.
void Put32(std::vector<uint8_t>& out, int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// The caller must have checked that four bytes exist from this offset on.
int32_t Get32(const std::vector<uint8_t>& data, size_t at) {
  return static_cast<int32_t>((static_cast<uint32_t>(data[at]) << 24) |
                              (static_cast<uint32_t>(data[at + 1]) << 16) |
                              (static_cast<uint32_t>(data[at + 2]) << 8) | data[at + 3]);
}

}  // namespace

SimEcoDrive::SimEcoDrive(int communicationReference) : SimPcpDevice(communicationReference) {}

// Runs under the lock taken by HandleRequest. Calling one of the public getters from here would
// lock the same non-recursive mutex twice.
std::optional<std::vector<uint8_t>> SimEcoDrive::ReadObject(uint16_t index, uint16_t subindexWord) {
  std::vector<uint8_t> data;
  switch (index) {
    case 0x201E:
      data.assign(version_.begin(), version_.end());
      return data;
    case 0x2031:
      Put32(data, maximum_);
      return data;
    case 0x2032:
      Put32(data, minimum_);
      return data;
    case 0x2033:
      Put32(data, current_);
      return data;
    case 0x3FA6: {
      // Logged before any check, so refused table reads appear in TableReads() too.
      tableReads_.push_back(subindexWord);
      const int subindex = subindexWord >> 8;
      if (subindex == 0x09) {
        data.push_back(static_cast<uint8_t>(tableLength_ >> 8));
        data.push_back(static_cast<uint8_t>(tableLength_));
        return data;
      }
      // With 20 entries, subindex 0x0B starts at entry 16 and returns entries 16 to 19, 16 bytes
      // in all; 0x0C would start at 32 and is refused.
      const int first = (subindex - 0x0A) * kSegmentEntries;
      if (subindex < 0x0A || first >= tableLength_) return std::nullopt;
      for (int i = first; i < tableLength_ && i < first + kSegmentEntries; ++i) Put32(data, table_[static_cast<size_t>(i)]);
      return data;
    }
    default:
      return std::nullopt;
  }
}

// Like ReadObject, runs with the mutex held. Each object demands its exact data size, which also
// keeps the byte accesses in range.
bool SimEcoDrive::WriteObject(uint16_t index, uint16_t lengthWord, const std::vector<uint8_t>& data) {
  (void)lengthWord;
  switch (index) {
    case 0x2031:
    case 0x2032:
    case 0x2034:
      if (data.size() != 4) return false;
      (index == 0x2031 ? maximum_ : index == 0x2032 ? minimum_ : preset_) = Get32(data, 0);
      return true;
    case 0x300C: {
      if (data.size() != 2) return false;
      const uint16_t word = static_cast<uint16_t>((data[0] << 8) | data[1]);
      commandWords_.push_back(word);
      // Only the value 3 acts, copying the preset as it stands now, so the preset must be written
      // first. Every two-byte command word is logged.
      if (word == 3) current_ = preset_;
      return true;
    }
    case 0x3FA6: {
      if (data.size() != 6) return false;
      const int entry = (data[0] << 8) | data[1];
      // The bound is the table's capacity, not the length the drive reports, so entries beyond a
      // shortened length can still be stored.
      if (entry >= kTableSize) return false;
      table_[static_cast<size_t>(entry)] = Get32(data, 2);
      return true;
    }
    default:
      return false;
  }
}

void SimEcoDrive::SetVersionText(const std::string& text) {
  std::lock_guard lock(mutex_);
  version_ = text.substr(0, 16);
  version_.resize(16, ' ');
}
void SimEcoDrive::SetCurrentPosition(int32_t raw) {
  std::lock_guard lock(mutex_);
  current_ = raw;
}
void SimEcoDrive::SetLimits(int32_t minimum, int32_t maximum) {
  std::lock_guard lock(mutex_);
  minimum_ = minimum;
  maximum_ = maximum;
}
void SimEcoDrive::SetTargetEntry(int index, int32_t raw) {
  std::lock_guard lock(mutex_);
  if (index >= 0 && index < kTableSize) table_[static_cast<size_t>(index)] = raw;
}
void SimEcoDrive::SetTableLength(int entries) {
  std::lock_guard lock(mutex_);
  // Clamps to the capacity: -5 becomes 0 and 100 becomes 64. Entries past a reduced length keep
  // their values and return when it grows.
  tableLength_ = entries < 0 ? 0 : entries > kTableSize ? kTableSize : entries;
}
void SimEcoDrive::SetPower(bool on) {
  std::lock_guard lock(mutex_);
  power_ = on;
}
void SimEcoDrive::SetEnabled(bool on) {
  std::lock_guard lock(mutex_);
  enabled_ = on;
}
// Checks and move happen under one lock, so power cannot drop between them. Every refusal counts
// in refused_, whichever condition failed.
bool SimEcoDrive::StartMove(int entry) {
  std::lock_guard lock(mutex_);
  if (!power_ || !enabled_ || entry < 0 || entry >= tableLength_) {
    ++refused_;
    return false;
  }
  current_ = table_[static_cast<size_t>(entry)];
  return true;
}
bool SimEcoDrive::StartReference() {
  std::lock_guard lock(mutex_);
  if (!power_ || !enabled_) {
    ++refused_;
    return false;
  }
  // Unlike command word 3, this needs power and enable, and it also marks the drive as referenced.
  current_ = preset_;
  referenced_ = true;
  return true;
}
bool SimEcoDrive::Referenced() const {
  std::lock_guard lock(mutex_);
  return referenced_;
}
uint32_t SimEcoDrive::Refused() const {
  std::lock_guard lock(mutex_);
  return refused_;
}

int32_t SimEcoDrive::CurrentPosition() const {
  std::lock_guard lock(mutex_);
  return current_;
}
int32_t SimEcoDrive::Preset() const {
  std::lock_guard lock(mutex_);
  return preset_;
}
int32_t SimEcoDrive::Minimum() const {
  std::lock_guard lock(mutex_);
  return minimum_;
}
int32_t SimEcoDrive::Maximum() const {
  std::lock_guard lock(mutex_);
  return maximum_;
}
int32_t SimEcoDrive::TargetEntry(int index) const {
  std::lock_guard lock(mutex_);
  // An index outside the table reads as 0, the same as an entry that was never set.
  return index >= 0 && index < kTableSize ? table_[static_cast<size_t>(index)] : 0;
}
std::vector<uint16_t> SimEcoDrive::CommandWords() const {
  std::lock_guard lock(mutex_);
  return commandWords_;
}
std::vector<uint16_t> SimEcoDrive::TableReads() const {
  std::lock_guard lock(mutex_);
  return tableReads_;
}

}  // namespace interbus_sim
