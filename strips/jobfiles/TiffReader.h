// TiffReader: one bilevel TIFF job file, opened through libtiff for one producer thread
// (or only for the header, in the job allocation's resolution check). It reads the
// header into the job record, loads bands of file rows into one reusable buffer
// (optionally turned by 180 degrees), finds the columns of a band that hold set pixels
// (the driving optimisation) and hands a strip's band to the producer with the rows that
// another strip covers blanked.
//
// A file row is one scan line; a column a pixel position within a row. In the machine
// file rows run along X and columns along Y: a strip covers a band of rows, and each
// filled column becomes one micromirror line of the strip.
//
// Buffer rows are (width + 7) / 8 bytes, first pixel in the most significant bit, the
// bits behind the last pixel 0 (also when inverted). With rotate180 the band [a, b) is
// read as file rows [H - b, H - a) and each row is turned: turned column c is file column
// width - 1 - c, bit 1 << (c % 8) of byte c / 8 (DataPreProcessor's rotated source).
//
// Settings under "Heads\Screening\Scrolling\": "producerIgnoreEmptyLines[bool]"
// (required: missing throws 807 FATAL), "deactivateDrivingOptimization[bool]",
// "ExposeCompleteArea[bool]" (each 0 written when missing, 807 WARNING) and
// "Rotate180[bool]" (0 written, 702 INFO); the resolution-check form reads only the last.
//
// A compressed file cannot be read backwards: the rows a band needs are decoded forward
// from the start of their libtiff strip. The decoded rows are kept in a window, so that
// every row is decoded once however the bands overlap: the last band upright, and turned
// (the bands then go towards the file's start) the band plus the rows of its strip below
// it, up to kTurnedWindowBytes; a strip above that is decoded once per window it fills.
//
// With decode workers (StartDecoders) the bands that go one way (the producer's) are
// decoded ahead by a TiffStripDecoders, every row once; any other band is read here as
// above. A worker's failure is raised here as the same 900 (its libtiff messages count
// in its own handler); after the cancel a band is not loaded (false).
//
// libtiff's messages gather in the handler (TiffMessages); a file that has failed there
// (a libtiff error, or too many warnings: damaged data) ends the read with 900.
//
// Failures are Error values with the reader's job ids; see the operations. Sizes are
// computed in 64 bits, and the header is refused before any buffer exists when a band
// of the job's rows could not be held (above 1 GiB).
//
// Threads: one reader on one thread (its decode workers are its own). Opening takes a
// process-wide mutex; the rows are read without it. libtiff images are never shared
// between readers or workers.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "app/JobIDContainer.h"
#include "app/JobRecords.h"
#include "strips/DataStrip.h"
#include "strips/jobfiles/TiffFileHandler.h"
#include "strips/jobfiles/TiffStripDecoders.h"

class TiffReader : public JobIDContainer {
 public:
  static constexpr int64_t kMaxBandBytes = int64_t{1} << 30;
  static constexpr int kSearchWindowBytes = 96;  // one frame's 768 lines
  static constexpr int64_t kTurnedWindowBytes = int64_t{256} << 20;

  // Resolution-check form: opens job's file ("r" when mapped, else "rm"), reads the
  // header into *job and reads "Rotate180[bool]". Throws the handler's 2201 and 904, and
  // 903, 913, 914, 906 (after 905).
  TiffReader(EXPOSUREJOBSTRUCT* job, bool mapped, platform::DrivePacer* pacer = nullptr);
  // Producer form: jobs points to the first and the second head's job; headId 0, 1 or
  // 9999. Opens the file of jobs[1] for head 1, else of jobs[0]; keeps a copy of jobs[0]
  // for heads 0 and 9999 and of jobs[1] for heads 1 and 9999 (the other copy all zero)
  // and reads the header into each copy. Reads all four settings (807 when the first is
  // missing).
  TiffReader(int headId, const EXPOSUREJOBSTRUCT* jobs, bool mapped, platform::DrivePacer* pacer = nullptr);
  // Reports the accumulated times (2029 INFO); the handler closes the file.
  ~TiffReader() override;
  TiffReader(const TiffReader&) = delete;
  TiffReader& operator=(const TiffReader&) = delete;

  // Decodes ahead with workers (clamped to 1..TiffStripDecoders::kMaxWorkers) at
  // priority, each with the file open once more; cancel (set from any thread) ends their
  // decoding. 0 workers: every band is read on the caller's thread again. Nothing starts
  // for a libtiff strip above kTurnedWindowBytes (it cannot be held) or an empty image.
  // Returns the workers running.
  int StartDecoders(int workers, const std::atomic<bool>* cancel,
                    platform::Priority priority = platform::Priority::Normal);
  int DecodeWorkers() const { return decoders ? decoders->Workers() : 0; }

  // Makes the buffer hold band rows [firstRow, endRow): rows outside the image are
  // zero. True also for a band already held (nothing is read). False when the band
  // starts beyond the image, or the decode workers' cancel is set. Throws 901 (endRow < firstRow), 902 (no memory, or a band
  // above kMaxBandBytes), 900 (a row cannot be read; the band is then not held).
  bool LoadStripToBuffer(int head, int firstRow, int endRow);
  // Finds the filled columns of band [firstRow, endRow) within [left, right) and writes
  // the first (firstImagePixel.x) and their count (validLines) into strip. False for an
  // empty band (unless "ExposeCompleteArea[bool]"), a band that cannot be loaded or
  // left > right. Columns outside the rows count as empty.
  bool GetFilledLines(int head, int left, int firstRow, int right, int endRow, DataStrip* strip);
  // Loads the band of the strip (its firstImagePixel.y and the job's dmdPixels rows) and
  // zeroes its blank rows; the buffer (valid until the next load) or null.
  uint8_t* GetTifStrip(int head, const DataStrip& strip);
  // Reports (2017) whether the file, the head's job file when name is null, exists.
  void LogFileState(int head, const char* name);

  int32_t BytesPerRow() const { return bytesPerRow; }
  const uint8_t* Buffer() const { return buffer.get(); }
  uint32_t ImageWidth() const { return imageWidth; }
  uint32_t ImageLength() const { return imageLength; }
  uint16_t Compression() const { return compression; }
  bool InvertData() const { return invertData; }
  bool IgnoreEmptyLines() const { return ignoreEmptyLines; }
  bool DrivingOptimizationOff() const { return drivingOptimizationOff; }
  bool ExposeCompleteArea() const { return exposeCompleteArea; }
  bool Rotate180() const { return rotate180; }
  TIFF* Tiff() const { return tiff; }
  // Rows decoded by libtiff so far (here and by the decode workers): the work of the reads.
  uint64_t DecodedRows() const { return decodedRows + (decoders ? decoders->DecodedRows() : 0); }
  const EXPOSUREJOBSTRUCT& Job(int head) const { return jobs[head == 1 ? 1 : 0]; }

 private:
  void Open(const std::string& name);
  void ReadHeader(EXPOSUREJOBSTRUCT& job);
  void ApplyInversionRule(bool forFirst, bool forSecond);
  void ReadProducerSettings();
  bool ReadTIFFData(uint32_t firstRow, uint32_t count, uint8_t* rows, bool invert);
  enum class Fetch { Fetched, Cancelled, Here };
  Fetch FetchFromDecoders(uint32_t firstRow, uint32_t count, uint8_t* rows);
  void MirrorLine(uint8_t* row);
  bool ReadBandRows(int64_t firstRow, int64_t endRow, uint8_t* rows);
  void DecodeRow(uint32_t row, uint8_t* out);
  void DecodeIntoWindow(uint32_t firstRow, uint32_t endRow, int64_t& bandStartMs);
  void GrowWindow(int64_t rows);
  uint8_t* WindowRow(int64_t row) { return window.get() + (row % windowRows) * bytesPerRow; }

  bool invertData = false;
  TIFF* tiff = nullptr;
  uint16_t compression = 1;
  int64_t cachedFirstRow = 0;
  int64_t cachedEndRow = 0;
  bool cacheValid = false;
  size_t bufferCapacity = 0;
  std::unique_ptr<uint8_t[]> buffer;
  int32_t bytesPerRow = 0;
  uint32_t rowsPerStrip = 0;
  TiffFileHandler handler;
  bool ignoreEmptyLines = false;
  bool drivingOptimizationOff = false;
  bool exposeCompleteArea = false;
  bool rotate180 = false;
  int64_t lockTimeMs = 0;
  int64_t readTimeMs = 0;
  uint32_t imageWidth = 0;
  uint32_t imageLength = 0;
  EXPOSUREJOBSTRUCT jobs[2];
  std::vector<uint8_t> mirrorRow;      // one row, for the turn of a row
  std::vector<int64_t> scannedTo;      // per band row: the filled-column search's reach
  // Decoded file rows [windowFirst, windowEnd) of a compressed file, row r in slot
  // r % windowRows; none when windowEnd <= windowFirst.
  std::unique_ptr<uint8_t[]> window;
  int64_t windowRows = 0;
  int64_t windowFirst = 0;
  int64_t windowEnd = 0;
  std::vector<uint8_t> discardRow;     // a decoded row that is not kept
  uint64_t decodedRows = 0;
  int openedHead = 0;  // the job whose file the handler opened
  std::unique_ptr<TiffStripDecoders> decoders;
};
