// ProjectorHw of one head against a simulated formatter board on loopback, configured
// through a temporary registry: connect and version stamp, bank management, uploads,
// starts, pause and continue, reconnection after a broken stream, board messages, logs.
// ORVIX_CONCURRENCY_TEST: the message receiver thread, paused uploads and the destructor.
#include "exposure_hw/ProjectorHw.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/Error.h"
#include "app/ErrorList.h"
#include "app/RegistryAccess.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/FormatterTestSupport.h"

namespace {

using fmttest::Commands;
using fmttest::FramesOf;
using fmttest::WaitUntil;
using Clock = std::chrono::steady_clock;

const std::string kRoot = kRegistryRootKey;

// The result has to match the path the ProjectorHw constructor reads its settings from.
// HeadUnitKeyName supplies its own trailing backslash, so head 0 gives
// "Heads\FirstHead\Projector\" under the root.
std::string ProjectorKey(int head) { return kRoot + "Heads\\" + HeadUnitKeyName(head) + "Projector\\"; }

// Repeatable pseudo-random bytes: the same seed gives the same data, so an upload can be compared
// byte for byte with the board's memory, and different seeds keep two uploads apart.
std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> v(size);
  uint32_t x = seed * 2654435761u + 11;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat after short periods.
    // The arithmetic is unsigned, so its overflow wraps in a defined way.
    b = static_cast<uint8_t>(x >> 24);
  }
  return v;
}

int64_t MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// True when at least one listed error with this code contains part in its text. Entries from
// earlier steps count too, so a test that needs a fresh report clears the ErrorList first.
bool ListHas(int32_t code, const std::string& part) {
  for (const Error& e : TestEnvironment::ListEntries(code))
    if (e.GetInfo().find(part) != std::string::npos) return true;
  return false;
}

// A list of count type-4 instruction records whose images lie at 0x10000 steps.
std::vector<KZ_INSTRUCTION> Records(uint32_t count, uint32_t firstInstruction = 0x100000) {
  // The vector value-initialises its records, so fields not set below are zero.
  std::vector<KZ_INSTRUCTION> r(count);
  for (uint32_t i = 0; i < count; ++i) {
    r[i].imageAddress = 0x10000 * (i + 1);
    r[i].lineCount = 768;
    // Records are 16 bytes, so each points to the one after it: with firstInstruction 0x800 the
    // first record gets 0x810. The last one points past the list; a test that lets a type-3 board
    // run the records must set it to 0 itself.
    r[i].nextInstruction = firstInstruction + 16 * (i + 1);
  }
  return r;
}

// Fixture pairing one ProjectorHw with one simulated board. Tests call StartBoard and Set before
// Make or MakeConnected, because the constructor reads address, ports and time-outs from the
// registry once. The ASSERTs inside these helpers leave only the helper, not the test that called
// it.
class ProjectorHwTest : public ::testing::Test {
 protected:
  void StartBoard(int type, uint64_t memory = 0, int head = 0,
                  const std::function<void(sim::FormatterSimConfig&)>& tweak = {}) {
    const std::string address = head == 1 ? "127.0.0.12" : "127.0.0.11";
    board = fmttest::StartSimBoard(type, memory, address, tweak);
    ASSERT_TRUE(board);
    // The ports the simulator really bound go into the registry, so the head does not fall back on
    // its defaults of 9000, 9001 and 9004.
    const sim::FormatterPorts p = board->BoundPorts();
    const std::string key = ProjectorKey(head);
    RegistryAccess reg;
    reg.WriteDword(key, "IsActive[bool]", 1);
    reg.WriteString(key, "IP-Address", address);
    reg.WriteDword(key, "CommandPort", p.command);
    reg.WriteDword(key, "DataPort", p.data);
    reg.WriteDword(key, "MessagePort", p.message);
  }
  void Set(const std::string& name, uint32_t value, int head = 0) {
    RegistryAccess().WriteDword(ProjectorKey(head), name, value);
  }
  void Make(int head = 0) {
    hw = std::make_unique<ProjectorHw>(head);
    // Without this event StartAt would not switch banks, and the bank checks after a start would
    // fail.
    hw->SetBankChangeEvent(&bankChange);
  }
  void MakeConnected(int head = 0) {
    Make(head);
    hw->Connect();
    ASSERT_TRUE(hw->IsConnected());
    // Drops the frames of the connect sequence, so that the tests can count and index only the
    // traffic they cause themselves.
    board->ClearReceivedFrames();
  }
  // Reads the simulator's memory directly instead of through hw, so a check of an upload does not
  // depend on the code under test.
  std::vector<uint8_t> Ddr(uint64_t address, size_t size) {
    std::vector<uint8_t> v(size);
    board->Board().CopyOut(sim::MemorySpace::Ddr, address, v.data(), v.size());
    return v;
  }
  // Plants a type-4 address list straight into DDR, without an upload and without moving hw's
  // write address. The caller supplies the end mark 0xFFFFFFFF as the last entry.
  void WriteList(uint32_t ddrAddress, std::vector<uint32_t> entries) {
    board->Board().CopyIn(sim::MemorySpace::Ddr, ddrAddress, reinterpret_cast<const uint8_t*>(entries.data()),
                          entries.size() * 4);
  }

  // The order of these members matters, since they are destroyed in reverse: hw goes first and can
  // still disconnect from a running board and use bankChange, which it holds only as a pointer.
  // env outlives them all.
  TestEnvironment env;
  platform::Event bankChange{platform::Event::Reset::Auto};
  std::unique_ptr<sim::FormatterBoardSim> board;
  std::unique_ptr<ProjectorHw> hw;
};

// ---- construction ----

TEST_F(ProjectorHwTest, SwitchedOffHeadRunsSimulatedWithoutThreadOrTraffic) {
  // No IP address is written here: it is read only for an active head, so a simulated one must
  // construct without it.
  Set("IsActive[bool]", 0);
  const int threads = platform::Thread::LiveCount();
  Make();
  EXPECT_TRUE(hw->IsSimulated());
  EXPECT_EQ(platform::Thread::LiveCount(), threads);
  EXPECT_TRUE(ListHas(1109, "FirstHead\\ projector turned off by registry"));
  hw->Connect();
  EXPECT_TRUE(hw->IsConnected());
  const std::vector<uint8_t> data(0x8000, 1);
  // The block limit holds in simulation too: of 0x8000 bytes only the default 0x6000 are taken,
  // and the write address advances by that amount.
  EXPECT_EQ(hw->LoadData(0, data.data(), 0x8000, false, false), 0x6000u);
  EXPECT_EQ(hw->GetWriteAddress(0), 0x6000u);
  // 100 is not a multiple of 8, and a simulated head still checks its arguments.
  EXPECT_THROW(hw->LoadData(0, data.data(), 100, false, false), Error);
  // Three records count as three here; on a type-4 board the same list returns 4 because its end
  // mark is counted.
  EXPECT_EQ(hw->LoadInstructions(0, Records(3).data(), 3, false), 3u);
  EXPECT_TRUE(hw->IsIdle());
  EXPECT_EQ(hw->GetTemperature(0), -99);
  EXPECT_EQ(hw->GetFreeWriteSpace(0, false), ProjectorHw::kUnlimitedSpace);
  FORMATTERSTARTDATA start;
  start.runMode = 1;
  EXPECT_TRUE(hw->StartAt(start, false));
  // Run mode 1 executes bank 0, so the write bank becomes 1 even without a board.
  EXPECT_EQ(hw->GetWriteBank(), 1);
}

TEST_F(ProjectorHwTest, MissingOrBadSettingsEndConstructionWith3801) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    const char* report;
  } cases[] = {
      {"no IsActive", [] {}, "Projector\\IsActive[bool]"},
      {"no address", [this] { Set("IsActive[bool]", 1); }, "Projector\\IP-Address"},
      {"not an address",
       [this] {
         Set("IsActive[bool]", 1);
         // The text begins with a valid address, so a parser that stopped at the first foreign
         // character would accept it. The whole string has to be an address.
         RegistryAccess().WriteString(ProjectorKey(0), "IP-Address", "127.0.0.11;reboot");
       },
       "is not a dotted IPv4 address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes what the previous case wrote, so each case starts with no settings for the head;
    // clearing the list below keeps an old 1109 from satisfying the check.
    RegistryAccess().DeleteKey(kRoot + "Heads\\", "FirstHead");
    ErrorList::Instance().Clear();
    c.setup();
    try {
      ProjectorHw p(0);
      ADD_FAILURE() << "constructed";
    } catch (const Error& e) {
      EXPECT_EQ(e.GetCode(), 3801);
      EXPECT_EQ(e.GetInfo(), "ProjectorHw() FirstHead\\: Formatter not initialized");
    }
    // The 1109 report names the exact setting at fault, while the thrown 3801 names only the head.
    EXPECT_TRUE(ListHas(1109, c.report));
  }
}

TEST_F(ProjectorHwTest, MissingValuesAreWrittenBackWithTheirDefaults) {
  // A simulated head is enough, because these defaults are read and written back whether or not
  // the head is active.
  Set("IsActive[bool]", 0);
  Make();
  RegistryAccess reg;
  struct Case {
    const char* name;
    uint32_t value;
  } cases[] = {{"FormatterRamsize", 0x1000000}, {"UploadBlockSize", 0x6000}, {"VerifyBlockSize", 2048},
               {"LookForAsyncErrorMessages[bool]", 1}, {"CommandTimeout[ms]", 5000}, {"DataTimeout[ms]", 10000},
               {"CommandPort", 9000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t v = 0;
    EXPECT_TRUE(reg.ReadDword(ProjectorKey(0), c.name, v, false));
    EXPECT_EQ(v, c.value);
    EXPECT_TRUE(ListHas(402, ProjectorKey(0) + c.name));
  }
}

// ---- connect ----

TEST_F(ProjectorHwTest, ConnectToAType4BoardHalvesItsMemoryAndStampsTheVersion) {
  StartBoard(4, 0x4000000, 0, [](sim::FormatterSimConfig& c) {
    c.board.revisionText = "rev A";
    c.board.serialNumber = "SN-77";
  });
  // 90 comes back as 1.500 hours in the version stamp, so this value counts minutes.
  board->Board().SetOnTime(90);
  MakeConnected();
  EXPECT_EQ(hw->FormatterType(), 4);
  // A type-4 board splits its memory into two banks: 0x4000000 / 2 = 0x2000000.
  EXPECT_EQ(hw->GetBankSize(), 0x2000000u);
  EXPECT_TRUE(hw->IsNewFormatter());
  std::string stamp;
  ASSERT_TRUE(RegistryAccess().ReadString(kRoot, "Version FormatterLoad FirstHead", stamp, false));
  EXPECT_EQ(stamp, "NIOS Version 4.22 (rev A) Stratixversion 21 (Serial number: SN-77  Operation time: 1.500 hours)");
  EXPECT_TRUE(ListHas(3861, "FirstHead\\ NIOS Version 4.22 (rev A)"));
  EXPECT_TRUE(hw->IsIdle());
}

TEST_F(ProjectorHwTest, NewFormatterFlagFollowsTheNiosVersion) {
  struct Case {
    uint32_t nios;
    bool expected;
  } cases[] = {{0x416, true}, {0x415, false}, {0x420, true}};
  for (const Case& c : cases) {
    // The trace prints the version in decimal: 0x416 appears as 1046.
    SCOPED_TRACE(c.nios);
    StartBoard(4, 0x2000000, 0, [&](sim::FormatterSimConfig& cfg) { cfg.board.niosVersion = c.nios; });
    MakeConnected();
    EXPECT_EQ(hw->IsNewFormatter(), c.expected);
    // The head goes before its board so that it can still close properly, and the board must be
    // gone before the next round starts one on the same address.
    hw.reset();
    board.reset();
  }
}

TEST_F(ProjectorHwTest, SecondHeadStampsItsOwnValue) {
  StartBoard(3, 0, 1);
  MakeConnected(1);
  EXPECT_EQ(hw->FormatterType(), 3);
  EXPECT_EQ(hw->GetBankSize(), 0x1000000u) << "a type-3 bank keeps the registry size";
  std::string stamp;
  EXPECT_TRUE(RegistryAccess().ReadString(kRoot, "Version FormatterLoad SecondHead", stamp, false));
  // rfind with position 0 can match only at the start of the text, which makes this a prefix
  // check.
  EXPECT_EQ(stamp.rfind("NIOS Version 3.12 (", 0), 0u) << stamp;
  EXPECT_FALSE(hw->IsNewFormatter()) << "only a type-4 board is a new formatter";
}

TEST_F(ProjectorHwTest, ConnectStopsARunningBoardAndRestartsOneThatKeepsRunning) {
  StartBoard(4, 0x2000000);
  WriteList(0x1000, {0x10000, 0xFFFFFFFF});
  {
    // A separate client starts the exposure and leaves, so the ProjectorHw made below meets a
    // board that is already running. Close(false) must leave the exposure going, which the
    // assertion after this block confirms.
    FormatterLanClient c(fmttest::SettingsFor(*board));
    ASSERT_EQ(c.Open("127.0.0.11"), 0);
    ASSERT_EQ(c.SetStripParam(1, 0, 768, 0x1000), 0);
    ASSERT_EQ(c.ExposureRun(), 0);
    c.Close(false);
  }
  ASSERT_TRUE(board->Board().State().running);
  board->FailReplies(17, 1, 1);  // the first stop is not carried out
  Make();
  hw->Connect();
  // The board handles the restart on its own time, so the test polls instead of checking once.
  EXPECT_TRUE(WaitUntil([&] { return board->Stats().restarts == 1; }));
  EXPECT_FALSE(hw->IsConnected()) << "the restart ended the connections";
  EXPECT_FALSE(board->Board().State().running);
  // The next upload connects to the cleared board.
  const std::vector<uint8_t> data(256, 3);
  // This reconnects because Connect was called and no Disconnect followed; a lost connection alone
  // does not withdraw that wish.
  EXPECT_EQ(hw->LoadData(0, data.data(), 256, false, false), 256u);
  EXPECT_TRUE(hw->IsConnected());
}

TEST_F(ProjectorHwTest, ConnectToAMissingBoardReportsAndUploadsFail) {
  StartBoard(4);
  // Starting and then stopping the board leaves a valid address and ports in the registry with
  // nobody listening on them.
  board->Stop();
  Make();
  // Connect reports its failure instead of throwing, so the outcome has to be read from
  // IsConnected.
  hw->Connect();
  EXPECT_FALSE(hw->IsConnected());
  EXPECT_TRUE(ListHas(3801, "FirstHead\\ProjectorHw::Connect() Open connection failed!"));
  EXPECT_TRUE(ListHas(3821, "FirstHead\\ Error in function \"ProjectorHw::Connect()\""));
  const std::vector<uint8_t> data(256, 3);
  try {
    hw->LoadData(0, data.data(), 256, false, false);
    ADD_FAILURE() << "an upload to nowhere reported success";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 3859);
    EXPECT_NE(e.GetInfo().find("Err:20044"), std::string::npos) << e.GetInfo();
  }
  EXPECT_EQ(hw->GetWriteAddress(0), 0u) << "a failed upload takes no memory";
  EXPECT_THROW(hw->LoadInstructions(0, Records(2).data(), 2, false), Error);
  FORMATTERSTARTDATA start;
  start.runMode = 1;
  // StartAt signals the same condition by returning false, where the uploads above throw.
  EXPECT_FALSE(hw->StartAt(start, false));
}

// ---- uploads and banks ----

TEST_F(ProjectorHwTest, LoadDataGoesInUploadBlocksIntoTheWriteBank) {
  StartBoard(4, 0x4000000);
  MakeConnected();
  const std::vector<uint8_t> data = Pattern(0x8000, 1);
  uint32_t done = 0;
  std::vector<uint32_t> pieces;
  // Works the way a caller has to: LoadData may take less than offered, so the rest is offered
  // again from the new position. Here 0x8000 bytes go as 0x6000 and 0x2000.
  while (done < data.size()) {
    const uint32_t taken = hw->LoadData(0, data.data() + done, static_cast<uint32_t>(data.size()) - done, false, false);
    // A return of 0 would keep this loop running forever, so it ends the test.
    ASSERT_GT(taken, 0u);
    pieces.push_back(taken);
    done += taken;
  }
  EXPECT_EQ(pieces, (std::vector<uint32_t>{0x6000, 0x2000}));
  EXPECT_EQ(hw->GetWriteAddress(0), 0x8000u);
  EXPECT_EQ(Ddr(0, 0x8000), data);
  // Command 52 is the DDR upload; its word 0 carries the target address and word 1 the size.
  auto frames = FramesOf(*board, 52);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].word[0], 0u);
  EXPECT_EQ(frames[1].word[0], 0x6000u);
  EXPECT_EQ(hw->GetFreeWriteSpace(0, false), 0x2000000u - 0x8000u);

  // The other bank takes nothing unless forced; forced data lands at bank 1's DDR address.
  board->ClearReceivedFrames();
  EXPECT_EQ(hw->LoadData(1, data.data(), 0x100, false, false), 0u);
  EXPECT_TRUE(board->ReceivedFrames().empty());
  EXPECT_EQ(hw->GetFreeWriteSpace(1, false), 0u);
  hw->SetWriteAdress(1, 0x100);
  // 0x48 is a multiple of 8 and so accepted, but not of 128: the board gets 0x48 bytes while the
  // write address moves on by 0x80.
  EXPECT_EQ(hw->LoadData(1, data.data(), 0x48, true, false), 0x48u);
  EXPECT_EQ(Ddr(0x2000000 + 0x100, 0x48), std::vector<uint8_t>(data.begin(), data.begin() + 0x48));
  EXPECT_EQ(hw->GetWriteAddress(1), 0x100u + 0x80u) << "addresses advance in 128-byte steps";
}

TEST_F(ProjectorHwTest, BadUploadArgumentsThrowBeforeAnyTraffic) {
  StartBoard(4, 0x2000000);
  MakeConnected();
  const std::vector<uint8_t> data(128, 0);
  struct Case {
    const uint8_t* data;
    uint32_t size;
    int32_t code;
  } cases[] = {{data.data(), 100, 3810}, {nullptr, 128, 3814}};
  // Each case breaks one rule only: 100 bytes with valid data, then a null pointer with a valid
  // size.
  for (const Case& c : cases) {
    try {
      hw->LoadData(0, c.data, c.size, false, false);
      ADD_FAILURE() << c.code;
    } catch (const Error& e) {
      EXPECT_EQ(e.GetCode(), c.code);
    }
  }
  EXPECT_TRUE(board->ReceivedFrames().empty());
}

TEST_F(ProjectorHwTest, Type4InstructionListIsAnAddressListWithItsEndMark) {
  StartBoard(4, 0x4000000);
  MakeConnected();
  hw->SetWriteAdress(0, 0x100000);
  const std::vector<KZ_INSTRUCTION> list = Records(3);
  // Three image addresses plus the end mark make 4 entries taken.
  EXPECT_EQ(hw->LoadInstructions(0, list.data(), 3, false), 4u);
  auto frames = FramesOf(*board, 52);
  ASSERT_EQ(frames.size(), 1u);
  // The four entries fill only 16 bytes, but the list is sent as a 2048-byte block; the rest is
  // zero, as entries[4] shows below.
  EXPECT_EQ(frames[0].word[1], 2048u);
  const std::vector<uint8_t> raw = Ddr(0x100000, 2048);
  const uint32_t* entries = reinterpret_cast<const uint32_t*>(raw.data());
  EXPECT_EQ(entries[0], 0x10000u);
  EXPECT_EQ(entries[2], 0x30000u);
  EXPECT_EQ(entries[3], 0xFFFFFFFFu);
  EXPECT_EQ(entries[4], 0u);

  // Into bank 1 each entry carries the bank's offset.
  hw->SetWriteAdress(1, 0);
  // Bank 0 is still the write bank, so bank 1 takes the list only when forced.
  EXPECT_EQ(hw->LoadInstructions(1, list.data(), 3, true), 4u);
  const std::vector<uint8_t> raw1 = Ddr(0x2000000, 16);
  // Entries of a type-4 list are absolute DDR addresses: the second image at 0x20000 becomes
  // 0x2020000 in bank 1.
  EXPECT_EQ(reinterpret_cast<const uint32_t*>(raw1.data())[1], 0x2000000u + 0x20000u);
}

TEST_F(ProjectorHwTest, Type3InstructionRecordsGoIntoTheSdramBank) {
  StartBoard(3);
  MakeConnected();
  const std::vector<KZ_INSTRUCTION> list = Records(3, 0);
  EXPECT_EQ(hw->LoadInstructions(0, list.data(), 3, false), 3u);
  auto frames = FramesOf(*board, 48);
  ASSERT_EQ(frames.size(), 1u);
  std::vector<uint8_t> raw(48);
  board->Board().CopyOut(sim::MemorySpace::Sdram0, 0, raw.data(), raw.size());
  EXPECT_EQ(std::memcmp(raw.data(), list.data(), 48), 0);
  // The records take 3 x 16 = 48 bytes, yet the write address advances by a whole 2048-byte block,
  // not by 48 rounded up to 128.
  EXPECT_EQ(hw->GetWriteAddress(0), 2048u);
}

// ---- starts ----

TEST_F(ProjectorHwTest, StartAtRunMode1SendsRunModeStripParameterAndRunWithTheBankAddress) {
  StartBoard(4, 0x4000000);
  MakeConnected();
  WriteList(0x4000, {0x10000, 0x20000, 0xFFFFFFFF});
  // A distinctive address for bank 0, to show below that the switch resets only the new write
  // bank.
  hw->SetWriteAdress(0, 0x8000);
  FORMATTERSTARTDATA start;
  start.instructionAddress = 0x4000;
  start.runMode = 1;
  start.usedUnits = 1;
  EXPECT_TRUE(hw->StartAt(start, false));
  // Has to come before the GetWriteBank call below, which resets the event.
  EXPECT_TRUE(bankChange.IsSet());
  const std::vector<uint16_t> commands = Commands(*board);
  ASSERT_GE(commands.size(), 3u);
  // Only the first three commands are compared, so further ones StartAt sends after the run
  // command do not matter: 23 sets the run mode, 11 the strip parameter and 16 starts the run.
  EXPECT_EQ(std::vector<uint16_t>(commands.begin(), commands.begin() + 3), (std::vector<uint16_t>{23, 11, 16}));
  auto param = FramesOf(*board, 11).at(0);
  EXPECT_EQ(param.word[0], 1u);
  EXPECT_EQ(param.word[1], 768u << 16);
  EXPECT_EQ(param.word[2], 0x4000u) << "run mode 1 executes bank 0";
  EXPECT_EQ(FramesOf(*board, 23).at(0).word[0], 1u);
  EXPECT_TRUE(board->Board().State().running);
  EXPECT_FALSE(hw->IsIdle());
  EXPECT_EQ(hw->GetWriteBank(), 1);
  EXPECT_EQ(hw->GetWriteAddress(1), 0u);
  EXPECT_EQ(hw->GetWriteAddress(0), 0x8000u);
  EXPECT_EQ(hw->GetStartAddress(), 0x4000u);
  EXPECT_FALSE(ListHas(3811, "FirstHead\\ StartAt()"));

  // Run mode 1 again while bank 1 is written: no switch, no signal, addresses kept.
  hw->SetWriteAdress(1, 0x400);
  bankChange.Reset();
  board->ClearReceivedFrames();
  // Bank 0 is executed again and bank 1 already is the write bank, so there is nothing to switch.
  EXPECT_TRUE(hw->StartAt(start, false));
  EXPECT_FALSE(bankChange.IsSet());
  EXPECT_EQ(hw->GetWriteAddress(1), 0x400u);

  // Run mode 2 executes bank 1: the first instruction lies at the bank's DDR address.
  WriteList(0x2000000 + 0x4000, {0x2010000, 0xFFFFFFFF});
  board->ClearReceivedFrames();
  start.runMode = 2;
  EXPECT_TRUE(hw->StartAt(start, true));
  EXPECT_TRUE(bankChange.IsSet());
  EXPECT_EQ(FramesOf(*board, 11).at(0).word[2], 0x2000000u + 0x4000u);
  // The endless flag travels as the top bit of the run mode word. The lower part stays 1 for run
  // mode 2 as well, since the bank is chosen through the list address.
  EXPECT_EQ(FramesOf(*board, 23).at(0).word[0], 1u | 0x80000000u) << "endless";
  // Reading the write bank also clears the event that was seen set above; the last check of this
  // test relies on that.
  EXPECT_EQ(hw->GetWriteBank(), 0);
  EXPECT_EQ(hw->GetBankSwitchFlag(), 1);
  EXPECT_FALSE(bankChange.IsSet()) << "GetWriteBank resets the bank-change event";
}

TEST_F(ProjectorHwTest, StartOfAnEmptyListIsReportedAsNotExposing) {
  StartBoard(4, 0x2000000);
  MakeConnected();
  // The first entry already is the end mark, so the board has nothing to expose.
  WriteList(0x4000, {0xFFFFFFFF});
  FORMATTERSTARTDATA start;
  start.instructionAddress = 0x4000;
  start.runMode = 1;
  // True only says that the start went out; the 3811 report is what tells that no exposure
  // followed.
  EXPECT_TRUE(hw->StartAt(start, false));
  EXPECT_TRUE(ListHas(3811, "FirstHead\\ StartAt()"));
}

TEST_F(ProjectorHwTest, Type3StartSetsTheInstructionRegisterAndRuns) {
  StartBoard(3);
  MakeConnected();
  std::vector<KZ_INSTRUCTION> list = Records(2, 0x800);
  // Ends the chain: the helper would have left 0x820 here, an address behind the list.
  list[1].nextInstruction = 0;
  // The upload address must equal the base given to Records, since the nextInstruction values are
  // bank offsets that start from 0x800.
  hw->SetWriteAdress(0, 0x800);
  ASSERT_EQ(hw->LoadInstructions(0, list.data(), 2, false), 2u);
  board->ClearReceivedFrames();
  FORMATTERSTARTDATA start;
  start.instructionAddress = 0x800;
  start.runMode = 1;
  start.stripIndex = 7;
  EXPECT_TRUE(hw->StartAt(start, false));
  auto reg = FramesOf(*board, 10).at(0);
  EXPECT_EQ(reg.word[0], 0x50000000u);
  // The strip index sits from bit 20 upwards: 7 << 20 is 0x700000, and with the fixed 0xC0000 the
  // word is 0x7C0000.
  EXPECT_EQ(reg.word[1], 7u << 20 | 0x000C0000u);
  EXPECT_EQ(reg.word[3], 0x800u);
  EXPECT_TRUE(hw->IsExposing());
  // One trigger for each of the two records, after which the list is finished and the board idle.
  board->InjectTriggers(2);
  EXPECT_TRUE(hw->IsIdle());
  uint32_t processed = 0, received = 0, missed = 0;
  EXPECT_TRUE(hw->GetExecutedTriggers(processed, received, missed));
  EXPECT_EQ(processed, 2u);
  EXPECT_EQ(received, 2u);
}

TEST_F(ProjectorHwTest, InternalTriggersOfType4AreScaled) {
  StartBoard(4, 0x2000000);
  MakeConnected();
  // The count 0x10005 exceeds 16 bits on purpose: only its low half, 5, reaches the board.
  hw->StartTriggers(250, 250, 0x10005);
  auto f = FramesOf(*board, 28).at(0);
  EXPECT_EQ(f.word[0], 5u) << "the count goes as 16 bits";
  // Each 250 is scaled by 2.5 to 625, and ten times their sum, 12500, goes out as a single value.
  EXPECT_EQ(f.word[1], 10u * (625 + 625));
  hw->StopTriggers();
  // Stopping uses the same command 28 with a zero in this word, hence the second frame.
  EXPECT_EQ(FramesOf(*board, 28).at(1).word[1], 0u);
}

// ---- pause and continue ----

TEST_F(ProjectorHwTest, PauseHoldsLoadDataUntilContinue) {
  StartBoard(4, 0x2000000);
  MakeConnected();
  hw->PauseUpdate();
  const std::vector<uint8_t> data = Pattern(0x400, 5);
  // LoadData blocks while paused, so it needs a thread of its own.
  auto upload = std::async(std::launch::async, [&] { return hw->LoadData(0, data.data(), 0x400, false, false); });
  EXPECT_EQ(upload.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_TRUE(FramesOf(*board, 52).empty());
  // Other users of the head are not blocked by the waiting upload.
  EXPECT_EQ(hw->GetWriteBank(), 0);
  // Works during the pause because the waiting upload has released the write mutex.
  EXPECT_TRUE(hw->IsIdle());
  hw->ContinueUpdate();
  ASSERT_EQ(upload.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(upload.get(), 0x400u);
  EXPECT_EQ(Ddr(0, 0x400), data);
  EXPECT_FALSE(hw->IsPaused());
}

TEST_F(ProjectorHwTest, DestructorWhilePausedReleasesTheUploadWithinOneSecond) {
  StartBoard(4, 0x2000000);
  MakeConnected();
  hw->PauseUpdate();
  const std::vector<uint8_t> data(0x400, 1);
  std::atomic<bool> waiting{false};
  // The upload thread uses a plain pointer, because hw.reset() changes the unique_ptr itself while
  // that thread is still inside the call.
  ProjectorHw* head = hw.get();
  Clock::time_point t0;
  std::atomic<int64_t> releasedAfterMs{-1};
  auto upload = std::async(std::launch::async, [&, head] {
    // Set just before the call, not inside it; the 50 ms wait below gives the thread time to reach
    // the pause.
    waiting = true;
    const uint32_t rc = head->LoadData(0, data.data(), 0x400, false, false);
    releasedAfterMs = MsSince(t0);
    return rc;
  });
  ASSERT_TRUE(WaitUntil([&] { return waiting.load(); }));
  EXPECT_EQ(upload.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Written before the destructor releases the upload, so the other thread reads it only after
  // LoadData returns.
  t0 = Clock::now();
  // The destructor may take the board's pause after the close command on top; the
  // upload is released before that.
  hw.reset();
  ASSERT_EQ(upload.wait_for(std::chrono::seconds(2)), std::future_status::ready);
  EXPECT_LT(releasedAfterMs.load(), 1000);
  // 0 means released without taking data, which the missing upload frames confirm.
  EXPECT_EQ(upload.get(), 0u);
  EXPECT_TRUE(FramesOf(*board, 52).empty());
  EXPECT_TRUE(WaitUntil([&] { return board->ConnectionCount(sim::kLanConnections) == 0; }));
}

// ---- broken streams ----

TEST_F(ProjectorHwTest, TimeOutClosesAndTheNextUploadReconnects) {
  StartBoard(4, 0x2000000);
  // Both bounds must be set before MakeConnected, as the constructor reads them. They shorten the
  // wait from seconds to 300 ms.
  Set("CommandTimeout[ms]", 300);
  Set("DataTimeout[ms]", 300);
  MakeConnected();
  // Delays only the replies to the upload command, far beyond the 300 ms bound, so the connection
  // itself is intact and the time-out alone ends the call.
  board->SetReplyDelay(60000, 52);
  const std::vector<uint8_t> data = Pattern(0x200, 8);
  const auto t0 = Clock::now();
  try {
    hw->LoadData(0, data.data(), 0x200, false, false);
    ADD_FAILURE() << "a silent board took the upload";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 3859);
    EXPECT_NE(e.GetInfo().find("Err:110"), std::string::npos) << e.GetInfo();
  }
  EXPECT_LT(MsSince(t0), 3000);
  EXPECT_FALSE(hw->IsConnected());
  EXPECT_TRUE(ListHas(3821, "connection to the formatter lost"));
  EXPECT_EQ(hw->GetWriteAddress(0), 0u);

  board->ClearFaults();
  const std::vector<uint8_t> earlier = Pattern(0x100, 9);
  // Marker data outside the range uploaded next; a memory test or a size probe during the
  // reconnect could overwrite it.
  board->Board().CopyIn(sim::MemorySpace::Ddr, 0x10000, earlier.data(), earlier.size());
  EXPECT_EQ(hw->LoadData(0, data.data(), 0x200, false, false), 0x200u);
  EXPECT_TRUE(hw->IsConnected());
  EXPECT_TRUE(ListHas(2029, "connection to the formatter restored"));
  EXPECT_EQ(Ddr(0, 0x200), data);
  EXPECT_EQ(Ddr(0x10000, 0x100), earlier) << "reconnecting leaves the banks alone";
  // Command 53 reads memory back, so its absence shows that the reconnect did not measure the
  // memory again.
  EXPECT_TRUE(FramesOf(*board, 53).empty()) << "no size probe on a reconnect";
}

TEST_F(ProjectorHwTest, DisconnectedHeadDoesNotReconnectBehindTheCallersBack) {
  StartBoard(4, 0x2000000);
  MakeConnected();
  hw->Disconnect();
  // 17 stops the exposure and 1 closes the connection, in that order.
  EXPECT_EQ(Commands(*board), (std::vector<uint16_t>{17, 1}));
  const std::vector<uint8_t> data(64, 0);
  // Disconnect withdrew the wish to be connected, so the upload fails instead of opening the board
  // again.
  EXPECT_THROW(hw->LoadData(0, data.data(), 64, false, false), Error);
  // The board notices the closes of Disconnect a moment later; a reconnect would keep them open.
  EXPECT_TRUE(WaitUntil([&] { return board->ConnectionCount(sim::kLanConnections) == 0; }));
  EXPECT_FALSE(hw->IsConnected());
}

// ---- messages, logs, values ----

TEST_F(ProjectorHwTest, BoardMessagesAreLoggedByTheReceiverThread) {
  StartBoard(4, 0x2000000);
  MakeConnected();
  // The receiver thread opens its connection in its own time. The push is repeated until it has
  // reached one listener, or the message could go out to nobody.
  ASSERT_TRUE(WaitUntil([&] { return board->PushMessage("Lamp warm") == 1; }));
  EXPECT_TRUE(WaitUntil([&] { return ListHas(2029, "FirstHead\\ Formatter Message Lamp warm"); }));
  // The message connection going away must not stop the uploads.
  board->DropConnections(sim::kMessageConnection);
  const std::vector<uint8_t> data(64, 9);
  EXPECT_EQ(hw->LoadData(0, data.data(), 64, false, false), 64u);
}

TEST_F(ProjectorHwTest, LampValuesAreAppendedToLampLog) {
  StartBoard(4, 0x2000000);
  MakeConnected();
  board->Board().SetLight(0x1234, 0x400);
  hw->ExecuteCommand(1014);
  // The level 0x801 (2049) appears in the log as -1, while 0x400 is written as 1024.
  board->Board().SetLight(0x1235, 0x801);
  hw->ExecuteCommand(1014);
  // Leaves no trace in Lamp.log: the expected text holds only the two entries of command 1014.
  hw->ExecuteCommand(1013);
  // Each entry begins with a line break instead of ending with one. The constant time stamps
  // depend on the test environment's clock.
  EXPECT_EQ(TestEnvironment::ReadFile("Lamp.log"),
            "\n01.01.2026  00:00:00  Heads\\FirstHead\\ Complete light time: 0x1234. Current light level: 1024."
            "\n01.01.2026  00:00:00  Heads\\FirstHead\\ Complete light time: 0x1235. Current light level: -1.");
}

TEST_F(ProjectorHwTest, ActivityLogHoldsTheUploadedBytesInHex) {
  StartBoard(4, 0x2000000);
  Set("LogActivity[bool]", 1);
  MakeConnected();
  std::vector<uint8_t> data(24);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  // A file is written only when both the LogActivity setting and the log argument are on. The 24
  // bytes make one line of 16 and one of 8.
  hw->LoadData(0, data.data(), 24, false, true);
  hw->LoadData(0, data.data(), 8, false, false);  // without the log argument: no file
  const std::string path = LogFile::DailyPath(".\\logs\\Projector_1st_001.txt", 1);
  EXPECT_EQ(TestEnvironment::ReadFile(path), "\"000102030405060708090A0B0C0D0E0F\"\n\"1011121314151617\"\n");
  EXPECT_FALSE(std::filesystem::exists(LogFile::DailyPath(".\\logs\\Projector_1st_002.txt", 1)));
}

TEST_F(ProjectorHwTest, TemperatureIsTheSignedSensorByte) {
  StartBoard(4, 0x2000000);
  MakeConnected();
  // As a byte, -5 is 0xFB; read without its sign it would come back as 251.
  board->Board().SetTemperature(0, -5);
  board->Board().SetTemperature(2, 41);
  EXPECT_EQ(hw->GetTemperature(0), -5);
  EXPECT_EQ(hw->GetTemperature(2), 41);
  hw->LogTemperature();
  // The literal is split because a hex escape takes every hex digit that follows, and the C would
  // become part of it.
  EXPECT_TRUE(ListHas(2029, "FirstHead\\ Formatter Temperature -5\xB0" "C"));
}

TEST_F(ProjectorHwTest, MemoryTestWritesAndReadsBothBanks) {
  for (int type : {3, 4}) {
    SCOPED_TRACE(type);
    StartBoard(type, type == 4 ? 0x1000000 : 0);
    MakeConnected();
    // Removes the reports from connecting, so that the 4631 count below covers TestMemory alone.
    ErrorList::Instance().Clear();
    EXPECT_TRUE(hw->TestMemory(0x55));
    EXPECT_EQ(TestEnvironment::ListEntries(4631).size(), 2u);
    uint8_t b = 0;
    // Looks at the first byte of bank 1: offset 0 of the second SDRAM on type 3, and DDR address
    // 0x800000 on type 4, half of the 0x1000000 bytes given above.
    board->Board().CopyOut(type == 4 ? sim::MemorySpace::Ddr : sim::MemorySpace::Sdram1, type == 4 ? 0x800000 : 0,
                           &b, 1);
    EXPECT_EQ(b, 0x55);
    EXPECT_TRUE(hw->PerformanceTest());
    hw.reset();
    board.reset();
  }
}

TEST_F(ProjectorHwTest, MemoryTestFindsABoardThatDoesNotGiveThePatternBack) {
  StartBoard(4, 0x1000000);
  MakeConnected();
  // Spoils one read-back, so the comparison in bank 0 cannot succeed.
  board->FailReplies(53, 0x80000002, 1);
  EXPECT_FALSE(hw->TestMemory(0xAA));
  EXPECT_TRUE(ListHas(3814, "Memory Test failed [virtual Bank: 0]"));
}

TEST_F(ProjectorHwTest, StillImageOfType3AndClear) {
  StartBoard(3);
  MakeConnected();
  const std::vector<uint8_t> image = Pattern(98304, 2);
  hw->ShowStillImage(image.data());
  EXPECT_EQ(Commands(*board), (std::vector<uint16_t>{48, 10, 19, 21}));
  board->ClearReceivedFrames();
  hw->DirectClear();
  // The same commands as for a still image: clearing uploads and shows a picture by the same
  // route.
  EXPECT_EQ(Commands(*board), (std::vector<uint16_t>{48, 10, 19, 21}));
  hw->Disconnect();
  // Without a connection the call does not throw; the 3868 report is the only sign of the failure.
  hw->ShowStillImage(image.data());
  EXPECT_TRUE(ListHas(3868, "ProjectorHW::ShowStillImage"));
}

TEST_F(ProjectorHwTest, OverlayGoesToOverlayMemoryOfAnOldFormatterOnly) {
  const std::vector<uint8_t> frame = Pattern(98304, 6);
  // The simulated overlay memory needs room for the frame: 0x20000 is 131072 bytes, the frame
  // 98304.
  StartBoard(3, 0, 0, [](sim::FormatterSimConfig& c) { c.board.overlaySize = 0x20000; });
  MakeConnected();
  hw->LoadOverlay(frame.data(), 0, 98304);
  std::vector<uint8_t> back(98304);
  board->Board().CopyOut(sim::MemorySpace::Overlay, 0, back.data(), back.size());
  EXPECT_EQ(back, frame);
  hw->Disconnect();
  ErrorList::Instance().Clear();
  // Unlike LoadData, LoadOverlay reports a missing connection without throwing.
  hw->LoadOverlay(frame.data(), 0, 98304);
  EXPECT_TRUE(ListHas(3859, "Err:20044")) << "an overlay to nowhere is reported";
  hw.reset();
  board.reset();

  StartBoard(4, 0x2000000);
  MakeConnected();
  hw->LoadOverlay(frame.data(), 0, 98304);
  EXPECT_TRUE(FramesOf(*board, 50).empty()) << "a new formatter takes its overlay another way";
}

TEST_F(ProjectorHwTest, StopWaitsUntilTheBoardIsIdle) {
  StartBoard(4, 0x2000000);
  MakeConnected();
  WriteList(0x4000, {0x10000, 0x20000, 0xFFFFFFFF});
  FORMATTERSTARTDATA start;
  start.instructionAddress = 0x4000;
  start.runMode = 1;
  // Endless, because a list of two images could otherwise finish by itself and leave Stop nothing
  // to end.
  ASSERT_TRUE(hw->StartAt(start, true));
  EXPECT_TRUE(hw->IsExposing());
  // With wait set, Stop returns after the board has become idle, so the next check needs no
  // polling.
  hw->Stop(true);
  EXPECT_TRUE(hw->IsIdle());
  EXPECT_FALSE(ListHas(3859, "Stop()"));
}

}  // namespace
