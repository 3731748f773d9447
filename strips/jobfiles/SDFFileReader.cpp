/*
 * Opens a strip job file, checks its header and its chain of strip records, and carries the
 * header's values into a job record. The constructor works in a fixed order (file size, header,
 * records, job), as each step relies on what the one before has checked. Once the file is open, a
 * broken rule ends in Refuse, which closes it and throws. Job values are gathered in the member
 * job_ and assigned to the caller's record last, so a refusal leaves that record alone. Later
 * calls hand out copies of the records and read image data on demand.
 */
#include "strips/jobfiles/SDFFileReader.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <limits>
#include <map>

#include "app/Error.h"
#include "platform/ByteOrder.h"
#include "platform/FileOps.h"

namespace {

constexpr size_t kLengthWordBytes = 4;
constexpr int32_t kSdfImageHeaderMark = 778;  // the image header's word at offset 72
constexpr size_t kImageHeaderWord72 = 2;      // its place among the header's tail words

using platform::LoadLE32;
using platform::LoadLE32Signed;
using platform::LoadLEFloat;

template <size_t N>
void CopyText(char (&field)[N], const uint8_t* bytes) {
  // Reads N bytes whatever the text's length, so bytes must have the whole field behind it.
  std::memcpy(field, bytes, N);
  field[N - 1] = '\0';  // a text that fills its field still ends
}

// Each field is taken from its file offset as little-endian, so neither the struct's layout nor
// the host's byte order matters.
SDFHEADER DecodeHeader(const uint8_t (&b)[SDFHEADER::kFileBytes]) {
  SDFHEADER h;
  std::memcpy(h.magic, b, sizeof h.magic);
  h.fileResolutionX = LoadLE32Signed(b + 4);
  h.fileResolutionY = LoadLE32Signed(b + 8);
  h.pixelsY = LoadLE32Signed(b + 12);
  h.pixelsX = LoadLE32Signed(b + 16);
  h.testJob = LoadLE32Signed(b + 20);
  h.stripCount = LoadLE32(b + 24);
  h.fileKind = LoadLE32Signed(b + 28);
  h.unread32[0] = LoadLE32Signed(b + 32);
  h.unread32[1] = LoadLE32Signed(b + 36);
  h.dmdPixels = LoadLE32Signed(b + 40);
  h.dmdLines = LoadLE32Signed(b + 44);
  h.unread48 = LoadLE32Signed(b + 48);
  h.perHeadStrips = LoadLE32Signed(b + 52);
  h.connectedHeadDisplacement = LoadLE32Signed(b + 56);
  h.displacementYFirstHead = LoadLE32Signed(b + 60);
  h.displacementYSecondHead = LoadLE32Signed(b + 64);
  h.flag = LoadLE32Signed(b + 68);
  return h;
}

// The 608 file bytes of a record that holds only the defaults: a short record is read
// over them, so the fields it does not reach keep them.
void StoreRecordDefaults(uint8_t (&b)[FILEINFO_STRIP_SCR_STRUCT::kFileBytes]) {
  const FILEINFO_STRIP_SCR_STRUCT defaults;
  // Covers the fields whose default is 0. The others are stored one by one below, so a new
  // non-zero default in the struct needs its own line here, or short records will get 0.
  std::memset(b, 0, sizeof b);
  platform::StoreLE32(b + 324, static_cast<uint32_t>(defaults.firstDMDLine));
  platform::StoreLE32(b + 328, static_cast<uint32_t>(defaults.usedDMDLines));
  platform::StoreLE32(b + 332, static_cast<uint32_t>(defaults.testStripWord));
  platform::StoreLEFloat(b + 344, defaults.projectorPercent);
  std::memcpy(b + 348, defaults.projectorValue, sizeof defaults.projectorValue);
}

FILEINFO_STRIP_SCR_STRUCT DecodeRecord(const uint8_t (&b)[FILEINFO_STRIP_SCR_STRUCT::kFileBytes]) {
  FILEINFO_STRIP_SCR_STRUCT r;
  r.kind = LoadLE32Signed(b + 0);
  r.lineCount = LoadLE32Signed(b + 4);
  r.firstLine = LoadLE32Signed(b + 8);
  r.firstPixel = LoadLE32Signed(b + 12);
  r.shiftX = LoadLE32Signed(b + 16);
  r.dataFirstLine = LoadLE32Signed(b + 20);
  r.dataLength = LoadLE32(b + 24);
  r.dataOffset = LoadLE32(b + 28);
  r.unread32 = LoadLE32Signed(b + 32);
  r.dataRowBytes = LoadLE32Signed(b + 36);
  r.dataRows = LoadLE32Signed(b + 40);
  CopyText(r.stripText, b + 44);
  r.focusOffset = LoadLE32Signed(b + 304);
  r.hasFileImage = LoadLE32Signed(b + 308);
  r.lightFactor = LoadLEFloat(b + 312);
  r.headId = LoadLE32Signed(b + 316);
  r.nextRecordOffset = LoadLE32(b + 320);
  r.firstDMDLine = LoadLE32Signed(b + 324);
  r.usedDMDLines = LoadLE32Signed(b + 328);
  r.testStripWord = LoadLE32Signed(b + 332);
  r.correctionX = LoadLE32Signed(b + 336);
  r.correctionY = LoadLE32Signed(b + 340);
  r.projectorPercent = LoadLEFloat(b + 344);
  CopyText(r.projectorValue, b + 348);
  // Lies behind the 608 bytes of the file, so nothing read can set it.
  r.endWord = 0;
  return r;
}

// A displacement's magnitude for one side, in 64 bits so that INT32_MIN has one.
int32_t PositivePart(int64_t v) {
  // For -12 the caller gets 0 from v and 12 from -v. For INT32_MIN, -v is 2147483648, which is
  // clamped to 2147483647.
  return static_cast<int32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<int32_t>::max()));
}

}  // namespace

// handler_ is declared before fd_ and so is built first, which fd_ needs. If the body throws, the
// finished members are still destroyed, handler_ among them, but the reader's own destructor does
// not run.
SDFFileReader::SDFFileReader(EXPOSUREJOBSTRUCT* job, bool mapped, platform::DrivePacer* pacer)
    : handler_(*job, false, mapped ? "r" : "rm", "SDFFileReader::SDFFileReader()", pacer),
      fd_(handler_.GetFileHandle()),
      job_(*job) {
  if (fd_ < 0) throw Error(907, "", Error::FATAL);
  if (!platform::GetOpenFileSize(fd_, fileSize_)) Refuse(908);
  ReadHeader();
  ReadStripRecords();
  WriteJob();
  *job = job_;
}

void SDFFileReader::ReadHeader() {
  uint8_t word[kLengthWordBytes];
  if (platform::ReadFullyAt(fd_, word, sizeof word, 0) != static_cast<ssize_t>(sizeof word)) Refuse(908);
  // Widened to 64 bits for the sums below. The size is compared with 4 before 4 is subtracted from
  // it, as the unsigned difference would wrap for a shorter file.
  const uint64_t length = LoadLE32(word);
  // The skipped part too must be in the file.
  if (fileSize_ < kLengthWordBytes || length > fileSize_ - kLengthWordBytes) Refuse(908);
  uint8_t bytes[SDFHEADER::kFileBytes] = {};
  const size_t read = static_cast<size_t>(std::min<uint64_t>(length, sizeof bytes));
  if (platform::ReadFullyAt(fd_, bytes, read, kLengthWordBytes) != static_cast<ssize_t>(read)) Refuse(908);
  // Two steps give two codes: "XDF1" is no such file (908), while "sdf1" and "SDF2" pass here and
  // fail the exact comparison that follows (909).
  if (std::memcmp(bytes, "SDF", 3) != 0 && std::memcmp(bytes, "sdf", 3) != 0) Refuse(908);
  if (std::memcmp(bytes, "SDF1", 4) != 0) Refuse(909);
  header_ = DecodeHeader(bytes);
  // Uses the full length, not the bytes read: with a length of 80 only 72 are decoded, but the
  // records start at 84.
  recordsStart_ = kLengthWordBytes + length;
}

void SDFFileReader::ReadStripRecords() {
  // Bounds the loop before any record is read; a count of 0xFFFFFFFF in a small file is refused at
  // once.
  if (header_.stripCount > fileSize_ / kLengthWordBytes) Refuse(908);
  std::map<uint64_t, uint64_t> taken;  // start -> end of every record read
  uint64_t start = recordsStart_;
  for (uint32_t i = 0; i < header_.stripCount; ++i) {
    // The first half keeps the subtraction from wrapping when a chain offset points beyond the
    // end.
    if (start > fileSize_ || fileSize_ - start < kLengthWordBytes) Refuse(908);
    uint8_t word[kLengthWordBytes];
    if (platform::ReadFullyAt(fd_, word, sizeof word, start) != static_cast<ssize_t>(sizeof word)) Refuse(908);
    const uint64_t length = LoadLE32(word);
    if (length > fileSize_ - start - kLengthWordBytes) Refuse(908);
    const uint64_t end = start + kLengthWordBytes + length;
    // The accepted ranges are sorted and do not overlap, so looking at the two neighbours is
    // enough. With a record from 76 to 688, a start at 676 fails on the one before, and a return
    // to 76 fails on the one at the same start. This also stops a chain that loops.
    const auto next = taken.lower_bound(start);
    if (next != taken.end() && next->first < end) Refuse(908);
    if (next != taken.begin() && std::prev(next)->second > start) Refuse(908);
    taken.emplace_hint(next, start, end);

    uint8_t bytes[FILEINFO_STRIP_SCR_STRUCT::kFileBytes];
    StoreRecordDefaults(bytes);
    const size_t read = static_cast<size_t>(std::min<uint64_t>(length, sizeof bytes));
    if (platform::ReadFullyAt(fd_, bytes, read, start + kLengthWordBytes) != static_cast<ssize_t>(read))
      Refuse(908);
    FILEINFO_STRIP_SCR_STRUCT record = DecodeRecord(bytes);
    // Overrides whatever head the record names, so both heads take the strip.
    if (header_.perHeadStrips == 0) record.headId = FILEINFO_STRIP_SCR_STRUCT::kBothHeads;
    records_.push_back(record);
    // The offset in the last counted record is not followed, so its value is not checked.
    start = record.nextRecordOffset != 0 ? record.nextRecordOffset : end;
  }
}

void SDFFileReader::WriteJob() {
  job_.fileResolutionX = header_.fileResolutionX;
  job_.fileResolutionY = header_.fileResolutionY;
  job_.pixelsY = header_.pixelsY;
  job_.pixelsX = header_.pixelsX;
  job_.framePixels = header_.dmdPixels;
  job_.frameLines = header_.dmdLines;
  job_.sdfHeaderFlag = header_.flag != 0 ? 1 : 0;
  job_.headerTail[kImageHeaderWord72] = kSdfImageHeaderMark;
  if (header_.fileKind == SDFHEADER::kFileKindOverlay) {
    for (PLATETYPEBLOCK& head : job_.plateTypeBlock) SetText(head.overlayName, "0");
    job_.isSbx = EXPOSUREJOBSTRUCT::kFileKindOther;
  } else {
    job_.isSbx = header_.fileKind;
  }
  const bool secondHead = job_.headSelection == 1 || job_.headSelection == EXPOSUREJOBSTRUCT::kSecondHead;
  job_.displacement.y = secondHead ? header_.displacementYSecondHead : header_.displacementYFirstHead;
  // Held in 64 bits because -v is taken below, and INT32_MIN has no 32-bit negative.
  const int64_t v = header_.connectedHeadDisplacement;
  job_.plateTypeBlock[0].connectedHeadDisplacement = PositivePart(v);
  job_.plateTypeBlock[1].connectedHeadDisplacement = PositivePart(-v);
  job_.jobFlags |= EXPOSUREJOBSTRUCT::kJobFlagOwnHeadDisplacement;
  // Must come after the file kind is set, since it replaces it. An overlay file with test steps
  // ends with this kind but keeps the overlay texts "0".
  if (job_.alternative.stripsPerStep > 0) job_.isSbx = EXPOSUREJOBSTRUCT::kFileKindSdf;
}

bool SDFFileReader::GetStripRecord(FILEINFO_STRIP_SCR_STRUCT& out, int index) const {
  if (index < 0 || static_cast<size_t>(index) >= records_.size()) return false;
  out = records_[static_cast<size_t>(index)];
  return true;
}

bool SDFFileReader::ReadStripData(const FILEINFO_STRIP_SCR_STRUCT& record, uint8_t* buffer, size_t bufferSize) {
  if (fd_ < 0 || buffer == nullptr) return false;
  const uint64_t offset = record.dataOffset;
  const uint64_t length = record.dataLength;
  // The offset is compared first, so the subtraction cannot wrap; adding offset and length is
  // avoided altogether.
  const bool inFile = offset <= fileSize_ && length <= fileSize_ - offset;
  if (!inFile || length > bufferSize ||
      platform::ReadFullyAt(fd_, buffer, static_cast<size_t>(length), offset) != static_cast<ssize_t>(length)) {
    Error(Error::WARNING, 2029, job_.jobID, "Unable to read data with offset %d from SDF-File: %s ",
          static_cast<int>(record.dataOffset), job_.fileName);
    return false;
  }
  return true;
}

// Serves the constructor's steps only. Closing before the throw frees the file at once, without
// waiting for handler_ to be destroyed.
void SDFFileReader::Refuse(int32_t code) {
  handler_.CloseFileHandle();
  fd_ = -1;
  throw Error(code, "", Error::FATAL);
}
