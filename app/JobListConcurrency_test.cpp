// ORVIX_CONCURRENCY_TEST: run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/Error.h"
#include "app/JobList.h"
#include "tests/support/TestEnvironment.h"

namespace {

EXPOSUREJOBSTRUCT Job(int32_t id) {
  EXPOSUREJOBSTRUCT job;
  job.jobID = id;
  SetText(job.fileName, "/jobs/J" + std::to_string(id) + ".tif");
  return job;
}

// Writers change the list while readers walk it and look jobs up; a walk never sees a
// torn record and never follows a removed node.
TEST(JobListConcurrency, WalksAndLookupsWhileOtherThreadsChangeTheList) {
  TestEnvironment env;
  JobList list;
  std::atomic<bool> stop{false};
  std::atomic<int> walks{0};
  std::atomic<int> torn{0};

  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 1; i <= 2000; ++i) {
      list.AddTail(Job(i));
      if (i % 3 == 0) list.RemoveJob(i - 1);
      if (i % 5 == 0) {
        try {
          list.RemoveHead();
        } catch (const Error&) {
        }
      }
    }
    stop = true;
  });
  for (int r = 0; r < 2; ++r) {
    threads.emplace_back([&] {
      while (!stop) {
        JobList mine(list);  // each reader walks its own copy
        EXPOSUREJOBSTRUCT job;
        for (bool more = mine.GetFirst(job); more; more = mine.GetNext(job)) {
          if (job.GetFileName() != "/jobs/J" + std::to_string(job.jobID) + ".tif") ++torn;
        }
        list.GetJobIdByName("/JOBS/J7.TIF");
        list.GetCount();
        ++walks;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(walks.load(), 0);
}

// Two lists assigned to each other from two threads at once: both locks are taken
// together, so this neither deadlocks nor mixes records.
TEST(JobListConcurrency, CrossAssignmentDoesNotDeadlock) {
  TestEnvironment env;
  JobList a;
  JobList b;
  for (int i = 0; i < 10; ++i) {
    a.AddTail(Job(i));
    b.AddTail(Job(100 + i));
  }
  std::thread t1([&] {
    for (int i = 0; i < 500; ++i) a = b;
  });
  std::thread t2([&] {
    for (int i = 0; i < 500; ++i) b = a;
  });
  t1.join();
  t2.join();
  EXPECT_EQ(a.GetCount(), 10);
  EXPECT_EQ(b.GetCount(), 10);
}

}  // namespace
