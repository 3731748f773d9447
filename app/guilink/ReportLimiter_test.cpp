// Repeated link reports are coalesced: a few per second and kind, then one line that counts
// the rest, while the first report of every kind and other reports pass.
#include "app/guilink/ReportLimiter.h"

#include <gtest/gtest.h>

#include "app/Error.h"
#include "app/ErrorList.h"
#include "tests/support/TestEnvironment.h"

namespace {

int Suppressions(int count) {
  int found = 0;
  const std::string text = std::to_string(count) + " further reports of this kind suppressed";
  for (const Error& e : TestEnvironment::ListEntries(1205)) found += e.GetInfo() == text;
  return found;
}

TEST(ReportLimiter, AFloodPassesAFewPerSecondAndCountsTheRest) {
  TestEnvironment env;
  ReportLimiter limiter;
  int passed = 0;
  for (int i = 0; i < 100; ++i) passed += limiter.Admit("closed", 1205, Error::WARNING);
  EXPECT_EQ(passed, ReportLimiter::kMaxPerSecond);
  EXPECT_TRUE(limiter.Admit("connected", 1205, Error::INFO)) << "the first of another kind always passes";
  EXPECT_EQ(Suppressions(100 - ReportLimiter::kMaxPerSecond), 0) << "counted until the second ends";

  env.Clock().Advance(ReportLimiter::kWindowMs);
  EXPECT_TRUE(limiter.Admit("closed", 1205, Error::WARNING));
  EXPECT_EQ(Suppressions(100 - ReportLimiter::kMaxPerSecond), 1);
  const auto entries = TestEnvironment::ListEntries(1205);
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries.back().GetLevel(), Error::WARNING);

  for (int i = 0; i < 10; ++i) limiter.Admit("closed", 1205, Error::WARNING);
  limiter.Flush();
  EXPECT_EQ(Suppressions(8), 1) << "a pending count is written on Flush";
  limiter.Flush();
  EXPECT_EQ(Suppressions(8), 1) << "once";
}

}  // namespace
