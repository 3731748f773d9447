#include "sim/world/PlateFromBoards.h"

#include <algorithm>
#include <cmath>

namespace {

void Count(uint16_t& counter) { counter = static_cast<uint16_t>(counter + (counter != UINT16_MAX)); }

}  // namespace

PlateFromBoards::PlateFromBoards(const PlateGeometry& geometry) : g_(geometry) {
  const size_t cells = static_cast<size_t>(geometry.rows) * geometry.columns;
  for (int b = 0; b < 2; ++b) {
    seen_[b].assign(cells, 0);
    lit_[b].assign(cells, 0);
  }
}

void PlateFromBoards::Position(int board, double x, double y) {
  std::lock_guard lock(mutex_);
  pending_[board & 1] = std::make_pair(x, y);
}

void PlateFromBoards::Window(int board, uint32_t startLine, uint32_t lineCount, const uint8_t* lines) {
  std::lock_guard lock(mutex_);
  ++windows_;
  const int b = board & 1;
  std::optional<std::pair<double, double>>& at = pending_[b];
  if (!at) {
    ++unplaced_;
    return;
  }
  const double x = g_.fixedHeadX ? *g_.fixedHeadX : at->first;
  const double y = at->second;
  at.reset();
  // A window without a lit mirror exposes nothing (blanked instructions, hand-over
  // pulses away from the image): it does not vote on the cells it covers.
  if (std::all_of(lines, lines + static_cast<size_t>(lineCount) * 128, [](uint8_t v) { return v == 0; })) {
    ++blank_;
    return;
  }
  // Rows of the 1024 pixels: the same for every line of the window. When they run one
  // after the other inside the plate (the usual case), a line is one run of cells.
  int64_t rowOf[1024];
  for (int p = 0; p < 1024; ++p)
    rowOf[p] = std::llround((x + g_.pixelSign * (p - g_.centrePixel) * g_.pixelPitch - g_.originX) / g_.pixelPitch);
  const int64_t step = rowOf[1] - rowOf[0];
  bool run = step == 1 || step == -1;
  for (int p = 1; run && p < 1024; ++p) run = rowOf[p] - rowOf[p - 1] == step;
  const int64_t firstRow = std::min(rowOf[0], rowOf[1023]);
  const bool rowsInside = run && firstRow >= 0 && firstRow + 1023 < static_cast<int64_t>(g_.rows);
  uint16_t* const seen = seen_[b].data();
  uint16_t* const lit = lit_[b].data();
  for (uint32_t i = 0; i < lineCount; ++i) {
    const double k = static_cast<double>(startLine + i);
    const int64_t column = std::llround((y + g_.lineSign * (k - g_.middleLine) * g_.linePitch - g_.originY) / g_.linePitch);
    const uint8_t* line = lines + static_cast<size_t>(i) * 128;
    int firstByte = 0;
    while (firstByte < 128 && line[firstByte] == 0) ++firstByte;
    if (firstByte < 128) {
      int lastByte = 127;
      while (line[lastByte] == 0) --lastByte;
      int firstPixel = firstByte * 8;
      while ((line[firstPixel / 8] & (0x80 >> (firstPixel % 8))) == 0) ++firstPixel;
      int lastPixel = lastByte * 8 + 7;
      while ((line[lastPixel / 8] & (0x80 >> (lastPixel % 8))) == 0) --lastPixel;
      const int64_t r0 = std::min(rowOf[firstPixel], rowOf[lastPixel]);
      const int64_t r1 = std::max(rowOf[firstPixel], rowOf[lastPixel]);
      if (!litExtent_) litExtent_ = Extent{r0, r1, column, column};
      litExtent_->firstRow = std::min(litExtent_->firstRow, r0);
      litExtent_->lastRow = std::max(litExtent_->lastRow, r1);
      litExtent_->firstColumn = std::min(litExtent_->firstColumn, column);
      litExtent_->lastColumn = std::max(litExtent_->lastColumn, column);
    }
    const bool columnInside = column >= 0 && column < g_.columns;
    if (columnInside && rowsInside) {
      const size_t base = Index(rowOf[0], column);
      for (int p = 0; p < 1024; ++p) {
        const size_t cell = step == 1 ? base + static_cast<size_t>(p) : base - static_cast<size_t>(p);
        Count(seen[cell]);
        if ((line[p / 8] & (0x80 >> (p % 8))) != 0) Count(lit[cell]);
      }
      continue;
    }
    for (int p = 0; p < 1024; ++p) {
      const bool on = (line[p / 8] & (0x80 >> (p % 8))) != 0;
      const int64_t row = rowOf[p];
      if (!columnInside || row < 0 || row >= g_.rows) {
        if (on) ++litOutside_;
        continue;
      }
      const size_t cell = Index(row, column);
      Count(seen[cell]);
      if (on) Count(lit[cell]);
    }
  }
}

TiffImage PlateFromBoards::Plate() const {
  std::lock_guard lock(mutex_);
  TiffImage plate{g_.columns, g_.rows, std::vector<uint8_t>(static_cast<size_t>((g_.columns + 7) / 8) * g_.rows, 0)};
  for (uint32_t r = 0; r < g_.rows; ++r)
    for (uint32_t c = 0; c < g_.columns; ++c)
      if (const size_t i = Index(r, c); lit_[0][i] != 0 || lit_[1][i] != 0) plate.Set(r, c);
  return plate;
}

uint64_t PlateFromBoards::Disagreements() const {
  std::lock_guard lock(mutex_);
  uint64_t n = 0;
  for (size_t i = 0; i < lit_[0].size(); ++i)
    if ((lit_[0][i] != 0 && lit_[0][i] != seen_[0][i]) || (lit_[1][i] != 0 && lit_[1][i] != seen_[1][i])) ++n;
  return n;
}

uint64_t PlateFromBoards::DoubleExposed() const {
  std::lock_guard lock(mutex_);
  uint64_t n = 0;
  for (size_t i = 0; i < lit_[0].size(); ++i)
    if (lit_[0][i] != 0 && lit_[1][i] != 0) ++n;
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
