// SDFFileReader: an SDF job file opened, checked and its strip records read. An SDF file
// lays its strips out itself: a header (a length word L, then L bytes of which the first
// 72 are read), then strip records (each a length word R and R bytes of which the first
// 608 are read over the record's defaults), chained through nextRecordOffset, and image
// data anywhere in the file, found through each record's dataOffset.
//
// The constructor reads everything with reads at offsets (the descriptor's position never
// moves), writes the header's values into the job record and keeps the records in chain
// order. Refusals throw Error (level FATAL, no job id, no info): 907 the file is not open;
// 908 a length word, the header or a record cannot be read in full, a length reaches
// beyond the end of the file, stripCount is above the file's size / 4 (every record needs
// its own length word), two records overlap (a chain that comes back), or the header does
// not start with "SDF" or "sdf"; 909 it does not start with "SDF1". A refused file is
// closed at once (its lock goes with the handler) and the caller's job record is left as
// it was.
//
// Threads: a reader belongs to one thread (the resolution check or one head's producer).
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>
#include "app/JobRecords.h"
#include "platform/DrivePacer.h"
#include "strips/jobfiles/TiffFileHandler.h"

// The header body of an SDF file: its first 72 bytes; fields beyond L are 0.
struct SDFHEADER {
  static constexpr size_t kFileBytes = 72;
  static constexpr int32_t kFileKindOverlay = 5;  // overlay texts become "0", fileKind 2

  char magic[4] = {};             // "SDF1"
  int32_t fileResolutionX = 0;    // dpi
  int32_t fileResolutionY = 0;
  int32_t pixelsY = 0;            // job image size in pixels
  int32_t pixelsX = 0;
  int32_t testJob = 0;            // 1: every strip a test strip
  uint32_t stripCount = 0;
  int32_t fileKind = 0;
  int32_t unread32[2] = {};
  int32_t dmdPixels = 0;          // micromirror pixels per line
  int32_t dmdLines = 0;           // micromirror lines per frame
  int32_t unread48 = 0;
  int32_t perHeadStrips = 0;      // 0: every record is a strip for both heads
  int32_t connectedHeadDisplacement = 0;  // pixels; positive: first head, negative: second
  int32_t displacementYFirstHead = 0;
  int32_t displacementYSecondHead = 0;
  int32_t flag = 0;               // non-zero sets the job's SDF header flag
};

// One strip record: the 608 bytes read from the file, over these defaults, and a word
// that is always 0. Both texts end in a NUL within their field.
struct FILEINFO_STRIP_SCR_STRUCT {
  static constexpr size_t kFileBytes = 608;
  static constexpr size_t kTextBytes = 260;
  static constexpr int32_t kImageStrip = 50;        // image data from the file
  static constexpr int32_t kSpecialTextStrip = 16;  // an empty strip with the special-job texts
  static constexpr int32_t kBothHeads = 9999;

  int32_t kind = 0;             // 50, 16, or a test pattern the producer makes
  int32_t lineCount = 0;        // job-image lines of the strip
  int32_t firstLine = 0;        // job-image line of its first line
  int32_t firstPixel = 0;       // job-image pixel of each line's first pixel
  int32_t shiftX = 0;           // µm
  int32_t dataFirstLine = 0;    // first line of a generated strip's file image
  uint32_t dataLength = 0;      // bytes of image data in the file
  uint32_t dataOffset = 0;      // absolute file offset of the image data
  int32_t unread32 = 0;
  int32_t dataRowBytes = 0;     // bytes per row of an image stored by rows
  int32_t dataRows = 0;
  char stripText[kTextBytes] = {};  // names the strip in warnings
  int32_t focusOffset = 0;      // added to the head's focus value of the job
  int32_t hasFileImage = 0;     // non-zero: the image is read from the file
  float lightFactor = 0.0f;     // 0.0 means 1.0
  int32_t headId = 0;           // 0 first head, 1 second head, 9999 both
  uint32_t nextRecordOffset = 0;  // absolute offset of the next record; 0: directly behind
  int32_t firstDMDLine = -1;    // -1: the head's setting
  int32_t usedDMDLines = -1;    // -1: the head's setting
  int32_t testStripWord = 1;    // for generated test strips
  int32_t correctionX = 0;      // thousandths of a µm
  int32_t correctionY = 0;
  float projectorPercent = 100.0f;
  char projectorValue[kTextBytes] = "-2";  // a decimal number as text
  int32_t endWord = 0;
};

class SDFFileReader {
 public:
  // Reads job->fileName (job must not be null); see above. On success *job holds the
  // header's values: resolutions, image size, frame size, the SDF header flag, 778 in
  // the image header's word at offset 72, the file kind (5: overlay texts "0" and kind
  // 2; a job with test steps: 3), displacement y (offset 64 for a job of the second
  // head, else 60), each head's connected-head displacement and job flag 8. mapped picks
  // the handler's mode ("r" or "rm"), which SDF files do not use. pacer: the wait
  // before the handler's second open.
  SDFFileReader(EXPOSUREJOBSTRUCT* job, bool mapped, platform::DrivePacer* pacer = nullptr);
  virtual ~SDFFileReader() = default;
  SDFFileReader(const SDFFileReader&) = delete;
  SDFFileReader& operator=(const SDFFileReader&) = delete;

  // Copies the record at index (0 = first); false when index is outside the list.
  bool GetStripRecord(FILEINFO_STRIP_SCR_STRUCT& out, int index) const;
  // Reads the record's dataLength bytes at dataOffset into buffer (bufferSize bytes);
  // the descriptor's position does not move. False without reading when the file is
  // not open or buffer is null; false with the 2029 WARNING "Unable to read data with
  // offset %d from SDF-File: %s " when the data reach beyond the file or the buffer, or
  // the read fails or comes short.
  bool ReadStripData(const FILEINFO_STRIP_SCR_STRUCT& record, uint8_t* buffer, size_t bufferSize);

  const SDFHEADER& GetHeader() const { return header_; }
  size_t GetStripRecordCount() const { return records_.size(); }
  int GetFileHandle() const { return fd_; }
  uint64_t GetFileSize() const { return fileSize_; }

 private:
  [[noreturn]] void Refuse(int32_t code);
  void ReadHeader();
  void ReadStripRecords();
  void WriteJob();

  TiffFileHandler handler_;
  int fd_ = -1;
  EXPOSUREJOBSTRUCT job_;
  SDFHEADER header_;
  std::vector<FILEINFO_STRIP_SCR_STRUCT> records_;  // in chain order
  uint64_t fileSize_ = 0;
  uint64_t recordsStart_ = 0;  // directly behind the header
};
