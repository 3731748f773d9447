#include "exposure_hw/ProjectorOverlay.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>

#include "app/Error.h"
#include "platform/Numbers.h"

static_assert(std::endian::native == std::endian::little, "overlay files are read as stored (little-endian)");

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

void Refuse(JobIDs ids, const std::string& info, uint32_t level = Error::FATAL) { Error(431, ids, info, level); }

std::string Quoted(const char* before, const std::string& name, const char* after) {
  return std::string(before) + "\"" + name + "\"" + after;
}

}  // namespace

void ProjectorOverlay::Clear() {
  table_.clear();
  columnSums_.fill(0.0);
  smallestSum_ = 0.0;
  left_ = 0.0;
  right_ = 0.0;
  byValue_ = false;
}

double ProjectorOverlay::Value(int line, int column) const {
  if (table_.empty() || line < 0 || line >= kLines || column < 0 || column >= kColumns) return 0.0;
  return table_[static_cast<size_t>(line) * kColumns + column];
}

bool ProjectorOverlay::Load(const std::string& name, const std::string& path, JobIDs ids) {
  Clear();
  const std::string lower = Lower(name);
  if (lower.find(".txt") != std::string::npos) {
    Refuse(ids, Quoted("Invalid overlay file ", name,
                       ". Old file format is no longer supported. Generate new overlay files."));
    return false;
  }
  if (!EndsWith(lower, ".bin")) {
    const double v = platform::WinAtof(name);
    byValue_ = true;
    left_ = std::max(0.0, -v);
    right_ = std::max(0.0, v);
    if (left_ > 1.0 || right_ > 1.0) {
      Refuse(ids, "Overlay value in plate type is to big. The maximum overlay value for Formatter NIOS version 4.22 "
                  "or newer is '1'.");
      return false;
    }
    return true;
  }

  std::ifstream in;
  if (!path.empty()) in.open(path, std::ios::binary);
  if (path.empty() || !in) {
    Refuse(ids, Quoted("Overlay file ", name, " not found."));
    return false;
  }
  char head[8] = {};
  uint32_t sizes[2] = {0, 0};
  if (!in.read(head, sizeof head)) {
    Refuse(ids, Quoted("Invalid overlay file ", name, ". The file is too short."));
    return false;
  }
  if (std::string(head, sizeof head).find("overlay") == std::string::npos) {
    Refuse(ids, Quoted("Overlay file ", name, " has a wrong format."), Error::WARNING);
    std::memcpy(sizes, head, sizeof sizes);
  } else if (!in.read(reinterpret_cast<char*>(sizes), sizeof sizes)) {
    Refuse(ids, Quoted("Invalid overlay file ", name, ". The file is too short."));
    return false;
  }
  if (sizes[0] != kColumns) {
    Refuse(ids, Quoted("Invalid overlay file ", name, "") +
                    ". The sizeX of file differs from image width (" + std::to_string(sizes[0]) +
                    " != " + std::to_string(kColumns) + ").");
    return false;
  }
  if (sizes[1] != kLines) {
    Refuse(ids, Quoted("Invalid overlay file ", name, "") +
                    ". The sizeY of file differs from image height (" + std::to_string(sizes[1]) +
                    " != " + std::to_string(kLines) + ").");
    return false;
  }
  std::vector<double> table(static_cast<size_t>(kLines) * kColumns);
  uint32_t checksum = 0;
  if (!in.read(reinterpret_cast<char*>(table.data()), static_cast<std::streamsize>(table.size() * sizeof(double))) ||
      !in.read(reinterpret_cast<char*>(&checksum), sizeof checksum)) {
    Refuse(ids, Quoted("Invalid overlay file ", name, ". The file is too short."));
    return false;
  }
  if (!std::all_of(table.begin(), table.end(), [](double v) { return std::isfinite(v); })) {
    Refuse(ids, Quoted("Invalid overlay file ", name, ". It holds a value that is not a number."));
    return false;
  }
  table_ = std::move(table);
  if (checksum != sizes[0] + sizes[1]) {
    Refuse(ids, Quoted("Invalid overlay file ", name, ". Wrong checksum."));
    return false;
  }
  return true;
}

void ProjectorOverlay::CalculateLines(int firstLine, int lineCount, double v, LineTable& counts, int& N) {
  N = 0;
  counts.fill(0);
  columnSums_.fill(0.0);
  smallestSum_ = 0.0;

  if (byValue_ || v >= -1.0) {
    double l = left_;
    double r = right_;
    if (v >= -1.0) {
      l = std::max(0.0, -v);
      r = std::max(0.0, v);
    }
    for (int c = 0; c < kColumns; ++c) {
      const double n = 0.5 + lineCount * (l + c * (r - l) / 1023.0);
      const int count = n <= 0.0 ? 0 : static_cast<int>(std::min(n, 65535.0));
      counts[c] = static_cast<uint16_t>(count);
      N = std::max(N, count);
    }
    return;
  }

  // The window's lines, limited to the DMD.
  const int from = std::max(0, firstLine);
  const int to = std::min(kLines, firstLine + std::max(0, lineCount));
  for (int c = 0; c < kColumns; ++c) {
    double s = 0.0;
    for (int k = from; k < to; ++k) s += Value(k, c);
    columnSums_[c] = s;
  }
  smallestSum_ = *std::min_element(columnSums_.begin(), columnSums_.end());

  // How many lines around the window's middle it takes to make up each column's excess.
  int middle = firstLine + (lineCount - 1) / 2;
  if (middle < 0) middle = firstLine;
  for (int c = 0; c < kColumns; ++c) {
    const double d = columnSums_[c] - smallestSum_;
    double sum = 0.0;
    int taken = 0;
    for (int step = 1; sum < d && taken < kLines - 1; ++step) {
      const int below = middle - step;
      const int above = middle + step;
      if (below < 0 && above >= kLines) break;
      for (int k : {below, above}) {
        if (sum >= d || taken >= kLines - 1) break;
        if (k < 0 || k >= kLines) continue;
        sum += Value(k, c);
        ++taken;
      }
    }
    N = std::max(N, taken);
  }

  int start = firstLine + (lineCount - N) / 2;
  if (start < 0) start = firstLine;
  for (int c = 0; c < kColumns; ++c) {
    const double d = columnSums_[c] - smallestSum_;
    double sum = 0.0;
    int count = 0;
    for (int i = 0; i < N && sum < d; ++i) {
      const double remaining = d - sum;
      sum += Value(start + i, c);
      // A line that overshoots by more than was missing before it is not counted.
      if (sum - d <= remaining) ++count;
      if (sum >= d) break;
    }
    counts[c] = static_cast<uint16_t>(std::min(count, kMaxCount));
  }
}
