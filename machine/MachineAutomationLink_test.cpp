// The abstract machine's automation commands sent by a GUI over the real listeners: the
// Kommunikator built "Machine85" as a test machine with a real flatbed on an Interbus
// memory bus, so every command is checked where it ends, on the bus's outputs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/ErrorList.h"
#include "app/Kommunikator.h"
#include "fieldio/IOEngine.h"
#include "fieldio/MemoryFieldBus.h"
#include "heads/judges/SetPosJudge.h"
#include "machine/Flatbed.h"
#include "platform/DrivePacer.h"
#include "tests/support/FlatbedRegistry.h"
#include "tests/support/LinkHarness.h"
#include "tests/support/ReportEntries.h"
#include "tests/support/TestMachine.h"
#include "tests/support/ThreadCensus.h"

namespace {

using namespace flatbedtest;
using guiclient::Message;

LinkHarness::Config Machine85() {
  LinkHarness::Config c;
  c.machineType = 0;  // "Machine85"
  return c;
}

class MachineAutomationLinkTest : public ::testing::Test {
 protected:
  MachineAutomationLinkTest() {
    ConfigureInterbus();
    WriteMachine85Flatbed();
    engine = std::make_unique<IOEngine>(FieldBuses{bus, nullptr});
    pacer = std::make_unique<platform::SteppingDrivePacer>(h.Env().Clock());
    flatbed = std::make_unique<Flatbed>(*engine, judge, *pacer);
    h.Factory().Register("Machine85", [this](bool, JobQueue&, bool) -> std::unique_ptr<MachineInterface> {
      auto machine = std::make_unique<TestMachine>();
      machine->Attach(Machine::Parts{engine.get(), flatbed.get(), nullptr, nullptr, {}});
      built = machine.get();
      return machine;
    });
    EXPECT_TRUE(h.K().Init());
    client = h.Connect();
    ErrorList::Instance().Clear();
  }

  // Sends the message and waits until its command has run.
  void Send(int32_t code, std::vector<std::string> elements) {
    Message m;
    m.msgID = ++msgID;
    m.code = code;
    m.elements = std::move(elements);
    std::string error;
    EXPECT_TRUE(client->Request(m, &error)) << error;
    EXPECT_TRUE(h.WaitCommandsDone()) << "command " << code << " still running";
  }
  bool Out(int32_t node, int32_t bit) { return bus->GetOutput(node, bit); }
  bool AnyFieldOn() {
    for (int c = 0; c < 3; ++c)
      if (Out(kFieldNode, c + 1)) return true;
    return false;
  }

  // The bus, the engine, the pacer and the flatbed outlive the machine the harness deletes.
  std::shared_ptr<MemoryFieldBus> bus = std::make_shared<MemoryFieldBus>("Interbus");
  std::unique_ptr<IOEngine> engine;
  SetPosJudge judge;
  std::unique_ptr<platform::SteppingDrivePacer> pacer;
  std::unique_ptr<Flatbed> flatbed;
  LinkHarness h{Machine85()};
  TestMachine* built = nullptr;
  std::unique_ptr<guiclient::Client> client;
  int32_t msgID = 700;
};

// Each way a GUI names an automation command: its own code (one text), or 4001 with the
// id and one or two texts.
TEST_F(MachineAutomationLinkTest, BlowAirCommandsReachTheWire) {
  struct Form {
    const char* name;
    int32_t code;
    std::vector<std::string> on, off, quiet, unknown;
    int32_t unknownId;
  };
  // A GUI code of its own reaches the machine only in 4100 .. 4999.
  const Form forms[] = {
      {"own code", 0, {"x"}, {}, {""}, {"y"}, 4999},
      {"4001, one text", 4001, {"4145", "x"}, {"4146"}, {"4102", ""}, {"9999", "y"}, 9999},
      {"4001, two texts", 4001, {"4145", "x", "y"}, {"4146", "", ""}, {"4102", "", ""}, {"9999", "a", "b"}, 9999},
  };
  ASSERT_NE(built, nullptr);
  for (const Form& f : forms) {
    SCOPED_TRACE(f.name);
    auto send = [&](int32_t id, const std::vector<std::string>& elements) { Send(f.code != 0 ? f.code : id, elements); };
    flatbed->SwitchVacuum(true, 0);
    ASSERT_TRUE(Out(kValveNode, kBlowerBit) && AnyFieldOn());
    ErrorList::Instance().Clear();

    send(4145, f.on);
    EXPECT_FALSE(Out(kValveNode, kBlowerBit)) << "blow air without the side-channel blower";
    EXPECT_FALSE(AnyFieldOn());
    EXPECT_TRUE(Out(kValveNode, kBlowValveBit));
    EXPECT_TRUE(Out(kValveNode, kVacuumValveBit));

    send(4146, f.off);
    EXPECT_FALSE(Out(kValveNode, kBlowValveBit));
    EXPECT_FALSE(Out(kValveNode, kVacuumValveBit));

    const uint64_t writes = bus->WriteCount();
    send(4102, f.quiet);
    EXPECT_EQ(bus->WriteCount(), writes);
    // The Kommunikator notes the user's status log; the machine accepts 4102 silently.
    std::vector<int32_t> codes;
    for (const Error& e : ErrorList::Instance().Snapshot())
      if (e.GetCode() != 1205) codes.push_back(e.GetCode());  // the link's own connection notes
    EXPECT_EQ(codes, std::vector<int32_t>{2029});
    EXPECT_EQ(Infos(2029), std::vector<std::string>{"'LogExposureStatus' called by user."});

    send(f.unknownId, f.unknown);
    EXPECT_EQ(Infos(10000), std::vector<std::string>{"Unknown automation command. Command ID: " +
                                                     std::to_string(f.unknownId)});
    EXPECT_EQ(bus->WriteCount(), writes);
  }
}

// With the emergency state not OK every command reports 756 once and still runs.
TEST_F(MachineAutomationLinkTest, EmergencyNotOkAddsOneReportPerCommand) {
  ASSERT_NE(built, nullptr);
  built->AutomationSide().SetEmergencyButtonOk(false);
  Send(4145, {""});
  EXPECT_EQ(LinkHarness::CountReports(756), 1);
  EXPECT_TRUE(Out(kValveNode, kBlowValveBit)) << "the command ran all the same";
  Send(4001, {"4146", "a", "b"});
  EXPECT_EQ(LinkHarness::CountReports(756), 2);
  EXPECT_FALSE(Out(kValveNode, kBlowValveBit));
  Send(4001, {"4102"});
  EXPECT_EQ(LinkHarness::CountReports(756), 3);
}

// The program's end, with a machine built and a GUI connected, leaves no thread behind:
// listeners, connections and command threads all end with the Kommunikator.
TEST(MachineLinkEndTest, TheKommunikatorsEndLeavesNoThread) {
  const ThreadCensus census;
  {
    LinkHarness h{Machine85()};
    h.Factory().Register("Machine85", [](bool, JobQueue&, bool) -> std::unique_ptr<MachineInterface> {
      return std::make_unique<TestMachine>();
    });
    ASSERT_TRUE(h.K().Init());
    std::unique_ptr<guiclient::Client> client = h.Connect();
    ASSERT_NE(client, nullptr);
    Message m;
    m.code = 4001;
    m.elements = {"4102"};
    ASSERT_TRUE(client->Request(m));
    EXPECT_TRUE(h.WaitCommandsDone());
    EXPECT_FALSE(census.Added().empty()) << "the listeners run";
    h.ReleaseKommunikator();
    client.reset();
  }
  EXPECT_EQ(census.Left(), std::vector<std::string>{});
}

}  // namespace
