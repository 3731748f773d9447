#include "app/Odometer.h"

#include <gtest/gtest.h>

#include <string>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "tests/support/TestEnvironment.h"

namespace {

const std::string kKey = std::string(kRegistryRootKey) + "Area\\Heads\\FirstHead\\MotorX\\";

class OdometerTest : public ::testing::Test {
 protected:
  void StoreText(const std::string& text) { ASSERT_TRUE(RegistryAccess().WriteString(kKey, "Distance[um]", text)); }
  std::string StoredText() {
    std::string text;
    EXPECT_TRUE(RegistryAccess().ReadString(kKey, "Distance[um]", text, false));
    return text;
  }
  TestEnvironment env;
};

TEST_F(OdometerTest, LargestDistanceLoadsAndSavesUnchanged) {
  StoreText("18446744073709551615");
  {
    Odometer odometer("Heads\\FirstHead\\", "MotorX", "unused");
    EXPECT_EQ(odometer.GetDistance(), 18446744073709551615ull);
    odometer.AddDistance(5);  // stays at the maximum instead of wrapping to 4
    EXPECT_EQ(odometer.GetDistance(), 18446744073709551615ull);
  }
  EXPECT_EQ(StoredText(), "18446744073709551615");
}

TEST_F(OdometerTest, DistanceGrowsAndTheDestructorSaves) {
  StoreText("1000");
  {
    Odometer odometer("Heads\\FirstHead\\", "MotorX", "");
    odometer.AddDistance(234);
  }
  EXPECT_EQ(StoredText(), "1234");
}

TEST_F(OdometerTest, MissingOrDamagedValueIsRefusedAndLeftAlone) {
  const std::string path = kKey + "Distance[um]";
  try {
    Odometer odometer("Heads\\FirstHead\\", "MotorX", "");
    ADD_FAILURE() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 4201);
    EXPECT_EQ(e.GetInfo(), path);
  }
  for (const char* bad : {"", "abc", "-5", "12x", "18446744073709551616", "99999999999999999999999"}) {
    StoreText(bad);
    try {
      Odometer odometer("Heads\\FirstHead\\", "MotorX", "");
      ADD_FAILURE() << "no throw for \"" << bad << "\"";
    } catch (const Error& e) {
      EXPECT_EQ(e.GetCode(), 4201) << bad;
      EXPECT_NE(e.GetInfo().find(path), std::string::npos) << e.GetInfo();
    }
    EXPECT_EQ(StoredText(), bad);  // nothing overwrote it
  }
  StoreText(" 42 ");
  Odometer odometer("Heads\\FirstHead\\", "MotorX", "");
  EXPECT_EQ(odometer.GetDistance(), 42u);

  try {
    Odometer bad("Heads\\", nullptr, "");
    ADD_FAILURE() << "no throw";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 4200);
    EXPECT_EQ(e.GetInfo(), "Odometer parameters");
  }
}

}  // namespace
