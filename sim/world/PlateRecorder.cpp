#include "sim/world/PlateRecorder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "platform/Clock.h"
#include "platform/FileOps.h"
#include "platform/Path.h"
#include "platform/Waitable.h"
#include "sim/formatter/ShownMemoryCopy.h"

namespace sim::world {

namespace {

constexpr uint32_t kLineBytes = 128;
constexpr int64_t kWatchStepMs = 500;

}  // namespace

PlateRecorder::PlateRecorder(Options options) : options_(std::move(options)) {}

PlateRecorder::~PlateRecorder() { Stop(); }

void PlateRecorder::Attach(SimWorld& world, int head, FormatterBoardSim& board) {
  world.SetFormatterEdgeObserver(head, [this, head](double x, double y) { Position(head, x, y); });
  Attach(head, board.Board());
}

void PlateRecorder::Detach(SimWorld& world, int head) {
  world.SetFormatterEdgeObserver(head, {});
  Detach(head);
}

void PlateRecorder::Attach(int board, FormatterBoardModel& model) {
  std::lock_guard attach(attachMutex_);
  boards_[board & 1] = &model;
  model.SetShownObserver(
      [this, board](const ShownLines& entry, const ShownMemory& memory) { Shown(board, entry, memory); });
}

void PlateRecorder::Detach(int board) {
  std::lock_guard attach(attachMutex_);
  FormatterBoardModel*& model = boards_[board & 1];
  if (model != nullptr) model->SetShownObserver({});
  model = nullptr;
}

void PlateRecorder::Position(int board, double x, double y) {
  std::lock_guard lock(mutex_);
  Event e;
  e.kind = Event::Kind::Position;
  e.x = x;
  e.y = y;
  RecordOf(board).events.push_back(e);
}

void PlateRecorder::Shown(int board, const ShownLines& entry, const ShownMemory& memory) {
  std::lock_guard lock(mutex_);
  Record& r = RecordOf(board);
  for (const ShownMemory::Lines& lines : memory.fresh) {
    Event e;
    e.kind = Event::Kind::Lines;
    e.space = memory.space;
    e.spaceSize = memory.spaceSize;
    e.address = lines.address;
    e.offset = r.bytes.size();
    e.bytes = lines.bytes;
    r.bytes.insert(r.bytes.end(), lines.data, lines.data + lines.bytes);
    r.events.push_back(e);
  }
  Event w;
  w.kind = Event::Kind::Shown;
  w.space = memory.space;
  w.address = memory.at;
  w.startLine = entry.startLine;
  w.lineCount = entry.lineCount;
  w.lit = memory.lit;
  r.events.push_back(w);
  r.lit = r.lit || memory.lit;
  lastWindowMs_ = platform::GetClock().NowMs();
}

void PlateRecorder::Window(int board, uint32_t startLine, uint32_t lineCount, const uint8_t* lines) {
  const size_t bytes = static_cast<size_t>(lineCount) * kLineBytes;
  const bool lit = std::any_of(lines, lines + bytes, [](uint8_t b) { return b != 0; });
  std::lock_guard lock(mutex_);
  Record& r = RecordOf(board);
  Event e;
  e.kind = Event::Kind::Window;
  e.startLine = startLine;
  e.lineCount = lineCount;
  e.lit = lit;
  if (lit) {
    e.offset = r.bytes.size();
    e.bytes = bytes;
    r.bytes.insert(r.bytes.end(), lines, lines + bytes);
  }
  r.events.push_back(e);
  r.lit = r.lit || lit;
  lastWindowMs_ = platform::GetClock().NowMs();
}

// The record is its own: every line a window of it shows was given within it (from its
// cut on), so the copy starts empty.
void PlateRecorder::Replay(PlateFromBoards& plate, int board, const Record& record) {
  sim::ShownMemoryCopy shown;
  std::vector<uint8_t> dark;
  auto darkLines = [&dark](uint32_t count) {
    dark.resize(std::max(dark.size(), static_cast<size_t>(count) * kLineBytes), 0);
    return dark.data();
  };
  for (const Event& e : record.events) {
    switch (e.kind) {
      case Event::Kind::Position:
        plate.Position(board, e.x, e.y);
        break;
      case Event::Kind::Lines:
        shown.Keep(e.space, e.spaceSize, e.address, record.bytes.data() + e.offset, e.bytes);
        break;
      case Event::Kind::Shown:
        plate.Window(board, e.startLine, e.lineCount,
                     e.lit ? shown.Read(e.space, e.address, static_cast<size_t>(e.lineCount) * kLineBytes)
                           : darkLines(e.lineCount));
        break;
      case Event::Kind::Window:
        plate.Window(board, e.startLine, e.lineCount, e.lit ? record.bytes.data() + e.offset : darkLines(e.lineCount));
        break;
    }
  }
}

std::optional<PlateRecorder::Written> PlateRecorder::Flush(std::string* error) {
  std::lock_guard flushLock(flushMutex_);
  Record taken[2];
  {
    std::lock_guard attach(attachMutex_);
    for (int b = 0; b < 2; ++b) {
      auto cut = [this, &taken, b] {
        std::lock_guard lock(mutex_);
        std::swap(taken[b], records_[b]);
      };
      if (boards_[b] != nullptr) {
        boards_[b]->RestartGiving(cut);
      } else {
        cut();
      }
    }
  }
  const bool lit = taken[0].lit || taken[1].lit;
  auto fail = [error](const std::string& text) -> std::optional<Written> {
    if (error != nullptr) *error = text;
    return std::nullopt;
  };
  if (!lit) return fail("no lit mirror was shown");

  // First the extent in the geometry's grid (a plate of no cells at origin 0), then the
  // plate over it.
  PlateGeometry g = options_.geometry;
  g.rows = 0;
  g.columns = 0;
  g.originX = 0.0;
  g.originY = 0.0;
  std::optional<PlateFromBoards::Extent> extent;
  {
    PlateFromBoards probe(g);
    for (int b = 0; b < 2; ++b) Replay(probe, b, taken[b]);
    extent = probe.LitExtent();
  }
  if (!extent) return fail("no lit mirror fell on a placed window");
  const uint64_t rows = static_cast<uint64_t>(extent->lastRow - extent->firstRow + 1);
  const uint64_t columns = static_cast<uint64_t>(extent->lastColumn - extent->firstColumn + 1);
  if (rows > UINT32_MAX || columns > UINT32_MAX || rows * columns > options_.maxCells)
    return fail("the plate of " + std::to_string(rows) + " x " + std::to_string(columns) + " cells is too large");
  g.rows = static_cast<uint32_t>(rows);
  g.columns = static_cast<uint32_t>(columns);
  g.originX = static_cast<double>(extent->firstRow) * g.pixelPitch;
  g.originY = static_cast<double>(extent->firstColumn) * g.linePitch;
  PlateFromBoards plate(g);
  for (int b = 0; b < 2; ++b) Replay(plate, b, taken[b]);
  const TiffImage image = plate.Plate();

  const int number = ++numbered_;
  char name[32];
  std::snprintf(name, sizeof name, "plate-%03d.tif", number);
  const std::string path = (std::filesystem::path(options_.folder) / name).string();
  // Written aside and moved into place: a reader never finds half a plate.
  const std::string part = path + ".part";
  TiffWriteShape shape;
  shape.compression = COMPRESSION_CCITTFAX4;
  shape.resolution = static_cast<float>(25400.0 / g.pixelPitch);
  if (!WriteTiffImage(part, image, shape)) {
    platform::DeleteFile(part);
    return fail("libtiff could not write " + part);
  }
  if (!platform::MoveNoReplace(part, path)) {
    platform::DeleteFile(part);
    return fail("the plate could not be moved to " + path);
  }
  {
    std::lock_guard lock(mutex_);
    ++written_;
  }
  std::fprintf(stderr,
               "orvix-sim: plate %d written to %s: %u rows from X %.0f um, %u columns from Y %.0f um, "
               "%llu cells where windows disagreed\n",
               number, path.c_str(), g.rows, g.originX, g.columns, g.originY,
               static_cast<unsigned long long>(plate.Disagreements()));
  return Written{path, g.originX, g.originY, g.rows, g.columns};
}

int PlateRecorder::WatchLoop() {
  for (;;) {
    platform::SleepMs(kWatchStepMs, true);
    bool due = false;
    {
      std::lock_guard lock(mutex_);
      due = (records_[0].lit || records_[1].lit) && platform::GetClock().NowMs() - lastWindowMs_ >= options_.quietMs;
    }
    if (!due) continue;
    std::string error;
    if (!Flush(&error)) std::fprintf(stderr, "orvix-sim: no plate written: %s\n", error.c_str());
  }
}

void PlateRecorder::StartWatch() {
  if (watch_) return;
  watch_ = std::make_unique<platform::Thread>("PlateRecorder", [this] { return WatchLoop(); });
}

void PlateRecorder::Stop() {
  if (watch_) {
    watch_->End(0, 5000);
    watch_.reset();
  }
  bool lit = false;
  {
    std::lock_guard lock(mutex_);
    lit = records_[0].lit || records_[1].lit;
  }
  if (!lit) return;
  std::string error;
  if (!Flush(&error)) std::fprintf(stderr, "orvix-sim: no plate written: %s\n", error.c_str());
}

int PlateRecorder::PlatesWritten() const {
  std::lock_guard lock(mutex_);
  return written_;
}

}  // namespace sim::world
