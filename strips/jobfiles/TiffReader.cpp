#include "strips/jobfiles/TiffReader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <system_error>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "platform/Clock.h"
#include "platform/FileOps.h"
#include "platform/LastError.h"
#include "strips/jobfiles/DataPreProcessor.h"

namespace {

const std::string kScrollingKey = std::string(kRegistryRootKey) + "Heads\\Screening\\Scrolling\\";
constexpr uint32_t kMaxImageSide = 0x7FFFFFFF;

// Whether libtiff opens are serialised: the process-wide TIFF mutex.
std::mutex& TiffMutex() {
  static std::mutex mutex;
  return mutex;
}

int64_t NowMs() { return platform::GetClock().NowMs(); }

// A resolution as a whole number: truncated, NaN and values outside int32 made safe.
int32_t TruncateResolution(float value) {
  if (!(value == value)) return 0;
  if (value >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

// The first non-zero byte of p in [from, to), or -1.
int64_t FirstNonZero(const uint8_t* p, int64_t from, int64_t to) {
  int64_t x = from;
  for (; x + 8 <= to; x += 8) {
    uint64_t word;
    std::memcpy(&word, p + x, 8);
    if (word != 0) break;
  }
  for (; x < to; ++x)
    if (p[x] != 0) return x;
  return -1;
}

// The last non-zero byte of p in [from, to), or -1.
int64_t LastNonZero(const uint8_t* p, int64_t from, int64_t to) {
  int64_t x = to;
  for (; x - 8 >= from; x -= 8) {
    uint64_t word;
    std::memcpy(&word, p + x - 8, 8);
    if (word != 0) break;
  }
  for (; x > from; --x)
    if (p[x - 1] != 0) return x - 1;
  return -1;
}

}  // namespace

TiffReader::TiffReader(EXPOSUREJOBSTRUCT* job, bool mapped, platform::DrivePacer* pacer)
    : handler(*job, false, mapped ? "r" : "rm", "TiffReader::TiffReader()", pacer) {
  SetJobID(job->jobID);
  Open(job->GetFileName());
  ReadHeader(*job);
  jobs[0] = *job;
  jobs[1].Clear();
  ApplyInversionRule(true, false);
  rotate180 = ReadRotate180Setting(GetJobIDs());
}

TiffReader::TiffReader(int headId, const EXPOSUREJOBSTRUCT* jobs, bool mapped, platform::DrivePacer* pacer)
    : handler(jobs[headId == 1 ? 1 : 0], false, mapped ? "r" : "rm", "TiffReader::TiffReader()", pacer) {
  const bool forFirst = headId == 0 || headId == EXPOSUREJOBSTRUCT::kAnyHead;
  const bool forSecond = headId == 1 || headId == EXPOSUREJOBSTRUCT::kAnyHead;
  openedHead = headId == 1 ? 1 : 0;
  this->jobs[0].Clear();
  this->jobs[1].Clear();
  if (forFirst) this->jobs[0] = jobs[0];
  if (forSecond) this->jobs[1] = jobs[1];
  SetJobID(jobs[headId == 1 ? 1 : 0].jobID);
  if (forFirst && forSecond) AddJobID(jobs[1].jobID);
  Open(handler.FileName());
  if (forFirst) ReadHeader(this->jobs[0]);
  if (forSecond) ReadHeader(this->jobs[1]);
  ApplyInversionRule(forFirst, forSecond);
  ReadProducerSettings();
}

TiffReader::~TiffReader() {
  decoders.reset();
  buffer.reset();
  Error(Error::INFO, 2029, GetJobID(), "TiffReader: Time for LockMutex: %i ms, Time for ReadScanLines: %i ms",
        static_cast<int>(lockTimeMs), static_cast<int>(readTimeMs));
}

void TiffReader::Open(const std::string& name) {
  std::unique_lock<std::mutex> lock(TiffMutex(), std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error&) {
    throw Error(914, GetJobIDs(), "TiffReader, Open", Error::FATAL);
  }
  if (name.size() < 5) throw Error(903, GetJobIDs(), "Filname too short.", Error::FATAL);
  tiff = handler.GetTiff();
  if (tiff == nullptr) throw Error(913, GetJobIDs(), "", Error::FATAL, platform::GetLastError());
}

void TiffReader::ReadHeader(EXPOSUREJOBSTRUCT& job) {
  try {
    // Each refusal names its cause (905), then the step ends with 906.
    auto refuse = [&](const std::string& cause) {
      throw Error(905, GetJobIDs(), cause, Error::FATAL);
    };
    uint16_t bitsPerSample = 1;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bitsPerSample);
    if (bitsPerSample > 1) refuse("BitsPerSample " + std::to_string(bitsPerSample) + ": only bilevel images");
    uint16_t photometric = 0xFFFF;
    if (TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) != 1) refuse("no PhotometricInterpretation");
    if (photometric != PHOTOMETRIC_MINISWHITE && photometric != PHOTOMETRIC_MINISBLACK)
      refuse("PhotometricInterpretation " + std::to_string(photometric) + ": only 0 and 1");
    uint16_t samplesPerPixel = 1;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel);
    if (samplesPerPixel != 1) refuse("SamplesPerPixel " + std::to_string(samplesPerPixel) + ": only 1");
    if (TIFFIsTiled(tiff)) refuse("tiled image: only strips");
    uint16_t scheme = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &scheme);
    if (!TIFFIsCODECConfigured(scheme)) refuse("Compression " + std::to_string(scheme) + ": no decoder");
    uint32_t width = 0, length = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &length);
    if (width == 0 || width > kMaxImageSide) refuse("ImageWidth " + std::to_string(width));
    if (length > kMaxImageSide) refuse("ImageLength " + std::to_string(length));
    const int64_t rowBytes = (static_cast<int64_t>(width) + 7) / 8;
    const int64_t scanline = static_cast<int64_t>(TIFFScanlineSize64(tiff));
    if (scanline != rowBytes)
      refuse("scan line of " + std::to_string(scanline) + " bytes for " + std::to_string(width) + " pixels");
    const int64_t bandRows = std::max<int64_t>(job.framePixels, theMicromirrorGeometry.linePixels);
    if (rowBytes * bandRows > kMaxBandBytes)
      refuse("ImageWidth " + std::to_string(width) + ": a band of " + std::to_string(bandRows) +
             " rows would exceed 1 GiB");

    invertData = photometric == PHOTOMETRIC_MINISBLACK;
    compression = scheme;
    imageWidth = width;
    imageLength = length;
    job.pixelsY = static_cast<int32_t>(width);
    job.pixelsX = static_cast<int32_t>(length);
    float resolution = 0.0f;
    if (TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &resolution) == 1) job.fileResolutionX = TruncateResolution(resolution);
    resolution = 0.0f;
    if (TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &resolution) == 1) job.fileResolutionY = TruncateResolution(resolution);
    bytesPerRow = static_cast<int32_t>(rowBytes);
    uint32_t rows = 0;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows);
    rowsPerStrip = rows;
    uint64_t* offsets = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_STRIPOFFSETS, &offsets) != 1 || offsets == nullptr)
      Error(905, GetJobIDs(), "TIFF-file is a singlestriped-file.", Error::WARNING);
  } catch (...) {
    CaughtErrorCode();  // a thread's exit passes on
    throw Error(906, GetJobIDs(), "", Error::FATAL);
  }
}

void TiffReader::ApplyInversionRule(bool forFirst, bool forSecond) {
  const bool asked = (forFirst && jobs[0].plateTypeFlag != 0) || (forSecond && jobs[1].plateTypeFlag != 0);
  if (!asked) return;
  const bool overlay = (forFirst && (jobs[0].jobFlags & EXPOSUREJOBSTRUCT::kJobFlagOverlay) != 0) ||
                       (forSecond && (jobs[1].jobFlags & EXPOSUREJOBSTRUCT::kJobFlagOverlay) != 0);
  if (overlay)
    Error(2029, GetJobIDs(), "Ignoring \"invert\" flag in Platetype during overlay exposure.", Error::INFO);
  else
    invertData = !invertData;
}

void TiffReader::ReadProducerSettings() {
  RegistryAccess registry;
  uint32_t value = 0;
  const char* const ignoreName = "producerIgnoreEmptyLines[bool]";
  if (!registry.ReadDword(kScrollingKey, ignoreName, value, true))
    throw Error(807, GetJobIDs(), kScrollingKey + ignoreName, Error::FATAL);
  ignoreEmptyLines = value != 0;
  auto readFlag = [&](const char* name) {
    uint32_t flag = 0;
    if (!registry.ReadDword(kScrollingKey, name, flag, true)) {
      flag = 0;
      registry.WriteDword(kScrollingKey, name, 0);
      Error(807, GetJobIDs(), kScrollingKey + name, Error::WARNING);
    }
    return flag != 0;
  };
  drivingOptimizationOff = readFlag("deactivateDrivingOptimization[bool]");
  if (drivingOptimizationOff) Error(807, GetJobIDs(), "Driving optimization is deactivated", Error::WARNING);
  exposeCompleteArea = readFlag("ExposeCompleteArea[bool]");
  if (exposeCompleteArea) Error(807, GetJobIDs(), "Expose complete area is activated", Error::INFO);
  rotate180 = ReadRotate180Setting(GetJobIDs());
}

void TiffReader::DecodeRow(uint32_t row, uint8_t* out) {
  if (TIFFReadScanline(tiff, out, row, 0) < 0) throw Error(900, GetJobIDs(), "", Error::FATAL);
  ++decodedRows;
  // Damaged data can decode "successfully" with a complaint on every row.
  const TiffMessages& messages = handler.Messages();
  if (messages.Failed()) throw Error(900, GetJobIDs(), messages.FailureText(), Error::FATAL);
}

void TiffReader::GrowWindow(int64_t rows) {
  if (rows <= windowRows) return;
  // Not cleared: only the rows decoded into it are touched (and so take memory).
  std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[static_cast<size_t>(rows * bytesPerRow)]);
  if (!grown) throw Error(902, GetJobIDs(), "", Error::FATAL);
  for (int64_t r = windowFirst; r < windowEnd; ++r)
    std::memcpy(grown.get() + (r % rows) * bytesPerRow, WindowRow(r), static_cast<size_t>(bytesPerRow));
  window = std::move(grown);
  windowRows = rows;
}

void TiffReader::DecodeIntoWindow(uint32_t firstRow, uint32_t endRow, int64_t& bandStartMs) {
  const int64_t x = firstRow, y = endRow;
  const bool held = windowEnd > windowFirst;
  if (held && x >= windowFirst && y <= windowEnd) return;
  const int64_t stripLength = rowsPerStrip == 0 || rowsPerStrip > imageLength ? imageLength : rowsPerStrip;
  // Turned, the next bands lie below this one: keep the rows of its strip below it too.
  const int64_t keepBelow = rotate180 ? std::min<int64_t>(stripLength, kTurnedWindowBytes / bytesPerRow) : 0;
  GrowWindow(y - x + keepBelow);
  const int64_t w = windowRows;

  // The codecs cannot seek: decoding starts where libtiff stands when that lies between
  // the start of the row's strip and the row, else at that start.
  const int64_t current = TIFFCurrentRow(tiff);
  const auto startFor = [&](int64_t row) {
    const int64_t stripStart = rowsPerStrip == 0 ? 0 : row - row % rowsPerStrip;
    return current >= stripStart && current <= row ? current : stripStart;
  };
  int64_t from = 0, to = y;
  if (held && x >= windowFirst && x < windowEnd) {
    from = startFor(windowEnd);  // the band goes on above the window
  } else if (held && y > windowFirst && y <= windowEnd) {
    from = startFor(x);  // the band ends in the window
    to = windowFirst;
  } else {
    from = startFor(x);
  }
  int64_t keepFirst = from, keepEnd = to;
  if (held && from <= windowEnd && to >= windowFirst) {
    keepFirst = std::min(keepFirst, windowFirst);
    keepEnd = std::max(keepEnd, windowEnd);
  }
  if (keepEnd - keepFirst > w) {
    // Keep the band and, turned, the rows below it, upright the rows above.
    if (rotate180) {
      keepFirst = std::max(keepFirst, y - w);
    } else {
      keepFirst = std::min(keepEnd, x + w) - w;
    }
    keepEnd = keepFirst + w;
  }
  discardRow.resize(static_cast<size_t>(bytesPerRow));
  windowFirst = windowEnd = 0;  // a failed decode leaves nothing held
  for (int64_t r = from; r < to; ++r) {
    if (bandStartMs < 0 && r >= x) bandStartMs = NowMs();
    DecodeRow(static_cast<uint32_t>(r), r >= keepFirst && r < keepEnd ? WindowRow(r) : discardRow.data());
  }
  windowFirst = keepFirst;
  windowEnd = keepEnd;
}

int TiffReader::StartDecoders(int workers, const std::atomic<bool>* cancel, platform::Priority priority) {
  decoders.reset();
  if (workers <= 0 || imageLength == 0) return 0;
  TiffStripDecoders::Geometry geometry;
  geometry.imageLength = imageLength;
  geometry.rowsPerStrip = rowsPerStrip;
  geometry.bytesPerRow = bytesPerRow;
  geometry.compressed = compression != COMPRESSION_NONE;
  geometry.turned = rotate180;
  if (TiffStripDecoders::LargestChunkBytes(geometry) > kTurnedWindowBytes) return 0;
  decoders = std::make_unique<TiffStripDecoders>(jobs[openedHead], geometry, workers, cancel, priority);
  if (decoders->Workers() == 0) decoders.reset();
  return DecodeWorkers();
}

TiffReader::Fetch TiffReader::FetchFromDecoders(uint32_t firstRow, uint32_t count, uint8_t* rows) {
  const int64_t first = firstRow, end = first + count;
  if (!decoders || !decoders->InOrder(first, end)) return Fetch::Here;
  // The bands in flight: one a worker beyond the band.
  const int64_t ahead = static_cast<int64_t>(count) * decoders->Workers();
  const TiffStripDecoders::Result result = decoders->CopyRows(first, end, ahead, rows);
  switch (result.status) {
    case TiffStripDecoders::Status::Done: return Fetch::Fetched;
    case TiffStripDecoders::Status::Cancelled: return Fetch::Cancelled;
    case TiffStripDecoders::Status::Failed:
      throw Error(900, GetJobIDs(), result.failure, Error::FATAL);
    case TiffStripDecoders::Status::NoMemory: throw Error(902, GetJobIDs(), "", Error::FATAL);
    case TiffStripDecoders::Status::Unavailable: break;
  }
  decoders.reset();  // no worker left: the reads go on here
  return Fetch::Here;
}

bool TiffReader::ReadTIFFData(uint32_t firstRow, uint32_t count, uint8_t* rows, bool invert) {
  if (count == 0) return true;
  const int64_t t0 = NowMs();
  int64_t t1 = t0;
  const Fetch fetch = FetchFromDecoders(firstRow, count, rows);
  if (fetch == Fetch::Cancelled) return false;
  if (fetch == Fetch::Fetched) {
    // The workers' rows: the common tail below.
  } else if (compression == COMPRESSION_NONE) {
    for (uint32_t i = 0; i < count; ++i) DecodeRow(firstRow + i, rows + static_cast<int64_t>(i) * bytesPerRow);
  } else {
    t1 = -1;
    DecodeIntoWindow(firstRow, firstRow + count, t1);
    if (t1 < 0) t1 = NowMs();  // the band was held
    for (uint32_t i = 0; i < count; ++i)
      std::memcpy(rows + static_cast<int64_t>(i) * bytesPerRow, WindowRow(static_cast<int64_t>(firstRow) + i),
                  static_cast<size_t>(bytesPerRow));
  }
  const int64_t total = static_cast<int64_t>(count) * bytesPerRow;
  if (invert)
    for (int64_t i = 0; i < total; ++i) rows[i] = static_cast<uint8_t>(~rows[i]);
  // The bits behind the last pixel are cleared after the inversion, so that they never
  // count as set.
  const int padBits = static_cast<int>(static_cast<int64_t>(bytesPerRow) * 8 - imageWidth);
  if (padBits != 0) {
    const uint8_t keep = static_cast<uint8_t>(0xFF << padBits);
    for (uint32_t i = 0; i < count; ++i) rows[(static_cast<int64_t>(i) + 1) * bytesPerRow - 1] &= keep;
  }
  const int64_t t2 = NowMs();
  lockTimeMs += t1 - t0;
  readTimeMs += t2 - t1;
  return true;
}

void TiffReader::MirrorLine(uint8_t* row) {
  const int64_t n = bytesPerRow;
  const int pad = static_cast<int>(n * 8 - imageWidth);
  if (pad == 0) {
    std::reverse(row, row + n);
    return;
  }
  // Shift the row right by its pad bits first, so that turned column c is file column
  // width - 1 - c; then reverse the byte order (the bits within a byte stay).
  mirrorRow.resize(static_cast<size_t>(n));
  uint8_t previous = 0;
  for (int64_t k = 0; k < n; ++k) {
    const uint8_t current = row[k];
    mirrorRow[static_cast<size_t>(n - 1 - k)] =
        static_cast<uint8_t>((previous << (8 - pad)) | (current >> pad));
    previous = current;
  }
  std::memcpy(row, mirrorRow.data(), static_cast<size_t>(n));
}

bool TiffReader::ReadBandRows(int64_t firstRow, int64_t endRow, uint8_t* rows) {
  const uint32_t count = static_cast<uint32_t>(endRow - firstRow);
  if (!ReadTIFFData(static_cast<uint32_t>(firstRow), count, rows, invertData)) return false;
  if (rotate180)
    for (uint32_t i = 0; i < count; ++i) MirrorLine(rows + static_cast<int64_t>(i) * bytesPerRow);
  return true;
}

bool TiffReader::LoadStripToBuffer(int /*head*/, int firstRow, int endRow) {
  const int64_t h = imageLength;
  int64_t a = firstRow, b = endRow;
  if (rotate180) {
    a = h - endRow;
    b = h - firstRow;
  }
  if (cacheValid && a == cachedFirstRow && b == cachedEndRow) return true;
  if (b < a) throw Error(901, GetJobIDs(), "TiffReader::LoadStripToBuffer", Error::FATAL);
  if (a > h) return false;
  const int64_t bytes = (b - a) * bytesPerRow;
  if (bytes > kMaxBandBytes)
    throw Error(Error::FATAL, 902, GetJobID(), "band of %lld rows (%lld bytes) above the 1 GiB limit",
                static_cast<long long>(b - a), static_cast<long long>(bytes));
  if (static_cast<size_t>(bytes) > bufferCapacity) {
    buffer.reset();
    bufferCapacity = 0;
    buffer.reset(new (std::nothrow) uint8_t[static_cast<size_t>(bytes)]);
    if (!buffer) throw Error(902, GetJobIDs(), "", Error::FATAL);
    bufferCapacity = static_cast<size_t>(bytes);
  }
  cacheValid = false;  // a failed read leaves no band held
  uint8_t* rows = buffer.get();
  bool read = true;
  if (bytes == 0) {
    // An empty band: nothing to read or clear.
  } else if (a >= 0 && b <= h) {
    read = ReadBandRows(a, b, rows);
  } else if (a >= 0 && a < h) {
    std::memset(rows, 0, static_cast<size_t>(bytes));
    read = ReadBandRows(a, h, rows);
  } else if (a == h) {
    std::memset(rows, 0, static_cast<size_t>(bytes));
  } else {
    std::memset(rows, 0, static_cast<size_t>(bytes));
    if (b > 0) read = ReadBandRows(0, std::min(b, h), rows + (-a) * bytesPerRow);
  }
  if (!read) return false;  // cancelled
  cachedFirstRow = a;
  cachedEndRow = b;
  cacheValid = true;
  return true;
}

bool TiffReader::GetFilledLines(int head, int left, int firstRow, int right, int endRow, DataStrip* strip) {
  const EXPOSUREJOBSTRUCT& job = Job(head);
  const int64_t l8 = left / 8 * 8;  // toward zero
  const int64_t r = right;
  if (l8 > r) return false;
  if (!LoadStripToBuffer(head, firstRow, endRow)) {
    Error(Error::DEBUG, 2029, GetJobID(),
          "'LoadStripToBuffer' returns false. (TifRect: Top:%d Bottom:%d Left:%d Right:%d)", firstRow, endRow,
          static_cast<int>(l8), right);
    return false;
  }
  const int64_t t = firstRow, b = endRow;
  const int64_t rowBytes = bytesPerRow;
  const int64_t bandBytes = (b - t) * rowBytes;
  const int64_t nb = std::min((r - l8 + 7) / 8, bandBytes);
  // Bytes of the column range that lie inside a row; the rest counts as empty.
  const int64_t lowByte = l8 / 8;
  const int64_t xLo = std::max<int64_t>(0, -lowByte);
  const int64_t xHi = std::min(nb, rowBytes - lowByte);
  int64_t y0 = t, y1 = b;
  if (!rotate180) {
    y0 = std::max<int64_t>(t, job.jobRectPixel.left);
    y1 = std::min<int64_t>(b, job.jobRectPixel.right);
  }
  const auto blank = [&](int64_t y) { return y >= strip->blankRowsFrom && y <= strip->blankRowsTo; };
  const auto rowAt = [&](int64_t y) { return buffer.get() + (y - t) * rowBytes + lowByte; };

  int64_t first = -1, last = -1;
  int64_t f = xHi;  // the first filled byte: each row's scan stops at the best so far
  for (int64_t y = y0; y < y1 && f > xLo; ++y) {
    if (blank(y)) continue;
    const int64_t x = FirstNonZero(rowAt(y), xLo, f);
    if (x >= 0) f = x;
  }
  if (f < xHi) {
    // The last filled byte reachable from f over gaps of at most 96 empty bytes. Each
    // row's window is scanned from its far end down; a row that extends l makes every
    // row look again, but only at the bytes beyond what it has already seen.
    const int64_t m = xHi - 1;
    const auto windowEnd = [&](int64_t l) { return ignoreEmptyLines ? m : std::min(m, l + kSearchWindowBytes); };
    int64_t l = f;
    scannedTo.assign(static_cast<size_t>(std::max<int64_t>(0, y1 - y0)), f);
    bool extended = true;
    while (extended) {
      extended = false;
      for (int64_t y = y0; y < y1 && !extended; ++y) {
        if (blank(y)) continue;
        int64_t& seen = scannedTo[static_cast<size_t>(y - y0)];
        int64_t w = windowEnd(l);
        if (seen >= w) continue;
        int64_t lo = std::max(seen, l) + 1;
        const uint8_t* row = rowAt(y);
        while (lo <= w) {
          const int64_t x = LastNonZero(row, lo, w + 1);
          seen = w;
          if (x < 0) break;
          l = x;
          extended = true;
          const int64_t next = windowEnd(l);
          if (next <= w) break;
          lo = w + 1;
          w = next;
        }
      }
    }
    first = l8 + 8 * f;
    last = l8 + 8 * l + 7;
  }
  if (last >= r + 8)
    Error(2029, GetJobIDs(), "TiffReader::GetFilledLines: \"lastFilledLine\" is higher than \"tifRect.right\"",
          Error::FATAL);
  if (last >= r) last = r - 1;
  if (first < l8) first = l8;
  if (exposeCompleteArea) {
    first = l8;
    last = r - 1;
  }
  if (first < 0 || last < 0 || last < first) return false;
  if (drivingOptimizationOff) {
    first = l8;
    last = r - 1;
  }
  strip->firstImagePixel.x = static_cast<int32_t>(first);
  strip->validLines = static_cast<int32_t>(last - first + 1);
  return true;
}

uint8_t* TiffReader::GetTifStrip(int head, const DataStrip& strip) {
  const int64_t n = Job(head).framePixels;
  const int64_t y = strip.firstImagePixel.y;
  if (y + n > std::numeric_limits<int32_t>::max()) return nullptr;
  if (!LoadStripToBuffer(head, static_cast<int>(y), static_cast<int>(y + n))) return nullptr;
  const int64_t from = strip.blankRowsFrom, to = strip.blankRowsTo;
  if (from >= 0 && from <= to && from >= y && to <= y + n)
    std::memset(buffer.get() + (from - y) * bytesPerRow, 0, static_cast<size_t>((to - from) * bytesPerRow));
  return buffer.get();
}

void TiffReader::LogFileState(int head, const char* name) {
  const std::string file = name != nullptr ? std::string(name) : Job(head).GetFileName();
  platform::FileStatus status;
  if (platform::GetFileStatus(file, status))
    Error(Error::INFO, 2017, GetJobID(), "File %s is existing. File attributes: 0x%x", file.c_str(), status.mode);
  else
    Error(Error::WARNING, 2017, GetJobID(), "File not found: %s. Check file exist in Input-Folder. (TiffReader)",
          file.c_str());
}
