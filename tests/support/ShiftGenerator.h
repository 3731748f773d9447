// ShiftGenerator: a print shop's shift of TIFF job files, made from a seed so that every
// run of a test sees the same shift: bilevel images of several sizes (widths that are no
// multiple of 8), each written with one of libtiff's bilevel codecs (G4, LZW, PackBits,
// none) and either photometric form, for the first head, the second or both; a share of
// them in the hot folder whose exporter follows them with job tickets; and bad files among
// them (a TIFF cut inside its data, a TIFF of width 0, a file removed while it grows).
// Arrivals writes the files as a sender does, one step at a time: first a third of the
// bytes, then two thirds, then the whole file. For tests that link libtiff. Header-only.
#pragma once
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "sim/world/PlateImage.h"
#include "tests/support/TiffTestFiles.h"

namespace shift {

enum class Fault {
  None,
  Truncated,            // uncompressed, its one strip cut in half (the directory is whole)
  ZeroWidth,            // a directory of width 0
  RemovedWhileGrowing,  // removed after its second write, never complete
};

struct ShiftJob {
  std::string name;    // the file's name
  std::string folder;  // the hot folder it arrives in
  bool ticketed = false;  // in the folder whose exporter writes job tickets
  Fault fault = Fault::None;
  TiffImage image;  // what a good job shows on the plate
  TiffWriteShape shape;
  int32_t id = 0;
  int32_t head = 0;  // 0 the first, 1 the second, 9999 split between both
  int64_t arrivalStep = 0;  // the step of its first write
  std::vector<uint8_t> bytes;  // the whole file

  std::string Path() const { return folder + "/" + name; }
  bool Good() const { return fault == Fault::None; }
};

struct ShiftMix {
  uint32_t seed = 1;
  int goodJobs = 10;
  std::vector<Fault> faults;  // one bad job each, mixed in among the good ones
  std::string plainFolder;     // the hot folder without an exporter
  std::string ticketFolder;    // the one with the XML exporter: every third job
  // Sizes as columns (plate Y) x rows (plate X), for jobs of one head; a split job is as
  // wide as both heads' bands need.
  std::vector<std::pair<uint32_t, uint32_t>> sizes = {{551, 851}, {1001, 1000}, {403, 3001}, {1203, 601}};
  std::pair<uint32_t, uint32_t> splitSize = {8001, 601};
  // The head selections the jobs take in turn: 0 the first, 1 the second, 9999 both.
  std::vector<int32_t> heads = {0, 1, 9999};
  int firstId = 1;
  int64_t minGap = 3, maxGap = 12;  // steps between two arrivals
};

// image with every pixel inside its width flipped: what a min-is-black file of image's
// bits shows (a lit mirror is a black pixel).
inline TiffImage Inverted(TiffImage image) {
  for (uint32_t y = 0; y < image.height; ++y)
    for (uint32_t x = 0; x < image.width; ++x) {
      uint8_t& byte = image.Row(y)[x / 8];
      byte = static_cast<uint8_t>(byte ^ (0x80u >> (x % 8)));
    }
  return image;
}

// The bytes of a file that a writer made at a scratch path (then removed).
inline std::vector<uint8_t> BytesOf(const std::string& scratch) {
  std::vector<uint8_t> bytes = ReadFileBytes(scratch);
  std::error_code ignored;
  std::filesystem::remove(scratch, ignored);
  return bytes;
}

// The shift of mix, in the order the files arrive; scratch: a folder outside the hot
// folders where libtiff writes each file first. A job whose bytes could not be made has
// none (the caller checks).
inline std::vector<ShiftJob> MakeShift(const ShiftMix& mix, const std::string& scratch) {
  std::mt19937 rng(mix.seed);
  const int total = mix.goodJobs + static_cast<int>(mix.faults.size());
  // Where the bad ones go: spread over the shift, never first (a shift starts well).
  std::vector<int> badAt;
  for (size_t f = 0; f < mix.faults.size(); ++f)
    badAt.push_back(static_cast<int>(1 + (f + 1) * static_cast<size_t>(total - 1) / (mix.faults.size() + 1)));
  static constexpr uint16_t kCodecs[] = {COMPRESSION_CCITTFAX4, COMPRESSION_LZW, COMPRESSION_PACKBITS,
                                         COMPRESSION_NONE};
  std::vector<ShiftJob> jobs;
  int64_t step = 0;
  size_t nextFault = 0;
  for (int n = 0; n < total; ++n) {
    ShiftJob job;
    job.id = mix.firstId + n;
    job.ticketed = n % 3 == 2;
    job.folder = job.ticketed ? mix.ticketFolder : mix.plainFolder;
    job.arrivalStep = step;
    step += mix.minGap + static_cast<int64_t>(rng() % static_cast<uint32_t>(mix.maxGap - mix.minGap + 1));
    const bool bad = nextFault < mix.faults.size() && badAt[nextFault] == n;
    job.fault = bad ? mix.faults[nextFault++] : Fault::None;
    const size_t turns = mix.heads.size();
    job.head = mix.heads[(static_cast<size_t>(n) + static_cast<size_t>(n) / turns) % turns];
    const auto [columns, rows] = job.head == 9999 ? mix.splitSize : mix.sizes[rng() % mix.sizes.size()];
    job.shape.compression = kCodecs[static_cast<size_t>(n) % 4];
    job.shape.photometric = (n / 4) % 2 == 0 ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK;
    job.shape.rowsPerStrip = rng() % 2 == 0 ? 0 : 64 + rng() % 512;
    job.name = "shift-" + std::to_string(job.id) + ".tif";
    const std::string at = scratch + "/" + job.name;
    switch (job.fault) {
      case Fault::None:
      case Fault::RemovedWhileGrowing:
        job.image = MakeTestImage(columns, rows, mix.seed * 1000 + static_cast<uint32_t>(n));
        if (WriteTiffImage(at, job.image, job.shape)) job.bytes = BytesOf(at);
        if (job.shape.photometric == PHOTOMETRIC_MINISBLACK) job.image = Inverted(job.image);
        break;
      case Fault::Truncated: {
        job.image = MakeTestImage(columns, rows, mix.seed * 1000 + static_cast<uint32_t>(n));
        job.shape = {COMPRESSION_NONE, PHOTOMETRIC_MINISWHITE, 0, 2540.0f};
        RawTiffWriter raw;
        raw.Bilevel(columns, rows, COMPRESSION_NONE).Data(job.image.rows);
        job.bytes = raw.Bytes();
        job.bytes.resize(job.bytes.size() - job.image.rows.size() / 2);
        break;
      }
      case Fault::ZeroWidth: {
        RawTiffWriter raw;
        raw.Bilevel(0, rows, COMPRESSION_NONE).Data(std::vector<uint8_t>(rows, 0));
        job.bytes = raw.Bytes();
        break;
      }
    }
    jobs.push_back(std::move(job));
  }
  return jobs;
}

// Writes a shift's files into their hot folders as they arrive: at its arrival step a
// file gets its first third, a step later two thirds, a step after that the rest; a file
// removed while growing is removed in place of its last write.
class Arrivals {
 public:
  explicit Arrivals(const std::vector<ShiftJob>& jobs) : jobs_(jobs) {}

  // One step; false when a write failed (error says which).
  bool Step() {
    for (const ShiftJob& job : jobs_) {
      const int64_t phase = step_ - job.arrivalStep;
      if (phase < 0 || phase > 2) continue;
      if (phase == 2 && job.fault == Fault::RemovedWhileGrowing) {
        std::error_code ignored;
        std::filesystem::remove(job.Path(), ignored);
        ++removed_;
        continue;
      }
      const size_t upTo = phase == 2 ? job.bytes.size() : job.bytes.size() * static_cast<size_t>(phase + 1) / 3;
      const size_t from = phase == 0 ? 0 : job.bytes.size() * static_cast<size_t>(phase) / 3;
      std::ofstream out(job.Path(), std::ios::binary | (phase == 0 ? std::ios::trunc : std::ios::app));
      out.write(reinterpret_cast<const char*>(job.bytes.data() + from), static_cast<std::streamsize>(upTo - from));
      if (!out) {
        error_ = "could not write " + job.Path();
        return false;
      }
      if (phase == 0) ++written_;
      if (phase == 2) complete_.push_back(job.Path());
    }
    ++step_;
    return true;
  }

  // Every file has had all its writes.
  bool Done() const {
    return std::all_of(jobs_.begin(), jobs_.end(), [&](const ShiftJob& j) { return step_ > j.arrivalStep + 2; });
  }
  // Whether the file at path has had its last write.
  bool Complete(const std::string& path) const {
    return std::find(complete_.begin(), complete_.end(), path) != complete_.end();
  }
  int64_t Written() const { return written_; }  // files begun
  int64_t Removed() const { return removed_; }  // files removed while growing
  const std::string& Error() const { return error_; }

 private:
  const std::vector<ShiftJob>& jobs_;
  int64_t step_ = 0;
  int64_t written_ = 0;
  int64_t removed_ = 0;
  std::vector<std::string> complete_;
  std::string error_;
};

}  // namespace shift
