// TiffImage: a bilevel image as the plate rebuild makes it and as the test job files
// hold it, and its writer through libtiff in any bilevel codec, photometric
// interpretation and rows per strip. Header-only, for code that links libtiff: the
// simulated machine (the plates it writes) and the tests (their job files).
#pragma once
#include <tiffio.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

// A bilevel image as it is stored: rows of (width + 7) / 8 bytes, first pixel in the
// most significant bit, pad bits 0.
struct TiffImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rows;

  int64_t RowBytes() const { return (static_cast<int64_t>(width) + 7) / 8; }
  uint8_t* Row(uint32_t y) { return rows.data() + y * RowBytes(); }
  const uint8_t* Row(uint32_t y) const { return rows.data() + y * RowBytes(); }
  bool Pixel(uint32_t y, uint32_t x) const { return (Row(y)[x / 8] & (0x80 >> (x % 8))) != 0; }
  void Set(uint32_t y, uint32_t x) { Row(y)[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8)); }
};

struct TiffWriteShape {
  uint16_t compression = COMPRESSION_NONE;
  uint16_t photometric = PHOTOMETRIC_MINISWHITE;
  uint32_t rowsPerStrip = 0;  // 0: one strip
  float resolution = 2540.0f;
};

// Writes image with libtiff; false when libtiff refuses.
inline bool WriteTiffImage(const std::string& path, const TiffImage& image, const TiffWriteShape& shape = {}) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) return false;
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, image.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, image.height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, shape.compression);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, shape.photometric);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, shape.rowsPerStrip == 0 ? image.height : shape.rowsPerStrip);
  TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  TIFFSetField(tiff, TIFFTAG_XRESOLUTION, shape.resolution);
  TIFFSetField(tiff, TIFFTAG_YRESOLUTION, shape.resolution);
  if (shape.compression == COMPRESSION_CCITTFAX3) TIFFSetField(tiff, TIFFTAG_GROUP3OPTIONS, GROUP3OPT_2DENCODING);
  std::vector<uint8_t> row(static_cast<size_t>(image.RowBytes()));
  bool ok = true;
  for (uint32_t y = 0; y < image.height && ok; ++y) {
    std::memcpy(row.data(), image.Row(y), row.size());  // libtiff may change the row it encodes
    ok = TIFFWriteScanline(tiff, row.data(), y, 0) == 1;
  }
  TIFFClose(tiff);
  return ok;
}
