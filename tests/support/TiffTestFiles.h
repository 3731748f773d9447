// Test TIFF job files: bilevel images written by libtiff with any of its bilevel codecs,
// photometric interpretation and rows per strip, the rows they hold, and a byte-level
// writer (directory first, then the data) for files that libtiff would not write:
// hostile sizes, unknown codecs, cut data. For tests that link libtiff. Header-only.
#pragma once
#include <tiffio.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/RegistryAccess.h"
#include "sim/world/PlateImage.h"

// Blocks, lines and noise with empty margins and gaps (so codecs see runs of both
// colours and the filled-column search sees gaps), pad bits 0.
inline TiffImage MakeTestImage(uint32_t width, uint32_t height, uint32_t seed) {
  TiffImage image{width, height, std::vector<uint8_t>(static_cast<size_t>((width + 7) / 8) * height, 0)};
  std::mt19937 rng(seed);
  const uint32_t blocks = 4 + width * height / 40000;
  for (uint32_t i = 0; i < blocks; ++i) {
    const uint32_t x0 = rng() % width, y0 = rng() % height;
    const uint32_t w = 1 + rng() % std::max<uint32_t>(1, width / 6), h = 1 + rng() % std::max<uint32_t>(1, height / 6);
    const bool noise = rng() % 2 == 0;
    for (uint32_t y = y0; y < std::min(height, y0 + h); ++y)
      for (uint32_t x = x0; x < std::min(width, x0 + w); ++x)
        if (!noise || rng() % 3 == 0) image.Set(y, x);
  }
  return image;
}

// A picture as stochastic (FM) screening puts it on a plate: dots of 2 x 2 pixels set at
// random with the probability of a smooth tone, inside an empty margin of 64 pixels.
// Many short runs, so the codecs work as hard as on real screened jobs.
inline TiffImage MakeScreenedImage(uint32_t width, uint32_t height, uint32_t seed = 1) {
  TiffImage image{width, height, std::vector<uint8_t>(static_cast<size_t>((width + 7) / 8) * height, 0)};
  uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
  for (uint32_t y = 64; y + 65 < height; y += 2) {
    for (uint32_t x = 64; x + 65 < width; x += 2) {
      const double tone = 0.5 + 0.45 * std::sin(x / 900.0) * std::cos(y / 700.0);
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      if (static_cast<double>(state >> 11) * 0x1.0p-53 >= tone) continue;
      image.Set(y, x);
      image.Set(y, x + 1);
      image.Set(y + 1, x);
      image.Set(y + 1, x + 1);
    }
  }
  return image;
}

// A classic little-endian TIFF laid out byte by byte: the header, the directory right
// behind it, then the out-of-line values, then the image data. Entries are written in
// the order given (libtiff wants them sorted by tag; hostile files may not be).
class RawTiffWriter {
 public:
  static constexpr uint16_t kShort = 3, kLong = 4, kRational = 5;

  RawTiffWriter& Short(uint16_t tag, uint16_t value) { return Entry(tag, kShort, 1, value, {}); }
  RawTiffWriter& Long(uint16_t tag, uint32_t value) { return Entry(tag, kLong, 1, value, {}); }
  RawTiffWriter& Rational(uint16_t tag, uint32_t numerator, uint32_t denominator) {
    std::vector<uint8_t> bytes;
    Put32(bytes, numerator);
    Put32(bytes, denominator);
    return Entry(tag, kRational, 1, 0, bytes);
  }
  // StripOffsets (or TileOffsets) pointing at the data, plus the byte count tag.
  RawTiffWriter& Data(std::vector<uint8_t> data, uint16_t offsetTag = TIFFTAG_STRIPOFFSETS,
                      uint16_t countTag = TIFFTAG_STRIPBYTECOUNTS, int64_t offsetShift = 0) {
    data_ = std::move(data);
    offsetTag_ = offsetTag;
    dataShift_ = offsetShift;
    Entry(offsetTag, kLong, 1, 0, {});
    return Long(countTag, static_cast<uint32_t>(data_.size()));
  }
  // A bilevel image's usual tags.
  RawTiffWriter& Bilevel(uint32_t width, uint32_t height, uint16_t compression, uint16_t bitsPerSample = 1,
                         uint16_t samplesPerPixel = 1) {
    Long(TIFFTAG_IMAGEWIDTH, width);
    Long(TIFFTAG_IMAGELENGTH, height);
    Short(TIFFTAG_BITSPERSAMPLE, bitsPerSample);
    Short(TIFFTAG_COMPRESSION, compression);
    Short(TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    Short(TIFFTAG_SAMPLESPERPIXEL, samplesPerPixel);
    Long(TIFFTAG_ROWSPERSTRIP, height);
    Rational(TIFFTAG_XRESOLUTION, 2540, 1);
    Rational(TIFFTAG_YRESOLUTION, 2540, 1);
    return *this;
  }

  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> out = {'I', 'I', 42, 0};
    Put32(out, 8);
    const size_t dirBytes = 2 + entries_.size() * 12 + 4;
    size_t extra = 8 + dirBytes;
    for (const auto& e : entries_) extra += e.outOfLine.size();
    const int64_t dataOffset = static_cast<int64_t>(extra) + dataShift_;
    Put16(out, static_cast<uint16_t>(entries_.size()));
    size_t nextOutOfLine = 8 + dirBytes;
    for (const auto& e : entries_) {
      Put16(out, e.tag);
      Put16(out, e.type);
      Put32(out, e.count);
      if (!e.outOfLine.empty()) {
        Put32(out, static_cast<uint32_t>(nextOutOfLine));
        nextOutOfLine += e.outOfLine.size();
      } else if (e.tag == offsetTag_ && e.type == kLong && e.value == 0) {
        Put32(out, static_cast<uint32_t>(dataOffset));
      } else if (e.type == kShort) {
        Put16(out, static_cast<uint16_t>(e.value));
        Put16(out, 0);
      } else {
        Put32(out, e.value);
      }
    }
    Put32(out, 0);
    for (const auto& e : entries_) out.insert(out.end(), e.outOfLine.begin(), e.outOfLine.end());
    out.insert(out.end(), data_.begin(), data_.end());
    return out;
  }

  bool Write(const std::string& path, size_t cutTo = SIZE_MAX) const {
    std::vector<uint8_t> bytes = Bytes();
    if (cutTo < bytes.size()) bytes.resize(cutTo);
    return WriteBytes(path, bytes);
  }

  static bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
  }

 private:
  struct E {
    uint16_t tag, type;
    uint32_t count, value;
    std::vector<uint8_t> outOfLine;
  };
  RawTiffWriter& Entry(uint16_t tag, uint16_t type, uint32_t count, uint32_t value, std::vector<uint8_t> outOfLine) {
    entries_.push_back(E{tag, type, count, value, std::move(outOfLine)});
    return *this;
  }
  static void Put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
  static void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }

  std::vector<E> entries_;
  std::vector<uint8_t> data_;
  uint16_t offsetTag_ = TIFFTAG_STRIPOFFSETS;
  int64_t dataShift_ = 0;
};

// The TIFF reader's four settings under "Heads\Screening\Scrolling\" (needs a
// registry store, as TestEnvironment installs).
inline void WriteTiffReaderSettings(bool ignoreEmptyLines, bool drivingOptimizationOff, bool exposeCompleteArea,
                                    bool rotate180) {
  const std::string key = std::string(kRegistryRootKey) + "Heads\\Screening\\Scrolling\\";
  RegistryAccess registry;
  registry.WriteDword(key, "producerIgnoreEmptyLines[bool]", ignoreEmptyLines);
  registry.WriteDword(key, "deactivateDrivingOptimization[bool]", drivingOptimizationOff);
  registry.WriteDword(key, "ExposeCompleteArea[bool]", exposeCompleteArea);
  registry.WriteDword(key, "Rotate180[bool]", rotate180);
}

// The whole file as bytes (for cutting or mutating).
inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A TIFF as libtiff reads it, with its bit depth, codec and photometric interpretation.
struct TiffReadBack {
  TiffImage image;
  uint16_t bits = 0;
  uint16_t compression = 0;
  uint16_t photometric = 0;
};

// The file's first image row by row; nullopt when libtiff cannot read it.
inline std::optional<TiffReadBack> ReadTiffFile(const std::string& path) {
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (tiff == nullptr) return std::nullopt;
  TiffReadBack r;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &r.image.width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &r.image.height);
  TIFFGetField(tiff, TIFFTAG_BITSPERSAMPLE, &r.bits);
  TIFFGetField(tiff, TIFFTAG_COMPRESSION, &r.compression);
  TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &r.photometric);
  r.image.rows.assign(static_cast<size_t>(r.image.RowBytes()) * r.image.height, 0);
  for (uint32_t y = 0; y < r.image.height; ++y)
    if (TIFFReadScanline(tiff, r.image.Row(y), y, 0) != 1) {
      TIFFClose(tiff);
      return std::nullopt;
    }
  TIFFClose(tiff);
  return r;
}
