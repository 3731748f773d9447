#include "heads/HeadPositions.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <optional>

#include "app/RegistryAccess.h"
#include "heads/PosConverter.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ThrownError.h"

namespace {

// The area key of a head with every value; tests remove what they need missing.
class HeadPositionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Write("MotorX\\", "Max[um]", "620000");
    Write("MotorX\\", "Min[um]", "-1000");
    Write("MotorY\\", "Max[um]", "900000");
    Write("MotorY\\", "Min[um]", "-2000");
    Pair("Relocation\\", "1000", "2000");
    Pair("RelocationOffset\\", "-30", "40");
    Pair("Park\\", "5000", "6000");
    Pair("Nest\\", "  -700", "800xyz");  // parsed like atol
    Pair("LampChangePos\\", "9000", "10000");
    Pair("UnloaderDropPos\\", "11000", "12000");
    Pair("UnloaderGrabPos\\", "13000", "14000");
    Pair("LoadPos\\", "15000", "16000");
  }
  void Write(const std::string& subkey, const char* name, const std::string& text) {
    RegistryAccess().WriteString(area + subkey, name, text);
  }
  void Pair(const std::string& subkey, const std::string& x, const std::string& y) {
    Write(subkey, "X[um]", x);
    Write(subkey, "Y[um]", y);
  }
  void Remove(const std::string& subkey, const char* name) { RegistryAccess().DeleteValue(area + subkey, name); }
  std::string Text(const std::string& subkey, const char* name) {
    std::string text;
    EXPECT_TRUE(RegistryAccess().ReadString(area + subkey, name, text, false)) << subkey << name;
    return text;
  }
  static std::pair<int32_t, int32_t> At(const HeadPositions& p, int id) {
    int32_t x = 0, y = 0;
    p.GetCoordinates(id, x, y);
    return {x, y};
  }

  TestEnvironment env;
  const std::string area = HeadPositions::AreaKey(0);
};

TEST_F(HeadPositionsTest, EveryNamedPositionByItsId) {
  HeadPositions p(0);
  const std::map<int, std::pair<int32_t, int32_t>> expected = {
      {0, {-700, 800}},     {1, {5000, 6000}},    {2, {15000, 16000}},    {3, {-700, 800}},
      {4, {9000, 10000}},   {7, {620000, 900000}}, {8, {-1000, -2000}},   {9, {11000, 12000}},
      {10, {13000, 14000}},
  };
  for (const auto& [id, xy] : expected) EXPECT_EQ(At(p, id), xy) << "id " << id;
  for (int id : {5, 6, 11, -1, 99}) {
    auto e = Thrown([&] { At(p, id); });
    ASSERT_TRUE(e) << "id " << id;
    EXPECT_EQ(e->GetCode(), 10000);
    EXPECT_EQ(e->GetInfo(), "\"ExposureHead::GetCoordinates\" unknown defined position");
    EXPECT_EQ(e->GetLevel() & Error::FATAL, Error::FATAL);
  }
  EXPECT_EQ(p.GetRelocation().x, 1000);
  EXPECT_EQ(p.GetRelocationOffset().y, 40);
}

TEST_F(HeadPositionsTest, MissingOptionalPositionsTakeTheirDefaultsAndAreWrittenBack) {
  for (const char* name : {"X[um]", "Y[um]"}) {
    Remove("LoadPos\\", name);
    Remove("UnloaderDropPos\\", name);
    Remove("UnloaderGrabPos\\", name);
  }
  HeadPositions p(0);
  EXPECT_EQ(At(p, HeadPositions::kLoadPosition), std::make_pair(-700, 800));
  EXPECT_EQ(At(p, HeadPositions::kUnloaderDrop), std::make_pair(-700, 800));
  EXPECT_EQ(At(p, HeadPositions::kUnloaderGrab), std::make_pair(620000, 800));
  EXPECT_EQ(Text("LoadPos\\", "X[um]"), "-700");
  EXPECT_EQ(Text("LoadPos\\", "Y[um]"), "800");
  EXPECT_EQ(Text("UnloaderGrabPos\\", "X[um]"), "620000");
  const auto reports = TestEnvironment::ListEntries(402);
  ASSERT_EQ(reports.size(), 6u);
  EXPECT_EQ(reports[0].GetInfo(), area + "UnloaderDropPos\\X[um]");
  EXPECT_EQ(reports[2].GetInfo(), area + "UnloaderGrabPos\\X[um]");
  EXPECT_EQ(reports[5].GetInfo(), area + "LoadPos\\Y[um]");
  for (const Error& e : reports) EXPECT_EQ(e.GetLevel(), Error::WARNING);
}

TEST_F(HeadPositionsTest, AMissingRequiredValueFailsWithItsKeyAndName) {
  const std::pair<const char*, const char*> required[] = {
      {"MotorX\\", "Max[um]"},      {"MotorY\\", "Min[um]"},          {"Relocation\\", "X[um]"},
      {"RelocationOffset\\", "Y[um]"}, {"Park\\", "X[um]"},            {"Nest\\", "Y[um]"},
      {"LampChangePos\\", "Y[um]"},
  };
  for (const auto& [subkey, name] : required) {
    SetUp();
    Remove(subkey, name);
    auto e = Thrown([] { HeadPositions p(0); });
    ASSERT_TRUE(e) << subkey << name;
    EXPECT_EQ(e->GetCode(), 402);
    EXPECT_EQ(e->GetInfo(), area + subkey + name);
    EXPECT_EQ(e->GetLevel(), Error::FATAL);
  }
  auto e = Thrown([] { HeadPositions p(2); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->GetCode(), 400);
}

TEST_F(HeadPositionsTest, MotorAndHeadCoordinatesConvertBothWaysForAnyOffsets) {
  struct Offsets {
    const char *rx, *ry, *ox, *oy;
  };
  const Offsets table[] = {
      {"0", "0", "0", "0"},
      {"1000", "2000", "-30", "40"},
      {"-250000", "125000", "999", "-999"},
      {"2147483647", "-2147483648", "2147483647", "-2147483648"},
  };
  const std::pair<int32_t, int32_t> readings[] = {{0, 0}, {123456, -654321}, {INT32_MAX, INT32_MIN}, {-1, 1}};
  for (const Offsets& o : table) {
    Pair("Relocation\\", o.rx, o.ry);
    Pair("RelocationOffset\\", o.ox, o.oy);
    HeadPositions p(0);
    for (const auto& [mx, my] : readings) {
      int32_t hx = 0, hy = 0, bx = 0, by = 0;
      p.ToHeadCoordinates(mx, my, hx, hy);
      p.ToMotorCoordinates(hx, hy, bx, by);
      EXPECT_EQ(bx, mx) << o.rx << " " << o.ox;
      EXPECT_EQ(by, my) << o.ry << " " << o.oy;
    }
  }
  Pair("Relocation\\", "1000", "2000");
  Pair("RelocationOffset\\", "-30", "40");
  HeadPositions p(0);
  int32_t hx = 0, hy = 0;
  p.ToHeadCoordinates(5000, 5000, hx, hy);
  EXPECT_EQ(hx, 5000 - 1000 + 30);
  EXPECT_EQ(hy, 5000 - 2000 - 40);
  double dx = 0, dy = 0;
  p.ToMotorCoordinates(0.5, -0.25, dx, dy);
  EXPECT_DOUBLE_EQ(dx, 970.5);
  EXPECT_DOUBLE_EQ(dy, 2039.75);
}

TEST_F(HeadPositionsTest, ThePosConverterForwardsToItsTargetOrThrows2040) {
  HeadPositions target(0);
  PosConverter converter(&target);
  int32_t x = 0, y = 0;
  converter.ToMotorCoordinates(int32_t{10}, int32_t{20}, x, y);
  EXPECT_EQ(x, 10 + 970);
  EXPECT_EQ(y, 20 + 2040);
  converter.ToHeadCoordinates(x, y, x, y);
  EXPECT_EQ(std::make_pair(x, y), std::make_pair(10, 20));
  double dx = 0, dy = 0;
  converter.ToMotorCoordinates(1.5, 2.5, dx, dy);
  EXPECT_DOUBLE_EQ(dx, 971.5);

  PosConverter empty(nullptr);
  const std::function<void()> calls[] = {
      [&] { empty.ToHeadCoordinates(1, 2, x, y); },
      [&] { empty.ToMotorCoordinates(1.0, 2.0, dx, dy); },
      [&] { empty.ToMotorCoordinates(int32_t{1}, int32_t{2}, x, y); },
  };
  for (const auto& call : calls) {
    auto e = Thrown(call);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->GetCode(), 2040);
    EXPECT_EQ(e->GetLevel(), Error::FATAL);
    EXPECT_EQ(e->GetInfo(), "");
  }
}

}  // namespace
