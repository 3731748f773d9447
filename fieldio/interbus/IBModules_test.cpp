// The Interbus input and output modules and the PT 100 input on a master talking to
// the controller simulator, and the IO engine on the Interbus adapter.
#include <gtest/gtest.h>

#include <optional>

#include "app/RegistryAccess.h"
#include "fieldio/interbus/IBDigitalIn.h"
#include "fieldio/interbus/IBDigitalOut.h"
#include "fieldio/interbus/IBTempSensor.h"
#include "fieldio/IOEngine.h"
#include "tests/support/IOTestPoints.h"
#include "fieldio/interbus/InterbusFieldBus.h"
#include "tests/support/InterbusTestBench.h"

namespace {

// Runs f and hands back the Error it threw, or nullopt when it returned normally. An exception of
// another type passes through and fails the test.
template <class F>
std::optional<Error> Thrown(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  return std::nullopt;
}

// Builds an active point. The width goes into moduleByteCount, on which the bit selection
// branches; scale, base and the levels keep the record's defaults unless a test sets them.
IBSIGNALCONFIG Signal(int32_t node, int32_t bit, uint16_t width, bool invert = false) {
  IBSIGNALCONFIG signal;
  signal.name = "Point";
  signal.path = "Test";
  signal.node = node;
  signal.bit = bit;
  signal.moduleByteCount = width;
  signal.invert = invert;
  signal.isActive = true;
  return signal;
}

// One row of the tables below. Input row {4, 12, 2, 0x08}: bit 12 is index 11 of the 32-bit value,
// so it lies in the second-lowest byte, offset 2, as its bit 3. Output row {0, 4, 0, 0x80}: index
// 3 gives 0x08, and exchanging the nibbles makes it 0x80.
struct SelectionCase {
  int32_t width;
  int32_t bit;
  int32_t byteOffset;  // -1: selects nothing
  uint8_t mask;
};

// Inputs: widths 2, 3, 4 and the rest; the bit counts from 1.
const SelectionCase kInputCases[] = {
    {2, 1, 1, 0x01},  {2, 8, 1, 0x80},  {2, 9, 0, 0x01},  {2, 16, 0, 0x80}, {2, 17, 1, 0x01},
    {3, 1, 2, 0x01},  {3, 9, 1, 0x01},  {3, 17, 0, 0x01}, {3, 24, 0, 0x80}, {3, 25, -1, 0},
    {4, 1, 3, 0x01},  {4, 12, 2, 0x08}, {4, 25, 0, 0x01}, {4, 32, 0, 0x80}, {4, 33, -1, 0},
    {1, 1, 0, 0x01},  {1, 8, 0, 0x80},  {1, 9, 1, 0x01},  {0, 16, 1, 0x80}, {0, 17, 0, 0x01},
    {2, 0, -1, 0},    {1, -3, -1, 0},
};

// Outputs: width 1, 2 and the rest (nibbles exchanged).
const SelectionCase kOutputCases[] = {
    {1, 1, 0, 0x01}, {1, 8, 0, 0x80}, {1, 9, 0, 0x01},  {2, 1, 1, 0x01}, {2, 9, 0, 0x01},
    {2, 16, 0, 0x80}, {0, 1, 0, 0x10}, {0, 4, 0, 0x80}, {0, 5, 0, 0x01}, {4, 8, 0, 0x08},
    {3, 9, 0, 0x10}, {1, 0, -1, 0},
};

class IBModulesTest : public ::testing::Test {
 protected:
  // Must stay the first member: the simulator reference, the opened master and the factory
  // reference below are all taken from it, in declaration order.
  InterbusBench bench;
  interbus_sim::InterbusControllerSim& sim = bench.Sim();
  std::shared_ptr<Interbus> master = bench.Open();
  InterbusRef ref{bench.Factory()};
};

// The selection functions are static, so this test needs neither a master nor the fixture.
TEST(IBBitSelection, TablesOfBothDirections) {
  for (const SelectionCase& c : kInputCases) {
    SCOPED_TRACE(testing::Message() << "input width " << c.width << " bit " << c.bit);
    IBBitSelection got;
    EXPECT_EQ(IBConversion::SelectInputBit(c.width, c.bit, got), c.byteOffset >= 0);
    if (c.byteOffset >= 0) {
      EXPECT_EQ(got, (IBBitSelection{c.byteOffset, c.mask}));
    }
  }
  for (const SelectionCase& c : kOutputCases) {
    SCOPED_TRACE(testing::Message() << "output width " << c.width << " bit " << c.bit);
    IBBitSelection got;
    EXPECT_EQ(IBConversion::SelectOutputBit(c.width, c.bit, got), c.byteOffset >= 0);
    if (c.byteOffset >= 0) {
      EXPECT_EQ(got, (IBBitSelection{c.byteOffset, c.mask}));
    }
  }
}

// Binds a plain and an inverted input to the same bit and shows them three patterns: all bits
// clear, every bit but theirs set, and theirs set. Node 5 starts at byte 10 of the image.
TEST_F(IBModulesTest, InputsReadTheirBitFromTheBus) {
  constexpr int32_t kNode = 5;
  for (const SelectionCase& c : kInputCases) {
    if (c.byteOffset < 0) continue;
    SCOPED_TRACE(testing::Message() << "width " << c.width << " bit " << c.bit);
    IBDigitalIn input(ref, Signal(kNode, c.bit, static_cast<uint16_t>(c.width)));
    IBDigitalIn inverted(ref, Signal(kNode, c.bit, static_cast<uint16_t>(c.width), true));
    // Clears what the previous case left. Four bytes are needed because a module of width 4
    // reaches two bytes into the next word.
    for (int i = 0; i < 4; ++i) sim.SetInputByte(2 * kNode + i, 0);
    EXPECT_FALSE(input.Get());
    EXPECT_TRUE(inverted.Get());
    // Every other bit of the four bytes set: still off.
    for (int i = 0; i < 4; ++i)
      sim.SetInputByte(2 * kNode + i, static_cast<uint8_t>(i == c.byteOffset ? ~c.mask : 0xFF));
    // A wrong byte offset or a mask with an extra bit would read true here.
    EXPECT_FALSE(input.Get());
    // The other three bytes keep their 0xFF; only the selected byte is replaced by the bare mask.
    sim.SetInputByte(2 * kNode + c.byteOffset, c.mask);
    EXPECT_TRUE(input.Get());
    EXPECT_FALSE(inverted.Get());
  }
}

// Each case ends by clearing its bit, so the next one starts from an empty word and can compare
// whole bytes instead of masked ones.
TEST_F(IBModulesTest, OutputsDriveTheirBitOnTheBus) {
  constexpr int32_t kNode = 7;
  for (const SelectionCase& c : kOutputCases) {
    if (c.byteOffset < 0) continue;
    SCOPED_TRACE(testing::Message() << "width " << c.width << " bit " << c.bit);
    IBDigitalOut output(ref, Signal(kNode, c.bit, static_cast<uint16_t>(c.width)));
    output.Set(1);
    EXPECT_EQ(sim.OutputByte(2 * kNode + c.byteOffset), c.mask);
    // Selected offsets in the output table are 0 or 1, so 1 minus the offset is the word's other
    // byte.
    EXPECT_EQ(sim.OutputByte(2 * kNode + 1 - c.byteOffset), 0);
    EXPECT_TRUE(output.Get());
    output.Set(0);
    EXPECT_EQ(sim.OutputByte(2 * kNode + c.byteOffset), 0);
    EXPECT_FALSE(output.Get());
  }
}

// Both outputs share byte 6 of the image (node 3). The neighbour sets 0x01, the inverted output's
// Set(0) adds 0x80 to give 0x81, and its Set(1) takes that away again, leaving the neighbour's bit
// alone.
TEST_F(IBModulesTest, AnInvertedOutputSetTrueClearsItsBitAndReadsBackFalse) {
  IBDigitalOut output(ref, Signal(3, 8, 1, true));
  IBDigitalOut neighbour(ref, Signal(3, 1, 1));
  neighbour.Set(1);
  output.Set(0);
  EXPECT_EQ(sim.OutputByte(6), 0x81);
  output.Set(1);
  EXPECT_EQ(sim.OutputByte(6), 0x01);
  EXPECT_FALSE(output.Get());
}

TEST_F(IBModulesTest, ASignalBelowTheOffsetHasAWordOfItsOwn) {
  // The fixture's master was opened without these offsets, so it is destroyed and a new one opened
  // after the registry values are written. With offset 10, node 10 becomes word 0 and node 4 falls
  // below the image.
  bench.Factory().Destroy();
  RegistryAccess().WriteDword(IOEngine::kIOConfigKey, "Adress Output Offset", 10);
  RegistryAccess().WriteDword(IOEngine::kIOConfigKey, "Adress Input Offset", 10);
  master = bench.Open();
  IBDigitalOut ignored(ref, Signal(4, 1, 1));
  IBDigitalIn ignoredIn(ref, Signal(4, 1, 1));
  IBDigitalOut first(ref, Signal(10, 1, 1));  // word 0 of the image
  // One report for each ignored signal: 6 for the output and 5 for the input.
  EXPECT_EQ(TestEnvironment::ListEntries(6).size(), 1u);
  EXPECT_EQ(TestEnvironment::ListEntries(5).size(), 1u);
  EXPECT_EQ(ignored.Word().Address().image, IBImage::Dummy);

  // Whatever module sits at the last word of the bus never sees the ignored signal.
  ignored.Set(1);
  first.Set(1);
  // Bytes 94 and 95 form word 47, the last of the image.
  EXPECT_EQ(sim.OutputByte(94), 0);
  EXPECT_EQ(sim.OutputByte(0), 0x01);
  // The dummy word keeps what was written, so the ignored output still reads back its own state.
  EXPECT_TRUE(ignored.Get());
  ignored.Set(0);
  EXPECT_FALSE(ignored.Get());
  EXPECT_EQ(sim.OutputByte(0), 0x01);
  sim.SetInputByte(94, 0xFF);
  sim.SetInputByte(95, 0xFF);
  EXPECT_FALSE(ignoredIn.Get());
  EXPECT_EQ(TestEnvironment::ListEntries(6).size(), 1u);  // reported once, at binding
}

// The image holds words 0 to 47, that is bytes 0 to 95. Node 48 would start at byte 96, and bit 1
// of a four-byte module at node 47 lies at 94 + 3 = 97, so both are refused when the module is
// built.
TEST_F(IBModulesTest, BindingFaultsAreConfigurationErrors) {
  struct Case {
    const char* label;
    bool input;
    IBSIGNALCONFIG signal;
    int32_t code;
  };
  const Case cases[] = {
      {"input word past the image", true, Signal(48, 1, 2), 5},
      {"four-byte input reaching past the image", true, Signal(47, 1, 4), 5},
      {"output word past the image", false, Signal(48, 1, 1), 6},
      {"bit 0", true, Signal(3, 0, 2), 203},
      {"bit beyond a three-byte module", true, Signal(3, 25, 3), 203},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto error = Thrown([&] {
      if (c.input) {
        IBDigitalIn module(ref, c.signal);
      } else {
        IBDigitalOut module(ref, c.signal);
      }
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->GetCode(), c.code);
    EXPECT_EQ(error->GetLevel(), Error::FATAL);
  }
  // The top byte of a four-byte module at the last word is still inside.
  IBDigitalIn top(ref, Signal(47, 32, 4));
  // Bit 32 selects offset 0 with mask 0x80, which is byte 94, although the module's lower bytes
  // would lie outside. The check concerns the selected byte, not the whole width.
  sim.SetInputByte(94, 0x80);
  EXPECT_TRUE(top.Get());
}

TEST_F(IBModulesTest, ModulesWithoutAMasterTouchNoImage) {
  // With the master gone before the modules are built, both bind to IBImage::None and stay that
  // way.
  bench.Factory().Destroy();
  IBDigitalIn input(ref, Signal(2, 1, 2));
  IBDigitalOut output(ref, Signal(2, 1, 1));
  EXPECT_EQ(input.Word().Address().image, IBImage::None);
  // A master that comes later is not used by modules bound to nothing.
  master = bench.Open();
  // Drops the transfers counted while opening, so the sum below covers only the three module
  // calls.
  sim.ClearRecords();
  output.Set(1);
  EXPECT_FALSE(output.Get());
  EXPECT_FALSE(input.Get());
  EXPECT_EQ(sim.OutputWrites() + sim.InputReads(), 0u);
}

// The value is the masked word divided by the scale, plus the base. Here 0x0047 = 71 loses its low
// three bits, and 64 / 1 - 20 = 44 lies between the levels 10 and 100.
TEST_F(IBModulesTest, Pt100Conversion) {
  IBSIGNALCONFIG signal = Signal(6, 1, 2);
  signal.name = "Cooler";
  signal.scale = 0.0f;  // taken as 1
  signal.base = -20.0f;
  signal.cutBottomBits = 3;
  signal.upperLevel = 100;
  signal.lowerLevel = 10;
  signal.messageLevel = 2;
  IBTempSensor sensor(ref, signal);
  sim.SetInputWord(6, 0x0047);  // 71, the low three bits dropped: 64
  EXPECT_FLOAT_EQ(sensor.GetValue(), 44.0f);
  EXPECT_EQ(sensor.CheckLevel(), 0);
  // 200 - 20 = 180 is above the upper level; the next word, 8 - 20 = -12, is below the lower one.
  sim.SetInputWord(6, 200);
  EXPECT_EQ(sensor.CheckLevel(), 1);
  sim.SetInputWord(6, 8);
  EXPECT_EQ(sensor.CheckLevel(), -1);
  EXPECT_EQ(sensor.GetName(), "Cooler");
  EXPECT_EQ(sensor.GetMessageLevel(), 2);

  signal.scale = 10.0f;
  signal.cutBottomBits = 40;  // more than the word holds: nothing left, never undefined
  IBTempSensor wide(ref, signal);
  EXPECT_FLOAT_EQ(wide.Convert(0xFFFF), -20.0f);
  signal.cutBottomBits = 0;
  IBTempSensor scaled(ref, signal);
  // 250 / 10 - 20 = 5.
  EXPECT_FLOAT_EQ(scaled.Convert(250), 5.0f);

  signal.isActive = false;
  IBTempSensor inactive(ref, signal);
  // The word still holds 8, which an active sensor would report as too low; an inactive one
  // answers 0 for both value and level.
  EXPECT_FLOAT_EQ(inactive.GetValue(), 0.0f);
  EXPECT_EQ(inactive.CheckLevel(), 0);
}

// --- the IO engine on the Interbus adapter ---------------------------------------------------

class InterbusEngineTest : public ::testing::Test {
 protected:
  // The bench member already exists when this body runs. The engine is left to each test, since it
  // has to be built on the finished bus.
  InterbusEngineTest() {
    ConfigureInterbus(InterbusBench::kGeneration4Name, "50");
    bus = std::make_shared<InterbusFieldBus>(bench.Factory());
  }

  // Writes the point into the configuration first, because the engine looks it up by name and
  // path. Returns the engine's handle for it.
  int Install(const char* name, int32_t type, int32_t node, int32_t bit) {
    PointShape p;
    p.name = name;
    p.type = type;
    p.node = node;
    p.bit = bit;
    p.width = 1;
    WritePoint(p);
    return engine->InstallIOModule(name, "Test");
  }

  // Declared before bus and engine, so it is destroyed after them and the factory outlives its
  // users.
  InterbusBench bench;
  interbus_sim::InterbusControllerSim& sim = bench.Sim();
  std::shared_ptr<InterbusFieldBus> bus;
  std::unique_ptr<IOEngine> engine;
};

// Door is node 2 bit 3, hence byte 4 mask 0x04; Lamp is node 8 bit 1, hence byte 16 mask 0x01. The
// handles taken before the reopen must still reach the same points afterwards.
TEST_F(InterbusEngineTest, PointsWorkThroughTheEngineAndSurviveAReopen) {
  engine = std::make_unique<IOEngine>(FieldBuses{bus, nullptr});
  ASSERT_TRUE(engine->IsBusAvailable(BUS_INTERBUS));
  const int in = Install("Door", ModuleType::IBS_DIGITALIN, 2, 3);
  const int out = Install("Lamp", ModuleType::IBS_DIGITALOUT, 8, 1);
  sim.SetInputByte(4, 0x04);
  EXPECT_TRUE(engine->GetDigital(in));
  engine->SetDigital(out, true);
  EXPECT_EQ(sim.OutputByte(16), 0x01);

  ASSERT_TRUE(engine->OpenInterbus());
  EXPECT_EQ(sim.OpenNodeCount(), 2);  // the old nodes closed, the new ones open
  sim.SetInputByte(4, 0);
  EXPECT_FALSE(engine->GetDigital(in));
  engine->SetDigital(out, false);
  EXPECT_EQ(sim.OutputByte(16), 0x00);
}

TEST_F(InterbusEngineTest, SetDigitalsMakesOneTransferEachWay) {
  engine = std::make_unique<IOEngine>(FieldBuses{bus, nullptr});
  std::vector<DigitalPair> pairs;
  for (int i = 0; i < 16; ++i) {
    // Eight valves fill one byte: i = 9 gives node 21, bit 2. Together they cover bytes 40 and 42.
    const std::string name = "Valve" + std::to_string(i);
    pairs.push_back({Install(name.c_str(), ModuleType::IBS_DIGITALOUT, 20 + i / 8, 1 + i % 8), true});
  }
  sim.ClearRecords();
  EXPECT_TRUE(engine->SetDigitals(pairs));
  // One write carries all sixteen changes; separate Set calls would each send the image.
  EXPECT_EQ(sim.OutputWrites(), 1u);
  EXPECT_EQ(sim.InputReads(), 1u);
  EXPECT_EQ(sim.OutputByte(40), 0xFF);
  EXPECT_EQ(sim.OutputByte(42), 0xFF);
  EXPECT_FALSE(bench.Factory().Master()->GetHold());
}

TEST_F(InterbusEngineTest, AnalogWordsAndAFailingOpen) {
  engine = std::make_unique<IOEngine>(FieldBuses{bus, nullptr});
  sim.SetInputWord(11, 0x0140);
  EXPECT_EQ(bus->ReadInputWord(11), 0x0140);
  EXPECT_TRUE(bus->WriteOutputWord(12, 0xBEEF));
  EXPECT_EQ(sim.OutputWord(12), 0xBEEF);
  // Word 48 is one past the image and ends in an Error rather than a value.
  EXPECT_TRUE(Thrown([&] { bus->ReadInputWord(48); }));

  // The controller refuses the start: the engine falls back and says so.
  sim.SetConfirmation(0x0701, {0x0A51, 0});
  EXPECT_FALSE(engine->OpenInterbus());
  EXPECT_FALSE(engine->IsBusAvailable(BUS_INTERBUS));
  // A refused start must not leave driver nodes open.
  EXPECT_EQ(sim.OpenNodeCount(), 0);
}

}  // namespace
