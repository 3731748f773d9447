// ORVIX_CONCURRENCY_TEST: run under ThreadSanitizer too.
// The automations ask a head's job while the exposure thread fills and clears the list.
#include "heads/judges/HeadList.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/TestEnvironment.h"

namespace {

TEST(HeadListConcurrencyTest, ReadersSeeWholeRecordsWhileTheListIsRefilled) {
  TestEnvironment env;
  HeadList list;
  HEADENTRYSTRUCT first;
  first.headId = 0;
  first.drivingLeft = 0;
  first.drivingRight = 1000000;
  first.drivingBottom = 0;
  first.drivingTop = 600000;
  ASSERT_TRUE(list.SetHead(0, first));

  std::atomic<bool> done{false};
  std::atomic<int> seen{0};
  std::thread reader([&] {
    while (!done.load()) {
      EXPOSUREJOBSTRUCT job;
      if (list.GetJobForHead(0, 1, job)) {
        // A record is copied whole: its id and its rectangle belong together.
        EXPECT_EQ(job.jobRect.left, job.jobID * 10);
        seen.fetch_add(1);
      }
      list.GetHeadsToUse(0, false);
    }
  });
  for (int round = 0; round < 2000; ++round) {
    for (int k = 0; k < 3; ++k) {
      EXPOSUREJOBSTRUCT job;
      job.jobID = round * 3 + k + 1;
      job.jobRect = RECT{job.jobID * 10, 200000, job.jobID * 10 + 100, 100000};
      ASSERT_TRUE(list.AddJob(0, job));
    }
    EXPOSUREJOBSTRUCT probe;
    probe.jobRect = RECT{0, 200000, 100, 100000};
    EXPECT_EQ(list.FindBestHead(probe), 0);
    list.ClearJobs();
  }
  done = true;
  reader.join();
  EXPECT_EQ(list.CountHeads(), 1);
}

}  // namespace
