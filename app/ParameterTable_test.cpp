// The parameter table as the GUI query makes it, built from definitions and formatted.
#include "app/ParameterTable.h"

#include <gtest/gtest.h>

#include <iterator>

namespace {

TEST(ParameterTable, AFreshTableAndAFreshRow) {
  ParameterTable t;
  EXPECT_EQ(t.name, "Parameter Table");
  EXPECT_EQ(t.unitMode, 1);
  EXPECT_EQ(t.displayMode, -1);
  EXPECT_EQ(t.axis, -1);
  EXPECT_EQ(t.reserved2, 1);
  EXPECT_TRUE(t.entries.empty());
  ParameterTableEntry e;
  EXPECT_EQ(e.name, "uninitalized");
  EXPECT_EQ(e.valueText, "0");
  EXPECT_EQ(e.valueKind, 2);
  EXPECT_EQ(e.scale, 0.0);
  EXPECT_EQ(e.value, 0);
  EXPECT_EQ(e.access, 0);
  EXPECT_FALSE(e.writable);
}

// Definitions a drive could hand in, with the gaps a careless table has.
constexpr ParameterDefinition kRows[] = {
    {ParameterKind::kNumeric1, "Plain", " -42x", false, -1, 0, ParameterAccess::kNone, "", 0},
    {ParameterKind::kNumeric2, "Scaled", "250", true, 0x1234, 7, ParameterAccess::kSdo16, "mm", 100},
    {ParameterKind::kAsRead, "Text", "17", false, 0x10, 1, ParameterAccess::kObjectRequest, " ", 1},
    {ParameterKind::kNumeric2, nullptr, nullptr, false, -1, 0, ParameterAccess::kMotor, nullptr, 0},
};

TEST(ParameterTable, BuildTakesEachDefinitionAndFillsItsGaps) {
  const ParameterTable t(kRows);
  ASSERT_EQ(t.entries.size(), 4u);
  const struct {
    const char* name;
    const char* valueText;
    int32_t value;
    uint16_t index;
    uint8_t subIndex;
    int32_t access;
    bool writable;
    const char* unit;
    double scale;
  } expected[] = {
      {"Plain", " -42x", -42, 0, 0, ParameterAccess::kNone, false, "", 1.0},
      {"Scaled", "250", 250, 0x1234, 7, ParameterAccess::kSdo16, true, "mm", 100.0},
      {"Text", "17", 0, 0x10, 1, ParameterAccess::kObjectRequest, false, " ", 1.0},  // kind 3: not read
      {"", "", 0, 3, 0, ParameterAccess::kMotor, false, "", 1.0},                    // missing texts: empty
  };
  for (size_t row = 0; row < std::size(expected); ++row) {
    SCOPED_TRACE(row);
    const ParameterTableEntry& e = t.entries[row];
    EXPECT_EQ(e.name, expected[row].name);
    EXPECT_EQ(e.valueText, expected[row].valueText);
    EXPECT_EQ(e.value, expected[row].value);
    EXPECT_EQ(e.index, expected[row].index);
    EXPECT_EQ(e.subIndex, expected[row].subIndex);
    EXPECT_EQ(e.access, expected[row].access);
    EXPECT_EQ(e.writable, expected[row].writable);
    EXPECT_EQ(e.unit, expected[row].unit);
    EXPECT_EQ(e.scale, expected[row].scale);
    EXPECT_EQ(e.valueKind, kRows[row].kind);
  }
  EXPECT_EQ(t.displayMode, -1) << "building does not format";

  ParameterTable empty(kRows);
  empty.Build({});
  EXPECT_TRUE(empty.entries.empty());
}

TEST(ParameterTable, FormatLeavesRowsShownAsReadAndSurvivesAZeroScale) {
  ParameterTable t(kRows);
  t.entries[1].value = -125;
  t.entries[2].valueText = "kept";
  t.entries[3].scale = 0.0;  // set by hand after building
  t.entries[3].value = 9;
  t.Format(1);
  EXPECT_EQ(t.entries[0].valueText, "-42 ");
  EXPECT_EQ(t.entries[1].valueText, "-1.25 mm");
  EXPECT_EQ(t.entries[2].valueText, "kept");
  EXPECT_EQ(t.entries[3].valueText, "9 ");
  t.Format(0);
  EXPECT_EQ(t.entries[1].valueText, "-125");
  EXPECT_EQ(t.entries[2].valueText, "kept");
  t.Format(-1);
  EXPECT_EQ(t.displayMode, -1);
  EXPECT_EQ(t.entries[1].valueText, "-125");
}

}  // namespace
