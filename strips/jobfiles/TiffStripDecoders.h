// TiffStripDecoders: the decode-ahead workers of one TIFF job file. A libtiff strip
// decodes independently of the others, so each worker holds a libtiff image of its own
// (the file opened once per worker) and decodes whole strips (chunks); an uncompressed
// file, whose rows can be read anywhere, is cut into chunks of kPlainChunkRows rows.
// The reader hands out the bands from the chunks in the order it asks for them.
//
// The reader asks for bands that go one way: upright towards the file's end, turned
// towards its start. Each request names how far ahead the workers may decode (the
// bands in flight); chunks behind the request are freed, so every row is decoded once.
// Upright, a worker stops at that bound inside its chunk and goes on when the next
// request moves it; turned, a chunk is decoded whole (its upper rows come first).
//
// The raw rows are handed out as libtiff decodes them (no inversion, no turn). A
// failure is returned, never thrown or reported here, so the reader raises it on its
// own thread exactly as for a row it decodes itself.
//
// Cancel: the flag given at construction (the producer's stop) ends every decode at
// the next row; a request then returns Cancelled. The destructor ends the workers
// (exit request, bounded join, 736 WARNING for one that did not end; its state stays
// alive).
//
// Threads: one reader thread calls CopyRows and DecodedRows; the workers are this
// object's own. The cancel flag may be set from any thread.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/JobRecords.h"
#include "platform/Thread.h"

class TiffStripDecoders {
 public:
  static constexpr int kMaxWorkers = 16;
  static constexpr int64_t kPlainChunkRows = 256;
  static constexpr int64_t kEndBoundMs = 5000;

  struct Geometry {
    uint32_t imageLength = 0;
    uint32_t rowsPerStrip = 0;  // 0 or above the length: one strip
    int32_t bytesPerRow = 0;
    bool compressed = true;
    bool turned = false;
  };
  enum class Status { Done, Cancelled, Failed, NoMemory, Unavailable };
  struct Result {
    Status status = Status::Done;
    std::string failure;  // Failed: libtiff's complaint, empty for a row it refused
  };

  // Opens job's file once per worker ("rm") and starts them at priority. A worker whose
  // open fails is left out (the handler has reported why). workers: 1..kMaxWorkers.
  TiffStripDecoders(const EXPOSUREJOBSTRUCT& job, const Geometry& geometry, int workers,
                    const std::atomic<bool>* cancel, platform::Priority priority);
  ~TiffStripDecoders();
  TiffStripDecoders(const TiffStripDecoders&) = delete;
  TiffStripDecoders& operator=(const TiffStripDecoders&) = delete;

  // The bytes a chunk of this geometry may take at most.
  static int64_t LargestChunkBytes(const Geometry& geometry);

  // Whether a band of file rows [first, end) follows the ones asked for before (see
  // above); only such bands may be asked for.
  bool InOrder(int64_t first, int64_t end) const;
  // Copies file rows [first, end) (inside the image) into out, bytesPerRow each, letting
  // the workers decode up to aheadRows beyond them. Done: all copied. Cancelled: the
  // flag is set. Failed / NoMemory: a chunk of the band could not be decoded / held.
  // Unavailable: no worker is left; the caller decodes the band itself.
  Result CopyRows(int64_t first, int64_t end, int64_t aheadRows, uint8_t* out);
  // Rows the workers have decoded so far.
  uint64_t DecodedRows() const;
  int Workers() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::vector<std::unique_ptr<platform::Thread>> threads_;
  int64_t askedFirst_ = -1;
  int64_t askedEnd_ = -1;
};
