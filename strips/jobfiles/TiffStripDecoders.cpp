#include "strips/jobfiles/TiffStripDecoders.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "app/Error.h"
#include "app/ThreadHelpers.h"
#include "platform/Event.h"
#include "platform/Waitable.h"
#include "strips/jobfiles/TiffFileHandler.h"

namespace {

// Rows a worker decodes between two hand-overs to the reader.
constexpr int64_t kPublishRows = 16;

struct Chunk {
  enum class State { Pending, Decoding, Ready, Failed, NoMemory, Abandoned };
  int64_t first = 0;
  int64_t end = 0;
  std::unique_ptr<uint8_t[]> rows;  // written by its worker only; rows below done are final
  int64_t done = 0;
  State state = State::Pending;
  std::string failure;
  bool dropped = false;  // behind the reader: its worker stops
};

struct Worker {
  std::unique_ptr<TiffFileHandler> handler;
  platform::Event wake{platform::Event::Reset::Auto};
};

}  // namespace

struct TiffStripDecoders::Shared {
  Geometry geometry;
  int64_t chunkRows = 1;
  // Cleared before the owner lets a worker go, which may outlive the flag.
  std::atomic<const std::atomic<bool>*> cancel{nullptr};
  std::atomic<bool> closing{false};
  std::atomic<uint64_t> decoded{0};
  std::atomic<uint64_t> warnings{0};  // libtiff's warnings of every worker's handle
  std::mutex lock;
  std::map<int64_t, std::shared_ptr<Chunk>> chunks;  // by chunk index
  int64_t limit = 0;                                 // upright: rows below it may be decoded
  bool readerWaiting = false;
  int alive = 0;
  platform::Event progress{platform::Event::Reset::Auto};
  std::vector<std::unique_ptr<Worker>> workers;

  bool Stopped() const {
    if (closing.load()) return true;
    const std::atomic<bool>* flag = cancel.load();
    return flag != nullptr && flag->load();
  }
  void WakeWorkers() {
    for (auto& w : workers) w->wake.Set();
  }
  // The first chunk waiting for a worker, in the order the reader goes.
  std::shared_ptr<Chunk> NextPending() {
    if (geometry.turned) {
      for (auto it = chunks.rbegin(); it != chunks.rend(); ++it)
        if (it->second->state == Chunk::State::Pending) return it->second;
    } else {
      for (auto& [index, chunk] : chunks)
        if (chunk->state == Chunk::State::Pending) return chunk;
    }
    return nullptr;
  }
};

namespace {

using Shared = TiffStripDecoders::Shared;

void Finish(Shared& s, Chunk& chunk, Chunk::State state, int64_t done, std::string failure = {}) {
  std::lock_guard guard(s.lock);
  chunk.done = done;
  chunk.state = state;
  chunk.failure = std::move(failure);
  s.progress.Set();
}

void Decode(Shared& s, Worker& w, Chunk& chunk) {
  const int64_t bpr = s.geometry.bytesPerRow;
  if (!chunk.rows) {
    // Not cleared: only the rows decoded into it take memory.
    chunk.rows.reset(new (std::nothrow) uint8_t[static_cast<size_t>((chunk.end - chunk.first) * bpr)]);
    if (!chunk.rows) return Finish(s, chunk, Chunk::State::NoMemory, 0);
  }
  TIFF* tiff = w.handler->GetTiff();
  const TiffMessages& messages = w.handler->Messages();
  int64_t r = chunk.first, published = r;
  int64_t limit = s.geometry.turned ? chunk.end : 0;
  while (r < chunk.end) {
    if (s.Stopped()) return Finish(s, chunk, Chunk::State::Abandoned, published - chunk.first);
    if (r >= limit || r - published >= kPublishRows) {
      std::unique_lock guard(s.lock);
      chunk.done = r - chunk.first;
      published = r;
      if (s.readerWaiting) s.progress.Set();
      if (!s.geometry.turned) {
        // Upright the reader's bound holds the worker inside its chunk.
        while (r >= s.limit && !chunk.dropped && !s.Stopped()) {
          guard.unlock();
          platform::WaitOne(w.wake, platform::kInfinite, true);
          guard.lock();
        }
        limit = s.limit;
      }
      if (chunk.dropped) {
        chunk.state = Chunk::State::Abandoned;
        return;
      }
      continue;  // Stopped() is looked at again
    }
    const uint64_t warningsBefore = messages.Warnings();
    if (TIFFReadScanline(tiff, chunk.rows.get() + (r - chunk.first) * bpr, static_cast<uint32_t>(r), 0) < 0)
      return Finish(s, chunk, Chunk::State::Failed, r - chunk.first);
    s.decoded.fetch_add(1, std::memory_order_relaxed);
    const uint64_t fileWarnings = s.warnings.fetch_add(messages.Warnings() - warningsBefore) +
                                  (messages.Warnings() - warningsBefore);
    // Damaged data can decode "successfully" with a complaint on every row.
    if (messages.Failed(fileWarnings))
      return Finish(s, chunk, Chunk::State::Failed, r - chunk.first, messages.FailureText(fileWarnings));
    ++r;
  }
  Finish(s, chunk, Chunk::State::Ready, r - chunk.first);
}

int WorkerBody(const std::shared_ptr<Shared>& shared, Worker& w) {
  Shared& s = *shared;
  std::shared_ptr<Chunk> current;
  // Also on the thread's exit: the reader never waits for a worker that is gone.
  struct Leave {
    Shared& s;
    std::shared_ptr<Chunk>& current;
    ~Leave() {
      std::lock_guard guard(s.lock);
      --s.alive;
      if (current && current->state == Chunk::State::Decoding) current->state = Chunk::State::Abandoned;
      s.progress.Set();
    }
  } leave{s, current};
  try {
    for (;;) {
      {
        std::lock_guard guard(s.lock);
        current = s.Stopped() ? nullptr : s.NextPending();
        if (current) current->state = Chunk::State::Decoding;
      }
      if (!current) {
        platform::WaitOne(w.wake, platform::kInfinite, true);
        continue;
      }
      Decode(s, w, *current);
      current.reset();
    }
  } catch (...) {
    CaughtErrorCode();  // a thread's exit passes on
    Error(Error::WARNING, 10001, -1, "TiffStripDecoders: a worker ended: %s",
          platform::DescribeCurrentException().c_str());
  }
  return 0;
}

}  // namespace

int64_t TiffStripDecoders::LargestChunkBytes(const Geometry& g) {
  const int64_t length = g.imageLength;
  int64_t rows = g.compressed ? (g.rowsPerStrip == 0 ? length : std::min<int64_t>(g.rowsPerStrip, length))
                              : std::min<int64_t>(kPlainChunkRows, length);
  return std::max<int64_t>(rows, 1) * g.bytesPerRow;
}

TiffStripDecoders::TiffStripDecoders(const EXPOSUREJOBSTRUCT& job, const Geometry& geometry, int workers,
                                     const std::atomic<bool>* cancel, platform::Priority priority)
    : shared_(std::make_shared<Shared>()) {
  Shared& s = *shared_;
  s.geometry = geometry;
  s.cancel.store(cancel);
  s.chunkRows = std::max<int64_t>(1, LargestChunkBytes(geometry) / std::max(1, geometry.bytesPerRow));
  s.limit = 0;
  workers = std::clamp(workers, 1, kMaxWorkers);
  for (int k = 0; k < workers; ++k) {
    auto w = std::make_unique<Worker>();
    try {
      w->handler = std::make_unique<TiffFileHandler>(job, false, "rm", "TiffStripDecoders");
    } catch (const Error&) {
      continue;  // reported where it was raised
    }
    if (w->handler->GetTiff() == nullptr) continue;
    s.workers.push_back(std::move(w));
  }
  s.alive = static_cast<int>(s.workers.size());
  for (auto& w : s.workers) {
    Worker& worker = *w;
    std::shared_ptr<Shared> keep = shared_;
    threads_.push_back(std::make_unique<platform::Thread>(
        "TiffDecode", [keep, &worker] { return WorkerBody(keep, worker); }, priority));
  }
}

TiffStripDecoders::~TiffStripDecoders() {
  shared_->closing.store(true);
  shared_->cancel.store(nullptr);
  for (auto& t : threads_) t->RequestExit();
  for (auto& t : threads_) EndThread(t, kEndBoundMs, 736, Error::WARNING);
}

bool TiffStripDecoders::InOrder(int64_t first, int64_t end) const {
  if (askedFirst_ < 0) return true;
  return shared_->geometry.turned ? end <= askedEnd_ : first >= askedFirst_;
}

int TiffStripDecoders::Workers() const {
  std::lock_guard guard(shared_->lock);
  return shared_->alive;
}

uint64_t TiffStripDecoders::DecodedRows() const { return shared_->decoded.load(); }

TiffStripDecoders::Result TiffStripDecoders::CopyRows(int64_t first, int64_t end, int64_t aheadRows, uint8_t* out) {
  Shared& s = *shared_;
  const int64_t length = s.geometry.imageLength;
  const int64_t bpr = s.geometry.bytesPerRow;
  const int64_t n = s.chunkRows;
  askedFirst_ = first;
  askedEnd_ = end;
  std::unique_lock guard(s.lock);
  if (s.Stopped()) return {Status::Cancelled, {}};
  if (s.alive == 0) return {Status::Unavailable, {}};
  int64_t wantFrom = first, wantTo = end;
  if (s.geometry.turned) {
    wantFrom = std::max<int64_t>(0, first - aheadRows);
  } else {
    s.limit = std::max(s.limit, std::min(length, end + aheadRows));
    wantTo = s.limit;
  }
  // Chunks behind the band are not asked for again.
  for (auto it = s.chunks.begin(); it != s.chunks.end();) {
    Chunk& c = *it->second;
    if (s.geometry.turned ? c.first >= end : c.end <= first) {
      c.dropped = true;
      it = s.chunks.erase(it);
    } else {
      ++it;
    }
  }
  for (int64_t k = wantFrom / n; k * n < wantTo; ++k) {
    std::shared_ptr<Chunk>& c = s.chunks[k];
    if (!c) {
      c = std::make_shared<Chunk>();
      c->first = k * n;
      c->end = std::min(length, (k + 1) * n);
    }
  }
  s.WakeWorkers();

  for (int64_t k = first / n; k * n < end; ++k) {
    std::shared_ptr<Chunk> c = s.chunks[k];
    const int64_t from = std::max(first, c->first), to = std::min(end, c->end);
    while (c->done < to - c->first) {
      if (s.Stopped()) return {Status::Cancelled, {}};
      if (c->state == Chunk::State::Failed) return {Status::Failed, c->failure};
      if (c->state == Chunk::State::NoMemory) return {Status::NoMemory, {}};
      if (c->state == Chunk::State::Abandoned) {
        // Its worker is gone: another one starts the chunk afresh.
        auto fresh = std::make_shared<Chunk>();
        fresh->first = c->first;
        fresh->end = c->end;
        s.chunks[k] = c = fresh;
        s.WakeWorkers();
      }
      if (s.alive == 0) return {Status::Unavailable, {}};
      s.readerWaiting = true;
      guard.unlock();
      platform::WaitOne(s.progress, platform::kInfinite, true);
      guard.lock();
      s.readerWaiting = false;
    }
    guard.unlock();
    std::memcpy(out + (from - first) * bpr, c->rows.get() + (from - c->first) * bpr,
                static_cast<size_t>((to - from) * bpr));
    guard.lock();
  }
  return {Status::Done, {}};
}
