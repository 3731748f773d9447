/*
 * Builds the cassettes 0 to 9 found in the registry and answers for them by position in the list,
 * by automation module or by exposure job. ReadConfiguration fills cassettes_, with
 * CassetteStandard objects for type 0 and CassetteEx for other types, and Reload rebuilds the
 * list. Lookups go through At, OfModule and MatchesJob, which take no lock and count on the caller
 * holding lock_; as the mutex is recursive, locked methods may call each other. Positions are not
 * cassette numbers, because gaps in the registry close up in the list.
 */
#include "automation/framework/Magazine.h"

#include <limits>
#include <new>
#include <optional>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "automation/framework/Cassette.h"
#include "automation/framework/CassetteEx.h"
#include "automation/framework/CassetteStandard.h"
#include "platform/StringFormat.h"

namespace {

const std::string kAutomationKey = std::string(kRegistryRootKey) + "Automation\\";
const std::string kMagazineKey = kAutomationKey + "Magazine\\";
const std::string kBackupKey = std::string(kRegistryRootKey) + "Backup\\";

std::string CassetteKey(int32_t n) {
  return platform::StringPrintf("%s%s%d\\", kAutomationKey.c_str(), "Magazine\\Cassette", n);
}
std::string MirrorKey(int32_t n) {
  return platform::StringPrintf("%s%s%d\\", kBackupKey.c_str(), "Automation\\3584", n);
}

// A whole decimal number: blanks around it, one sign, digits, within 32 bits.
std::optional<int32_t> WholeNumber(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  // In " -12 " the first character is at 1 and the last at 3, so 3 - 1 + 1 = 3 characters remain.
  // At least one is left, which lets front() be read next.
  text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // A sign alone ends here. Ten digits are enough for 2147483647 and keep the sum well inside 64
  // bits; leading zeros count too, so eleven characters such as 00000000012 are refused.
  if (text.empty() || text.size() > 10) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  // Negated in 64 bits before the range check, so -2147483648 passes while 2147483648 does not.
  if (negative) value = -value;
  if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
    return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace

// registry_ is bound to the object that ownRegistry_ holds, so ownRegistry_ has to be declared
// first in the class.
Magazine::Magazine() : ownRegistry_(std::make_unique<RegistryAccess>()), registry_(*ownRegistry_) {
  ReadConfiguration();
}

// Borrows the registry: it is kept by reference and handed to the cassettes, so it must outlive
// the magazine.
Magazine::Magazine(RegistryAccess& registry) : registry_(registry) { ReadConfiguration(); }

Magazine::~Magazine() { ClearCassettes(); }

void Magazine::ReadConfiguration() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  uint32_t type = 0;
  if (registry_.ReadDword(kMagazineKey, "Type", type, false)) {
    type_ = static_cast<int32_t>(type);
  } else {
    // type_ is written as it stands: the initial value at construction, after a Reload the type
    // used last.
    registry_.WriteDword(kMagazineKey, "Type", static_cast<uint32_t>(type_));
    Error(702, kMagazineKey + "Type", Error::INFO);
  }
  for (int32_t n = 0; n <= 9; ++n) {
    const std::string key = CassetteKey(n);
    // Numbers without a key are skipped, so with Cassette1 and Cassette3 alone the list holds them
    // at positions 0 and 1.
    if (!registry_.KeyExists(key)) continue;
    std::unique_ptr<Cassette> cassette;
    try {
      if (type_ == 0) {
        cassette = std::make_unique<CassetteStandard>(key, MirrorKey(n), n, registry_);
      } else {
        if (!registry_.KeyExists(key + "Stack1\\") && !registry_.KeyExists(key + "Stack2\\")) continue;
        cassette = std::make_unique<CassetteEx>(key, MirrorKey(n), n, registry_);
      }
    } catch (const std::bad_alloc&) {
      // Only a lack of memory is translated. Other errors, such as the 523 for a missing "Plate
      // Count", pass through and end the reading of the whole magazine.
      throw Error(521, "Can't create cassette", Error::FATAL);
    }
    cassette->ReadConfiguration();
    cassettes_.push_back(std::move(cassette));
  }
  if (cassettes_.empty()) throw Error(522, "", Error::FATAL);
}

void Magazine::ClearCassettes() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Ends the life of the cassettes, and with it the use of pointers handed out by GetCassette and
  // FindCassette.
  cassettes_.clear();
}

void Magazine::Reload() {
  // Held across both steps, so no other thread finds the list empty between them.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  ClearCassettes();
  ReadConfiguration();
}

int32_t Magazine::GetType() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return type_;
}

bool Magazine::GetAnyDock() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return anyDock_;
}

void Magazine::SetAnyDock(bool anyDock) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  anyDock_ = anyDock;
}

Cassette* Magazine::At(int32_t position) {
  // The sign is tested before the cast, as a negative position would turn into a huge size_t. The
  // getters by position answer the null with a neutral value such as false, 0, -1 or "Unknown".
  if (position < 0 || static_cast<size_t>(position) >= cassettes_.size()) return nullptr;
  return cassettes_[static_cast<size_t>(position)].get();
}

Cassette* Magazine::OfModule(int32_t module) {
  for (const auto& c : cassettes_)
    if (c->GetAutomationModule() == module) return c.get();
  return nullptr;
}

int32_t Magazine::GetCassetteCount() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return static_cast<int32_t>(cassettes_.size());
}

Cassette* Magazine::GetCassette(int32_t position) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return At(position);
}

bool Magazine::GetMovedIn(int32_t position) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Cassette* c = At(position);
  return c != nullptr && c->GetMovedIn();
}

bool Magazine::GetEmpty(int32_t position, int32_t stack) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Cassette* c = At(position);
  return c != nullptr && c->GetEmpty(stack);
}

bool Magazine::IsCassetteSelected(int32_t position) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Cassette* c = At(position);
  return c != nullptr && c->IsSelected();
}

int32_t Magazine::GetPlatesLowWarningLevel(int32_t position) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Cassette* c = At(position);
  return c != nullptr ? c->GetPlatesLowWarningLevel() : 0;
}

int32_t Magazine::GetPlateCount(int32_t position, int32_t stack) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Cassette* c = At(position);
  return c != nullptr ? c->GetPlateCount(stack) : 0;
}

int32_t Magazine::GetAutomationModule(int32_t position) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Cassette* c = At(position);
  return c != nullptr ? c->GetAutomationModule() : -1;
}

int32_t Magazine::GetAutoProgram(int32_t position, int32_t stack) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Cassette* c = At(position);
  return c != nullptr ? c->GetAutoProgram(stack) : -1;
}

std::string Magazine::GetCassetteName(int32_t position) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Cassette* c = At(position);
  return c != nullptr ? c->GetName() : std::string("Unknown");
}

std::string Magazine::GetPlateLayout(int32_t position, int32_t stack) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Cassette* c = At(position);
  return c != nullptr ? c->GetPlateLayout(stack) : std::string("Unknown");
}

void Magazine::SetMovedIn(bool movedIn, int32_t position) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (Cassette* c = At(position)) c->SetMovedIn(movedIn);
}

void Magazine::SetPlateCount(std::string_view countText, std::string_view positionText) {
  // atol would turn a text without a number into 0 and wipe the stored count.
  const std::optional<int32_t> count = WholeNumber(countText);
  const std::optional<int32_t> position = WholeNumber(positionText);
  if (!count || *count < 0 || !position) {
    Error(523,
          platform::StringPrintf("Plate count \"%.64s\" for cassette position \"%.64s\" refused: %s",
                                 std::string(countText).c_str(), std::string(positionText).c_str(),
                                 !count       ? "the count is no whole number"
                                 : *count < 0 ? "the count is negative"
                                              : "the position is no whole number"),
          Error::WARNING);
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (Cassette* c = At(*position)) c->SetPlateCount(*count, 0);
}

Cassette* Magazine::FindCassette(int32_t number) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // For type 0 the number is a position, otherwise the cassette's own index. With Cassette1 and
  // Cassette3, number 1 gives Cassette3 for type 0 and Cassette1 for the others.
  if (type_ == 0) return At(number);
  for (const auto& c : cassettes_)
    if (c->GetIndex() == number) return c.get();
  return nullptr;
}

int32_t Magazine::GetDockIndexOfModule(int32_t module) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Cassette* c = OfModule(module);
  return c != nullptr ? c->GetDockIndex() : 0;
}

bool Magazine::GetNoPaper(int32_t module) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Cassette* c = OfModule(module);
  return c != nullptr && c->GetNoPaper();
}

void Magazine::SetSelectedByModule(bool selected, int32_t module) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (Cassette* c = OfModule(module)) c->SetSelected(selected);
}

void Magazine::SetEmptyByModule(bool empty, int32_t module) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (Cassette* c = OfModule(module)) c->SetEmpty(empty, 0);
}

void Magazine::SetActiveByModule(int32_t module) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (Cassette* c = OfModule(module)) c->SetActive();
}

bool Magazine::MatchesJob(Cassette& cassette, const EXPOSUREJOBSTRUCT& job) {
  // A cassette with program 3 at dock 1 serves a job for program 3 and dockpoint 1; dockpoint 2 is
  // served only while anyDock_ is set. Whether the cassette is moved in is left to the caller to
  // check.
  return cassette.GetAutoProgram(0) == job.autoProgram && (anyDock_ || cassette.GetDockIndex() == job.dockpoint);
}

bool Magazine::HasUsableCassette(const EXPOSUREJOBSTRUCT& job) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (const auto& c : cassettes_)
    if (MatchesJob(*c, job) && c->GetMovedIn()) return true;
  Error(Error::INFO, 2029, -1, "No useable cassette found for the job %s.(Job dockpoint ID: %d)",
        GetText(job.fileName).c_str(), job.dockpoint);
  return false;
}

int32_t Magazine::GetAutomationModuleForJob(const EXPOSUREJOBSTRUCT& job) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (const auto& c : cassettes_)
    if (MatchesJob(*c, job)) return c->GetAutomationModule();
  // The fallback when no cassette matches. A match counts above even when it is moved out, unlike
  // in HasUsableCassette.
  return 2;
}

int32_t Magazine::FindDockOfFullestCassette(int32_t autoProgram) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  Cassette* best = nullptr;
  int32_t bestCount = 0;
  for (const auto& c : cassettes_) {
    if (!c->GetMovedIn() || c->GetAutoProgram(0) != autoProgram) continue;
    const int32_t count = c->GetPlateCount(0);
    // The null test lets the first candidate in even with a count of 0. Counts of 5, 12 and 12
    // give the dock of the second cassette.
    if (best == nullptr || count > bestCount) {  // equals: the first stays
      best = c.get();
      bestCount = count;
    }
  }
  return best != nullptr ? best->GetDockIndex() : -1;
}

bool Magazine::AreAllCassettesFilled() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (const auto& c : cassettes_)
    if (c->GetEmpty(0)) return false;
  return true;
}

void Magazine::DecrementPlateCountLocked(const EXPOSUREJOBSTRUCT& job) {
  if (type_ == 0) {
    for (const auto& c : cassettes_)
      if (MatchesJob(*c, job)) c->DecrementPlateCount(0);  // every match, moved in or not
    return;
  }
  for (const auto& c : cassettes_) {
    if (c->GetIndex() != job.cassetteIndex) continue;
    auto* ex = dynamic_cast<CassetteEx*>(c.get());
    if (ex == nullptr) continue;
    for (int32_t stack = 0; stack < 2; ++stack) {
      PLATESTACK_STRUCT record;
      ex->GetPlateStack(record, stack);
      // The loop does not stop at the first hit: when both stacks hold the job's type, each loses
      // a plate.
      if (record.type == job.plateStackType) ex->DecrementPlateCount(stack);
    }
  }
}

void Magazine::DecrementPlateCount(const EXPOSUREJOBSTRUCT& job) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  DecrementPlateCountLocked(job);
}

void Magazine::DecrementPlateCounts(const JobList& jobs) {
  // Copied before lock_ is taken, so the job list is not used while the magazine is locked. The
  // lock then spans the whole loop, and other threads do not see the jobs half counted.
  const std::vector<EXPOSUREJOBSTRUCT> copy = jobs.Snapshot();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (const EXPOSUREJOBSTRUCT& job : copy) DecrementPlateCountLocked(job);
}

// With active sensors 1, 2 and 3, code 2 moves the second cassette in and the other two out; a
// code that fits none moves them all out. Cassettes whose sensor is off stay as they are. A failed
// write throws and leaves the rest of the list unchanged.
void Magazine::SetMovedInBySensor(int32_t code) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (const auto& c : cassettes_)
    if (c->GetMovedInSensorActive()) c->SetMovedIn(c->GetMovedInSensorID() == code);
}

void Magazine::SetMovedOutBySensor(int32_t code) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (const auto& c : cassettes_)
    if (c->GetMovedInSensorActive() && c->GetMovedInSensorID() == code) c->SetMovedIn(false);
}

void Magazine::SelectCassette(int32_t number) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (type_ == 0) return;
  for (const auto& c : cassettes_) c->SetSelected(c->GetIndex() == number);
}

void Magazine::FillPlateStack(int32_t stack, PLATESTACK_STRUCT record) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (Cassette* c = At(record.cassetteIndex)) c->FillPlateStack(stack, record);
}

// A position inside the list edits that cassette, one outside it creates a new one. A record type
// of -1 means no stack: it deletes the stack in the first case and is passed over in the second. A
// magazine of type 0 is left alone.
void Magazine::ConfigurePlateStacks(std::string_view name, int32_t position, int32_t type, PLATESTACK_STRUCT first,
                                    PLATESTACK_STRUCT second) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (type_ == 0) return;
  // Stored whole, a longer name would not read back, and the cassette, the magazine and
  // the machine could no longer be built.
  if (!CassetteEx::TextFits(name, "Cassette name")) return;
  const PLATESTACK_STRUCT records[2] = {first, second};

  if (Cassette* c = At(position)) {
    auto* ex = dynamic_cast<CassetteEx*>(c);
    if (ex == nullptr) return;
    for (int32_t stack = 0; stack < 2; ++stack) {
      if (records[stack].type == -1)
        ex->DeletePlateStack(stack, records[stack]);
      else
        ex->CreatePlateStack(stack, records[stack]);
    }
    if (first.type == -1 && second.type == -1) {
      if (!ex->DeleteCassette()) Error(524, ex->GetKey(), Error::FATAL);
      return;  // the object stays, with its last values, until the next Reload
    }
    ex->SetCassetteData(name, type);
    // Read last, after stacks and data are written, so that the object holds what the registry now
    // says.
    ex->ReadConfiguration();
    return;
  }

  int32_t number = -1;
  // The lowest free number is taken: with Cassette1 and Cassette3 present, it is 2.
  for (int32_t k = 1; k <= 9 && number < 0; ++k)  // 0 is never chosen here
    if (!registry_.KeyExists(CassetteKey(k))) number = k;
  if (number < 0) {
    Error(521, "Can't create cassette: the cassette numbers 1 to 9 are all in use", Error::WARNING);
    return;
  }
  const std::string key = CassetteKey(number);
  std::unique_ptr<CassetteEx> cassette;
  try {
    cassette = std::make_unique<CassetteEx>(key, key, number, registry_);
  } catch (const std::bad_alloc&) {
    throw Error(521, "Can't create cassette", Error::FATAL);
  }
  for (int32_t stack = 0; stack < 2; ++stack)
    if (records[stack].type != -1) cassette->CreatePlateStack(stack, records[stack]);
  cassette->CreateCassetteData(name, type);
  cassette->ReadConfiguration();
  // Appended only after writing and reading went through, so an error leaves the list unchanged.
  // The new cassette stands last until a Reload reads in the order of the numbers: 2 joining 1 and
  // 3 is at position 2 first, then at 1.
  cassettes_.push_back(std::move(cassette));
}
