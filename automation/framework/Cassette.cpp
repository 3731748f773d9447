/*
 * Keeps one cassette's state in memory and in the registry. ReadConfiguration fills the fields;
 * after that the getters answer from memory alone, and a setter changes the field first and then
 * writes the value. Failed writes are either thrown or only reported, depending on which write
 * helper is used. The moved-in flag is held in two keys, which CheckMirror compares at each
 * reading. The start time travels as a fourteen-digit local time text, made by TimeText and taken
 * apart by ReadActiveStartTime.
 */
#include "automation/framework/Cassette.h"

#include <utility>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "platform/Clock.h"
#include "platform/LocalTime.h"
#include "platform/Numbers.h"
#include "platform/StringFormat.h"

Cassette::Cassette(std::string key, std::string backupKey, int32_t index, RegistryAccess& registry)
    : index_(index), key_(std::move(key)), backupKey_(std::move(backupKey)), registry_(registry) {}

Cassette::~Cassette() = default;

// The order of the writes matters after a failure. If "Moved In" is stored as 1 but the mirror
// write throws and "Key-1" stays 0, the next ReadConfiguration finds the difference and goes back
// to 0.
void Cassette::SetMovedIn(bool movedIn) {
  movedIn_ = movedIn;
  const uint32_t value = movedIn ? 1 : 0;
  WriteDwordOrThrow(key_, "Moved In", value, "Moved In");
  WriteDwordOrThrow(backupKey_, "Key-1", value, "Moved In");
  if (!movedIn) SetEmpty(false, 0);  // a cassette taken out loses its empty report
}

// This class has one plate supply, so the stack arguments here and below are ignored.
bool Cassette::GetEmpty(int32_t) { return platesEmpty_; }

void Cassette::SetEmpty(bool empty, int32_t) {
  platesEmpty_ = empty;
  WriteDwordOrThrow(key_, "PlatesEmpty[bool]", empty ? 1 : 0, "PlatesEmpty[bool]");
}

int32_t Cassette::GetAutoProgram(int32_t) { return autoProgram_; }

void Cassette::SetAutoProgram(std::string_view, int32_t) {
  Error(10000, "'Cassette::SetAutoProgram'", Error::FATAL);
}

int32_t Cassette::GetDockIndex() { return dockIndex_; }
int32_t Cassette::GetIndex() { return index_; }
int32_t Cassette::GetPlatesLowWarningLevel() { return platesLowWarningLevel_; }
std::string Cassette::GetPlateLayout(int32_t) { return plateLayout_; }

// A text of 300 characters is held and stored as its first 259. The field keeps the new text even
// when the write fails, since that is only reported.
void Cassette::SetPlateLayout(std::string_view text) {
  plateLayout_ = std::string(text.substr(0, kMaxText));
  WriteTextOrReport(key_, "Platelayout", plateLayout_);
}

void Cassette::FillPlateStack(int32_t, PLATESTACK_STRUCT) {}

// Required values throw on the spot, so the fields after a missing one keep what they held before.
void Cassette::ReadConfiguration() {
  autoProgram_ = ReadRequiredLong(key_, "AutoProgram", "AutoProgram");
  dockIndex_ = ReadRequiredLong(key_, "DockIndex", "DockIndex");
  name_ = ReadRequiredString(key_, "Name", "Name");

  plateLayout_.clear();
  if (!registry_.ReadString(key_, "Platelayout", plateLayout_, false)) {
    plateLayout_.clear();
    Error(523, "Platelayout", Error::WARNING);
    registry_.WriteString(key_, "Platelayout", std::string_view());
  }

  platesLowWarningLevel_ = ReadRequiredLong(key_, "Plates low warning level", "Plates low warning level");
  automationModule_ = static_cast<int32_t>(ReadRequiredDword(key_, "AutomationModule", "AutomationModule"));
  const uint32_t movedIn = ReadRequiredDword(key_, "Moved In", "Moved In");
  movedIn_ = movedIn != 0;
  // This has to follow the assignment of movedIn_, because a differing mirror overwrites the flag.
  CheckMirror(movedIn);

  // Optional flags: missing ones are written back with 0.
  auto optional = [this](const char* name, uint32_t& value) {
    // Returns whether the value was stored. The variable is shared by the calls below, so a miss
    // must set it to 0, or the previous flag's value would carry over.
    if (registry_.ReadDword(key_, name, value, false)) return true;
    value = 0;
    registry_.WriteDword(key_, name, 0);
    Error(523, name, Error::WARNING);
    return false;
  };
  uint32_t value = 0;
  optional("NoPaper[bool]", value);
  noPaper_ = value != 0;
  optional("MovedInSensor IsActive[bool]", value);
  movedInSensorActive_ = value != 0;
  if (optional("MovedInSensor SensorID", value)) {
    movedInSensorID_ = static_cast<int32_t>(value);
  } else {
    movedInSensorID_ = 0;
    movedInSensorActive_ = false;  // no id: no sensor
  }
  optional("PlatesEmpty[bool]", value);
  platesEmpty_ = value != 0;

  ReadActiveStartTime();
}

// A failed write is reported but not thrown, so the field keeps the new time and message 2029
// still follows.
void Cassette::SetActive() {
  activeStartTime_ = NowSeconds();
  if (!WriteActiveStartTime(activeStartTime_)) Error(524, "ActiveStartTime", Error::FATAL);
  Error(Error::AUTOMATION, 2029, -1, "Setting cassette %i active. (%s)", index_, key_.c_str());
}

// The value is read into a local and returned only on success; on a throw the caller's field is
// therefore not assigned.
int32_t Cassette::ReadRequiredLong(const std::string& key, const char* name, const std::string& info) {
  int32_t value = 0;
  if (!registry_.ReadLong(key, name, value)) throw Error(523, info, Error::FATAL);
  return value;
}

uint32_t Cassette::ReadRequiredDword(const std::string& key, const char* name, const std::string& info) {
  uint32_t value = 0;
  if (!registry_.ReadDword(key, name, value, false)) throw Error(523, info, Error::FATAL);
  return value;
}

std::string Cassette::ReadRequiredString(const std::string& key, const char* name, const std::string& info) {
  std::string value;
  if (!registry_.ReadString(key, name, value, false)) throw Error(523, info, Error::FATAL);
  return value;
}

// Compares the stored numbers themselves, not their truth values. With "Moved In" 1 and mirror 0,
// 545 is reported, "Moved In" is rewritten as 0 and the flag becomes false.
void Cassette::CheckMirror(uint32_t movedInValue) {
  uint32_t mirror = 0;
  if (!registry_.ReadDword(backupKey_, "Key-1", mirror, false)) {
    registry_.WriteDword(backupKey_, "Key-1", movedInValue);
    return;
  }
  if (mirror == movedInValue) return;
  // The mirror is written together with "Moved In"; when they differ, the mirror wins.
  Error(545, "", Error::FATAL);
  registry_.WriteDword(key_, "Moved In", mirror);
  movedIn_ = mirror != 0;
}

// The fallback is now minus 31,536,000 seconds. It is set before the text is checked, so each
// early return below leaves a usable time.
void Cassette::ReadActiveStartTime() {
  const int64_t yearBack = NowSeconds() - kYearSeconds;
  std::string text;
  if (!registry_.ReadString(key_, "ActiveStartTime", text, false)) {
    activeStartTime_ = yearBack;
    WriteActiveStartTime(yearBack);
    return;
  }
  activeStartTime_ = yearBack;  // unless the text is a valid time
  // Only the first fourteen characters count; a longer text is accepted and its rest ignored.
  if (text.size() < 14) return;
  for (size_t i = 0; i < 14; ++i)
    if (text[i] < '0' || text[i] > '9') return;
  // Cuts out one number by position: "20240131123045" gives 2024, 1, 31, 12, 30 and 45.
  auto field = [&text](size_t at, size_t length) {
    return static_cast<int>(platform::WinAtol(std::string_view(text).substr(at, length)));
  };
  const auto t = platform::LocalTimeToWall(field(0, 4), field(4, 2), field(6, 2), field(8, 2), field(10, 2),
                                           field(12, 2));
  // Digits that form no valid local time give an empty result, and the fallback stays.
  if (t) activeStartTime_ = *t;
}

bool Cassette::WriteActiveStartTime(int64_t seconds) {
  return registry_.WriteString(key_, "ActiveStartTime", TimeText(seconds));
}

void Cassette::WriteDwordOrThrow(const std::string& key, const char* name, uint32_t value, const char* info) {
  if (!registry_.WriteDword(key, name, value)) throw Error(524, info, Error::FATAL);
}

void Cassette::WriteTextOrThrow(const std::string& key, const char* name, std::string_view text,
                                const char* info) {
  if (!registry_.WriteString(key, name, text)) throw Error(524, info, Error::FATAL);
}

// An Error that is constructed without being thrown is just reported, and the caller goes on. That
// is the whole difference from the OrThrow helpers.
void Cassette::WriteTextOrReport(const std::string& key, const char* name, std::string_view text) {
  if (!registry_.WriteString(key, name, text)) Error(524, name, Error::FATAL);
}

void Cassette::WriteDwordOrReport(const std::string& key, const char* name, uint32_t value) {
  if (!registry_.WriteDword(key, name, value)) Error(524, name, Error::FATAL);
}

// Rounds down on both sides of 1970: -1 ms gives -1 and -1001 ms gives -2, where plain division
// would give 0 and -1.
int64_t Cassette::NowSeconds() {
  const int64_t ms = platform::GetClock().WallMs();
  return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

// The zero padding is needed: ReadActiveStartTime finds its fields by position and rejects a text
// with fewer than fourteen characters.
std::string Cassette::TimeText(int64_t seconds) {
  const platform::WallTime w = platform::ToLocal(seconds * 1000);
  return platform::StringPrintf("%04d%02d%02d%02d%02d%02d", w.year, w.month, w.day, w.hour, w.minute, w.second);
}
