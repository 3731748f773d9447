// SDF job files written byte by byte into the test's folder: header and record lengths,
// record defaults, chains, what reaches the job record, refused files that leave the job
// record as it was, and strip data reads.
#include "strips/jobfiles/SDFFileReader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "strips/jobfiles/OpenFileList.h"
#include "tests/support/JobFileTestSupport.h"
#include "tests/support/SbxSdfFixtures.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ThrownError.h"

namespace {

// The first line follows from the kind, for example 1600 for kind 16, so records of different
// kinds can also be told apart by it.
SdfRecordShape Record(int32_t kind, int32_t headId = 0) {
  SdfRecordShape r;
  r.fields.kind = kind;
  r.fields.lineCount = 768;
  r.fields.firstLine = 100 * kind;
  r.fields.headId = headId;
  return r;
}

SdfShape Shape(std::vector<SdfRecordShape> records) {
  SdfShape shape;
  shape.records = std::move(records);
  return shape;
}

// Walks the list until GetStripRecord returns false, so the result also shows how many records
// there are. The tests use the kinds as the records' names.
std::vector<int32_t> Kinds(const SDFFileReader& reader) {
  std::vector<int32_t> kinds;
  FILEINFO_STRIP_SCR_STRUCT r;
  for (int i = 0; reader.GetStripRecord(r, i); ++i) kinds.push_back(r.kind);
  return kinds;
}

class SDFFileReaderTest : public ::testing::Test {
 protected:
  // Runs when the body's readers are gone, so an entry still listed is a file left open. Clear
  // then keeps it from troubling the next test.
  void TearDown() override {
    EXPECT_TRUE(OpenFileList::Instance().Snapshot().empty());
    OpenFileList::Instance().Clear();
  }
  // Each call uses the same path, so a test that writes twice must first let go of the reader on
  // the earlier file.
  std::string Write(const SdfShape& shape) {
    const std::string path = env.Dir() + "/job.sdf";
    EXPECT_TRUE(WriteSdfFile(path, shape));
    return path;
  }
  // For contents that no shape can describe, such as a file of two bytes.
  std::string WriteBytes(const std::vector<uint8_t>& bytes) {
    const std::string path = env.Dir() + "/job.sdf";
    EXPECT_TRUE(fixtures::WriteBytes(path, bytes));
    return path;
  }
  // The code a construction threw (0 when it passed); the job record is checked to be
  // unchanged after a refusal.
  static int32_t Code(const std::string& path) {
    EXPOSUREJOBSTRUCT job = JobForFile(path);
    const EXPOSUREJOBSTRUCT before = job;
    // The reader lives only inside the lambda, so a file that passes is closed again before Code
    // returns.
    const std::optional<Error> e = Thrown([&] { SDFFileReader reader(&job, true); });
    if (e) {
      // Compares the whole record, so a single header value written before the refusal would show.
      EXPECT_EQ(std::memcmp(&job, &before, sizeof job), 0) << "code " << e->GetCode();
    }
    return e ? e->GetCode() : 0;
  }

  TestEnvironment env;
};

TEST_F(SDFFileReaderTest, HeaderLengths) {
  SdfShape longer = Shape({Record(50)});
  // Puts the first record's length word at 4 + 80 = 84. A reader that went on behind the 72 bytes
  // it decodes would look for it at 76.
  longer.headerLength = 80;  // 8 bytes skipped before the first record
  EXPOSUREJOBSTRUCT job = JobForFile(Write(longer));
  {
    // The block ends this reader before the file is written anew under the same path.
    SDFFileReader reader(&job, true);
    EXPECT_EQ(Kinds(reader), (std::vector<int32_t>{50}));
    EXPECT_EQ(reader.GetHeader().stripCount, 1u);
    EXPECT_EQ(reader.GetHeader().dmdLines, 768);
  }
  SdfShape shorter = Shape({Record(50), Record(51)});
  // The last field still inside is pixelsX at offsets 16 to 19. The strip count is cut off with
  // the rest, so the two records in the file are not read.
  shorter.headerLength = 20;  // offsets 20 to 71 stay 0: no test job, no strips
  // Set although it will not arrive: the expected 0 below then comes from the short header, not
  // from the shape.
  shorter.header.testJob = 1;
  job = JobForFile(Write(shorter));
  SDFFileReader reader(&job, true);
  EXPECT_EQ(reader.GetHeader().pixelsX, 2048);
  EXPECT_EQ(reader.GetHeader().testJob, 0);
  EXPECT_EQ(reader.GetHeader().stripCount, 0u);
  EXPECT_EQ(reader.GetHeader().flag, 0);
  EXPECT_EQ(reader.GetStripRecordCount(), 0u);
  // The fields cut off reach the job as 0 too, replacing what it held.
  EXPECT_EQ(job.framePixels, 0);
  EXPECT_EQ(job.frameLines, 0);
}

TEST_F(SDFFileReaderTest, Magic) {
  struct Case {
    // Three groups: exactly "SDF1" passes, other texts that start with "SDF" or "sdf" are a wrong
    // version (909), and the rest, mixed case included, is not such a file (908).
    const char* magic;
    int32_t code;
  } cases[] = {{"SDF1", 0}, {"sdf1", 909}, {"SDF2", 909}, {"sdfX", 909}, {"XDF1", 908}, {"SdF1", 908}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.magic);
    SdfShape shape = Shape({Record(50)});
    // Copies just the four characters, as the field has no room for a NUL.
    std::memcpy(shape.header.magic, c.magic, 4);
    EXPECT_EQ(Code(Write(shape)), c.code);
  }
  SdfShape three = Shape({});
  // The reader's fourth byte stays 0, so the text passes the three-letter check and fails the
  // comparison with "SDF1".
  three.headerLength = 3;  // "SDF" and then nothing
  EXPECT_EQ(Code(Write(three)), 909);
}

TEST_F(SDFFileReaderTest, RecordLengthsAndDefaults) {
  SdfRecordShape first = Record(50);
  // The second record then starts at 76 + 4 + 700 = 780; its values below come out right only if
  // the 92 extra bytes were passed over.
  first.length = 700;  // 608 read, 92 skipped
  first.fields.projectorPercent = 80.0f;
  SdfRecordShape second = Record(16, 1);
  // headId fills offsets 316 to 319, so the file's record ends directly behind it and
  // nextRecordOffset at 320 is the first field left out.
  second.length = 320;  // up to headId; the rest keeps its defaults
  second.fields.shiftX = -40;
  second.fields.dataLength = 12;
  second.fields.dataOffset = 34;
  second.fields.focusOffset = 5;
  second.fields.hasFileImage = 1;
  second.fields.lightFactor = 0.0f;
  second.fields.nextRecordOffset = 12345;  // beyond 320: not written
  // This and the other values beyond offset 320 differ from the defaults, so one that slipped
  // through would show.
  second.fields.firstDMDLine = 10;
  second.fields.usedDMDLines = 20;
  second.fields.correctionX = 30;
  second.fields.projectorPercent = 50.0f;
  SetText(second.fields.projectorValue, "77");
  SetText(second.fields.stripText, "strip two");
  EXPOSUREJOBSTRUCT job = JobForFile(Write(Shape({first, second})));
  SDFFileReader reader(&job, true);
  ASSERT_EQ(Kinds(reader), (std::vector<int32_t>{50, 16}));
  FILEINFO_STRIP_SCR_STRUCT r;
  ASSERT_TRUE(reader.GetStripRecord(r, 0));
  EXPECT_EQ(r.projectorPercent, 80.0f);
  EXPECT_STREQ(r.projectorValue, "-2");
  ASSERT_TRUE(reader.GetStripRecord(r, 1));
  EXPECT_EQ(r.lineCount, 768);
  // 100 * 16, from Record.
  EXPECT_EQ(r.firstLine, 1600);
  EXPECT_EQ(r.shiftX, -40);
  EXPECT_EQ(r.dataLength, 12u);
  EXPECT_EQ(r.dataOffset, 34u);
  EXPECT_STREQ(r.stripText, "strip two");
  EXPECT_EQ(r.focusOffset, 5);
  EXPECT_EQ(r.hasFileImage, 1);
  EXPECT_EQ(r.lightFactor, 0.0f);
  EXPECT_EQ(r.headId, 1);
  EXPECT_EQ(r.nextRecordOffset, 0u);
  EXPECT_EQ(r.firstDMDLine, -1);
  EXPECT_EQ(r.usedDMDLines, -1);
  EXPECT_EQ(r.testStripWord, 1);
  EXPECT_EQ(r.correctionX, 0);
  EXPECT_EQ(r.projectorPercent, 100.0f);
  EXPECT_STREQ(r.projectorValue, "-2");
  EXPECT_EQ(r.endWord, 0);
  // Two records have the indexes 0 and 1, so 2 is the first one outside; -1 must be caught before
  // it becomes a huge unsigned index.
  EXPECT_FALSE(reader.GetStripRecord(r, 2));
  EXPECT_FALSE(reader.GetStripRecord(r, -1));
}

TEST_F(SDFFileReaderTest, TextsThatFillTheirFieldsStillEnd) {
  SdfRecordShape record = Record(50);
  // Fills all 260 bytes and leaves no NUL. The reader puts one in the last byte, so 259 characters
  // remain.
  std::memset(record.fields.stripText, 'S', sizeof record.fields.stripText);
  std::memset(record.fields.projectorValue, '7', sizeof record.fields.projectorValue);
  EXPOSUREJOBSTRUCT job = JobForFile(Write(Shape({record})));
  SDFFileReader reader(&job, true);
  FILEINFO_STRIP_SCR_STRUCT r;
  ASSERT_TRUE(reader.GetStripRecord(r, 0));
  EXPECT_EQ(std::string(r.stripText), std::string(259, 'S'));
  EXPECT_EQ(std::string(r.projectorValue), std::string(259, '7'));
}

// The chain, not the file order, gives the order of the records; 0 goes on directly
// behind a record.
TEST_F(SDFFileReaderTest, ChainedRecordsComeInChainOrder) {
  // A length word and a body. Records of full length therefore start at 76, 688, 1300 and 1912.
  constexpr uint32_t kRecord = 4 + 608;
  constexpr uint32_t kFirst = 4 + 72;
  SdfRecordShape a = Record(1), b = Record(2), c = Record(3), d = Record(4);
  // 76 + 2 * 612 = 1300, the third record in the file.
  a.fields.nextRecordOffset = kFirst + 2 * kRecord;  // a -> c
  c.fields.nextRecordOffset = kFirst + kRecord;      // c -> b
  b.fields.nextRecordOffset = kFirst + 3 * kRecord;  // b -> d
  EXPOSUREJOBSTRUCT job = JobForFile(Write(Shape({a, b, c, d})));
  {
    SDFFileReader reader(&job, true);
    EXPECT_EQ(Kinds(reader), (std::vector<int32_t>{1, 3, 2, 4}));
  }
  SdfShape behind = Shape({a, b, c, Record(5)});
  // With 0 the chain goes on at 76 + 612 = 688, where b stands.
  behind.records[0].fields.nextRecordOffset = 0;
  // Leads to 76 + 3 * 612 = 1912. The offset in c is still set, but c is not visited, so it has no
  // effect.
  behind.records[1].fields.nextRecordOffset = kFirst + 3 * kRecord;  // b skips c
  // Four records are in the file, but the chain visits only three of them.
  behind.stripCount = 3;
  job = JobForFile(Write(behind));
  SDFFileReader reader(&job, true);
  EXPECT_EQ(Kinds(reader), (std::vector<int32_t>{1, 2, 5}));
}

TEST_F(SDFFileReaderTest, StripsForBothHeadsWithoutPerHeadStrips) {
  SdfShape shape = Shape({Record(50, 0), Record(50, 1), Record(50, 9999)});
  // The file's records stay the same; only the header word changes. With 0 all three head ids are
  // replaced, with 1 they come out as written.
  for (int32_t perHead : {1, 0}) {
    SCOPED_TRACE(perHead);
    shape.header.perHeadStrips = perHead;
    EXPOSUREJOBSTRUCT job = JobForFile(Write(shape));
    SDFFileReader reader(&job, true);
    std::vector<int32_t> heads;
    FILEINFO_STRIP_SCR_STRUCT r;
    for (int i = 0; reader.GetStripRecord(r, i); ++i) heads.push_back(r.headId);
    EXPECT_EQ(heads, perHead == 0 ? (std::vector<int32_t>{9999, 9999, 9999}) : (std::vector<int32_t>{0, 1, 9999}));
  }
}

TEST_F(SDFFileReaderTest, TheHeaderGoesIntoTheJob) {
  SdfShape shape = Shape({Record(50)});
  shape.header.fileResolutionX = 1200;
  shape.header.fileResolutionY = 2400;
  shape.header.pixelsY = 8000;
  shape.header.pixelsX = 6000;
  shape.header.dmdPixels = 1016;
  shape.header.dmdLines = 760;
  // Any non-zero value becomes 1 in the job, hence 3 here and 1 below.
  shape.header.flag = 3;
  shape.header.displacementYFirstHead = 11;
  shape.header.displacementYSecondHead = 22;
  EXPOSUREJOBSTRUCT job = JobForFile(Write(shape));
  // Set beforehand to show that the reader adds its flag and does not replace the ones already
  // there.
  job.jobFlags = EXPOSUREJOBSTRUCT::kJobFlagOverlay;
  // The neighbour of the one tail word the reader writes; it must keep its 5.
  job.headerTail[1] = 5;
  // Opens in the other handler mode than most tests here; the values in the job do not depend on
  // it.
  SDFFileReader reader(&job, false);
  EXPECT_EQ(job.fileResolutionX, 1200);
  EXPECT_EQ(job.fileResolutionY, 2400);
  EXPECT_EQ(job.pixelsY, 8000);
  EXPECT_EQ(job.pixelsX, 6000);
  EXPECT_EQ(job.framePixels, 1016);
  EXPECT_EQ(job.frameLines, 760);
  EXPECT_EQ(job.sdfHeaderFlag, 1);
  EXPECT_EQ(job.headerTail[2], 778);  // the image header's word at offset 72
  EXPECT_EQ(job.headerTail[1], 5);
  EXPECT_EQ(job.isSbx, 1);
  EXPECT_EQ(job.jobFlags, EXPOSUREJOBSTRUCT::kJobFlagOverlay | EXPOSUREJOBSTRUCT::kJobFlagOwnHeadDisplacement);
  // This job is not one of the second head, so the first head's 11 is taken and 22 is ignored.
  EXPECT_EQ(job.displacement.y, 11);
  EXPECT_EQ(job.GetFileName(), env.Dir() + "/job.sdf");
}

TEST_F(SDFFileReaderTest, FileKindsAndTestSteps) {
  // Kind 5 turns into 2 and blanks the overlay texts, test steps turn any kind into 3, and other
  // kinds pass unchanged. With both, as in 5 with 2 steps, the kind is 3 and the texts are still
  // "0".
  struct Case {
    int32_t fileKind;
    int32_t testSteps;
    int32_t wantKind;
    const char* wantOverlay;
  } cases[] = {{1, 0, 1, "ov.tif"}, {4, 0, 4, "ov.tif"}, {5, 0, 2, "0"}, {5, 2, 3, "0"}, {1, 1, 3, "ov.tif"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.fileKind) + " / " + std::to_string(c.testSteps));
    SdfShape shape = Shape({});
    shape.header.fileKind = c.fileKind;
    EXPOSUREJOBSTRUCT job = JobForFile(Write(shape));
    job.alternative.stripsPerStep = c.testSteps;
    // Both heads get a real name first, so a "0" that reached only one of them would be noticed.
    SetText(job.plateTypeBlock[0].overlayName, "ov.tif");
    SetText(job.plateTypeBlock[1].overlayName, "ov.tif");
    SDFFileReader reader(&job, true);
    EXPECT_EQ(job.isSbx, c.wantKind);
    EXPECT_EQ(GetText(job.plateTypeBlock[0].overlayName), c.wantOverlay);
    EXPECT_EQ(GetText(job.plateTypeBlock[1].overlayName), c.wantOverlay);
  }
}

TEST_F(SDFFileReaderTest, DisplacementsPerHead) {
  struct Case {
    // The sign picks the head: 12 gives 12 and 0, -12 gives 0 and 12. The smallest int has no
    // positive counterpart, so it gives the largest one. Selections 1 and 9 take the second head's
    // y of 64; the others take 60.
    int32_t connected;
    int32_t head;  // the job's head selection
    int32_t first, second, y;
  } cases[] = {
      {-12, 0, 0, 12, 60},
      {12, 8, 12, 0, 60},
      {0, 9999, 0, 0, 60},
      {5, 1, 5, 0, 64},
      {5, 9, 5, 0, 64},
      {std::numeric_limits<int32_t>::min(), 0, 0, std::numeric_limits<int32_t>::max(), 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.connected) + " head " + std::to_string(c.head));
    SdfShape shape = Shape({});
    shape.header.connectedHeadDisplacement = c.connected;
    shape.header.displacementYFirstHead = 60;
    shape.header.displacementYSecondHead = 64;
    EXPOSUREJOBSTRUCT job = JobForFile(Write(shape));
    job.headSelection = c.head;
    // A value from before; where the header gives the second head nothing, it must become 0 and
    // not stay 99.
    job.plateTypeBlock[1].connectedHeadDisplacement = 99;
    SDFFileReader reader(&job, true);
    EXPECT_EQ(job.plateTypeBlock[0].connectedHeadDisplacement, c.first);
    EXPECT_EQ(job.plateTypeBlock[1].connectedHeadDisplacement, c.second);
    EXPECT_EQ(job.displacement.y, c.y);
  }
}

TEST_F(SDFFileReaderTest, RefusedFilesLeaveTheJobAndTheListAlone) {
  constexpr uint32_t kFirst = 4 + 72;
  constexpr uint32_t kRecord = 4 + 608;
  // Builds a valid file and then overwrites the word at one absolute offset, so the single change
  // is what gets the file refused.
  auto patched = [](SdfShape shape, size_t at, uint32_t word) {
    std::vector<uint8_t> bytes = SdfFileBytes(shape);
    fixtures::PutWord(bytes, at, word);
    return bytes;
  };
  SdfShape two = Shape({Record(1), Record(2)});
  SdfShape loop = two;
  // The third step starts at 76 again, where a record is already taken.
  loop.records[1].fields.nextRecordOffset = kFirst;  // back to the first
  // Without a third step the offset in the second record would not be followed, and the file would
  // pass.
  loop.stripCount = 3;
  SdfShape inside = Shape({Record(1)});  // the next record (R = 0) starts in the first's tail
  // 76 + 600 = 676, while the first record reaches to 688. The word there is 0, part of the text's
  // unused end, so the length check passes and only the overlap can refuse it.
  inside.records[0].fields.nextRecordOffset = kFirst + 600;
  inside.stripCount = 2;
  SdfShape cut = two;
  // One missing byte makes the last record's length reach beyond the end.
  cut.sizeChange = -1;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"stripCount beyond the records", [&] {
         SdfShape more = two;
         // Two records end the file at 76 + 2 * 612 = 1300, and 3 is far below 1300 / 4, so the
         // count passes the early bound. The refusal comes when the third length word is looked
         // for at 1300.
         more.stripCount = 3;
         return SdfFileBytes(more);
       }()},
      {"stripCount above size / 4", patched(two, 4 + 24, 0xFFFFFFFF)},
      {"header length beyond the file", patched(two, 0, 0xFFFFFFF0)},
      {"record length beyond the file", patched(two, kFirst + kRecord, 0x7FFFFFFF)},
      {"last record cut", SdfFileBytes(cut)},
      {"chain back to a record", SdfFileBytes(loop)},
      {"records overlap", SdfFileBytes(inside)},
      {"chain beyond the file", patched(two, kFirst + 4 + 320, 0xFFFFFFF0)},
      {"no header length", {1, 0}},
      {"header cut", patched(Shape({}), 0, 72 + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes the count of 908 entries below that of this case alone.
    ErrorList::Instance().Clear();
    EXPECT_EQ(Code(WriteBytes(c.bytes)), 908);
    const std::vector<Error> reported = TestEnvironment::ListEntries(908);
    // One refusal must report once, although the handler is also torn down on the way out.
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].GetLevel(), Error::FATAL);
    EXPECT_EQ(reported[0].GetJobID(), -1);
    EXPECT_EQ(reported[0].GetInfo(), "");
    EXPECT_TRUE(OpenFileList::Instance().Snapshot().empty());
  }
  // The same files whole pass.
  EXPECT_EQ(Code(WriteBytes(SdfFileBytes(two))), 0);
  // 76 + 612 = 688 is where the second record stands anyway, so an explicit offset to the next
  // place must work like 0.
  SdfShape inOrder = two;
  inOrder.records[0].fields.nextRecordOffset = kFirst + kRecord;
  EXPECT_EQ(Code(WriteBytes(SdfFileBytes(inOrder))), 0);
}

TEST_F(SDFFileReaderTest, AFileTheHandlerDoesNotOpenIsNotOpen) {
  // The name decides, not the content: with no descriptor the constructor stops with 907 before it
  // reads anything.
  TestEnvironment::WriteFile(env.Dir() + "/job.dat", "SDF1");
  EXPECT_EQ(Code(env.Dir() + "/job.dat"), 907);
}

TEST_F(SDFFileReaderTest, StripDataIsReadWithinTheFileAndTheBuffer) {
  const std::vector<uint8_t> image = {9, 8, 7, 6, 5, 4, 3, 2, 1};
  SdfShape shape = Shape({Record(50), Record(50), Record(50)});
  // The three records end at 76 + 3 * 612 = 1912, so the image lies apart from them and is found
  // only through its offset. The file ends at 4009.
  constexpr uint32_t kData = 4000;
  shape.data.push_back({kData, image});
  shape.records[0].fields.dataOffset = kData;
  shape.records[0].fields.dataLength = static_cast<uint32_t>(image.size());
  // 5000 is past 4009, so even a short length cannot be read.
  shape.records[1].fields.dataOffset = kData + 1000;  // beyond the end
  shape.records[1].fields.dataLength = 4;
  shape.records[2].fields.dataOffset = kData;
  shape.records[2].fields.dataLength = 0xFFFFFFF0;  // beyond the end and any buffer
  // The job id 17 comes back in the warnings checked below.
  EXPOSUREJOBSTRUCT job = JobForFile(Write(shape), 17);
  SDFFileReader reader(&job, true);
  EXPECT_EQ(reader.GetFileSize(), kData + image.size());
  FILEINFO_STRIP_SCR_STRUCT r;
  ASSERT_TRUE(reader.GetStripRecord(r, 0));
  for (int pass = 0; pass < 2; ++pass) {  // no file position to lose
    std::vector<uint8_t> buffer(image.size(), 0);
    EXPECT_TRUE(reader.ReadStripData(r, buffer.data(), buffer.size()));
    EXPECT_EQ(buffer, image);
  }
  // Still at the start after the header, the records and two data reads, as they all name their
  // own offsets.
  EXPECT_EQ(::lseek(reader.GetFileHandle(), 0, SEEK_CUR), 0);
  EXPECT_TRUE(TestEnvironment::ListEntries(2029).empty());

  struct Case {
    const char* name;
    int index;
    size_t bufferSize;
    const char* offset;
  } cases[] = {{"beyond the end", 1, 64, "5000"}, {"beyond the file", 2, 64, "4000"}, {"beyond the buffer", 0, 8, "4000"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorList::Instance().Clear();
    ASSERT_TRUE(reader.GetStripRecord(r, c.index));
    // Filled with a mark that is not in the image, so a byte written by a refused read would be
    // seen.
    std::vector<uint8_t> buffer(c.bufferSize, 0xEE);
    EXPECT_FALSE(reader.ReadStripData(r, buffer.data(), c.bufferSize));
    EXPECT_EQ(buffer, std::vector<uint8_t>(c.bufferSize, 0xEE));  // nothing read
    const std::vector<Error> warnings = TestEnvironment::ListEntries(2029);
    ASSERT_EQ(warnings.size(), 1u);
    // The text ends in a blank behind the file name, which the comparison includes.
    EXPECT_EQ(warnings[0].GetInfo(),
              std::string("Unable to read data with offset ") + c.offset + " from SDF-File: " + env.Dir() + "/job.sdf ");
    EXPECT_EQ(warnings[0].GetLevel(), Error::WARNING);
    EXPECT_EQ(warnings[0].GetJobID(), 17);
  }
  ErrorList::Instance().Clear();
  // Record 0 would fit into 64 bytes, so the null buffer is the only reason left for the refusal.
  ASSERT_TRUE(reader.GetStripRecord(r, 0));
  EXPECT_FALSE(reader.ReadStripData(r, nullptr, 64));  // no buffer: nothing, no report
  EXPECT_TRUE(TestEnvironment::ListEntries(2029).empty());
}

}  // namespace
