// The job record's image header and the heads-at-index rule.
#include "app/JobRecords.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using Header = uint8_t[EXPOSUREJOBSTRUCT::kImageHeaderBytes];

void PutWord(Header& h, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) h[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

TEST(JobImageHeader, HeaderWordsLandInTheirFieldsLittleEndian) {
  Header h{};
  std::memcpy(h, "KZ2abcde", 8);
  // The 21 words from offset 8 on.
  const uint32_t words[21] = {2540, 1270, 1001, 3000, 0xFFFFFFFDu, 7, 0x11223344u, 8, 768, 1024, 12, 0,
                              0x80000000u, 1, 0xA0, 0xA1, 778, 0xA3, 0xA4, 0xA5, 0xFFFFFFFFu};
  for (size_t i = 0; i < 21; ++i) PutWord(h, 8 + 4 * i, words[i]);

  EXPOSUREJOBSTRUCT job;
  SetText(job.fileName, "/jobs/plate.sbx");
  job.jobID = 5;
  SetImageHeader(job, h);

  EXPECT_EQ(std::memcmp(job.headerTag, "KZ2abcde", 8), 0);
  EXPECT_EQ(job.fileResolutionX, 2540);
  EXPECT_EQ(job.fileResolutionY, 1270);
  EXPECT_EQ(job.pixelsY, 1001);
  EXPECT_EQ(job.pixelsX, 3000);
  EXPECT_EQ(job.displacement, (PixelPoint{-3, 7})) << "words are signed";
  EXPECT_EQ(job.headerWords[0], 0x11223344);
  EXPECT_EQ(job.headerWords[1], 8);
  EXPECT_EQ(job.frameLines, 768);
  EXPECT_EQ(job.framePixels, 1024);
  EXPECT_EQ(job.allocation.imageCount, 12);
  EXPECT_EQ(job.allocation.secondHeadFirstImage, 0);
  EXPECT_EQ(job.allocation.middleLine, INT32_MIN);
  EXPECT_EQ(job.allocation.typing, 1);
  const int32_t tail[7] = {0xA0, 0xA1, 778, 0xA3, 0xA4, 0xA5, -1};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(job.headerTail[i], tail[i]) << i;
  // The rest of the record is not the header's.
  EXPECT_EQ(job.GetFileName(), "/jobs/plate.sbx");
  EXPECT_EQ(job.jobID, 5);
  EXPECT_EQ(job.flag1, 0);
  EXPECT_EQ(job.plateTypeBlock[0].lightTime, 0.0f);
}

TEST(JobSplitMode, HeadsToUseGiveTheHeadsAtTheIndex) {
  struct Case {
    int32_t headsToUse;
    int32_t splitMode;
  };
  const Case cases[] = {
      {EXPOSUREJOBSTRUCT::kFirstHead, 1},   {EXPOSUREJOBSTRUCT::kSecondHead, 1},
      {EXPOSUREJOBSTRUCT::kAnyHead, 2},     {EXPOSUREJOBSTRUCT::kNoSplit, 0},
      {0, 0},                               {1, 0},
      {EXPOSUREJOBSTRUCT::kNoHeadFound, 0}, {-1, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitModeOf(c.headsToUse), c.splitMode) << c.headsToUse;
}

}  // namespace
