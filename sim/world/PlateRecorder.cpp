#include "sim/world/PlateRecorder.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "platform/Clock.h"
#include "platform/FileOps.h"
#include "platform/Path.h"
#include "platform/Waitable.h"

namespace sim::world {

namespace {

constexpr uint32_t kLineBytes = 128;
constexpr int64_t kWatchStepMs = 500;

}  // namespace

PlateRecorder::PlateRecorder(Options options) : options_(std::move(options)) {}

PlateRecorder::~PlateRecorder() { Stop(); }

void PlateRecorder::Attach(SimWorld& world, int head, FormatterBoardSim& board) {
  world.SetFormatterEdgeObserver(head, [this, head](double x, double y) { Position(head, x, y); });
  board.Board().SetShownObserver(
      [this, head](const auto& entry, const uint8_t* lines) { Window(head, entry.startLine, entry.lineCount, lines); });
}

void PlateRecorder::Detach(SimWorld& world, int head, FormatterBoardSim& board) {
  world.SetFormatterEdgeObserver(head, {});
  board.Board().SetShownObserver({});
}

void PlateRecorder::Position(int board, double x, double y) {
  std::lock_guard lock(mutex_);
  Event e;
  e.board = board;
  e.x = x;
  e.y = y;
  events_.push_back(std::move(e));
}

void PlateRecorder::Window(int board, uint32_t startLine, uint32_t lineCount, const uint8_t* lines) {
  Event e;
  e.board = board;
  e.window = true;
  e.startLine = startLine;
  e.lineCount = lineCount;
  const size_t bytes = static_cast<size_t>(lineCount) * kLineBytes;
  const bool lit = std::any_of(lines, lines + bytes, [](uint8_t b) { return b != 0; });
  if (lit) e.lines.assign(lines, lines + bytes);
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(e));
  litSeen_ = litSeen_ || lit;
  lastWindowMs_ = platform::GetClock().NowMs();
}

void PlateRecorder::Replay(PlateFromBoards& plate, const std::vector<Event>& events) {
  std::vector<uint8_t> dark;
  for (const Event& e : events) {
    if (!e.window) {
      plate.Position(e.board, e.x, e.y);
      continue;
    }
    if (!e.lines.empty()) {
      plate.Window(e.board, e.startLine, e.lineCount, e.lines.data());
      continue;
    }
    dark.resize(std::max(dark.size(), static_cast<size_t>(e.lineCount) * kLineBytes), 0);
    plate.Window(e.board, e.startLine, e.lineCount, dark.data());
  }
}

std::optional<PlateRecorder::Written> PlateRecorder::Flush(std::string* error) {
  std::lock_guard flushLock(flushMutex_);
  std::vector<Event> events;
  bool lit = false;
  {
    std::lock_guard lock(mutex_);
    events.swap(events_);
    lit = litSeen_;
    litSeen_ = false;
  }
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
    Replay(probe, events);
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
  Replay(plate, events);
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
      due = litSeen_ && platform::GetClock().NowMs() - lastWindowMs_ >= options_.quietMs;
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
    lit = litSeen_;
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
