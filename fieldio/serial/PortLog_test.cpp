// The port log: its file name, its entry form, and entries from two threads at once.
// ORVIX_CONCURRENCY_TEST: reader and sender threads write to one log.
#include "fieldio/serial/PortLog.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestEnvironment.h"

namespace {

TEST(PortLogTest, CleanNames) {
  const struct {
    const char* name;
    const char* clean;
  } cases[] = {{"COM3", "COM3"},     {"ETH1-focus_2", "ETH1-focus_2"}, {"..\\..\\x", "______x"},
               {"a/b", "a_b"},       {"COM3.bak", "COM3_bak"},         {"C:x", "C_x"},
               {"a b\n", "a_b_"},    {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(PortLog::CleanName(c.name), c.clean) << c.name;
  EXPECT_EQ(PortLog::PathFor("COM3"), ".\\logs\\PortCOM3.log");
}

TEST(PortLogTest, EntriesAreTimeTabText) {
  TestEnvironment env;
  env.Clock().Advance(((13 * 60 + 45) * 60 + 7) * 1000LL);  // 13:45:07 UTC
  PortLog log;
  EXPECT_FALSE(log.IsOpen());
  log.Write("lost\n");  // closed: nothing
  log.Open("COM3");
  ASSERT_TRUE(log.IsOpen());
  EXPECT_EQ(log.Path(), "logs/PortCOM301.log");
  log.Write("start reading:\ttimeout: 5\n");
  log.Printf("read %d bytes\n", 4);
  log.Write("data:\t" + PortLog::DataText("A\r\x01", 3) + "\n");
  // Flushed after every entry: readable while the log is still open.
  EXPECT_EQ(TestEnvironment::ReadFile("logs/PortCOM301.log"),
            "13:45:07\tstart reading:\ttimeout: 5\n13:45:07\tread 4 bytes\n13:45:07\tdata:\tA\\r\\x01\n");
  log.Close();
  EXPECT_EQ(log.Path(), "");
}

TEST(PortLogTest, TwoThreadsWriteWholeEntries) {
  TestEnvironment env;
  PortLog log;
  log.Open("COM4");
  auto writer = [&log](char c) {
    for (int i = 0; i < 500; ++i) log.Write(std::string(40, c) + "\n");
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  log.Close();
  const auto lines = TestEnvironment::ReadLines("logs/PortCOM401.log");
  ASSERT_EQ(lines.size(), 1000u);
  for (const std::string& line : lines) {
    ASSERT_EQ(line.size(), 9u + 40u) << line;
    EXPECT_TRUE(line.substr(9) == std::string(40, 'a') || line.substr(9) == std::string(40, 'b')) << line;
  }
}

}  // namespace
