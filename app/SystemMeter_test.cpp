#include "app/SystemMeter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "tests/support/TestEnvironment.h"

namespace {

TEST(SystemMeter, Figures) {
  EXPECT_FLOAT_EQ(SystemMeter::DiskFreePercentage(12345, 100000), 12.34f);
  EXPECT_FLOAT_EQ(SystemMeter::DiskFreePercentage(0, 100000), 0.0f);
  EXPECT_FLOAT_EQ(SystemMeter::DiskFreePercentage(100000, 100000), 100.0f);
  EXPECT_FLOAT_EQ(SystemMeter::DiskFreePercentage(1, 0), -1.0f);
  EXPECT_FLOAT_EQ(SystemMeter::DiskFreePercentage(uint64_t{1} << 62, uint64_t{1} << 63), 50.0f)
      << "no overflow on large disks";
  EXPECT_FLOAT_EQ(SystemMeter::MemoryFreePercentage(1, 4), 25.0f);
  EXPECT_FLOAT_EQ(SystemMeter::MemoryFreePercentage(1, 0), -1.0f);
}

// Before the start delay has passed nothing is measured, and the waiting thread ends at once.
TEST(SystemMeter, NoFiguresBeforeTheStartDelayAndEndsWhileWaiting) {
  TestEnvironment env;
  SystemMeter meter(600000, 2000);
  EXPECT_EQ(meter.DiskFree(), -1.0f);
  EXPECT_EQ(meter.MemoryFree(), -1.0f);
  const auto start = std::chrono::steady_clock::now();
  meter.End(5000);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << "alertable wait";
  EXPECT_TRUE(TestEnvironment::ListEntries(736).empty());
}

TEST(SystemMeter, MeasuresDiskAndMemoryAfterTheDelay) {
  TestEnvironment env;
  SystemMeter meter(0, 10);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((meter.DiskFree() < 0.0f || meter.MemoryFree() < 0.0f) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_GE(meter.DiskFree(), 0.0f);
  EXPECT_LE(meter.DiskFree(), 100.0f);
  EXPECT_GT(meter.MemoryFree(), 0.0f);
  EXPECT_LE(meter.MemoryFree(), 100.0f);
  meter.End(5000);
}

}  // namespace
