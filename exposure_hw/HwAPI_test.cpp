// ORVIX_CONCURRENCY_TEST: the hardware-API base (its two threads start with it).
#include "exposure_hw/HwAPI.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/HeadStatusTable.h"
#include "app/RegistryAccess.h"
#include "tests/support/TestEnvironment.h"
#include "strips/RealFifoBufferForExposureStrips.h"
#include "tests/support/FakeHwAPI.h"

namespace {

// Indexed by position alongside Events() and Members() of HwEventSet, so the names must stay in
// the set's own order; a swapped pair would make a failure name the wrong event.
const char* const kMemberNames[HwEventSet::kCount] = {
    "hCmdCancelReq",   "hUpdCancelReq",   "hUpdCanceled",     "hHwStopReq",       "hHwStopped",
    "hHwClearReq",     "hHwCleared",      "hUpdPreCondReq",   "hUpdPreCondDone",  "hCmdPreCondReq",
    "hCmdPreCondDone", "hUpdStripReady",  "hCmdStripStartReq", "hCmdStripStarted", "hCmdStripExposed",
    "hCmdExposeTimeOut", "hCmdStripReady", "hUpdReady",       "hCmdPostCondReq",  "hCmdReady",
    "hShutDownReq"};

// Takes a snapshot of the signalled events as names, so that a test can compare the whole set at
// once and an unexpected extra event fails as well as a lacking one. Null entries of Events() are
// skipped.
std::set<std::string> SetEvents(const HwEventSet& set) {
  std::set<std::string> names;
  const auto events = set.Events();
  for (int i = 0; i < HwEventSet::kCount; ++i)
    if (events[i] != nullptr && events[i]->IsSet()) names.insert(kMemberNames[i]);
  return names;
}

// Each test gets a new event set and an empty status table. The strip FIFO is a fixture member
// while the APIs are locals of the test bodies, so the FIFO outlives every API that holds a
// pointer to it.
class HwAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    HeadStatusTable::Instance().Reset();
    // The prefix only names the events. A test may still build an API of another head or kind on
    // this set, since the API takes its head and type texts from its own constructor arguments.
    events = std::make_shared<HwEventSet>("FirstHead\\triggerAPI\\");
  }
  void TearDown() override { HeadStatusTable::Instance().Reset(); }

  // An API whose threads have already ended, so that nothing reacts to its events.
  std::unique_ptr<FakeHwAPI> QuietApi(int head = 0, HwType kind = HwType::Trigger) {
    auto api = std::make_unique<FakeHwAPI>(kind, head, &fifo, events, log);
    // The order matters: EndThreads sets hShutDownReq, so the reset has to follow it, or every
    // later comparison of the set events would find that one. Once the threads have ended, nothing
    // can signal an event between the reset and the test. The destructor's own EndThreads call
    // then does nothing.
    api->EndThreads();
    api->ResetEvents();
    return api;
  }

  TestEnvironment env;
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  RealFifoBufferForExposureStrips fifo{5, "Trigger"};
  std::shared_ptr<HwEventSet> events;
};

// Every (from, to) pair: whether the change is allowed, the events it sets, the warning
// of a refused change and the status texts.
TEST_F(HwAPITest, ChangeStatusTable) {
  auto api = QuietApi();
  // The numbers are the HwStatus values, in the order of the names array below. A normal exposure
  // runs 1, 2, 3, 4 and back to 1; a cancelled one leaves it for 5, 6, 7 and then 1. Idle and
  // special may be repeated, but a second cancel request (5 to 5) is refused.
  auto allowed = [](int from, int to) {
    switch (to) {
      case 1: return from == 0 || from == 1 || from == 4 || from == 7 || from == 8;
      case 2: return from == 1;
      case 3: return from == 2;
      case 4: return from == 3;
      case 5: return from == 1 || from == 2 || from == 3 || from == 4 || from == 8;
      case 6: return from == 5;
      case 7: return from == 6;
      case 8: return from == 1 || from == 8;
      case 9: return from == 1;
      default: return false;
    }
  };
  // Builds the expected events from the one set beforehand. For example, idle to start gives only
  // hUpdPreCondReq, because start also resets hUpdReady; running to shutdown is refused and still
  // gives hUpdReady and hShutDownReq.
  auto eventsOf = [](int to, bool ok) {
    std::set<std::string> e{"hUpdReady"};  // set before each change
    if (to == 9) e.insert("hShutDownReq");  // set whether allowed or not
    if (!ok) return e;
    switch (to) {
      case 2:
        e.erase("hUpdReady");
        e.insert("hUpdPreCondReq");
        break;
      case 3: e.insert("hUpdPreCondDone"); break;
      case 5: e.insert("hCmdCancelReq"); break;
      case 6: e.insert("hUpdCancelReq"); break;
      case 7: e.insert("hHwStopped"); break;
      default: break;
    }
    return e;
  };
  // Has 11 entries for the targets 0 to 10: the value 10 lies one past the last status and must be
  // reported as "unknown", just like 0.
  const char* names[] = {"unknown", "idle", "start", "running", "ending", "cancel request",
                         "update canceled", "stopped", "special", "shutdown", "unknown"};
  for (int from = 0; from <= 9; ++from) {
    for (int to = 0; to <= 10; ++to) {
      SCOPED_TRACE(std::string("from ") + names[from] + " (" + std::to_string(from) + ") to " + names[to] + " (" +
                   std::to_string(to) + ")");
      // The start status is forced before the events, error list and status table are cleared, so
      // that whatever is found after ChangeStatus comes from that call alone.
      api->SetStatusUnchecked(static_cast<HwStatus>(from));
      api->ResetEvents();
      events->hUpdReady->Set();
      ErrorList::Instance().Clear();
      HeadStatusTable::Instance().Reset();

      const bool ok = api->ChangeStatus(static_cast<HwStatus>(to));
      const bool expectOk = allowed(from, to);
      EXPECT_EQ(ok, expectOk);
      const int now = static_cast<int>(api->GetStatus());
      // A refused change must leave the status as it was.
      EXPECT_EQ(now, expectOk ? to : from);
      EXPECT_EQ(SetEvents(*events), eventsOf(to, expectOk));

      const auto warnings = TestEnvironment::ListEntries(4500);
      if (expectOk) {
        EXPECT_TRUE(warnings.empty());
      } else {
        // ASSERT rather than EXPECT, because the lines below read warnings[0], which does not
        // exist when the list is empty.
        ASSERT_EQ(warnings.size(), 1u);
        char text[300];
        std::snprintf(text, sizeof text,
                      "FirstHead\\Trigger ChangeStatus(). Unable to change status: (actStatus: \"%s\" (ID: %d)  "
                      "newStatus: \"%s\" (ID: %d))",
                      names[from], from, names[to], to);
        EXPECT_EQ(warnings[0].GetInfo(), text);
        EXPECT_EQ(warnings[0].GetLevel(), Error::WARNING);
      }

      // Texts of the resulting status, only when the call named another status; none
      // for running and for values without a name.
      const HeadStatusEntry entry = HeadStatusTable::Instance().GetEntry(0);
      // Based on the status after the call, so a refused change shows the old one: start to ending
      // is refused and gives "Update start". Running to idle is refused too, but leaves a blank
      // because running has no text. Idle to idle is allowed and writes nothing.
      const bool named = now >= 1 && now <= 9 && now != 3;
      const std::string update = from != to && named ? std::string("Update ") + names[now] : " ";
      const std::string command = from != to && named ? std::string("Command ") + names[now] : " ";
      EXPECT_EQ(entry.update[HeadStatusTable::kTriggerRow].statusText, update);
      EXPECT_EQ(entry.command[HeadStatusTable::kTriggerRow].statusText, command);
    }
  }
}

// Includes the statuses from which an unforced change to idle is refused: 2, 3, 5, 6 and 9. The
// warnings of all rounds would add up in the list, so one check after the loop covers them.
TEST_F(HwAPITest, ForcedIdleFromEveryStatus) {
  auto api = QuietApi();
  for (int from = 0; from <= 9; ++from) {
    api->SetStatusUnchecked(static_cast<HwStatus>(from));
    EXPECT_TRUE(api->ChangeStatus(HwStatus::Idle, true)) << from;
    EXPECT_EQ(api->GetStatus(), HwStatus::Idle);
  }
  EXPECT_TRUE(TestEnvironment::ListEntries(4500).empty());
}

TEST_F(HwAPITest, ConstructionReadsItsSettingsAndEndsIdle) {
  const std::string key = std::string(kRegistryRootKey) + "Heads\\SecondHead\\DebugOptions\\";
  RegistryAccess registry;
  // Both values must be in the registry before the API is built, because the constructor reads
  // them. They differ from the defaults (1000 and 1), so the checks below can tell a value that
  // was read from one that was filled in.
  ASSERT_TRUE(registry.WriteDword(key, "AdditionalExposureTimeout[ms]", 70000));
  ASSERT_TRUE(registry.WriteDword(key, "WatchExposureStatus[bool]", 0));
  auto api = QuietApi(1, HwType::XYDrive);
  EXPECT_EQ(api->GetAdditionalExposureTimeoutMs(), 60000u);  // corrected by the bounded read
  EXPECT_FALSE(api->GetWatchExposureStatus());
  EXPECT_EQ(api->GetStatusRow(), HeadStatusTable::kXYDriveRow);
  EXPECT_EQ(api->HeadName(), "SecondHead\\");
  EXPECT_EQ(api->TypeText(), "XYDrive");
  EXPECT_TRUE(TestEnvironment::ListEntries(402).empty());
  // Without watching, no state texts; the status texts are written all the same.
  api->SetCmdCondition("x");
  api->SetUpdStateDescription("y");
  const HeadStatusEntry entry = HeadStatusTable::Instance().GetEntry(1);
  // A single blank is what a text field holds after the table's Reset, so it shows that nothing
  // was written here.
  EXPECT_EQ(entry.command[HeadStatusTable::kXYDriveRow].condition, " ");
  EXPECT_EQ(entry.update[HeadStatusTable::kXYDriveRow].stateDescription, " ");
  EXPECT_EQ(entry.update[HeadStatusTable::kXYDriveRow].statusText, "Update idle");
  EXPECT_EQ(api->GetStatus(), HwStatus::Idle);
}

TEST_F(HwAPITest, MissingSettingsAreReportedAndWrittenBack) {
  auto api = QuietApi(0, HwType::Projector);
  EXPECT_EQ(api->GetAdditionalExposureTimeoutMs(), 1000u);
  EXPECT_TRUE(api->GetWatchExposureStatus());
  const auto reports = TestEnvironment::ListEntries(402);
  // The count is asserted first because both entries are indexed below. Their order follows the
  // constructor's reads: the time-out, then the watch flag.
  ASSERT_EQ(reports.size(), 2u);
  const std::string key = std::string(kRegistryRootKey) + "Heads\\FirstHead\\DebugOptions\\";
  EXPECT_EQ(reports[0].GetInfo(), key + "AdditionalExposureTimeout[ms]");
  EXPECT_EQ(reports[1].GetInfo(), key + "WatchExposureStatus[bool]");
  EXPECT_EQ(reports[0].GetLevel(), Error::INFO);
  RegistryAccess registry;
  uint32_t value = 0;
  // Reads the registry itself rather than the API's getters, which would return the defaults even
  // if they had not been written back.
  ASSERT_TRUE(registry.ReadDword(key, "AdditionalExposureTimeout[ms]", value, false));
  EXPECT_EQ(value, 1000u);
  ASSERT_TRUE(registry.ReadDword(key, "WatchExposureStatus[bool]", value, false));
  EXPECT_EQ(value, 1u);
}

TEST_F(HwAPITest, TheFirstErrorWinsAlsoBetweenThreads) {
  auto api = QuietApi();
  // 0 means that no error is stored, so it cannot be stored as one and does not use up the place
  // of the first real code.
  EXPECT_FALSE(api->SetError(0));
  EXPECT_TRUE(api->SetError(4403));
  EXPECT_FALSE(api->SetError(10001));
  EXPECT_EQ(api->GetErrorCode(), 4403);

  EXPOSUREJOBSTRUCT job;
  job.jobID = 42;
  // Starts from idle, the only status that allows start. It also clears the 4403 stored above, so
  // an error does not carry over into the next job. With no update thread running, the status
  // stays at start for the check below.
  EXPECT_TRUE(api->DoPreCondition(job));
  EXPECT_EQ(api->GetErrorCode(), 0);
  EXPECT_EQ(api->GetJobID(), 42);
  EXPECT_EQ(api->GetStatus(), HwStatus::Start);

  // Two threads race: exactly one code is kept, and it is the one whose store won.
  for (int round = 0; round < 50; ++round) {
    api->DoPreCondition(job);
    std::atomic<int> wins{0};
    // SetError's result is added as 0 or 1, so wins counts the successful stores. The two code
    // ranges, 100 to 149 and 200 to 249, do not overlap, so a kept code belongs to one thread
    // only.
    std::thread a([&] { wins += api->SetError(100 + round); });
    std::thread b([&] { wins += api->SetError(200 + round); });
    a.join();
    b.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_TRUE(api->GetErrorCode() == 100 + round || api->GetErrorCode() == 200 + round);
    // Start does not lead to idle without force, and the next round's DoPreCondition needs idle to
    // be accepted and clear the code.
    api->ChangeStatus(HwStatus::Idle, true);
  }
}

// Traces the two counters as transmission/exposure: 0/0, two uploads to 2/0, then strip starts to
// 2/1 and 2/2. The ready event must stay set while the first is larger and be reset once they are
// equal.
TEST_F(HwAPITest, IndicesAndTheStripReadyEvent) {
  auto api = QuietApi();
  EXPECT_FALSE(api->IncExposureIndex());  // nothing uploaded: unchanged
  EXPECT_TRUE(api->IncTransmissionIndex());
  EXPECT_TRUE(api->IncTransmissionIndex());
  EXPECT_TRUE(events->hUpdStripReady->IsSet());
  EXPECT_TRUE(api->IncExposureIndex());
  EXPECT_TRUE(events->hUpdStripReady->IsSet());  // one uploaded strip still waits
  EXPECT_TRUE(api->IncExposureIndex());
  EXPECT_FALSE(events->hUpdStripReady->IsSet());
  EXPECT_EQ(api->GetTransmissionIndex(), 2u);
  EXPECT_EQ(api->GetExposureIndex(), 2u);
  // Sets the event by hand with the counters equal at 2, a state the normal sequence does not
  // leave behind, to show that the refused call resets it as well.
  events->hUpdStripReady->Set();
  EXPECT_FALSE(api->IncExposureIndex());
  EXPECT_EQ(api->GetExposureIndex(), 2u);
  EXPECT_FALSE(events->hUpdStripReady->IsSet());  // reset even without a change

  api->SetUpdStateDescription("Exposure strip update ready");
  api->SetCmdStateDescription("Starting strip exposure");
  const HeadStatusEntry entry = HeadStatusTable::Instance().GetEntry(0);
  // The strip number is appended by the API, not passed in by the caller. It is 2 on both sides
  // because both counters stand at 2. These texts appear only while watching is on, which is the
  // default.
  EXPECT_EQ(entry.update[HeadStatusTable::kTriggerRow].stateDescription, "Exposure strip update ready (Strip: 2)");
  EXPECT_EQ(entry.command[HeadStatusTable::kTriggerRow].stateDescription, "Starting strip exposure (Strip: 2)");

  api->ResetForNextExposure();
  EXPECT_EQ(api->GetTransmissionIndex(), 0u);
  EXPECT_EQ(api->GetStatus(), HwStatus::Idle);
}

TEST_F(HwAPITest, ResetForNextExposureEmptiesTheStripFifoAndResetsEvents) {
  auto api = QuietApi();
  ExposureStrip* slot = nullptr;
  ASSERT_EQ(fifo.GetWriteSlot(false, &slot), fifo::kOk);
  fifo.CommitWrite();
  fifo.SetEndOfData();
  // This also sets hShutDownReq, which would end running threads; here they have ended already, so
  // the events are only marks for the reset to remove.
  for (platform::Event* e : events->Events())
    if (e != nullptr) e->Set();
  // ResetForNextExposure has to reach idle from whatever status the last exposure left, and
  // stopped is where a cancelled one stands after its stop step.
  api->SetStatusUnchecked(HwStatus::Stopped);
  EXPECT_TRUE(api->ResetForNextExposure());
  EXPECT_EQ(fifo.Count(), 0);
  // The end mark must go along with the strips; if it stayed, the FIFO would already count as
  // finished when the next exposure begins.
  EXPECT_FALSE(fifo.IsEndOfData());
  EXPECT_TRUE(SetEvents(*events).empty());
  EXPECT_EQ(api->GetStatus(), HwStatus::Idle);
}

TEST_F(HwAPITest, HardwareTypeText) {
  EXPECT_EQ(HwAPI::HardwareTypeText(HwType::NoHardware), "NoHardware");
  EXPECT_EQ(HwAPI::HardwareTypeText(HwType::Trigger | HwType::Projector), "Trigger+Projector");
  // 0x1F has the five lowest bits set, one for each of the five names, which are joined in a fixed
  // order with "+".
  EXPECT_EQ(HwAPI::HardwareTypeText(static_cast<HwType>(0x1F)), "Trigger+Projector+XYDrive+ZDrive+Camera");
  EXPECT_EQ(HwAPI::HardwareTypeText(HwType::ZDrive), "ZDrive");
}

TEST_F(HwAPITest, EventSetMembersAndNames) {
  EXPECT_TRUE(events->AllCreated());
  const auto members = events->Members();
  for (int i = 0; i < HwEventSet::kCount; ++i) ASSERT_NE(members[i], nullptr) << kMemberNames[i];
  // rfind with position 0 tests for a prefix. The backslashes of the given path have become
  // forward slashes in the event name, and a further part follows the member's name.
  EXPECT_EQ(events->hCmdCancelReq->Name().rfind("FirstHead/triggerAPI/hCmdCancelReq/", 0), 0u);
  // Two sets built with the same prefix must not share names, or two APIs could end up on the same
  // named event.
  EXPECT_NE(events->hCmdCancelReq->Name(), HwEventSet("FirstHead\\triggerAPI\\").hCmdCancelReq->Name());
  EXPECT_EQ(events->hCmdExposeTimeOut->Name().rfind("FirstHead/triggerAPI/hCmdExposeTimeOut/", 0), 0u);
  // Manual-reset members stay set when waited for; auto-reset ones are taken.
  events->hUpdReady->Set();
  events->hCmdReady->Set();
  // A time-out of 0 only polls, so the wait succeeds just because the event is already set. The
  // same wait on both events then shows the difference: hUpdReady stays set, while hCmdReady is
  // used up by its one waiter.
  EXPECT_EQ(platform::WaitOne(*events->hUpdReady, 0, false).status, platform::WaitStatus::Object);
  EXPECT_EQ(platform::WaitOne(*events->hCmdReady, 0, false).status, platform::WaitStatus::Object);
  EXPECT_TRUE(events->hUpdReady->IsSet());
  EXPECT_FALSE(events->hCmdReady->IsSet());
}

}  // namespace
