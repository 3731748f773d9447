// PlateRecorder: orvix-sim's plate writer. It records what each head's board showed where
// (the head's position at the FORMATTER edge, then the window the edge triggered) and,
// once no window came for quietMs of clock time, or at Flush and Stop, rebuilds the plate
// with PlateFromBoards over the extent of the lit pixels and writes it as a 1-bit TIFF,
// "plate-NNN.tif" (001 up) in the folder: CCITT group 4, min-is-white (a lit mirror is a
// black pixel), rows along plate X, columns along plate Y, the resolution that of the
// geometry's pixel pitch. Each file written is reported on standard error with where its
// first row and column lie on the plate.
//
// What a board shows is recorded lean: per window its place and the memory lines the board
// had not given yet (ShownMemory), so a window that scrolls by a line costs a line; a
// plate's rebuild reads each window back from the lines given since that plate began.
// Each board's record is cut for a plate under the board's lock, where the board starts
// giving every line anew, so the next plate's record holds every line it shows.
//
// Threads: Position, Window and Shown run on the world's stepping thread (the hooks), the
// quiet watch on a thread of its own, Flush and Stop on the owner's; one lock guards
// the record. Detach every hook before the world or a board goes.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Thread.h"
#include "sim/formatter/FormatterBoardSim.h"
#include "sim/world/PlateFromBoards.h"
#include "sim/world/SimWorld.h"

namespace sim::world {

class PlateRecorder {
 public:
  struct Options {
    std::string folder;
    // The pitches, centre pixel, middle line and signs; rows, columns and origin are
    // each plate's own.
    PlateGeometry geometry;
    int64_t quietMs = 20000;
    // A plate with more cells is not rebuilt (reported): the rebuild holds 4 bytes a cell.
    uint64_t maxCells = 250'000'000;
  };
  // Where the last plate went.
  struct Written {
    std::string path;
    double originX = 0.0;  // plate X of row 0 (micrometres)
    double originY = 0.0;  // plate Y of column 0
    uint32_t rows = 0;
    uint32_t columns = 0;
  };

  explicit PlateRecorder(Options options);
  // Stop.
  ~PlateRecorder();
  PlateRecorder(const PlateRecorder&) = delete;
  PlateRecorder& operator=(const PlateRecorder&) = delete;

  // Hooks world head `head` and its board as board `head`; Detach undoes it.
  void Attach(SimWorld& world, int head, FormatterBoardSim& board);
  void Detach(SimWorld& world, int head);
  // The board's windows alone as board `board` (0 or 1); the positions come by Position.
  void Attach(int board, FormatterBoardModel& model);
  void Detach(int board);

  // The hooks' entries (tests call them directly): the head's position at an edge, a
  // window of the board's observer, a window with its bytes (lineCount x 128).
  void Position(int board, double x, double y);
  void Shown(int board, const ShownLines& entry, const ShownMemory& memory);
  void Window(int board, uint32_t startLine, uint32_t lineCount, const uint8_t* lines);

  // Starts the quiet watch.
  void StartWatch();
  // Writes what was recorded since the last plate; nullopt (error says why) when nothing
  // was lit, the plate is too large or the file cannot be written. The record is
  // emptied either way.
  std::optional<Written> Flush(std::string* error = nullptr);
  // Ends the watch and flushes what is left.
  void Stop();
  int PlatesWritten() const;

 private:
  struct Event {
    enum class Kind : uint8_t {
      Position,  // x, y
      Lines,     // given memory lines: space, spaceSize, address, their bytes
      Shown,     // a window of given lines: space, address (its first byte), lines, lit
      Window,    // a window with its own bytes (none when not lit)
    };
    Kind kind = Kind::Position;
    MemorySpace space = MemorySpace::Ddr;
    bool lit = false;
    uint32_t startLine = 0, lineCount = 0;
    double x = 0.0, y = 0.0;
    uint64_t spaceSize = 0, address = 0;
    size_t offset = 0, bytes = 0;  // in the record's bytes
  };
  // One board's since its last cut.
  struct Record {
    std::vector<Event> events;
    std::vector<uint8_t> bytes;
    bool lit = false;
  };
  Record& RecordOf(int board) { return records_[board & 1]; }
  static void Replay(PlateFromBoards& plate, int board, const Record& record);
  int WatchLoop();

  const Options options_;
  std::mutex attachMutex_;  // before a board's lock, before mutex_; guards boards_
  FormatterBoardModel* boards_[2] = {nullptr, nullptr};
  mutable std::mutex mutex_;
  Record records_[2];
  int64_t lastWindowMs_ = 0;
  int written_ = 0;
  std::mutex flushMutex_;  // one plate at a time; guards numbered_
  int numbered_ = 0;
  std::unique_ptr<platform::Thread> watch_;
};

}  // namespace sim::world
