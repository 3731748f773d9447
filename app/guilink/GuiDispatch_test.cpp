#include "app/guilink/GuiDispatch.h"

#include <gtest/gtest.h>

TEST(DispatchTable, ExactCodesWinOverRangesAndLaterEntriesReplaceEarlier) {
  DispatchTable table;
  std::string hit;
  table.AddCommandRange(4100, 4999, DispatchTable::Signal::BeforeWork, [&](CommandContext&) { hit = "range"; });
  table.AddCommandRange(4500, 4510, DispatchTable::Signal::AfterWork, [&](CommandContext&) { hit = "inner"; });
  table.AddCommand(4102, DispatchTable::Signal::BeforeWork, [&](CommandContext&) { hit = "first"; });
  table.AddCommand(4102, DispatchTable::Signal::AfterWork, [&](CommandContext&) { hit = "second"; });

  ASSERT_NE(table.FindCommand(4102), nullptr);
  EXPECT_EQ(table.FindCommand(4102)->signal, DispatchTable::Signal::AfterWork);
  ASSERT_NE(table.FindCommand(4505), nullptr);
  EXPECT_EQ(table.FindCommand(4505)->signal, DispatchTable::Signal::AfterWork) << "the range added last wins";
  ASSERT_NE(table.FindCommand(4999), nullptr);
  EXPECT_EQ(table.FindCommand(4999)->signal, DispatchTable::Signal::BeforeWork);
  EXPECT_EQ(table.FindCommand(5000), nullptr);
  EXPECT_EQ(table.FindCommand(4099), nullptr);
  EXPECT_EQ(table.FindQuery(5000), nullptr);
}

TEST(DispatchTable, TheProgramsTableHasTheCoordinatorCodes) {
  auto table = BuildDispatchTable();
  for (int32_t code : {1310, 1330, 1340, 1500, 1510, 1511, 1520, 1521, 1540})
    EXPECT_NE(table->FindCommand(code), nullptr) << code;
  EXPECT_NE(table->FindQuery(5000), nullptr);
}
