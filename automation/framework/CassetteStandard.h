// CassetteStandard: the cassette of a magazine of type 0, with one plate count ("Plate
// Count", text) beside the values every cassette has (Cassette.h). The stack arguments
// of the count operations are ignored.
// Threads: as every cassette, used under its owner's lock.
#pragma once
#include <cstdint>
#include <string>

#include "automation/framework/Cassette.h"

class CassetteStandard : public Cassette {
 public:
  // Reads "Plate Count"; missing, it throws 523 FATAL "Plate Count" before the creator
  // gets to ReadConfiguration.
  CassetteStandard(std::string key, std::string backupKey, int32_t index, RegistryAccess& registry);

  // The count held in memory; never reads the registry.
  int32_t GetPlateCount(int32_t stack) override;
  // One plate taken: the count goes down by one, never below 0 (a negative count becomes
  // 0), and is written; a failed write throws 524 FATAL "Plate Count".
  void DecrementPlateCount(int32_t stack) override;
  // Reports 544 "Cassette<n>: Setting plate count from <old> to <new>", then sets and
  // writes the count as DecrementPlateCount does.
  void SetPlateCount(int32_t count, int32_t stack) override;
  // Reads again "AutoProgram", "DockIndex", "Name", "Platelayout", "Plate Count", "Moved
  // In" with its mirror, and "PlatesEmpty[bool]". Missing required ones throw 523 FATAL;
  // a missing "Platelayout" reads as empty (warning, nothing written) and a missing
  // "PlatesEmpty[bool]" as false.
  void Refresh() override;
  ~CassetteStandard() override;

 private:
  void WriteCount();

  int32_t plateCount_ = 0;
};
