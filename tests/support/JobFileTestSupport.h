// What tests of job-file code need: a job record naming a file, and test TIFF files
// written by libtiff itself: bilevel images (one bit per pixel, 0 white) with optional
// private tags of byte data, as job files carry them. For tests that link libtiff (the
// job-file libraries do). Header-only.
#pragma once
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "app/JobRecords.h"

// A job record for the file at path.
inline EXPOSUREJOBSTRUCT JobForFile(const std::string& path, int32_t jobId = 42) {
  EXPOSUREJOBSTRUCT job;
  job.jobID = jobId;
  SetText(job.fileName, path);
  return job;
}

struct TestTiffShape {
  uint32_t width = 64;
  uint32_t height = 16;
  uint32_t resolution = 1270;           // dpi in X and Y
  std::vector<uint32_t> privateTags;    // each written with four bytes of data
  std::vector<uint8_t> blackRows;       // rows filled black
};

// Writes the image; false when libtiff refuses.
inline bool WriteTestTiff(const std::string& path, const TestTiffShape& shape = {}) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  if (tiff == nullptr) return false;
  std::vector<TIFFFieldInfo> fields;
  std::vector<std::string> names;
  names.reserve(shape.privateTags.size());
  for (uint32_t tag : shape.privateTags) {
    names.push_back("Private" + std::to_string(tag));
    fields.push_back(TIFFFieldInfo{tag, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_BYTE, FIELD_CUSTOM, 1, 1,
                                   const_cast<char*>(names.back().c_str())});
  }
  if (!fields.empty() && TIFFMergeFieldInfo(tiff, fields.data(), static_cast<uint32_t>(fields.size())) != 0) {
    TIFFClose(tiff);
    return false;
  }
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, shape.width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, shape.height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, shape.height);
  TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(shape.resolution));
  TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(shape.resolution));
  const uint8_t data[4] = {1, 2, 3, 4};
  for (uint32_t tag : shape.privateTags) TIFFSetField(tiff, tag, 4, data);
  std::vector<uint8_t> row((shape.width + 7) / 8);
  bool ok = true;
  for (uint32_t y = 0; y < shape.height && ok; ++y) {
    bool black = false;
    for (uint8_t r : shape.blackRows) black = black || r == y;
    std::fill(row.begin(), row.end(), black ? 0xFF : 0x00);
    ok = TIFFWriteScanline(tiff, row.data(), y, 0) == 1;
  }
  TIFFClose(tiff);
  return ok;
}
