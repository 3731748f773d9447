/*
 * Keeps the plate count of a cassette with a single stack, ignoring the stack index passed in. The
 * constructor already reads the count, so the cassette key must hold "Plate Count" by then. Both
 * changing methods update the member first and then store it through WriteCount, while Refresh
 * replaces the members from the registry.
 */
#include "automation/framework/CassetteStandard.h"

#include <utility>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "platform/StringFormat.h"

CassetteStandard::CassetteStandard(std::string key, std::string backupKey, int32_t index,
                                   RegistryAccess& registry)
    : Cassette(std::move(key), std::move(backupKey), index, registry) {
  plateCount_ = ReadRequiredLong(key_, "Plate Count", "Plate Count");
}

CassetteStandard::~CassetteStandard() = default;

int32_t CassetteStandard::GetPlateCount(int32_t) { return plateCount_; }

void CassetteStandard::DecrementPlateCount(int32_t) {
  // A negative count also ends at 0, and 0 is written again.
  plateCount_ = plateCount_ > 0 ? plateCount_ - 1 : 0;
  WriteCount();
}

void CassetteStandard::SetPlateCount(int32_t count, int32_t) {
  // Must come before the assignment, or the old count would be lost to the message.
  Error(Error::AUTOMATION, 544, -1, "Cassette%d: Setting plate count from %d to %d", index_, plateCount_, count);
  plateCount_ = count;
  WriteCount();
}

void CassetteStandard::Refresh() {
  autoProgram_ = ReadRequiredLong(key_, "AutoProgram", "AutoProgram");
  dockIndex_ = ReadRequiredLong(key_, "DockIndex", "DockIndex");
  name_ = ReadRequiredString(key_, "Name", "Name");
  std::string layout;
  if (Registry().ReadString(key_, "Platelayout", layout, false)) {
    plateLayout_ = layout;
  } else {
    plateLayout_.clear();
    Error(523, "Platelayout", Error::WARNING);
  }
  plateCount_ = ReadRequiredLong(key_, "Plate Count", "Plate Count");
  const uint32_t movedIn = ReadRequiredDword(key_, "Moved In", "Moved In");
  movedIn_ = movedIn != 0;
  CheckMirror(movedIn);
  uint32_t empty = 0;
  // A value that cannot be read counts as not empty.
  platesEmpty_ = Registry().ReadDword(key_, "PlatesEmpty[bool]", empty, false) && empty != 0;
}

void CassetteStandard::WriteCount() {
  WriteTextOrThrow(key_, "Plate Count", platform::StringPrintf("%i", plateCount_), "Plate Count");
}
