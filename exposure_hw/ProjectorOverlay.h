// ProjectorOverlay: the overlay working data of a projector on the new formatter, which
// corrects the DMD's uneven intensity per mirror column. Before an exposure Load takes
// the plate type's overlay: a ".bin" file with one intensity per mirror, or a plain
// number (the overlay given by value). For every upload unit CalculateLines turns it into
// the overlay line table of a window of DMD lines: one line count per column and their
// maximum N; the upload writes the table behind the strip's data.
//
// Overlay file (little-endian): 8 bytes of text containing "overlay", u32 sizeX (1024),
// u32 sizeY (768), sizeY x sizeX IEEE doubles line after line, u32 checksum sizeX + sizeY.
// The file comes from outside: its sizes are checked before the table is read, a short
// file or a value that is no finite number is refused with the table cleared, and every
// refusal is reported (431 with the job ids). A wrong checksum is refused too but keeps
// the table as read, which the exposure then uses.
//
// One object per projector API; used by its update thread only.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "app/JobIDContainer.h"

class ProjectorOverlay {
 public:
  static constexpr int kColumns = 1024;
  static constexpr int kLines = 768;
  static constexpr int kMaxCount = 511;  // a count of the file table path

  using LineTable = std::array<uint16_t, kColumns>;

  // Clears everything, then takes the overlay named name (the plate type's text):
  // - containing ".txt" (any case): the old text format, refused;
  // - not ending in ".bin" (any case): a number v; by value, left = max(0, -v),
  //   right = max(0, v); refused when a limit exceeds 1;
  // - else the file at path (the caller confines it to the overlay folder; empty: none).
  // True when the overlay is usable. Every refusal is reported (431) with ids.
  bool Load(const std::string& name, const std::string& path, JobIDs ids);

  // The line table of the window (firstLine, lineCount) for the strip's overlay value v
  // (at least -1: a value overriding the loaded one; -2: none). N receives the largest
  // count. Never fails.
  void CalculateLines(int firstLine, int lineCount, double v, LineTable& table, int& N);

  void Clear();
  bool ByValue() const { return byValue_; }
  double Left() const { return left_; }
  double Right() const { return right_; }
  bool HasTable() const { return !table_.empty(); }
  // The intensity of a mirror; 0 without a table.
  double Value(int line, int column) const;
  // Tests build tables directly.
  void SetTable(std::vector<double> table) { table_ = std::move(table); }
  const std::array<double, kColumns>& ColumnSums() const { return columnSums_; }
  double SmallestColumnSum() const { return smallestSum_; }

 private:
  std::vector<double> table_;  // kLines x kColumns, line after line; empty: all zero
  std::array<double, kColumns> columnSums_{};
  double smallestSum_ = 0.0;
  double left_ = 0.0;
  double right_ = 0.0;
  bool byValue_ = false;
};
