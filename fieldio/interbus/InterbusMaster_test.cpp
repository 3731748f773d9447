// The Interbus masters of both generations and the factory against the controller
// simulator, over the real socket channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "app/RegistryAccess.h"
#include "fieldio/interbus/IBDigitalIn.h"
#include "fieldio/interbus/InterbusGeneration3.h"
#include "fieldio/interbus/InterbusGeneration4.h"
#include "sim/interbus/InterbusControlServer.h"
#include "tests/support/InterbusControlClient.h"
#include "tests/support/InterbusTestBench.h"

namespace {

using Message = interbus_sim::InterbusControllerSim::Message;

// Runs f and hands back a copy of the Error it throws, or nothing when it returns. Other exception
// types pass through and fail the test by themselves.
template <class F>
std::optional<Error> Thrown(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  return std::nullopt;
}

std::vector<uint16_t> Codes(const std::vector<Message>& messages) {
  std::vector<uint16_t> codes;
  for (const Message& m : messages) codes.push_back(m.code);
  return codes;
}

// Text and level must both match in one entry of that code, so the same text reported at another
// level does not count.
bool Reported(int32_t code, const std::string& info, uint32_t level) {
  for (const Error& e : TestEnvironment::ListEntries(code))
    if (e.GetInfo() == info && e.GetLevel() == level) return true;
  return false;
}

// A library that lacks one function (a forwarding wrapper over the real driver).
class LibraryWithout final : public Generation4Driver {
 public:
  LibraryWithout(std::unique_ptr<Generation4Driver> inner, std::string missing)
      : inner_(std::move(inner)), missing_(std::move(missing)) {}
  // Denies just the missing name; the calls themselves still reach the real driver, so a test that
  // sees a failure sees the constructor's check and not a broken call.
  bool Provides(std::string_view function) const override { return function != missing_ && inner_->Provides(function); }
  uint32_t DevOpenNode(const std::string& n, int m, int32_t* node) override { return inner_->DevOpenNode(n, m, node); }
  uint32_t DevCloseNode(int32_t node) override { return inner_->DevCloseNode(node); }
  uint32_t DtiWriteData(int32_t node, const uint8_t* d, uint16_t l, uint16_t a) override {
    return inner_->DtiWriteData(node, d, l, a);
  }
  uint32_t DtiReadData(int32_t node, uint8_t* d, uint16_t l, uint16_t a) override {
    return inner_->DtiReadData(node, d, l, a);
  }
  uint32_t MxiSndMessage(int32_t node, const uint8_t* m, uint16_t l) override { return inner_->MxiSndMessage(node, m, l); }
  uint32_t MxiRcvMessage(int32_t node, uint8_t* b, uint16_t c, uint16_t* l) override {
    return inner_->MxiRcvMessage(node, b, c, l);
  }
  uint32_t GetIBSDiagnostic(int32_t node, uint16_t* state) override { return inner_->GetIBSDiagnostic(node, state); }

 private:
  std::unique_ptr<Generation4Driver> inner_;
  std::string missing_;
};

class InterbusMasterTest : public ::testing::Test {
 protected:
  InterbusBench bench;
  // Bound to the bench's own simulator, so it has to be declared after bench: members are
  // initialised in the order of declaration.
  interbus_sim::InterbusControllerSim& sim = bench.Sim();
};

// --- generation 4 ------------------------------------------------------------------------------

TEST_F(InterbusMasterTest, Generation4OpenSendsTheStartUpRequestsInOrder) {
  auto master = bench.Open();
  EXPECT_EQ(master->Generation(), 4);
  EXPECT_TRUE(master->IsOpened());
  // The whole list is compared, so an extra, repeated or reordered request fails too. 0x0701 comes
  // last because the bus is configured by 0x0710 first.
  EXPECT_EQ(sim.MailboxRequests(), (std::vector<Message>{{0x1303, {}}, {0x0760, {}}, {0x0710, {1}}, {0x0701, {}}}));
  EXPECT_EQ(sim.OpenedNodes(), (std::vector<std::string>{"IBB1N0_D", "IBB1N0_M"}));
  EXPECT_TRUE(sim.Running());
  // The zero output image went out after the configuration, and the inputs were read.
  EXPECT_EQ(sim.OutputWrites(), 1u);
  EXPECT_EQ(sim.InputReads(), 1u);
}

// One scripted answer to 0x0701: the parameters of its confirmation, or no answer at all when
// silent, and whether the master should then open.
struct StartCase {
  const char* label;
  std::vector<uint16_t> parameters;
  bool silent;
  bool opens;
};

TEST_F(InterbusMasterTest, StartConfirmationIsAcceptedOnlyPositiveOrAsBusAlreadyRunning) {
  // An empty list or a first parameter of 0 counts as positive. Of the negative ones just the pair
  // 0x0A02, 0x0080 opens: changing either word, or leaving the second out, gives Error 12. The
  // silent case ends in the same error by running out the 2000 ms wait.
  const StartCase cases[] = {
      {"positive", {0}, false, true},
      {"no parameters", {}, false, true},
      {"bus runs already", {0x0A02, 0x0080}, false, true},
      {"other additional word", {0x0A02, 0x0081}, false, false},
      {"other error word", {0x0A01, 0x0080}, false, false},
      {"error word alone", {0x0A02}, false, false},
      {"no confirmation", {0}, true, false},
  };
  for (const StartCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The factory hands back a master it already has, so without this a case after a successful
    // one would not send 0x0701 again.
    bench.Factory().Destroy();
    sim.SetConfirmation(0x0701, c.parameters);
    sim.SetSilent(0x0701, c.silent);
    const auto error = Thrown([&] { bench.Factory().GetInterbus(InterbusBench::kGeneration4Name); });
    if (c.opens) {
      EXPECT_FALSE(error);
      EXPECT_NE(bench.Factory().Master(), nullptr);
      EXPECT_EQ(sim.OpenNodeCount(), 2);
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->GetCode(), 12);
      EXPECT_EQ(bench.Factory().Master(), nullptr);
      EXPECT_EQ(sim.OpenNodeCount(), 0);  // both nodes closed before the throw
    }
  }
  // A failed open leaves the one-master slot free.
  sim.ClearConfirmation(0x0701);
  sim.SetSilent(0x0701, false);
  bench.Factory().Destroy();
  EXPECT_NO_THROW(bench.Open());
}

TEST_F(InterbusMasterTest, Generation4ConstructionFailures) {
  struct Case {
    const char* label;
    std::string name;
    InterbusDrivers drivers;
    int32_t code;
    std::string info;
  };
  const InterbusDrivers real = bench.Drivers();
  InterbusDrivers noLibrary;
  noLibrary.generation4 = [](const std::string&) { return std::unique_ptr<Generation4Driver>(); };
  InterbusDrivers withoutReceive;
  withoutReceive.generation4 = [real](const std::string& library) -> std::unique_ptr<Generation4Driver> {
    return std::make_unique<LibraryWithout>(real.generation4(library), "DDI_MXI_RcvMessage");
  };
  InterbusDrivers withoutDiagnostic;
  withoutDiagnostic.generation4 = [real](const std::string& library) -> std::unique_ptr<Generation4Driver> {
    return std::make_unique<LibraryWithout>(real.generation4(library), "GetIBSDiagnostic");
  };
  // The texts show how far each construction got. "IBS2N0" yields data node IBB2N0_D and mailbox
  // node IBB2N0_M; the data node is opened first, so it is the one named in Error 18. Code 0 marks
  // the case that must succeed.
  const Case cases[] = {
      {"name of five characters", "IBS1N", real, 2, "IBS1N"},
      {"name of ten characters", "IBS1N0ABCD", real, 2, "IBS1N0ABCD"},
      {"library not loaded", "IBS1N0", noLibrary, 16, "ibddiwnt.dll"},
      {"function missing", "IBS1N0", withoutReceive, 17, "DDI_MXI_RcvMessage"},
      {"unknown node", "IBS2N0", real, 18, "IBB2N0_D"},
      {"diagnostic function is optional", "IBS1N0", withoutDiagnostic, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::unique_ptr<InterbusGeneration4> master;
    const auto error = Thrown([&] { master = std::make_unique<InterbusGeneration4>(c.name, true, c.drivers); });
    if (c.code == 0) {
      ASSERT_FALSE(error);
      // Starts at 1 so that the 0 read back must have been written by the call.
      uint16_t status = 1;
      EXPECT_EQ(master->GetDiagnosticStatus(status), 0);  // absent: as a failing call
      // Destroyed here because the check below expects no open node, after a success as after a
      // failure.
      master.reset();
    } else {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->GetCode(), c.code);
      EXPECT_EQ(error->GetInfo(), c.info);
    }
    EXPECT_EQ(sim.OpenNodeCount(), 0);
  }
}

TEST_F(InterbusMasterTest, SilentAlarmStopFailsTheOpenWithError9) {
  bench.Pump().SetStep(400);  // the 60 s wait of the alarm stop
  sim.SetSilent(0x1303, true);
  const auto error = Thrown([&] { bench.Open(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), 9);
  // The list ends with the alarm stop: its Error 9 leaves Open before 0x0760 is sent.
  EXPECT_EQ(Codes(sim.MailboxRequests()), (std::vector<uint16_t>{0x1303}));
  EXPECT_EQ(sim.OpenNodeCount(), 0);
}

TEST_F(InterbusMasterTest, WordAddressesFollowTheOffsetsAndTheImage) {
  RegistryAccess registry;
  // Has to come before the open, as the offsets are read once in the constructor. Input and output
  // then differ, 10 against 0, so a mix-up would show.
  registry.WriteDword("Software\\Corvane\\Halvane\\IO-Config\\", "Adress Input Offset", 10);
  auto master = bench.Open();
  ASSERT_EQ(master->InputOffset(), 10);
  ASSERT_EQ(master->OutputOffset(), 0);

  struct Case {
    const char* label;
    bool withMaster;
    int direction;
    int32_t address;
    int32_t width;
    IBWordAddress expected;  // image None with throws set: an Error
    int32_t throws;
  };
  // The offset is taken off the result, but the limit of 48 words applies to the address as given:
  // input 47 becomes 47 - 10 = 37, while 48 fails although 38 would fit. The width counts as well,
  // so 44 + 4 = 48 passes and 45 + 4 = 49 does not. An address below the offset gives Dummy and a
  // warning, no throw. Without a master the image is None, yet the width is still checked.
  const Case cases[] = {
      {"input at the offset", true, Interbus::kInput, 10, 1, {IBImage::Input, 0}, 0},
      {"input below the offset", true, Interbus::kInput, 9, 1, {IBImage::Dummy, 0}, 0},
      {"last input word", true, Interbus::kInput, 47, 1, {IBImage::Input, 37}, 0},
      {"input past the image", true, Interbus::kInput, 48, 1, {}, 5},
      {"four input words at the end", true, Interbus::kInput, 44, 4, {IBImage::Input, 34}, 0},
      {"four input words past the end", true, Interbus::kInput, 45, 4, {}, 5},
      {"first output word", true, Interbus::kOutput, 0, 1, {IBImage::Output, 0}, 0},
      {"last output word", true, Interbus::kOutput, 47, 1, {IBImage::Output, 47}, 0},
      {"output past the image", true, Interbus::kOutput, 48, 1, {}, 6},
      {"whole output image", true, Interbus::kOutput, 0, 48, {IBImage::Output, 0}, 0},
      {"wider than the image", true, Interbus::kOutput, 0, 49, {}, 6},
      {"negative width", true, Interbus::kOutput, 47, -2, {}, 6},
      {"negative address", true, Interbus::kOutput, -1, 1, {IBImage::Dummy, 0}, 0},
      {"no master", false, Interbus::kInput, 3, 1, {IBImage::None, 0}, 0},
      {"no master, whole image", false, Interbus::kOutput, 0, 48, {IBImage::None, 0}, 0},
      {"no master, too wide", false, Interbus::kInput, 0, 49, {}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The entry counts below are exact, so warnings of earlier cases have to go first.
    ErrorList::Instance().Clear();
    IBWordAddress got;
    const auto error = Thrown(
        [&] { got = Interbus::GetWordAddress(c.withMaster ? master.get() : nullptr, c.address, c.width, c.direction); });
    if (c.throws != 0) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->GetCode(), c.throws);
      EXPECT_EQ(error->GetLevel(), Error::FATAL);
      continue;
    }
    ASSERT_FALSE(error);
    EXPECT_EQ(got, c.expected);
    const bool warned = c.expected.image == IBImage::Dummy;
    const int32_t code = c.direction == Interbus::kInput ? 5 : 6;
    EXPECT_EQ(TestEnvironment::ListEntries(code).size(), warned ? 1u : 0u);
    if (warned) {
      EXPECT_TRUE(Reported(code,
                           c.direction == Interbus::kInput
                               ? "Input Adress Offset higher than signal address.Signal will be ignored"
                               : "Output Adress Offset higher than signal address.Signal will be ignored",
                           Error::WARNING));
    }
  }

  // The direct word services apply the same offsets.
  sim.SetInputWord(0, 0x1234);
  // With the offset of 10, address 10 is word 0 of the image, and 9 is below it and answers 0 with
  // a warning.
  EXPECT_EQ(master->ReadInputWord(10), 0x1234);
  EXPECT_EQ(master->ReadInputWord(9), 0);
  EXPECT_TRUE(master->WriteOutputWord(2, 0xABCD));
  EXPECT_EQ(sim.OutputWord(2), 0xABCD);
  EXPECT_EQ(master->OutputByte(4), 0);  // written to the bus only, the image stays
}

TEST_F(InterbusMasterTest, EnsurePcpConnectionInitiatesOncePerReference) {
  sim.AddEcoDrive(2);
  auto master = bench.Open();
  EXPECT_TRUE(master->EnsurePcpConnection(2));
  EXPECT_TRUE(master->EnsurePcpConnection(2));
  // Two calls, one request: the second finds 2 as the last reference initiated. The trailing 0 is
  // the fixed second parameter of PcpInitiateRequest.
  EXPECT_EQ(sim.MailboxRequests(0x008B), (std::vector<Message>{{0x008B, {2, 0}}}));

  // No terminal answers at 3: the confirmation never comes.
  const auto error = Thrown([&] { master->EnsurePcpConnection(3); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), 11);
  // The number is what WaitFor returns when time runs out. The text still names PCP2 as the last
  // one, since 3 would be stored just after a confirmation.
  EXPECT_EQ(error->GetInfo(),
            "Interbus PCP function: \"InitiateRequest\" failed. \"PCP_InitiateConfirmation\" returns: -536412005 for "
            "PCP3. (Last PCP: PCP2)");
  EXPECT_EQ(sim.MailboxRequests(0x008B).size(), 2u);
}

TEST_F(InterbusMasterTest, MailboxMessagesThatDoNotFitAreRefused) {
  auto master = bench.Open();
  // A count of 16 parameters in a record of 5 bytes, then one longer than any buffer.
  sim.InjectMailboxRecord({0x80, 0x81, 0x00, 0x10, 0x00});
  sim.InjectMailboxRecord(std::vector<uint8_t>(1100, 0x01));
  // Words are stored high byte first: code 0x8081, count 2, parameters 7 and 0. The 0 in second
  // place is what ReceiveMessage waits for.
  sim.InjectMailboxRecord({0x80, 0x81, 0x00, 0x02, 0x00, 0x07, 0x00, 0x00});
  IBMessage message;
  // One call gets past both refused records to the good one, each leaving a warning.
  ASSERT_EQ(master->ReceiveMessage(1000, message), 0);
  EXPECT_EQ(message.code, 0x8081);
  EXPECT_EQ(message.count, 2);
  EXPECT_EQ(message.Parameter(0), 7);
  EXPECT_EQ(TestEnvironment::ListEntries(2029).size(), 2u);
  // A message with a count beyond 510 is refused by the decoder itself.
  const uint8_t huge[] = {0x80, 0x81, 0x01, 0xFF};
  EXPECT_FALSE(IBMessage::Decode(huge, sizeof huge, message));
}

TEST_F(InterbusMasterTest, ImageTransfersWithTheWrongCountFail) {
  auto master = bench.Open();
  sim.SetInputByte(0, 0x55);
  master->UpdateInputs();
  // An image is 48 words or 96 bytes, so 95 is one short and 200 is far over. Both must fail
  // before anything is stored: 0xAA is waiting in the simulator, 0x55 has to stay.
  for (int count : {95, 200}) {
    SCOPED_TRACE(count);
    sim.SetTransferCount(count);
    sim.SetInputByte(0, 0xAA);
    const auto error = Thrown([&] { master->UpdateInputs(); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->GetCode(), 3);
    EXPECT_EQ(master->InputByte(0), 0x55);  // the image keeps the last good transfer
  }
  sim.SetTransferCount(-1);
  // Now the driver call itself fails. For outputs this becomes Error 4, where the inputs above
  // gave Error 3.
  sim.SetTransferFailure(true);
  const auto error = Thrown([&] { master->UpdateOutputs(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), 4);
}

TEST_F(InterbusMasterTest, HoldSkipsTheTransfersUntilReleased) {
  auto master = bench.Open();
  // Opening made a read and a write of its own, which would spoil the counts below.
  sim.ClearRecords();
  master->SetHold(true);
  // 0 says that no transfer was made, 1 further down that one was; a held call is no error.
  EXPECT_EQ(master->UpdateInputs(), 0);
  master->UpdateOutputs();
  EXPECT_EQ(sim.InputReads() + sim.OutputWrites(), 0u);
  master->SetHold(false);
  EXPECT_EQ(master->UpdateInputs(), 1);
  master->UpdateOutputs();
  EXPECT_EQ(sim.InputReads(), 1u);
  EXPECT_EQ(sim.OutputWrites(), 1u);
}

// --- generation 3 ------------------------------------------------------------------------------

TEST_F(InterbusMasterTest, Generation3OpenCommandsTheControllerInOrder) {
  // Set before the open, so finding 0x42 in the image afterwards proves the read at the end of
  // construction.
  sim.SetInputByte(3, 0x42);
  auto master = bench.Open(InterbusBench::kGeneration3Name);
  EXPECT_EQ(master->Generation(), 3);
  EXPECT_TRUE(master->IsOpened());
  // Generation 3 creates the configuration before the alarm stop, the reverse of generation 4, and
  // 0x0001 ends the sequence.
  EXPECT_EQ(sim.Generation3Commands(), (std::vector<uint16_t>{0x004C, 0x004A, 0x004E, 0x0023, 0x0001}));
  EXPECT_TRUE(sim.Running());
  EXPECT_EQ(sim.OutputWrites(), 1u);
  EXPECT_EQ(master->InputByte(3), 0x42);

  sim.ClearRecords();
  // 1 means the reply came, whereas the next two answer 0 whether it came or not.
  EXPECT_EQ(master->AlarmStop(), 1);
  EXPECT_EQ(master->StopDataTransfer(), 0);
  EXPECT_EQ(master->StartDataTransfer(), 0);
  EXPECT_EQ(sim.Generation3Commands(), (std::vector<uint16_t>{0x004A, 0x0002, 0x0001}));
  // No mailbox on this generation: the PCP services fail instead of pretending.
  IBMessage message;
  EXPECT_NE(master->SendMessage(IBMessage(0x0082, {3})), 0);
  EXPECT_NE(master->ReceiveMessage(10, message), 0);
  EXPECT_NE(master->WaitConfirmation(10), 0);
}

TEST_F(InterbusMasterTest, Generation3DeviceFaults) {
  // In use by someone else, or not there: error 8.
  SocketGeneration3Driver other(sim.SocketPath());
  ASSERT_TRUE(other.Open(InterbusBench::kGeneration3Name));
  auto error = Thrown([&] { bench.Open(InterbusBench::kGeneration3Name); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), 8);
  other.Close();
  // The simulator notices the close over the socket, perhaps a little later, so the test has to
  // wait before trying again.
  ASSERT_TRUE(WaitUntil([&] { return !sim.DeviceOpen(); }));
  error = Thrown([&] { bench.Open("\\XYZ"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), 8);

  // A controller that never starts: 21 attempts, error 12, the device closed again.
  bench.Pump().SetStep(200);
  sim.SetGeneration3Silent(0x0001, true);
  error = Thrown([&] { bench.Open(InterbusBench::kGeneration3Name); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), 12);
  const std::vector<uint16_t> commands = sim.Generation3Commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), 0x0001), 21);
  EXPECT_TRUE(WaitUntil([&] { return !sim.DeviceOpen(); }));
  // The silence has to end first, or the next open would fail with Error 12 as well.
  sim.SetGeneration3Silent(0x0001, false);
  bench.Pump().SetStep(10);

  // A reply longer than the 512-byte buffer is error 14.
  auto master = bench.Open(InterbusBench::kGeneration3Name);
  sim.InjectGeneration3Record(std::vector<uint8_t>(600, 0));
  // The injected 600 bytes are waiting when AlarmStop reads for its reply, and exceed the 512 of
  // kReceiveBuffer.
  error = Thrown([&] { master->AlarmStop(); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), 14);
}

// --- the factory -------------------------------------------------------------------------------

TEST_F(InterbusMasterTest, SecondMasterWhileOneIsOpenIsError20) {
  auto master = bench.Open();
  // Built directly and not through the factory: the limit of one open master holds for the class
  // itself.
  const auto error = Thrown([&] { InterbusGeneration4 second(InterbusBench::kGeneration4Name, true, bench.Drivers()); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), 20);
  master->Close();
  EXPECT_TRUE(master->IsClosed());
  EXPECT_FALSE(master->IsOpened());
  EXPECT_EQ(sim.OpenNodeCount(), 0);  // closing the master closed its nodes
  // Close alone frees the place, though the first object still exists. The third is destroyed at
  // the end of this statement.
  EXPECT_NO_THROW(InterbusGeneration4 third(InterbusBench::kGeneration4Name, true, bench.Drivers()));
}

TEST_F(InterbusMasterTest, GetInterbusChecksThatARunningBusStaysUntouched) {
  Interbus* first = bench.Factory().GetInterbus(InterbusBench::kGeneration4Name);
  sim.ClearRecords();
  EXPECT_EQ(bench.Factory().GetInterbus(InterbusBench::kGeneration4Name), first);
  EXPECT_TRUE(sim.MailboxRequests().empty());
  EXPECT_TRUE(TestEnvironment::ListEntries(24).empty());
  EXPECT_TRUE(TestEnvironment::ListEntries(25).empty());
}

TEST_F(InterbusMasterTest, GetInterbusRestartsAStoppedBus) {
  auto master = bench.Open();
  // Put in the image to show that a plain restart keeps it; the reconfiguration of a dead bus,
  // tested further down, clears it.
  master->SetOutputByte(0, 0xFF);
  sim.SetRunning(false);  // configured, no errors: only a restart
  sim.ClearRecords();
  EXPECT_EQ(bench.Factory().GetInterbus(InterbusBench::kGeneration4Name), master.get());
  EXPECT_EQ(Codes(sim.MailboxRequests()), (std::vector<uint16_t>{0x0701}));
  EXPECT_EQ(TestEnvironment::ListEntries(24).size(), 1u);
  EXPECT_TRUE(TestEnvironment::ListEntries(25).empty());
  EXPECT_EQ(master->OutputByte(0), 0xFF);
}

// A bus fault injected through the simulator's control channel stops the ring; the
// master's next look reports each entry of the diagnostic list and starts the ring again.
TEST_F(InterbusMasterTest, ABusFaultFromTheControlChannelIsReportedAndTheRingRestarted) {
  interbus_sim::InterbusControlServer control(sim);
  std::string why;
  ASSERT_TRUE(control.Start(bench.Env().Dir() + "/control.sock", &why)) << why;
  InterbusControlClient client(bench.Env().Dir() + "/control.sock");
  auto master = bench.Open();
  ASSERT_TRUE(sim.Running());
  ASSERT_EQ(client.Ask("BUS-FAULT 0x04 0x0C40:0x0102"), "OK");
  EXPECT_FALSE(sim.Running());
  EXPECT_EQ(bench.Factory().GetInterbus(InterbusBench::kGeneration4Name), master.get());
  // The fault pair 0x0C40:0x0102 turns into text as four hex digits and, split into bytes, 1 and
  // 02.
  EXPECT_TRUE(Reported(23, "Interbus Error-ID: 0C40 Interbus-Modul: 1.02", Error::FATAL));
  EXPECT_TRUE(sim.Running());
}

TEST_F(InterbusMasterTest, GetInterbusReportsFaultsAndReconfiguresADeadBus) {
  auto master = bench.Open();
  master->SetOutputByte(0, 0xFF);
  master->UpdateOutputs();
  sim.SetRunning(false);
  // Without a configuration the plain start fails, which is what drives the factory on to 0x0710.
  sim.SetConfigured(false);
  sim.SetBusFaults({{0x0C40, 0x0102}, {0x0B20, 0x0A1F}});
  sim.ClearRecords();
  bench.Factory().GetInterbus(InterbusBench::kGeneration4Name);
  EXPECT_TRUE(Reported(23, "Interbus Error-ID: 0C40 Interbus-Modul: 1.02", Error::FATAL));
  // 0x0A1F splits into A and 1F: the high byte without a leading zero, the low byte with two
  // digits.
  EXPECT_TRUE(Reported(23, "Interbus Error-ID: 0B20 Interbus-Modul: A.1F", Error::FATAL));
  EXPECT_EQ(master->OutputByte(0), 0);
  EXPECT_EQ(sim.OutputByte(0), 0);  // the cleared outputs went out
  // Entries 24 and 25 together tell this case from a plain restart, which leaves 24 alone.
  EXPECT_EQ(TestEnvironment::ListEntries(24).size(), 1u);
  EXPECT_EQ(TestEnvironment::ListEntries(25).size(), 1u);
  // The failed start, then the configuration with its own start.
  EXPECT_EQ(Codes(sim.MailboxRequests()), (std::vector<uint16_t>{0x0316, 0x0701, 0x0710, 0x0701}));
  EXPECT_TRUE(sim.Running());
}

TEST_F(InterbusMasterTest, BusErrorReportOfAnUnavailableOrMalformedList) {
  auto master = bench.Open();
  sim.SetDiagnosticListUnavailable(true);
  // An unavailable list still gives true and one entry 22, while the malformed one below gives
  // false and no entry 23, not even for the pair that is there.
  EXPECT_TRUE(bench.Factory().ReportBusErrors());
  EXPECT_EQ(TestEnvironment::ListEntries(22).size(), 1u);
  EXPECT_EQ(sim.MailboxRequests(0x0316).size(), 2u);  // asked once more after 500 ms

  sim.SetDiagnosticListUnavailable(false);
  sim.SetConfirmation(0x0316, {0, 0, 0, 5, 0x0C40, 0x0102});  // five entries announced, one there
  EXPECT_FALSE(bench.Factory().ReportBusErrors());
  EXPECT_TRUE(TestEnvironment::ListEntries(23).empty());
  EXPECT_EQ(TestEnvironment::ListEntries(2029).size(), 1u);
}

TEST_F(InterbusMasterTest, CreateInterbusReplacesTheMasterAndModulesFollow) {
  auto old = bench.Open();
  IBSIGNALCONFIG signal;
  signal.name = "Sensor";
  signal.node = 4;
  signal.bit = 1;
  signal.moduleByteCount = 2;
  // Made once and kept: it reaches the master through the factory, so the same object must read
  // from whichever master is current.
  IBDigitalIn input(InterbusRef(bench.Factory()), signal);
  sim.SetInputBit(9, 0, true);
  EXPECT_TRUE(input.Get());

  Interbus* fresh = bench.Factory().CreateInterbus(InterbusBench::kGeneration4Name);
  ASSERT_NE(fresh, nullptr);
  // The old pointer keeps the first object alive, so the new one cannot sit at the same address by
  // chance.
  EXPECT_NE(fresh, old.get());
  EXPECT_TRUE(old->IsClosed());  // still held here, but closed and off the bus
  EXPECT_EQ(sim.OpenNodeCount(), 2);
  sim.SetInputBit(9, 0, false);
  EXPECT_FALSE(input.Get());
  // A closed master makes no transfers.
  sim.ClearRecords();
  // The call returns without throwing and without a bus access, which matters to holders that
  // outlive the swap.
  old->UpdateInputs();
  EXPECT_EQ(sim.InputReads(), 0u);

  // An empty name gives no master.
  EXPECT_EQ(bench.Factory().CreateInterbus(""), nullptr);
  // With no master left the module answers false and does not throw.
  EXPECT_FALSE(input.Get());
}

}  // namespace
