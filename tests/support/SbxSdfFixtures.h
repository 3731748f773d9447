// Fixture writers for SBX and SDF job files, byte by byte in the files' little-endian
// layout, so a test can build any file the readers may meet: valid ones of any size,
// and hostile ones (lengths that lie, chains that loop, records that overlap, cut or
// padded files). The record and header structs of the SDF reader only carry the values;
// every offset is placed here. For tests that link orvix_jobfiles. Header-only.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ByteOrder.h"
#include "strips/jobfiles/SDFFileReader.h"

namespace fixtures {

inline void PutWord(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
  if (bytes.size() < at + 4) bytes.resize(at + 4);
  platform::StoreLE32(bytes.data() + at, value);
}

inline void PutSigned(std::vector<uint8_t>& bytes, size_t at, int32_t value) {
  PutWord(bytes, at, static_cast<uint32_t>(value));
}

inline void PutFloat(std::vector<uint8_t>& bytes, size_t at, float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  PutWord(bytes, at, bits);
}

inline void PutBytes(std::vector<uint8_t>& bytes, size_t at, const void* data, size_t n) {
  if (bytes.size() < at + n) bytes.resize(at + n);
  if (n > 0) std::memcpy(bytes.data() + at, data, n);
}

// Appends (positive) or cuts (negative) bytes at the end.
inline void ChangeSize(std::vector<uint8_t>& bytes, int64_t change) {
  if (change >= 0)
    bytes.insert(bytes.end(), static_cast<size_t>(change), 0x3C);
  else
    bytes.resize(bytes.size() - std::min<size_t>(bytes.size(), static_cast<size_t>(-change)));
}

inline bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// The byte of image `index` at `at` when a shape gives no image of its own.
inline uint8_t PatternByte(size_t index, size_t at) { return static_cast<uint8_t>(index * 31 + at * 7 + 1); }

}  // namespace fixtures

// ---- SBX ----

struct SbxImageShape {
  int32_t column = 0;  // c: first job-image line c × W
  int32_t row = 0;     // r: first job-image pixel r × H
  int32_t shiftY = 0;
  int32_t shiftX = 0;
  // Version 2 only.
  int32_t focusOffset = 0;
  int32_t focusValue = 0;
  int32_t lightCorrection = 0;
  int32_t correctionX = 0;
  int32_t correctionY = 0;
  std::vector<uint8_t> image;  // W / 8 × H bytes; empty: a pattern
};

struct SbxShape {
  std::string magic = "KZ1";  // the first three bytes; a '2' third writes 188-byte records
  int32_t resolutionX = 1270;
  int32_t resolutionY = 1270;
  int32_t pixelsY = 2304;  // job image size
  int32_t pixelsX = 1024;
  int32_t displacementX = 0;
  int32_t displacementY = 0;
  int32_t copied32[2] = {0x11111111, 0x22222222};  // offsets 32 and 36
  int32_t lines = 768;    // W, offset 40
  int32_t pixels = 1024;  // H, offset 44
  std::optional<int32_t> imageCount;  // N, offset 48; unset: images.size()
  int32_t secondHeadFirstImage = 0;   // offset 52
  int32_t middleLine = 0;             // offset 56
  int32_t typing = 0;                 // offset 60
  int32_t tail[7] = {0x64, 0x68, 0x72, 0x76, 0x80, 0x84, 0x88};  // offsets 64 to 88
  std::vector<SbxImageShape> images;  // each written as its record and its image
  int64_t sizeChange = 0;            // bytes appended (positive) or cut (negative)

  bool IsVersion2() const { return magic.size() > 2 && magic[2] == '2'; }
  size_t RecordBytes() const { return IsVersion2() ? 188 : 16; }
  size_t ImageBytes() const { return static_cast<size_t>(lines / 8) * static_cast<size_t>(pixels); }
  // The valid file's length: 92 + N × (record + image).
  size_t ValidLength() const { return 92 + images.size() * (RecordBytes() + ImageBytes()); }
};

// n images with column indices 0, 1, ... and patterned data.
inline std::vector<SbxImageShape> SbxImages(size_t n) {
  std::vector<SbxImageShape> images(n);
  for (size_t i = 0; i < n; ++i) {
    images[i].column = static_cast<int32_t>(i);
    images[i].shiftY = static_cast<int32_t>(10 * i);
  }
  return images;
}

inline std::vector<uint8_t> SbxFileBytes(const SbxShape& shape) {
  using namespace fixtures;
  std::vector<uint8_t> bytes(92, 0);
  PutBytes(bytes, 0, shape.magic.data(), std::min<size_t>(shape.magic.size(), 8));
  PutSigned(bytes, 8, shape.resolutionX);
  PutSigned(bytes, 12, shape.resolutionY);
  PutSigned(bytes, 16, shape.pixelsY);
  PutSigned(bytes, 20, shape.pixelsX);
  PutSigned(bytes, 24, shape.displacementX);
  PutSigned(bytes, 28, shape.displacementY);
  PutSigned(bytes, 32, shape.copied32[0]);
  PutSigned(bytes, 36, shape.copied32[1]);
  PutSigned(bytes, 40, shape.lines);
  PutSigned(bytes, 44, shape.pixels);
  PutSigned(bytes, 48, shape.imageCount.value_or(static_cast<int32_t>(shape.images.size())));
  PutSigned(bytes, 52, shape.secondHeadFirstImage);
  PutSigned(bytes, 56, shape.middleLine);
  PutSigned(bytes, 60, shape.typing);
  for (size_t i = 0; i < 7; ++i) PutSigned(bytes, 64 + 4 * i, shape.tail[i]);
  for (size_t i = 0; i < shape.images.size(); ++i) {
    const SbxImageShape& image = shape.images[i];
    const size_t at = bytes.size();
    bytes.resize(at + shape.RecordBytes(), 0);
    PutSigned(bytes, at + 0, image.column);
    PutSigned(bytes, at + 4, image.row);
    PutSigned(bytes, at + 8, image.shiftY);
    PutSigned(bytes, at + 12, image.shiftX);
    if (shape.IsVersion2()) {
      PutSigned(bytes, at + 16, image.focusOffset);
      PutSigned(bytes, at + 20, image.focusValue);
      PutSigned(bytes, at + 24, image.lightCorrection);
      PutSigned(bytes, at + 48, image.correctionX);
      PutSigned(bytes, at + 52, image.correctionY);
    }
    const size_t data = bytes.size();
    bytes.resize(data + shape.ImageBytes(), 0);
    for (size_t j = 0; j < shape.ImageBytes(); ++j)
      bytes[data + j] = j < image.image.size() ? image.image[j] : PatternByte(i, j);
  }
  ChangeSize(bytes, shape.sizeChange);
  return bytes;
}

inline bool WriteSbxFile(const std::string& path, const SbxShape& shape) {
  return fixtures::WriteBytes(path, SbxFileBytes(shape));
}

// ---- SDF ----

struct SdfRecordShape {
  uint32_t length = FILEINFO_STRIP_SCR_STRUCT::kFileBytes;  // R, the record's length word
  uint32_t at = 0;  // absolute file offset of the length word; 0: behind what is written
  FILEINFO_STRIP_SCR_STRUCT fields;  // the first min(R, 608) bytes come from these
};

struct SdfShape {
  uint32_t headerLength = SDFHEADER::kFileBytes;  // L
  SDFHEADER header = DefaultHeader();  // the first min(L, 72) bytes come from these
  std::optional<uint32_t> stripCount;  // unset: records.size()
  std::vector<SdfRecordShape> records;  // in the order written
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> data;  // image data by offset
  int64_t sizeChange = 0;  // bytes appended (positive) or cut (negative)

  static SDFHEADER DefaultHeader() {
    SDFHEADER h;
    std::memcpy(h.magic, "SDF1", 4);
    h.fileResolutionX = 1270;
    h.fileResolutionY = 2540;
    h.pixelsY = 4096;
    h.pixelsX = 2048;
    h.fileKind = 1;
    h.dmdPixels = 1024;
    h.dmdLines = 768;
    h.perHeadStrips = 1;
    return h;
  }
};

inline std::vector<uint8_t> SdfRecordBody(const FILEINFO_STRIP_SCR_STRUCT& r) {
  using namespace fixtures;
  std::vector<uint8_t> b(FILEINFO_STRIP_SCR_STRUCT::kFileBytes, 0);
  PutSigned(b, 0, r.kind);
  PutSigned(b, 4, r.lineCount);
  PutSigned(b, 8, r.firstLine);
  PutSigned(b, 12, r.firstPixel);
  PutSigned(b, 16, r.shiftX);
  PutSigned(b, 20, r.dataFirstLine);
  PutWord(b, 24, r.dataLength);
  PutWord(b, 28, r.dataOffset);
  PutSigned(b, 32, r.unread32);
  PutSigned(b, 36, r.dataRowBytes);
  PutSigned(b, 40, r.dataRows);
  PutBytes(b, 44, r.stripText, sizeof r.stripText);
  PutSigned(b, 304, r.focusOffset);
  PutSigned(b, 308, r.hasFileImage);
  PutFloat(b, 312, r.lightFactor);
  PutSigned(b, 316, r.headId);
  PutWord(b, 320, r.nextRecordOffset);
  PutSigned(b, 324, r.firstDMDLine);
  PutSigned(b, 328, r.usedDMDLines);
  PutSigned(b, 332, r.testStripWord);
  PutSigned(b, 336, r.correctionX);
  PutSigned(b, 340, r.correctionY);
  PutFloat(b, 344, r.projectorPercent);
  PutBytes(b, 348, r.projectorValue, sizeof r.projectorValue);
  return b;
}

inline std::vector<uint8_t> SdfFileBytes(const SdfShape& shape) {
  using namespace fixtures;
  const SDFHEADER& h = shape.header;
  std::vector<uint8_t> header(SDFHEADER::kFileBytes, 0);
  PutBytes(header, 0, h.magic, 4);
  PutSigned(header, 4, h.fileResolutionX);
  PutSigned(header, 8, h.fileResolutionY);
  PutSigned(header, 12, h.pixelsY);
  PutSigned(header, 16, h.pixelsX);
  PutSigned(header, 20, h.testJob);
  PutWord(header, 24, shape.stripCount.value_or(static_cast<uint32_t>(shape.records.size())));
  PutSigned(header, 28, h.fileKind);
  PutSigned(header, 32, h.unread32[0]);
  PutSigned(header, 36, h.unread32[1]);
  PutSigned(header, 40, h.dmdPixels);
  PutSigned(header, 44, h.dmdLines);
  PutSigned(header, 48, h.unread48);
  PutSigned(header, 52, h.perHeadStrips);
  PutSigned(header, 56, h.connectedHeadDisplacement);
  PutSigned(header, 60, h.displacementYFirstHead);
  PutSigned(header, 64, h.displacementYSecondHead);
  PutSigned(header, 68, h.flag);

  std::vector<uint8_t> bytes;
  PutWord(bytes, 0, shape.headerLength);
  const size_t shown = std::min<size_t>(shape.headerLength, SDFHEADER::kFileBytes);
  PutBytes(bytes, 4, header.data(), shown);
  bytes.resize(4 + static_cast<size_t>(shape.headerLength), 0xA5);  // the part beyond 72 is skipped
  for (const SdfRecordShape& record : shape.records) {
    const size_t at = record.at != 0 ? record.at : bytes.size();
    PutWord(bytes, at, record.length);
    const std::vector<uint8_t> body = SdfRecordBody(record.fields);
    const size_t n = std::min<size_t>(record.length, body.size());
    PutBytes(bytes, at + 4, body.data(), n);
    if (bytes.size() < at + 4 + record.length) bytes.resize(at + 4 + record.length, 0x5A);
    std::fill(bytes.begin() + static_cast<ptrdiff_t>(at + 4 + n),
              bytes.begin() + static_cast<ptrdiff_t>(at + 4 + record.length), 0x5A);
  }
  for (const auto& [offset, block] : shape.data) PutBytes(bytes, offset, block.data(), block.size());
  ChangeSize(bytes, shape.sizeChange);
  return bytes;
}

inline bool WriteSdfFile(const std::string& path, const SdfShape& shape) {
  return fixtures::WriteBytes(path, SdfFileBytes(shape));
}
