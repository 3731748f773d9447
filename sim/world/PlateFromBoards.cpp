#include "sim/world/PlateFromBoards.h"

#include <algorithm>
#include <cmath>

PlateFromBoards::PlateFromBoards(const PlateGeometry& geometry)
    : g_(geometry), cells_(static_cast<size_t>(geometry.rows) * geometry.columns) {}

void PlateFromBoards::Position(int board, double x, double y) {
  std::lock_guard lock(mutex_);
  pending_[board & 1] = std::make_pair(x, y);
}

void PlateFromBoards::Window(int board, uint32_t startLine, uint32_t lineCount, const uint8_t* lines) {
  std::lock_guard lock(mutex_);
  ++windows_;
  std::optional<std::pair<double, double>>& at = pending_[board & 1];
  if (!at) {
    ++unplaced_;
    return;
  }
  const double x = g_.fixedHeadX ? *g_.fixedHeadX : at->first;
  const double y = at->second;
  at.reset();
  // A window without a lit mirror exposes nothing (blanked instructions, hand-over
  // pulses away from the image): it does not vote on the cells it covers.
  if (std::all_of(lines, lines + static_cast<size_t>(lineCount) * 128, [](uint8_t b) { return b == 0; })) {
    ++blank_;
    return;
  }
  // Rows of the 1024 pixels: the same for every line of the window.
  std::vector<int64_t> rowOf(1024);
  for (int p = 0; p < 1024; ++p)
    rowOf[static_cast<size_t>(p)] =
        std::llround((x + g_.pixelSign * (p - g_.centrePixel) * g_.pixelPitch - g_.originX) / g_.pixelPitch);
  for (uint32_t i = 0; i < lineCount; ++i) {
    const double k = static_cast<double>(startLine + i);
    const int64_t column = std::llround((y + g_.lineSign * (k - g_.middleLine) * g_.linePitch - g_.originY) / g_.linePitch);
    const uint8_t* line = lines + static_cast<size_t>(i) * 128;
    const bool columnInside = column >= 0 && column < g_.columns;
    for (int p = 0; p < 1024; ++p) {
      const bool lit = (line[p / 8] & (0x80 >> (p % 8))) != 0;
      const int64_t row = rowOf[static_cast<size_t>(p)];
      if (lit) {
        if (!litExtent_) litExtent_ = Extent{row, row, column, column};
        litExtent_->firstRow = std::min(litExtent_->firstRow, row);
        litExtent_->lastRow = std::max(litExtent_->lastRow, row);
        litExtent_->firstColumn = std::min(litExtent_->firstColumn, column);
        litExtent_->lastColumn = std::max(litExtent_->lastColumn, column);
      }
      if (!columnInside || row < 0 || row >= g_.rows) {
        if (lit) ++litOutside_;
        continue;
      }
      Cell& c = cells_[static_cast<size_t>(row) * g_.columns + static_cast<size_t>(column)];
      if (c.seen < UINT16_MAX) ++c.seen;
      if (lit && c.lit < UINT16_MAX) ++c.lit;
    }
  }
}

TiffImage PlateFromBoards::Plate() const {
  std::lock_guard lock(mutex_);
  TiffImage plate{g_.columns, g_.rows, std::vector<uint8_t>(static_cast<size_t>((g_.columns + 7) / 8) * g_.rows, 0)};
  for (uint32_t r = 0; r < g_.rows; ++r)
    for (uint32_t c = 0; c < g_.columns; ++c)
      if (cells_[static_cast<size_t>(r) * g_.columns + c].lit != 0) plate.Set(r, c);
  return plate;
}

uint64_t PlateFromBoards::Disagreements() const {
  std::lock_guard lock(mutex_);
  uint64_t n = 0;
  for (const Cell& c : cells_)
    if (c.lit != 0 && c.lit != c.seen) ++n;
  return n;
}

uint64_t PlateFromBoards::Windows() const {
  std::lock_guard lock(mutex_);
  return windows_;
}

uint64_t PlateFromBoards::Blank() const {
  std::lock_guard lock(mutex_);
  return blank_;
}

uint64_t PlateFromBoards::Unplaced() const {
  std::lock_guard lock(mutex_);
  return unplaced_;
}

uint64_t PlateFromBoards::LitOutside() const {
  std::lock_guard lock(mutex_);
  return litOutside_;
}

std::optional<PlateFromBoards::Extent> PlateFromBoards::LitExtent() const {
  std::lock_guard lock(mutex_);
  return litExtent_;
}
