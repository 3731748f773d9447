// The COM-name table: which names are COM names, which table entries are device
// paths, and the default written back for a name without an entry.
#include "fieldio/serial/ComNameTable.h"

#include <gtest/gtest.h>

#include <string>

#include "app/RegistryAccess.h"
#include "tests/support/TestEnvironment.h"

namespace {

TEST(ComNameTableTest, ComNumbers) {
  const struct {
    const char* name;
    int number;
  } cases[] = {{"COM1", 1},     {"com3", 3},        {"CoM256", 256}, {"\\\\.\\COM12", 12}, {"COM0", -1},
               {"COM257", -1},  {"COM03", -1},      {"COM", -1},     {"COM3 ", -1},       {" COM3", -1},
               {"COM3x", -1},   {"COM-1", -1},      {"LPT1", -1},    {"ETH1", -1},        {"", -1},
               {"COM1000", -1}, {"\\\\?\\COM3", -1}, {"/dev/ttyS0", -1}};
  for (const auto& c : cases) EXPECT_EQ(ComNameTable::ComNumber(c.name), c.number) << c.name;
}

TEST(ComNameTableTest, DevicePaths) {
  const struct {
    const char* path;
    bool ok;
  } cases[] = {{"/dev/ttyS2", true},      {"/dev/pts/7", true},  {"/dev/serial/by-id/usb-x", true},
               {"dev/ttyS2", false},      {"/dev/../etc/passwd", false}, {"/dev/./ttyS2", false},
               {"/dev//ttyS2", false},    {"/dev/ttyS2/", false}, {"/", false},
               {"", false},               {"/dev/tty\nS2", false}, {"C:\\COM3", false}};
  for (const auto& c : cases) EXPECT_EQ(ComNameTable::IsDevicePath(c.path), c.ok) << c.path;
}

TEST(ComNameTableTest, AMissingEntryGetsItsDefaultWrittenBack) {
  TestEnvironment env;
  std::string why;
  EXPECT_EQ(ComNameTable::DevicePath("com3", &why), "/dev/ttyS2");
  std::string stored;
  ASSERT_TRUE(RegistryAccess().ReadString(ComNameTable::kKey, "COM3", stored, false));
  EXPECT_EQ(stored, "/dev/ttyS2");
  EXPECT_EQ(ComNameTable::DevicePath("COM1", &why), "/dev/ttyS0");
}

TEST(ComNameTableTest, EntriesAndNamesThatAreRefused) {
  TestEnvironment env;
  ASSERT_TRUE(RegistryAccess().WriteString(ComNameTable::kKey, "COM5", "../../etc/passwd"));
  ASSERT_TRUE(RegistryAccess().WriteString(ComNameTable::kKey, "COM6", "/dev/ttyUSB0"));
  std::string why;
  EXPECT_EQ(ComNameTable::DevicePath("COM5", &why), "");
  EXPECT_NE(why.find("COM5"), std::string::npos);
  EXPECT_EQ(ComNameTable::DevicePath("/etc/passwd", &why), "");
  EXPECT_EQ(why, "not a COM port name");
  EXPECT_EQ(ComNameTable::DevicePath("COM6", &why), "/dev/ttyUSB0");
  // A refused entry is left as it is: it is the installer's to correct.
  std::string stored;
  ASSERT_TRUE(RegistryAccess().ReadString(ComNameTable::kKey, "COM5", stored, false));
  EXPECT_EQ(stored, "../../etc/passwd");
}

}  // namespace
