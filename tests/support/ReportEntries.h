// ReportEntries: the reports of one code as (info, level) pairs, for tests that check
// what was reported at which level (header-only; use with TestEnvironment).
#pragma once
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>
#include "app/Error.h"
#include "tests/support/TestEnvironment.h"

struct ReportEntry {
  std::string info;
  uint32_t level;
  bool operator==(const ReportEntry&) const = default;
};
inline std::ostream& operator<<(std::ostream& out, const ReportEntry& e) {
  return out << "{" << e.info << ", " << e.level << "}";
}

inline std::vector<ReportEntry> ReportEntries(int32_t code) {
  std::vector<ReportEntry> out;
  for (const Error& e : TestEnvironment::ListEntries(code)) out.push_back({e.GetInfo(), e.GetLevel()});
  return out;
}

// The infos of code's reports, oldest first.
inline std::vector<std::string> Infos(int32_t code) {
  std::vector<std::string> infos;
  for (const Error& e : TestEnvironment::ListEntries(code)) infos.push_back(e.GetInfo());
  return infos;
}

// Whether code was reported with exactly that info at that level.
inline bool HasReport(int32_t code, const std::string& info, uint32_t level) {
  for (const ReportEntry& e : ReportEntries(code))
    if (e.info == info && e.level == level) return true;
  return false;
}
