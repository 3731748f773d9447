// PlateFromBoards: the plate a run exposed, rebuilt from what the heads' formatter boards
// showed where. Each window a board showed (its lit micromirror lines, 1024 pixels of
// 128 bytes each, the first linePixels of them the frame's) is placed by the head's X and Y at the FORMATTER edge that triggered it:
// micromirror line k lies at plate Y = headY + lineSign x (k - middleLine) x linePitch,
// pixel p at plate X = headX + pixelSign x (p - centrePixel) x pixelPitch. A plate cell is
// lit when a window showed it lit; every window of one board with a lit mirror that
// covered a cell must agree on it (Disagreements counts the cells where they did not);
// windows without any lit mirror are only counted (Blank). Boards are judged apart: where
// two heads' parts of a job meet, one head's windows show the other's lines dark, and the
// light adds up; a cell both boards lit is exposed twice (DoubleExposed).
//
// One or two boards: Attach each head's board and the world; windows of all boards go
// into one plate. Thread-safe: the hooks run on the world's stepping thread, the readers
// on the test's (or on orvix-sim's plate writer, PlateRecorder).
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/formatter/ShownMemoryCopy.h"
#include "sim/world/PlateImage.h"

struct PlateGeometry {
  uint32_t rows = 0;     // plate pixels along X (the image's rows)
  uint32_t columns = 0;  // plate lines along Y (the image's columns)
  double originX = 0.0;  // plate X of row 0 (micrometres)
  double originY = 0.0;  // plate Y of column 0
  double pixelPitch = 10.0;
  double linePitch = 10.0;
  double centrePixel = 512.0;
  double middleLine = 384.0;
  uint32_t linePixels = 1024;  // pixels of a shown line that belong to the frame (1 .. 1024)
  int pixelSign = 1;
  int lineSign = 1;
  // The head's X to place every window at instead of the world's (runs whose X axis is
  // not part of what they check).
  std::optional<double> fixedHeadX;
};

class PlateFromBoards {
 public:
  explicit PlateFromBoards(const PlateGeometry& geometry);

  // The head of board `board` is at (x, y) for the next window that board shows.
  void Position(int board, double x, double y);
  // A window of board `board`: lines startLine .. startLine + lineCount - 1, their bytes.
  // Without a position it is only counted (Unplaced).
  void Window(int board, uint32_t startLine, uint32_t lineCount, const uint8_t* lines);

  TiffImage Plate() const;
  uint64_t Disagreements() const;
  uint64_t DoubleExposed() const;  // cells lit by both boards
  uint64_t Windows() const;
  uint64_t Unplaced() const;
  uint64_t Blank() const;
  uint64_t LitOutside() const;  // lit pixels that fell outside the plate
  // The rows and columns (as the geometry counts them, inside the plate or not) between
  // which lit pixels fell, both ends included; nullopt before the first lit pixel.
  struct Extent {
    int64_t firstRow, lastRow, firstColumn, lastColumn;
  };
  std::optional<Extent> LitExtent() const;

  // Hooks world head `head` and its board into board number `board` (0 or 1); PlateHooks
  // below undoes it on every way out of a scope.
  // REQUIRES: World has SetFormatterEdgeObserver, Board has Board().SetShownObserver; both
  // outlive the hooks or are unhooked (Detach) first.
  template <typename World, typename Board>
  void Attach(World& world, int head, Board& boardSim, int board) {
    world.SetFormatterEdgeObserver(head, [this, board](double x, double y) { Position(board, x, y); });
    boardSim.Board().SetShownObserver([this, board, shown = std::make_shared<sim::ShownMemoryCopy>()](
                                          const auto& entry, const sim::ShownMemory& memory) {
      shown->Take(memory);
      Window(board, entry.startLine, entry.lineCount, shown->Window(memory, entry.lineCount));
    });
  }
  template <typename World, typename Board>
  static void Detach(World& world, int head, Board& boardSim) {
    world.SetFormatterEdgeObserver(head, {});
    boardSim.Board().SetShownObserver({});
  }

 private:
  size_t Index(int64_t row, int64_t column) const {
    return static_cast<size_t>(column) * g_.rows + static_cast<size_t>(row);
  }
  const PlateGeometry g_;
  mutable std::mutex mutex_;
  // Per cell, what each board's voting windows showed it: bit 0 dark, bit 1 lit (board 0),
  // bits 2 and 3 the same for board 1. Stored a plate line (column) after the other, so
  // one mirror line of a window is one run of cells, eight pixels a word.
  std::vector<uint8_t> cells_;
  std::optional<std::pair<double, double>> pending_[2];
  uint64_t windows_ = 0;
  uint64_t unplaced_ = 0;
  uint64_t blank_ = 0;
  uint64_t litOutside_ = 0;
  std::optional<Extent> litExtent_;
};

// Attach for the life of a scope, so that no hook outlives the plate, whatever ends the test.
template <typename World, typename Board>
class PlateHooks {
 public:
  PlateHooks(PlateFromBoards& plate, World& world, int head, Board& boardSim, int board)
      : world_(world), head_(head), board_(boardSim) {
    plate.Attach(world, head, boardSim, board);
  }
  ~PlateHooks() { PlateFromBoards::Detach(world_, head_, board_); }
  PlateHooks(const PlateHooks&) = delete;
  PlateHooks& operator=(const PlateHooks&) = delete;

 private:
  World& world_;
  const int head_;
  Board& board_;
};
