// ORVIX_CONCURRENCY_TEST: a GUI handler reloads and configures the magazine while the
// scan thread searches and counts in it. Under the magazine's lock no search sees a list
// that is being rebuilt, and the ThreadSanitizer run finds no race.
#include "automation/framework/Magazine.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "automation/framework/Cassette.h"
#include "tests/support/PlateStoreRegistry.h"
#include "tests/support/TestEnvironment.h"

using namespace platestore;

namespace {

TEST(MagazineConcurrencyTest, ReloadAndConfigurationBesideSearches) {
  TestEnvironment env;
  Error::SetLogMask(0x4);  // FATAL only: the searches' INFO reports would fill the log
  Import(env.Store(), RegValues{{"Type", Dword(1)}}.Block(kMagazineKey));
  for (int n : {1, 4}) {
    Import(env.Store(), MultiStackCassette(n).Block(CassetteKey(n)));
    Import(env.Store(), PlateStack().Block(StackKey(n, 0)));
  }
  RegistryAccess registry;
  Magazine magazine(registry);

  EXPOSUREJOBSTRUCT job;
  SetText(job.fileName, "job.tif");
  job.autoProgram = 4;
  job.cassetteIndex = 4;
  job.plateStackType = 1;

  constexpr int kRounds = 60;
  std::atomic<bool> done{false};
  std::atomic<int> wrongCounts{0};
  std::atomic<int> searches{0};
  std::thread scan([&] {
    while (!done.load()) {
      if (magazine.GetCassetteCount() != 2) ++wrongCounts;
      if (magazine.FindCassette(4) == nullptr) ++wrongCounts;
      (void)magazine.GetPlateCount(1, 0);
      (void)magazine.GetCassetteName(0);
      (void)magazine.HasUsableCassette(job);
      (void)magazine.FindDockOfFullestCassette(4);
      (void)magazine.AreAllCassettesFilled();
      magazine.DecrementPlateCount(job);
      ++searches;
    }
  });
  PLATESTACK_STRUCT first;
  first.type = 1;
  first.autoProgram = 4;
  PLATESTACK_STRUCT second = first;
  for (int round = 0; round < kRounds; ++round) {
    magazine.Reload();
    second.type = round % 2 == 0 ? -1 : 2;  // the second stack comes and goes
    magazine.ConfigurePlateStacks("Cassette " + std::to_string(round), 0, 1, first, second);
  }
  done = true;
  scan.join();
  EXPECT_EQ(wrongCounts.load(), 0);
  EXPECT_GT(searches.load(), 0);
  EXPECT_EQ(magazine.GetCassetteCount(), 2);
  EXPECT_EQ(magazine.GetCassetteName(0), "Cassette " + std::to_string(kRounds - 1));
  // Every plate counted is counted once, in memory and in the store.
  const int expected = std::max(0, 50 - searches.load());
  EXPECT_EQ(magazine.GetPlateCount(1, 0), expected);
  StoreReader reader(env.RegistryPath());
  EXPECT_EQ(reader.Text(StackKey(4, 0), "Plate Count"), std::to_string(expected));
}

}  // namespace
