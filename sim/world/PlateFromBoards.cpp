#include "sim/world/PlateFromBoards.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr uint8_t kDark = 1;
constexpr uint8_t kLit = 2;

// For each byte of a mirror line, the eight cells' marks of board 0 in pixel order
// (forward) and in reverse order, as little-endian words.
struct MarkTables {
  uint64_t forward[256];
  uint64_t reverse[256];
  MarkTables() {
    for (int v = 0; v < 256; ++v) {
      forward[v] = reverse[v] = 0;
      for (int j = 0; j < 8; ++j) {
        const uint64_t mark = (v & (0x80 >> j)) != 0 ? kLit : kDark;
        forward[v] |= mark << (8 * j);
        reverse[v] |= mark << (8 * (7 - j));
      }
    }
  }
};
const MarkTables kMarks;

void Mark(uint8_t* cells, uint64_t marks) {
  uint64_t word;
  std::memcpy(&word, cells, 8);
  word |= marks;
  std::memcpy(cells, &word, 8);
}

}  // namespace

PlateFromBoards::PlateFromBoards(const PlateGeometry& geometry)
    : g_(geometry), cells_(static_cast<size_t>(geometry.rows) * geometry.columns, 0) {}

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
  // Rows of the frame's pixels: the same for every line of the window. When they run one
  // after the other (the usual case), a line's pixels on the plate are one run of cells.
  // Pixels of a shown line past the frame are none of the head's: they do not vote.
  const int pixels = static_cast<int>(std::clamp<uint32_t>(g_.linePixels, 1, 1024));
  int64_t rowOf[1024];
  for (int p = 0; p < pixels; ++p)
    rowOf[p] = std::llround((x + g_.pixelSign * (p - g_.centrePixel) * g_.pixelPitch - g_.originX) / g_.pixelPitch);
  const int64_t step = pixels > 1 ? rowOf[1] - rowOf[0] : 1;
  bool run = step == 1 || step == -1;
  for (int p = 1; run && p < pixels; ++p) run = rowOf[p] - rowOf[p - 1] == step;
  const int shift = 2 * b;
  for (uint32_t i = 0; i < lineCount; ++i) {
    const double k = static_cast<double>(startLine + i);
    const int64_t column = std::llround((y + g_.lineSign * (k - g_.middleLine) * g_.linePitch - g_.originY) / g_.linePitch);
    const uint8_t* line = lines + static_cast<size_t>(i) * 128;
    auto lit = [line](int p) { return (line[p / 8] & (0x80 >> (p % 8))) != 0; };
    const int frameBytes = (pixels + 7) / 8;
    int firstByte = 0;
    while (firstByte < frameBytes && line[firstByte] == 0) ++firstByte;
    int firstPixel = firstByte * 8;
    while (firstPixel < pixels && !lit(firstPixel)) ++firstPixel;
    if (firstPixel < pixels) {
      int lastPixel = pixels - 1;
      while (!lit(lastPixel)) --lastPixel;
      const int64_t r0 = std::min(rowOf[firstPixel], rowOf[lastPixel]);
      const int64_t r1 = std::max(rowOf[firstPixel], rowOf[lastPixel]);
      if (!litExtent_) litExtent_ = Extent{r0, r1, column, column};
      litExtent_->firstRow = std::min(litExtent_->firstRow, r0);
      litExtent_->lastRow = std::max(litExtent_->lastRow, r1);
      litExtent_->firstColumn = std::min(litExtent_->firstColumn, column);
      litExtent_->lastColumn = std::max(litExtent_->lastColumn, column);
    }
    const bool columnInside = column >= 0 && column < g_.columns;
    auto markPixel = [&](int p) {
      const bool on = lit(p);
      const int64_t row = rowOf[p];
      if (!columnInside || row < 0 || row >= g_.rows) {
        if (on) ++litOutside_;
        return;
      }
      cells_[Index(row, column)] |= static_cast<uint8_t>((on ? kLit : kDark) << shift);
    };
    // The whole bytes of the line whose pixels all fall on the plate, eight cells a word.
    int firstWhole = 0;
    int lastWhole = -1;
    if (run && columnInside) {
      const int64_t rows = g_.rows;
      const int64_t pa = step == 1 ? std::max<int64_t>(0, -rowOf[0]) : std::max<int64_t>(0, rowOf[0] - (rows - 1));
      const int64_t pb = step == 1 ? std::min<int64_t>(pixels - 1, rows - 1 - rowOf[0])
                                   : std::min<int64_t>(pixels - 1, rowOf[0]);
      if (pa <= pb) {
        firstWhole = static_cast<int>((pa + 7) / 8);
        lastWhole = static_cast<int>((pb + 1) / 8) - 1;
      }
    }
    for (int byte = firstWhole; byte <= lastWhole; ++byte) {
      if (step == 1)
        Mark(cells_.data() + Index(rowOf[8 * byte], column), kMarks.forward[line[byte]] << shift);
      else
        Mark(cells_.data() + Index(rowOf[8 * byte + 7], column), kMarks.reverse[line[byte]] << shift);
    }
    for (int p = 0; p < std::min(8 * firstWhole, pixels); ++p) markPixel(p);
    for (int p = 8 * std::max(lastWhole + 1, firstWhole); p < pixels; ++p) markPixel(p);
  }
}

TiffImage PlateFromBoards::Plate() const {
  std::lock_guard lock(mutex_);
  TiffImage plate{g_.columns, g_.rows, std::vector<uint8_t>(static_cast<size_t>((g_.columns + 7) / 8) * g_.rows, 0)};
  constexpr uint8_t kLitByEither = kLit | (kLit << 2);
  for (uint32_t r = 0; r < g_.rows; ++r)
    for (uint32_t c = 0; c < g_.columns; ++c)
      if ((cells_[Index(r, c)] & kLitByEither) != 0) plate.Set(r, c);
  return plate;
}

uint64_t PlateFromBoards::Disagreements() const {
  std::lock_guard lock(mutex_);
  constexpr uint8_t kBoth = kDark | kLit;
  uint64_t n = 0;
  for (const uint8_t c : cells_) n += (c & kBoth) == kBoth || ((c >> 2) & kBoth) == kBoth;
  return n;
}

uint64_t PlateFromBoards::DoubleExposed() const {
  std::lock_guard lock(mutex_);
  uint64_t n = 0;
  for (const uint8_t c : cells_) n += (c & kLit) != 0 && ((c >> 2) & kLit) != 0;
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
