/*
 * Extends the cassette to two plate stacks, each with its own registry subkey and its own record
 * in memory. Most operations check the stack index, change the record and then write to the
 * subkey, one value at a time or, through SavePlateStack, nearly the whole record.
 * ReadConfiguration goes the other way: ReadStack loads each stack and decides whether it exists,
 * then the values common to the cassette follow. It replaces the base version without calling it,
 * so the mirror key, dock index, automation module and sensor values are not read here.
 */
#include "automation/framework/CassetteEx.h"

#include <utility>

#include "app/Error.h"
#include "app/JobRecords.h"
#include "app/RegistryAccess.h"
#include "platform/Numbers.h"
#include "platform/StringFormat.h"

CassetteEx::CassetteEx(std::string key, std::string backupKey, int32_t index, RegistryAccess& registry)
    : Cassette(std::move(key), std::move(backupKey), index, registry) {
  // Index 0 belongs to "Stack1\" and index 1 to "Stack2\". key_ must end in a backslash, and it is
  // used here because the parameter has already been moved from.
  for (int n = 0; n < 2; ++n) stackKeys_[n] = platform::StringPrintf("%sStack%d\\", key_.c_str(), n + 1);
}

CassetteEx::~CassetteEx() = default;

// The cast makes one comparison enough: -1 becomes 4294967295 and is rejected like 2.
void CassetteEx::CheckStack(int32_t stack, const char* operation) {
  if (static_cast<uint32_t>(stack) > 1)
    throw Error(512, platform::StringPrintf("Invalid stack index in function 'CassetteEx::%s'", operation),
                Error::FATAL);
}

// 259 characters pass and 260 are refused. A false result means the caller must leave without
// changing anything; the base class cuts a plate layout instead.
bool CassetteEx::TextFits(std::string_view text, const std::string& what) {
  if (text.size() <= kMaxText) return true;
  Error(523,
        platform::StringPrintf("%s: a text of %zu characters is refused (at most %zu)", what.c_str(), text.size(),
                               kMaxText),
        Error::WARNING);
  return false;
}

// The reports are cleared only on a change, so repeating the current state just writes "Moved In"
// again. They go first: if SetEmpty throws, movedIn_ still has its old value and a second call
// tries again. No mirror is written.
void CassetteEx::SetMovedIn(bool movedIn) {
  if (movedIn != movedIn_) {  // put in or taken out: both empty reports go
    SetEmpty(false, 0);
    SetEmpty(false, 1);
  }
  movedIn_ = movedIn;
  WriteDwordOrThrow(key_, "Moved In", movedIn ? 1 : 0, "Moved In");
}

bool CassetteEx::GetEmpty(int32_t stack) {
  CheckStack(stack, "GetEmpty");
  return stacks_[stack].platesEmpty != 0;
}

void CassetteEx::SetEmpty(bool empty, int32_t stack) {
  CheckStack(stack, "SetEmpty");
  stacks_[stack].platesEmpty = empty ? 1 : 0;
  WriteDwordOrThrow(stackKeys_[stack], "PlatesEmpty[bool]", empty ? 1 : 0, "PlatesEmpty[bool]");
}

int32_t CassetteEx::GetAutoProgram(int32_t stack) {
  CheckStack(stack, "GetAutoProgram");
  return stacks_[stack].autoProgram;
}

// The text is stored as given, while the record gets its leading number. The full reading
// afterwards can bring a stack into existence, since ReadStack counts one only once "AutoProgram"
// is there; it can also throw 523 for a missing required value.
void CassetteEx::SetAutoProgram(std::string_view text, int32_t stack) {
  CheckStack(stack, "SetAutoProgram");
  if (!TextFits(text, stackKeys_[stack] + "AutoProgram")) return;
  WriteTextOrReport(stackKeys_[stack], "AutoProgram", text);
  stacks_[stack].autoProgram = platform::WinAtol(text);
  ReadConfiguration();
}

std::string CassetteEx::GetPlateLayout(int32_t stack) {
  CheckStack(stack, "GetPlateLayout");
  return GetText(stacks_[stack].plateLayout);
}

int32_t CassetteEx::GetPlateCount(int32_t stack) {
  CheckStack(stack, "GetPlateCount");
  return stacks_[stack].plateCount;
}

// Unlike its neighbours, this ignores an invalid index instead of throwing. The count stops at
// zero: 3 becomes 2, and 0 or less becomes 0.
void CassetteEx::DecrementPlateCount(int32_t stack) {
  if (static_cast<uint32_t>(stack) > 1) return;
  int32_t& count = stacks_[stack].plateCount;
  count = count > 0 ? count - 1 : 0;
  // Without a stack key only the count in memory changes.
  if (Registry().KeyExists(stackKeys_[stack]))
    WriteTextOrThrow(stackKeys_[stack], "Plate Count", platform::StringPrintf("%i", count), "Plate Count");
}

void CassetteEx::SetPlateCount(int32_t count, int32_t stack) {
  CheckStack(stack, "SetPlateCount");
  stacks_[stack].plateCount = count;
  WriteTextOrThrow(stackKeys_[stack], "Plate Count", platform::StringPrintf("%i", count), "Plate Count");
}

// Only the plate count is taken from the record; the other values saved are those already held.
void CassetteEx::FillPlateStack(int32_t stack, PLATESTACK_STRUCT record) {
  CheckStack(stack, "FillPlateStack");
  stacks_[stack].plateCount = record.plateCount;
  SavePlateStack(stack);
}

void CassetteEx::Refresh() { ReadConfiguration(); }

// The stacks come first, so a stack that lacks its plate count throws before the name and the
// other common values are read. stackCount_ is rebuilt from zero each time and ends between 0 and
// 2.
void CassetteEx::ReadConfiguration() {
  stackCount_ = 0;
  for (int32_t n = 0; n < 2; ++n) {
    ReadStack(n);
    if (stackExists_[n]) ++stackCount_;
  }
  name_ = ReadRequiredString(key_, "Name", "Name");
  platesLowWarningLevel_ = ReadRequiredLong(key_, "Plates low warning level", "Plates low warning level");
  movedIn_ = ReadRequiredDword(key_, "Moved In", key_ + "Moved In") != 0;
  uint32_t type = 0;
  if (!Registry().ReadDword(key_, "Type", type, false)) {
    type = 0;
    Registry().WriteDword(key_, "Type", 0);
    Error(523, key_ + "Type", Error::INFO);
  }
  cassetteType_ = static_cast<int32_t>(type);
  ReadActiveStartTime();
}

// A stack counts as present only if its key and its "AutoProgram" are both there. Otherwise it is
// marked absent and its record keeps the earlier values. Past that point, only a missing "Plate
// Count" stops the reading.
void CassetteEx::ReadStack(int32_t n) {
  const std::string& key = stackKeys_[n];
  PLATESTACK_STRUCT& s = stacks_[n];
  RegistryAccess& reg = Registry();
  if (!reg.KeyExists(key)) {
    stackExists_[n] = false;
    return;
  }
  int32_t autoProgram = 0;
  if (!reg.ReadLong(key, "AutoProgram", autoProgram)) {
    Error(523, key + "AutoProgram", Error::INFO);
    stackExists_[n] = false;
    return;
  }
  s.autoProgram = autoProgram;

  // Optional values: a missing one is written back with its default and reported.
  auto missing = [&key](const char* name) { Error(523, key + name, Error::INFO); };
  auto text = [&](const char* name, auto& field) {
    std::string value;
    if (!reg.ReadString(key, name, value, false)) {
      value.clear();
      reg.WriteString(key, name, std::string_view());
      missing(name);
    }
    SetText(field, value);
  };
  // The default is whatever the field holds at the call, so the caller chooses it by setting the
  // field beforehand.
  auto number = [&](const char* name, int32_t& field) {
    if (reg.ReadLong(key, name, field)) return;
    reg.WriteString(key, name, platform::StringPrintf("%d", field));
    missing(name);
  };
  auto dword = [&](const char* name, int32_t& field) {
    uint32_t value = 0;
    if (reg.ReadDword(key, name, value, false)) {
      field = static_cast<int32_t>(value);
      return;
    }
    reg.WriteDword(key, name, static_cast<uint32_t>(field));
    missing(name);
  };

  text("Platelayout", s.plateLayout);
  text("PunchProgram", s.punchProgram);
  // A count can't be given a default, so this one throws. stackExists_ then keeps its value from
  // the previous reading.
  s.plateCount = ReadRequiredLong(key, "Plate Count", key + "Plate Count");
  number("SizeX[um]", s.sizeX);  // missing: the held value stays and is written
  number("SizeY[um]", s.sizeY);
  number("Thickness[um]", s.thickness);
  // Handled apart from the sizes because a missing edge becomes 0 rather than keeping the held
  // value.
  if (!reg.ReadLong(key, "PlateEdgeX[um]", s.plateEdgeX)) {
    s.plateEdgeX = 0;
    reg.WriteString(key, "PlateEdgeX[um]", "0");
    missing("PlateEdgeX[um]");
  }
  // Cleared first so that the default written for a missing type is 0, not the type held before.
  s.type = 0;
  dword("Type", s.type);
  int32_t empty = 0;
  dword("PlatesEmpty[bool]", empty);
  s.platesEmpty = empty != 0 ? 1 : 0;
  dword("ValvePinDetectVLFLeft", s.valvePinDetectVLFLeft);
  dword("ValvePinDetectVLFRight", s.valvePinDetectVLFRight);
  // Set last, when all values of the stack have been taken over.
  stackExists_[n] = true;
}

int32_t CassetteEx::GetPlateEdgeX(int32_t stack) {
  CheckStack(stack, "GetPlateEdgeX");
  return stacks_[stack].plateEdgeX;
}

int32_t CassetteEx::GetStackType(int32_t stack) {
  CheckStack(stack, "GetStackType");
  return stacks_[stack].type;
}

void CassetteEx::GetPlateStack(PLATESTACK_STRUCT& out, int32_t stack) {
  CheckStack(stack, "GetPlateStack");
  out = stacks_[stack];
}

void CassetteEx::CreatePlateStack(int32_t stack, PLATESTACK_STRUCT record) {
  CheckStack(stack, "CreatePlateStack");
  PLATESTACK_STRUCT& held = stacks_[stack];
  // A configuration from the GUI never resets the count or the empty report of a stack
  // that exists.
  if (Registry().KeyExists(stackKeys_[stack])) {
    // With 40 plates held and a record that says 100, the stack stays at 40. The values come from
    // memory, so they are as recent as the last reading or change.
    record.platesEmpty = held.platesEmpty;
    record.plateCount = held.plateCount;
    record.cassetteIndex = held.cassetteIndex;
  }
  held = record;
  // Brings the flag to 0 or 1, the values that GetEmpty and ReadStack work with.
  held.platesEmpty = held.platesEmpty != 0 ? 1 : 0;
  // The texts are stored as text; a field filled to the last byte would not read back.
  held.plateLayout[sizeof held.plateLayout - 1] = '\0';
  held.punchProgram[sizeof held.punchProgram - 1] = '\0';
  SavePlateStack(stack);
}

// Stack 1 is deleted as "Stack2" below the cassette key. The record and stackExists_ stay as they
// are until the next ReadConfiguration.
void CassetteEx::DeletePlateStack(int32_t stack, PLATESTACK_STRUCT) {
  CheckStack(stack, "DeletePlateStack");
  const std::string name = platform::StringPrintf("Stack%d", stack + 1);
  // Deleting a stack that is not there is no failure.
  if (!Registry().DeleteKey(key_, name) && Registry().KeyExists(stackKeys_[stack]))
    Error(524, stackKeys_[stack], Error::FATAL);
}

bool CassetteEx::GetStackExists(int32_t stack) {
  CheckStack(stack, "GetStackExists");
  return stackExists_[stack];
}

// Failed writes are reported and not thrown, so name_ takes the new name in either case.
// cassetteType_ is not set here; it follows at the next ReadConfiguration.
void CassetteEx::SetCassetteData(std::string_view name, int32_t type) {
  if (!TextFits(name, key_ + "Name")) return;
  if (!Registry().WriteString(key_, "Name", name)) Error(523, key_ + "Name", Error::INFO);
  name_ = std::string(name);
  if (!Registry().WriteDword(key_, "Type", static_cast<uint32_t>(type))) Error(523, key_ + "Type", Error::INFO);
}

// Writes the values that ReadConfiguration requires of a cassette (name, warning level, "Moved
// In"), so that a later reading doesn't throw for them. Stacks are created separately by
// CreatePlateStack. The new cassette counts as moved in.
void CassetteEx::CreateCassetteData(std::string_view name, int32_t type) {
  if (!TextFits(name, key_ + "Name")) return;
  RegistryAccess& reg = Registry();
  if (!reg.WriteString(key_, "Name", name)) Error(523, key_ + "Name", Error::INFO);
  name_ = std::string(name);
  if (!reg.WriteString(key_, "Plates low warning level", "30"))
    Error(523, key_ + "Plates low warning level", Error::INFO);
  platesLowWarningLevel_ = 30;
  if (!reg.WriteDword(key_, "Moved In", 1)) Error(523, key_ + "Moved In", Error::FATAL);
  movedIn_ = true;
  if (!reg.WriteDword(key_, "Type", static_cast<uint32_t>(type))) Error(523, key_ + "Type", Error::INFO);
  // The same age that ReadActiveStartTime gives a cassette without a start time.
  activeStartTime_ = NowSeconds() - kYearSeconds;
  if (!WriteActiveStartTime(activeStartTime_)) Error(523, key_ + "ActiveStartTime", Error::INFO);
}

// DeleteKey takes the parent and the name separately: "A\Magazine\Cassette3\" is split into
// "A\Magazine\" and "Cassette3". An empty key, or one with no backslash inside, gives false and
// nothing is deleted. The object's fields are left alone.
bool CassetteEx::DeleteCassette() {
  // key_ is "...\Magazine\Cassette<n>\": its parent and its own name.
  const std::string path = key_.substr(0, key_.find_last_not_of('\\') + 1);
  const size_t slash = path.rfind('\\');
  if (slash == std::string::npos) return false;
  return Registry().DeleteKey(path.substr(0, slash + 1), path.substr(slash + 1));
}

// Each write reports its own failure, so one that fails doesn't stop the rest. The two
// ValvePinDetect values are not saved here; ReadStack writes them from the record when they are
// missing.
void CassetteEx::SavePlateStack(int32_t stack) {
  CheckStack(stack, "SavePlateStack");
  const PLATESTACK_STRUCT& s = stacks_[stack];
  const std::string& key = stackKeys_[stack];
  // Stored as decimal text because ReadStack reads these values with ReadLong; only the empty flag
  // and the type are DWORDs.
  auto number = [this, &key](const char* name, int32_t value) {
    WriteTextOrReport(key, name, platform::StringPrintf("%d", value));
  };
  WriteTextOrReport(key, "Platelayout", GetText(s.plateLayout));
  number("Plate Count", s.plateCount);
  number("AutoProgram", s.autoProgram);
  number("SizeX[um]", s.sizeX);
  number("SizeY[um]", s.sizeY);
  number("Thickness[um]", s.thickness);
  WriteTextOrReport(key, "PunchProgram", GetText(s.punchProgram));
  number("PlateEdgeX[um]", s.plateEdgeX);
  WriteDwordOrReport(key, "PlatesEmpty[bool]", s.platesEmpty != 0 ? 1 : 0);
  WriteDwordOrReport(key, "Type", static_cast<uint32_t>(s.type));
}
