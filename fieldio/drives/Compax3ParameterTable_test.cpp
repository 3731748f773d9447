// The parameter table built from the Compax3 definitions, rebuilt and formatted.
#include "fieldio/drives/Compax3ParameterTable.h"

#include <gtest/gtest.h>

namespace {

// Checks single rows by number: 0 and 3 have no object and take their row number as index, while
// 13 keeps its object 0x6041.
TEST(Compax3ParameterTable, BuildingTakesTheDefinitions) {
  const ParameterTable& c3 = Compax3MotorTable();
  EXPECT_EQ(c3.name, "Compax3 CAN Motor table");
  ASSERT_EQ(c3.entries.size(), 31u);
  EXPECT_EQ(c3.entries[0].index, 0);  // no object: the row number
  EXPECT_EQ(c3.entries[3].index, 3);
  EXPECT_EQ(c3.entries[2].value, 1000);
  EXPECT_EQ(c3.entries[13].index, 0x6041);
  EXPECT_EQ(c3.entries[13].access, ParameterAccess::kSdo16);
  EXPECT_FALSE(c3.entries[12].writable);
  EXPECT_TRUE(c3.entries[10].writable);
  EXPECT_EQ(c3.entries[27].valueKind, ParameterKind::kAsRead);
  EXPECT_EQ(c3.entries[9].unit, "\xB5m");
  EXPECT_EQ(c3.entries[9].scale, 10.0);
  EXPECT_EQ(c3.entries[12].scale, 1.0);

  // Rebuilding replaces every row.
  ParameterTable t(Compax3ParameterDefinitions());
  t.entries[4].value = 77;
  t.Build(Compax3ParameterDefinitions());
  EXPECT_EQ(t.entries[4].value, 1000);
  // A row with awkward values: of the default "12abc" only the leading digits count, giving 12,
  // and a scale of 0 becomes 1.
  const ParameterDefinition one[] = {{1, "A", "12abc", true, -1, 0, 1, "u", 0}};
  t.Build(one);
  ASSERT_EQ(t.entries.size(), 1u);
  EXPECT_EQ(t.entries[0].value, 12);
  EXPECT_EQ(t.entries[0].scale, 1.0);
}

TEST(Compax3ParameterTable, FormatShowsDisplayUnitsOrRawValues) {
  ParameterTable t(Compax3ParameterDefinitions());
  t.entries[9].value = 25;
  t.entries[27].value = 5;
  t.entries[27].valueText = "as read";
  // Mode 1 divides by the row's scale and adds the unit: 25 / 10 gives 2.5 and 3000 / 1000 gives
  // 3. The blank before the unit stays even when the unit is empty, hence "0 ".
  t.Format(1);
  EXPECT_EQ(t.displayMode, 1);
  EXPECT_EQ(t.entries[9].valueText, "2.5 \xB5m");
  EXPECT_EQ(t.entries[5].valueText, "3 m/s\xB2");
  EXPECT_EQ(t.entries[12].valueText, "0 ");
  EXPECT_EQ(t.entries[27].valueText, "as read");  // kind 3 is shown as read
  t.Format(0);
  EXPECT_EQ(t.entries[9].valueText, "25");
  // A mode other than 0 and 1 is remembered as given, yet shows the raw value as mode 0 does.
  t.Format(7);
  EXPECT_EQ(t.displayMode, 7);
  EXPECT_EQ(t.entries[9].valueText, "25");
}

}  // namespace
