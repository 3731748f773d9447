// ORVIX_CONCURRENCY_TEST: the name counter is shared by all threads.
// A test program of its own, so that the counter starts fresh in this process.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "app/ThreadHelpers.h"

namespace {

TEST(MakeUniqueName, NamesInAFreshProcessThenNoRepeats) {
  EXPECT_EQ(MakeUniqueName(0), "First/1");
  EXPECT_EQ(MakeUniqueName(1), "Second/2");
  EXPECT_EQ(MakeUniqueName(99), "3");

  constexpr int kThreads = 4, kEach = 1000;
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&names, t] {
      for (int i = 0; i < kEach; ++i) names[t].push_back(MakeUniqueName(99));
    });
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& list : names) all.insert(list.begin(), list.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(all.count("3"), 0u);
}

}  // namespace
