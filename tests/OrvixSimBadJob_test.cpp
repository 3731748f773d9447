// Jobs that go wrong, sent over the GUI link to orvix-sim as a real process: a TIFF whose
// data is cut off after its first band ends as a failed job (the error path's 2022 and
// 712, its file in the failed folder, no more of it exposed than the band it had), and
// a job behind a missing or unreadable one in the same 1550 list is still exposed, bit
// for bit, while the bad one is named and its file left where it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/Polling.h"
#include "tests/support/SanitizedBuild.h"
#include "tests/support/OrvixSimRunTest.h"
#include "tests/support/SimJobRun.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/TiffTestFiles.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr int64_t kExposeBoundMs = 180000;
constexpr uint32_t kBandRows = 1024;  // one strip of the micromirror's pixels along X

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// An uncompressed little-endian TIFF of two bands whose second band's data lies at the
// file's last 16 bytes, as in a file cut off behind its first band: libtiff opens it
// and reads the first band, and the second fails with a read error. False when the file
// is not laid out so.
bool CutAfterFirstBand(const std::string& path) {
  std::vector<uint8_t> bytes = ReadFileBytes(path);
  if (bytes.size() < 64 || bytes[0] != 'I' || bytes[1] != 'I') return false;
  const size_t ifd = Le32(bytes, 4);
  if (ifd + 2 > bytes.size()) return false;
  const size_t entries = bytes[ifd] | (bytes[ifd + 1] << 8);
  for (size_t e = 0; e < entries; ++e) {
    const size_t at = ifd + 2 + 12 * e;
    if (at + 12 > bytes.size()) return false;
    const uint32_t tag = bytes[at] | (bytes[at + 1] << 8), type = bytes[at + 2] | (bytes[at + 3] << 8);
    if (tag != 273) continue;  // the strip offsets
    if (type != 4 || Le32(bytes, at + 4) != 2) return false;
    const size_t second = Le32(bytes, at + 8) + 4;
    if (second + 4 > bytes.size()) return false;
    const uint32_t cut = static_cast<uint32_t>(bytes.size() - 16);
    std::memcpy(&bytes[second], &cut, 4);  // a little-endian host, as the file
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
  }
  return false;
}

class OrvixSimBadJobTest : public simjob::OrvixSimRunTest {
 protected:
  // The entries of code naming job id (the entry's job-id element holds it).
  std::vector<std::string> EntriesOfJob(int32_t code, int32_t id) {
    std::vector<std::string> found;
    for (const std::string& e : gui->EntriesOfCode(code))
      if (e.find(";" + std::to_string(id) + ";") != std::string::npos ||
          e.find(" " + std::to_string(id) + ";") != std::string::npos)
        found.push_back(e);
    return found;
  }

  void ExposeBehind(const std::string& what, bool missing, int net);
};

TEST_F(OrvixSimBadJobTest, ATiffCutAfterItsFirstBandEndsAsAFailedJob) {
  ASSERT_NO_FATAL_FAILURE(Start(154));
  const TiffImage image = MakeTestImage(600, 1800, 71);
  const simjob::JobText job = Job("cut.tif", image, 7101, 0, {COMPRESSION_NONE, PHOTOMETRIC_MINISWHITE, kBandRows, 2540.0f});
  ASSERT_TRUE(CutAfterFirstBand(job.file));
  ASSERT_EQ(gui->Expose({simjob::Text(job)}, kExposeBoundMs), "") << run->Output();
  EXPECT_THAT(gui->EntriesOfCode(900), Not(IsEmpty())) << "the file did not fail as it was read";
  EXPECT_THAT(EntriesOfJob(2022, 7101), Not(IsEmpty()));
  EXPECT_THAT(EntriesOfJob(712, 7101), Not(IsEmpty()));
  EXPECT_EQ(gui->Last().exposedJobs, 1);
  EXPECT_TRUE(Eventually([&] { return fs::exists(jobs + "/failed/cut.tif"); })) << run->Output();
  EXPECT_FALSE(fs::exists(jobs + "/done/cut.tif"));
  EXPECT_THAT(gui->EntriesOfCode(3520), Not(IsEmpty()));
  // Of the job no more than its first band reached a plate.
  if (run->WaitFor("orvix-sim: plate 1 written to", 5000)) {
    ASSERT_TRUE(run->WaitFor("\n", 1000));
    for (const simjob::WrittenPlate& written : simjob::WrittenPlates(run->Output())) {
      const std::optional<TiffImage> plate = simjob::ReadTiff(written.path);
      ASSERT_TRUE(plate.has_value()) << written.path;
      EXPECT_LE(plate->height, kBandRows) << written.path;
    }
  }
}

// [bad, good] in one 1550 list: the bad job is named and refused, its file stays; the
// good one is exposed bit for bit and moved to the first target.
void OrvixSimBadJobTest::ExposeBehind(const std::string& what, bool missing, int net) {
  ASSERT_NO_FATAL_FAILURE(Start(net));
  const std::string badName = what + ".tif";
  const std::string goodName = "good-" + what + ".tif";
  simjob::JobText bad = Job(badName, MakeTestImage(64, 64, 1), 7201);
  if (missing)
    fs::remove(bad.file);
  else
    std::ofstream(bad.file, std::ios::binary | std::ios::trunc) << "no image in here";
  const TiffImage image = MakeTestImage(600, 1000, 72);
  const simjob::JobText good = Job(goodName, image, 7202);
  ASSERT_EQ(gui->Expose({simjob::Text(bad), simjob::Text(good)}, kExposeBoundMs), "") << run->Output();

  EXPECT_THAT(gui->EntriesWith("Job " + bad.file + " with jobid 7201 refused"), Not(IsEmpty()));
  EXPECT_EQ(gui->Last().exposedJobs, 1);
  for (int32_t code : {2022, 712}) EXPECT_THAT(gui->EntriesOfCode(code), IsEmpty()) << code;
  EXPECT_TRUE(Eventually([&] { return fs::exists(jobs + "/done/" + goodName); })) << run->Output();
  EXPECT_FALSE(fs::exists(jobs + "/failed/" + goodName));
  EXPECT_EQ(fs::exists(bad.file), !missing);
  EXPECT_FALSE(fs::exists(jobs + "/done/" + badName));
  EXPECT_FALSE(fs::exists(jobs + "/failed/" + badName));
  ExpectThePlateIs(image);
  EXPECT_THAT(run->Output(), HasSubstr(" 0 cells where windows disagreed"));
}

TEST_F(OrvixSimBadJobTest, AGoodJobBehindAMissingOneInTheSameListIsExposed) { ExposeBehind("missing", true, 155); }

TEST_F(OrvixSimBadJobTest, AGoodJobBehindABrokenOneInTheSameListIsExposed) { ExposeBehind("broken", false, 156); }

}  // namespace
