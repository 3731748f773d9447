#include "strips/UploadBuffers.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/ManualPacer.h"
#include "tests/support/TestEnvironment.h"

namespace {

int32_t CodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Error& e) {
    return e.GetCode();
  }
  return 0;
}

TEST(UploadBuffers, InstructionEntriesAreZeroedAndTheCountBounded) {
  TestEnvironment env;
  InstructionBufferStruct buffer;
  buffer.Allocate(3);
  ASSERT_TRUE(buffer.entries);
  EXPECT_EQ(buffer.count, 3u);
  for (uint32_t i = 0; i < 3; ++i)
    for (uint8_t b : buffer.entries[i].bytes) EXPECT_EQ(b, 0);
  EXPECT_EQ(CodeOf([&] { buffer.Allocate(268435456u); }), 3814);  // 16 x n would pass 4 GiB
  EXPECT_FALSE(buffer.entries);
  EXPECT_EQ(buffer.count, 0u);
  ASSERT_EQ(TestEnvironment::ListEntries(3814).size(), 1u);
  EXPECT_EQ(TestEnvironment::ListEntries(3814)[0].GetInfo(), "InstructionBufferStruct");
  buffer.Allocate(1);
  buffer.Free();
  EXPECT_FALSE(buffer.entries);
}

TEST(UploadBuffers, AnImageBufferThatCannotBeHadIsTriedAHundredTimes) {
  TestEnvironment env;
  ManualPacer pacer(env.Clock(), ManualPacer::Mode::Step);
  ImageBufferStruct buffer;
  buffer.Allocate(256, pacer);
  ASSERT_TRUE(buffer.data);
  EXPECT_EQ(buffer.size, 256);
  buffer.data[255] = 7;
  buffer.Clear();
  EXPECT_EQ(buffer.data[255], 0);
  EXPECT_EQ(pacer.Entered(), 0);

  const int64_t start = env.Clock().NowMs();
  EXPECT_EQ(CodeOf([&] { buffer.Allocate(-1, pacer); }), 3814);
  EXPECT_EQ(env.Clock().NowMs() - start, 100 * 100);
  EXPECT_FALSE(buffer.data);
  EXPECT_EQ(buffer.size, 0);
  int debug = 0, fatal = 0;
  for (const Error& e : TestEnvironment::ListEntries(3814)) {
    if (e.GetInfo() == "catch in 'ImageBufferStruct'" && (e.GetLevel() & Error::DEBUG) != 0) ++debug;
    if (e.GetInfo() == "ImageBufferStruct" && (e.GetLevel() & Error::FATAL) != 0) ++fatal;
  }
  EXPECT_EQ(debug, 100);
  EXPECT_EQ(fatal, 1);
}

}  // namespace
