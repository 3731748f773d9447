// AlignmentTestRegistry: writes the camera alignment test's dock settings for tests
// (header-only): "Camera[ID]" and the points Pos1, Pos2, ... of a dock, and a job on a dock.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "app/JobRecords.h"
#include "app/RegistryAccess.h"

namespace alignmenttest {

inline std::string DockKeyName(int dock) {
  return "Automation\\AlignmentTest\\Dockpoint" + std::to_string(dock) + "\\";
}
inline std::string DockKey(int dock) { return std::string(kRegistryRootKey) + DockKeyName(dock); }

inline void WriteDock(int dock, uint32_t camera, const std::vector<int32_t>& positions, uint32_t tolerance = 500) {
  RegistryAccess reg;
  reg.WriteDword(DockKey(dock), "Camera[ID]", camera);
  for (size_t k = 0; k < positions.size(); ++k) {
    const std::string pos = DockKey(dock) + "Pos" + std::to_string(k + 1) + "\\";
    reg.WriteString(pos, "X[um]", std::to_string(positions[k]));
    reg.WriteDword(pos, "X_Tolerance[um]", tolerance);
  }
}

inline EXPOSUREJOBSTRUCT JobOn(int32_t dock) {
  EXPOSUREJOBSTRUCT job;
  job.dockpoint = dock;
  return job;
}

}  // namespace alignmenttest
