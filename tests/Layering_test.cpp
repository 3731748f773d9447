// The source tree keeps its layers: a production file includes only platform/, its own
// subsystem and the subsystems below it; never sim/ or tests/. Test, benchmark and fuzz
// sources beside the code may include the simulated peers and tests/support/.
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Rank of a subsystem in the dependency order; a higher rank may include a lower one.
const std::vector<std::pair<std::string, int>> kRanks = {
    {"platform/", 0},       {"app/", 1},           {"strips/", 2},
    {"fieldio/", 3},        {"exposure_hw/", 4},   {"trigger_focus/", 5},
    {"heads/", 6},          {"automation/framework/", 7}, {"machine/", 8},
    {"automation/", 9},     {"workflow/", 10},     {"program/", 100},
};

int RankOf(const std::string& path) {
  for (const auto& [prefix, rank] : kRanks) {
    if (path.rfind(prefix, 0) == 0) return rank;
  }
  return -1;
}

bool IsTestSource(const std::string& name) {
  static const std::regex kTest(R"(_(test|bench|fuzz)\.cpp$)");
  return std::regex_search(name, kTest);
}

}  // namespace

TEST(Layering, ProductionFilesIncludeOnlyTheirOwnAndLowerLayers) {
  const fs::path root = ORVIX_SOURCE_DIR;
  const std::regex include(R"(^\s*#\s*include\s+"([^"]+)\")");
  std::vector<std::string> violations;
  for (const auto& [top, rank] : kRanks) {
    const fs::path dir = root / top;
    if (!fs::exists(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (!entry.is_regular_file()) continue;
      const std::string rel = fs::relative(entry.path(), root).generic_string();
      const std::string ext = entry.path().extension().string();
      if ((ext != ".h" && ext != ".cpp") || IsTestSource(rel)) continue;
      const int own = RankOf(rel);
      if (own != rank) continue;  // a nested subsystem is checked under its own prefix
      std::ifstream in(entry.path());
      std::string line;
      int number = 0;
      while (std::getline(in, line)) {
        ++number;
        std::smatch m;
        if (!std::regex_search(line, m, include)) continue;
        const std::string target = m[1];
        const bool forbidden = target.rfind("sim/", 0) == 0 || target.rfind("tests/", 0) == 0;
        const int other = RankOf(target);
        if (forbidden || other > own) {
          violations.push_back(rel + ":" + std::to_string(number) + " includes " + target);
        }
      }
    }
  }
  std::string all;
  for (const auto& v : violations) all += v + "\n";
  EXPECT_TRUE(violations.empty()) << all;
}
