// ORVIX_CONCURRENCY_TEST: run under ThreadSanitizer too.
#include "app/StatusRecords.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "app/HeadStatusTable.h"
#include "app/MachineRecords.h"
#include "app/MicromirrorGeometry.h"

namespace {

TEST(JobProgress, ResetRestoresExactlyTheConstructionValues) {
  JOBPROGRESSSTRUCT p;
  EXPECT_EQ(p.moduleInt2[9][1], -1);
  EXPECT_EQ(p.rowInt2[0], -1);
  EXPECT_EQ(p.moduleInt1[3][0], 0);
  EXPECT_EQ(p.flagByte1, 1);
  EXPECT_EQ(p.stateBytes[1], 1);
  EXPECT_EQ(p.stateBytes[0], 0);

  p.headerWord = 7;
  p.moduleInt2[4][1] = 12;
  p.rowInt2[2] = 3;
  p.rowText1[5] = "Cassette 5";
  p.moduleText2[9][1] = "stack";
  p.textRowD[0] = "program";
  p.rowCount = 4;
  p.textRowCount = 2;
  p.eventFlag = 1;
  p.flagByte1 = 0;
  p.stateBytes = {1, 0, 1, 1};
  p.Reset();

  const JOBPROGRESSSTRUCT fresh;
  EXPECT_EQ(p.headerWord, 0);
  EXPECT_EQ(p.moduleInt2, fresh.moduleInt2);
  EXPECT_EQ(p.rowInt2, fresh.rowInt2);
  EXPECT_EQ(p.rowText1, fresh.rowText1);
  EXPECT_EQ(p.moduleText2, fresh.moduleText2);
  EXPECT_EQ(p.textRowD, fresh.textRowD);
  EXPECT_EQ(p.rowCount, 0);
  EXPECT_EQ(p.textRowCount, 0);
  EXPECT_EQ(p.eventFlag, 0);
  EXPECT_EQ(p.flagByte1, 1);
  EXPECT_EQ(p.stateBytes, fresh.stateBytes);

  p.eventFlag = 1;
  p.ClearFlag();
  EXPECT_EQ(p.eventFlag, 0);
}

TEST(StatusRecordDefaults, ConstructionGivesTheMarkedValues) {
  const MACHINESTATUSSTRUCT s;
  EXPECT_EQ(s.systemValid, 1);
  EXPECT_EQ(s.noUser, 1);
  EXPECT_EQ(s.userLevel, -1);
  EXPECT_EQ(s.focusState[0], 3);
  EXPECT_EQ(s.focusState[1], 3);
  EXPECT_EQ(s.machineHours, 0u);
  EXPECT_EQ(s.workflowFileCount, 0);
  EXPECT_TRUE(s.userName.empty());

  const JOBLAYOUTSTRUCT l;
  EXPECT_EQ(l.layoutMarker, 999);
  EXPECT_EQ(l.layoutValue4, -1);
  EXPECT_EQ(l.headCount, 0);
  EXPECT_TRUE(l.docks.empty());
  EXPECT_TRUE(l.punchProgramNames.empty());

  const POSITIONSTRUCT pos;
  EXPECT_EQ(pos.positionId, 99);
  const POSITIONSTRUCT at(1500, -20);
  EXPECT_EQ(at.positionId, 99);
  EXPECT_EQ(at.x, 1500);
  EXPECT_EQ(at.y, -20);

  const PLATESTACK_STRUCT stack;
  EXPECT_EQ(stack.type, 0);
  EXPECT_EQ(stack.plateCount, -1);
  EXPECT_EQ(stack.cassetteIndex, -1);
  EXPECT_EQ(stack.autoProgram, -1);

  const FocusConfigTable focus;
  EXPECT_EQ(focus.values[42], -1);
  EXPECT_EQ(focus.texts[7], "7 : ");

  EXPECT_EQ(theMicromirrorGeometry.frameLines * theMicromirrorGeometry.lineBytes,
            theMicromirrorGeometry.frameBytes);
}

TEST(HeadStatusTableTest, CellsStartBlankAndOutOfRangeIndexesAreIgnored) {
  HeadStatusTable table;
  EXPECT_EQ(table.GetCount(), 2);
  HeadStatusEntry e = table.GetEntry(1);
  EXPECT_EQ(e.hwManager.moduleName, " ");
  EXPECT_EQ(e.command[3].condition, " ");
  EXPECT_EQ(e.stripCounters[2], 0);

  table.SetHwManagerText(0, HeadStatusTable::Cell::ModuleName, "First Head HW-Manager");
  table.SetUpdateText(1, HeadStatusTable::kXYDriveRow, HeadStatusTable::Cell::StatusText, "Update");
  table.SetCommandText(0, HeadStatusTable::kTriggerRow, HeadStatusTable::Cell::Condition, "wait");
  table.SetStripCounter(1, HeadStatusTable::kProjectorRow, 17);
  table.SetStripCounter(2, 0, 5);   // no third head
  table.SetUpdateText(0, 4, HeadStatusTable::Cell::ModuleName, "x");  // no fifth row
  table.SetCommandText(-1, 0, HeadStatusTable::Cell::ModuleName, "x");

  EXPECT_EQ(table.GetEntry(0).hwManager.moduleName, "First Head HW-Manager");
  EXPECT_EQ(table.GetEntry(1).update[3].statusText, "Update");
  EXPECT_EQ(table.GetEntry(0).command[1].condition, "wait");
  EXPECT_EQ(table.GetEntry(1).stripCounters[0], 17);
  EXPECT_EQ(table.GetEntry(5).hwManager.moduleName, " ");

  table.Reset();
  EXPECT_EQ(table.GetEntry(0).hwManager.moduleName, " ");
  EXPECT_EQ(table.GetEntry(1).stripCounters[0], 0);
}

// The hardware threads write their cells while the GUI thread copies the table.
TEST(HeadStatusTableTest, WritersAndReadersRunAtTheSameTime) {
  HeadStatusTable table;
  std::atomic<bool> stop{false};
  std::thread writers[2];
  for (int head = 0; head < 2; ++head) {
    writers[head] = std::thread([&table, head] {
      for (int i = 0; i < 2000; ++i) {
        table.SetUpdateText(head, i % 4, HeadStatusTable::Cell::StateDescription,
                            "strip " + std::to_string(i) + " of a fairly long state text");
        table.SetStripCounter(head, i % 4, i);
      }
    });
  }
  std::thread jobProgressWriter([&] {
    for (int i = 0; !stop; ++i) {
      JobProgressTable::Instance().Modify([i](JOBPROGRESSSTRUCT& p) {
        p.rowText1[i % 10] = "cassette text " + std::to_string(i);
        p.eventFlag = 1;
      });
    }
  });
  int copies = 0;
  for (int i = 0; i < 300; ++i) {
    for (const HeadStatusEntry& e : table.Snapshot()) {
      const std::string& text = e.update[0].stateDescription;
      EXPECT_TRUE(text == " " || text.rfind("strip ", 0) == 0) << text;
    }
    JOBPROGRESSSTRUCT p = JobProgressTable::Instance().Get();
    JobProgressTable::Instance().ClearFlag();
    copies += static_cast<int>(p.rowText1.size());
  }
  for (auto& w : writers) w.join();
  stop = true;
  jobProgressWriter.join();
  JobProgressTable::Instance().Reset();
  EXPECT_EQ(JobProgressTable::Instance().Get().rowText1[0], "");
  EXPECT_EQ(copies, 3000);
}

}  // namespace
