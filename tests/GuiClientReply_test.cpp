// The GUI-protocol client's count of a reply's bytes, which the GUI link's benchmark
// reports: whether the client keeps the elements (Split) or only walks them (WalkOnly),
// it is every byte the program sent, on a real link with error entries in the poll.
#include <gtest/gtest.h>

#include "app/Error.h"
#include "app/ErrorList.h"
#include "tests/support/GuiClient.h"
#include "tests/support/LinkHarness.h"

namespace {

TEST(GuiClientReplyTest, TheSizeCountsEveryByteWhetherTheElementsAreKeptOrOnlyWalked) {
  LinkHarness harness;
  ASSERT_TRUE(harness.K().Init());
  auto client = harness.Connect();
  ASSERT_TRUE(client);
  guiclient::Message poll;
  poll.code = 5000;
  poll.msgID = 1;
  ASSERT_TRUE(client->Request(poll));  // takes what Init reported

  for (int entries : {0, 3, 40}) {
    SCOPED_TRACE(entries);
    for (int i = 0; i < entries; ++i) ErrorList::Instance().Add(Error(2029, "an entry of the poll", Error::WARNING));
    poll.msgID += 1;
    const auto kept = client->Request(poll);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size, kept->raw.size());
    for (int i = 0; i < entries; ++i) ErrorList::Instance().Add(Error(2029, "an entry of the poll", Error::WARNING));
    poll.msgID += 1;
    const auto walked = client->Request(poll, nullptr, guiclient::Client::Elements::WalkOnly);
    ASSERT_TRUE(walked);
    EXPECT_EQ(walked->count, kept->count);
    EXPECT_EQ(walked->size, kept->size) << "the same poll in the same state, so the same bytes";
    if (entries > 0) {
      EXPECT_LT(walked->raw.size(), walked->size) << "WalkOnly keeps only head and trailer";
    }
  }
}

}  // namespace
