// The 1-Wire access layer and the driver functions under it, on the simulated network.
#include "fieldio/onewire/OWALayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "sim/onewire/OneWireNetworkSim.h"

namespace {

using sim::onewire::Fault;
using sim::onewire::OneWireNetworkSim;

// Turns the simulator's ROM type into the driver's, so that both sides can be compared and passed
// to the layer.
OneWireRom R(const sim::onewire::Rom& rom) { return OneWireRom(rom); }

// Gives each test a fresh simulated network and a layer that is initialised but has no port open.
// Tests add their devices first and then call Open(), which leaves the port's slot number in
// `handle`.
class OWALayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A conversion wait of 1 ms instead of 1000 keeps the thermometer tests fast.
    owa.SetConversionWaitMs(1);
    ASSERT_EQ(owa.OWAInit(), OWALayer::OWA_SUCCESS);
  }
  void Open() { ASSERT_EQ(owa.OWAOpenBus("com2", handle), OWALayer::OWA_SUCCESS); }

  // The test and the layer share the network, so faults and temperatures set here after Open()
  // take effect in the next call. It stands before `owa` because members are built in declaration
  // order and `owa` is built from it.
  std::shared_ptr<OneWireNetworkSim> net = std::make_shared<OneWireNetworkSim>();
  OWALayer owa{net};
  int32_t handle = -1;
};

// Walks the 16 slots from empty to full and back. Open before init gives 14, a second init 13, the
// seventeenth open 15; then slot 3 is closed out of the middle to show that the next open takes
// the gap.
TEST(OWALayerPlainTest, InitOpenCloseAndHandleChecks) {
  auto net = std::make_shared<OneWireNetworkSim>();
  OWALayer owa(net);
  int32_t handle = -1;
  EXPECT_EQ(owa.OWAOpenBus("com1", handle), OWALayer::OWA_NOT_INITIALIZED);
  EXPECT_EQ(owa.OWAInit(), OWALayer::OWA_SUCCESS);
  EXPECT_EQ(owa.OWAInit(), OWALayer::OWA_ALREADY_INITIALIZED);

  // A port that does not open leaves its slot free: the next open gets the same one.
  net->FailAcquires(1);
  EXPECT_EQ(owa.OWAOpenBus("com1", handle), OWALayer::OWA_COULD_NOT_OPEN_BUS);
  ASSERT_EQ(owa.OWAOpenBus("com1", handle), OWALayer::OWA_SUCCESS);
  EXPECT_EQ(handle, 0);
  EXPECT_TRUE(net->IsAcquired(0));
  // Slot 0 is already taken above, so these 15 opens must return 1 to 15 in order. The port name
  // is the same each time: the slots count opens, not names.
  for (int i = 1; i < 16; ++i) {
    int32_t h = -1;
    ASSERT_EQ(owa.OWAOpenBus("com1", h), OWALayer::OWA_SUCCESS);
    EXPECT_EQ(h, i);
  }
  int32_t extra = -1;
  EXPECT_EQ(owa.OWAOpenBus("com1", extra), OWALayer::OWA_ALL_PORTS_IN_USE);

  EXPECT_EQ(owa.OWACloseBus(3), OWALayer::OWA_SUCCESS);
  EXPECT_FALSE(net->IsAcquired(3));
  // The first close freed the slot, so the same handle is now unused (16), which is a different
  // answer from a handle outside the range (2).
  EXPECT_EQ(owa.OWACloseBus(3), OWALayer::OWA_HANDLE_UNUSED);
  EXPECT_EQ(owa.OWACloseBus(16), OWALayer::OWA_HANDLE_OUT_OF_RANGE);
  EXPECT_EQ(owa.OWACloseBus(-1), OWALayer::OWA_HANDLE_OUT_OF_RANGE);
  ASSERT_EQ(owa.OWAOpenBus("com1", extra), OWALayer::OWA_SUCCESS);
  EXPECT_EQ(extra, 3) << "the lowest free slot";
  EXPECT_EQ(owa.OWADestruct(), OWALayer::OWA_SUCCESS);
}

TEST(OWALayerPlainTest, EveryHandleFunctionRefusesAHandleAbove15First) {
  OWALayer owa(nullptr);  // not even initialised: the range test comes first
  OneWireRom rom{0x1F};
  std::array<OneWireRom, 4> roms{};
  int32_t count = 4, failed = 0;
  uint8_t info = 0;
  std::array<uint8_t, 16> control{};
  std::array<float, 4> volts{};
  std::array<float, 1> temps{};
  EXPECT_EQ(owa.OWACloseBus(16), OWALayer::OWA_HANDLE_OUT_OF_RANGE);
  EXPECT_EQ(owa.OWAGetTypeDevices(16, roms, 0x22, count), OWALayer::OWA_HANDLE_OUT_OF_RANGE);
  // Wrong in three ways: the ROM starts with a thermometer's family, 7 is no coupler command and
  // the handle is 16. The result must name the handle, which proves the order of the checks.
  EXPECT_EQ(owa.OWASwitch2409(OneWireRom{0x22}, 7, 16, info), OWALayer::OWA_HANDLE_OUT_OF_RANGE);
  EXPECT_EQ(owa.OWASetupADC2450(16, rom, 0, 1, control), OWALayer::OWA_HANDLE_OUT_OF_RANGE);
  EXPECT_EQ(owa.OWAConvertAndRead2450(16, rom, control, volts), OWALayer::OWA_HANDLE_OUT_OF_RANGE);
  EXPECT_EQ(owa.OWAConvertAndRead1822(16, 1, std::span(roms).first(1), temps, failed),
            OWALayer::OWA_HANDLE_OUT_OF_RANGE);
}

// Checks both ends of the two code ranges, 0 to 20 and 0 to 104. The word "unchanged" is set
// beforehand so that a write on the refused codes would show.
TEST(OWALayerPlainTest, ErrorTexts) {
  std::string text = "unchanged";
  EXPECT_EQ(OWALayer::OWAGetErrorText(0, text), 0);
  EXPECT_EQ(text, "OWA_SUCCESS");
  EXPECT_EQ(OWALayer::OWAGetErrorText(19, text), 0);
  EXPECT_EQ(text, "OWA_1822_READ_OUT_FAILED");
  // 20 is a legal code with a text of its own, so the call returns 0 here, while 21 below returns
  // 20 as the refusal.
  EXPECT_EQ(OWALayer::OWAGetErrorText(20, text), 0);
  EXPECT_EQ(text, "OWA_ILLEGAL_ERRORCODE");
  text = "unchanged";
  EXPECT_EQ(OWALayer::OWAGetErrorText(21, text), OWALayer::OWA_ILLEGAL_ERRORCODE);
  EXPECT_EQ(OWALayer::OWAGetErrorText(-1, text), OWALayer::OWA_ILLEGAL_ERRORCODE);
  EXPECT_EQ(text, "unchanged");

  EXPECT_EQ(OWALayer::OWAGetKitErrorText(0, text), 0);
  EXPECT_EQ(text, "No error");
  EXPECT_EQ(OWALayer::OWAGetKitErrorText(104, text), 0);
  text = "unchanged";
  EXPECT_EQ(OWALayer::OWAGetKitErrorText(105, text), OWALayer::OWA_ILLEGAL_ERRORCODE);
  EXPECT_EQ(text, "unchanged");
}

TEST_F(OWALayerTest, GetTypeDevicesFindsEveryDeviceOfAFamilyOnce) {
  std::mt19937_64 random(1234);
  std::set<OneWireRom> expected;
  // The mask keeps 48 bits, the length of the serial number in a 1-Wire ROM. The fixed seed gives
  // the same serials in every run, and thus the same search tree.
  for (int i = 0; i < 25; ++i) expected.insert(R(net->AddThermometer(random() & 0xFFFFFFFFFFFFull, nullptr).GetRom()));
  for (int i = 0; i < 5; ++i) net->AddConverter(random() & 0xFFFFFFFFFFFFull, nullptr);
  net->AddCoupler(7);
  Open();

  std::array<OneWireRom, 30> roms{};
  int32_t count = 30;
  ASSERT_EQ(owa.OWAGetTypeDevices(handle, roms, 0x22, count), OWALayer::OWA_SUCCESS);
  // Asserted, not expected: the next line uses `count` to build an iterator range over `roms`.
  ASSERT_EQ(count, 25);
  // Comparing sets catches doubles too: 25 ids with one found twice would leave 24 in the set and
  // differ from `expected`.
  EXPECT_EQ(std::set<OneWireRom>(roms.begin(), roms.begin() + count), expected);

  // `count` is both limit and result, so it has to be set again before each search; left at 10 it
  // would cap the following one.
  count = 10;  // the caller's limit
  ASSERT_EQ(owa.OWAGetTypeDevices(handle, roms, 0x22, count), OWALayer::OWA_SUCCESS);
  EXPECT_EQ(count, 10);
  count = 30;
  ASSERT_EQ(owa.OWAGetTypeDevices(handle, roms, 0x20, count), OWALayer::OWA_SUCCESS);
  EXPECT_EQ(count, 5);
  count = 30;
  ASSERT_EQ(owa.OWAGetTypeDevices(handle, roms, 0x1F, count), OWALayer::OWA_SUCCESS);
  EXPECT_EQ(count, 1);
  count = 30;
  ASSERT_EQ(owa.OWAGetTypeDevices(handle, roms, 0x10, count), OWALayer::OWA_SUCCESS);
  EXPECT_EQ(count, 0) << "no device of that family";
}

TEST_F(OWALayerTest, Switch2409ChecksTypeAndCommandAndReportsCouplerFailures) {
  auto& coupler = net->AddCoupler(1);
  // Sits on the coupler's main line, so it answers bus resets while that line is on. The presence
  // check of command 2 and the two silent-coupler cases below depend on it.
  auto& thermometer = net->AddThermometer(2, &coupler);
  Open();
  uint8_t info = 0xEE;
  EXPECT_EQ(owa.OWASwitch2409(R(thermometer.GetRom()), 1, handle, info), OWALayer::OWA_WRONG_DEVICE_TYPE);
  EXPECT_EQ(owa.OWASwitch2409(R(coupler.GetRom()), 7, handle, info), OWALayer::OWA_UNKNOWN_SWITCHTYPE);

  EXPECT_EQ(owa.OWASwitch2409(R(coupler.GetRom()), 1, handle, info), OWALayer::OWA_SUCCESS);
  EXPECT_TRUE(coupler.MainOn());
  EXPECT_EQ(info, 0) << "no second reply byte";
  EXPECT_EQ(owa.OWASwitch2409(R(coupler.GetRom()), 3, handle, info), OWALayer::OWA_SUCCESS);
  EXPECT_EQ(info & 0x01, 0x01) << "status: main line on";
  EXPECT_EQ(owa.OWASwitch2409(R(coupler.GetRom()), 0, handle, info), OWALayer::OWA_SUCCESS);
  EXPECT_FALSE(coupler.MainOn());
  EXPECT_EQ(owa.OWASwitch2409(R(coupler.GetRom()), 2, handle, info), OWALayer::OWA_SUCCESS);
  EXPECT_TRUE(coupler.MainOn());
  EXPECT_EQ(info, 0x00) << "presence on the main line";

  coupler.SetFault(Fault::BadCheck);
  EXPECT_EQ(owa.OWASwitch2409(R(coupler.GetRom()), 1, handle, info), OWALayer::OWA_2409_COMMUNICATION_ERROR);
  EXPECT_EQ(owa.OWAGetLastKitError(), OneWireKitError::kCouplerConfirmationWrong);
  // A silent coupler ignores the command to switch off, so its main line stays on from the call
  // before.
  coupler.SetFault(Fault::Silent);
  EXPECT_EQ(owa.OWASwitch2409(R(coupler.GetRom()), 0, handle, info), OWALayer::OWA_2409_COMMUNICATION_ERROR);
  // The thermometer on the connected main line still answers the reset; the coupler's
  // confirmation is missing.
  EXPECT_EQ(owa.OWAGetLastKitError(), OneWireKitError::kCouplerConfirmationWrong);
  // Now neither device answers the reset, and the failure moves one step earlier: no presence
  // instead of a missing confirmation.
  thermometer.SetFault(Fault::Silent);
  EXPECT_EQ(owa.OWASwitch2409(R(coupler.GetRom()), 0, handle, info), OWALayer::OWA_2409_COMMUNICATION_ERROR);
  EXPECT_EQ(owa.OWAGetLastKitError(), OneWireKitError::kNoPresence);
  // Each of the three failures above was followed by one pop. An empty stack therefore shows that
  // each pushed exactly one error, and that the refused type and command pushed none.
  EXPECT_EQ(owa.OWAGetLastKitError(), 0) << "the stack is empty again";
}

// One reading as the sensor holds it: `raw` is a 16-bit two's complement number in sixteenths of a
// degree, `resolution` the bits in use (9 to 12), `celsius` the expected result.
struct ScratchpadCase {
  uint16_t raw;
  int resolution;
  float celsius;
};

// Combines the fixture's network and layer with the parameter, so every case runs on a new network
// with one thermometer.
class ThermometerReadTest : public OWALayerTest, public ::testing::WithParamInterface<ScratchpadCase> {};

TEST_P(ThermometerReadTest, ConvertsAndMasksByResolution) {
  const ScratchpadCase c = GetParam();
  auto& t = net->AddThermometer(5, nullptr);
  t.SetRawTemperature(c.raw);
  t.SetResolution(c.resolution);
  Open();
  const std::array<OneWireRom, 1> roms{R(t.GetRom())};
  // Starts at a value outside the sensor's range, so an output that was not written cannot pass
  // for a reading.
  std::array<float, 1> temps{-99.0f};
  int32_t failed = -1;
  ASSERT_EQ(owa.OWAConvertAndRead1822(handle, 1, roms, temps, failed), OWALayer::OWA_SUCCESS);
  EXPECT_EQ(failed, 0);
  EXPECT_FLOAT_EQ(temps[0], c.celsius);
  EXPECT_EQ(t.FailedConversions(), 0) << "the strong pull-up followed the convert command";
}

// Below 12 bits the lowest bits are undefined and must be cleared before scaling. 0x019F is 415:
// 415/16 = 25.9375 at 12 bits, 414/16 = 25.875 at 11, 412/16 = 25.75 at 10 and 408/16 = 25.5 at 9.
// Negative values go down, not towards zero: 0xFF5E is -162 (-10.125), at 9 bits 0xFF58 is -168
// (-10.5). The last two cases are the ends of the sensor's range.
INSTANTIATE_TEST_SUITE_P(
    Scratchpads, ThermometerReadTest,
    ::testing::Values(ScratchpadCase{0x0191, 12, 25.0625f}, ScratchpadCase{0x0191, 11, 25.0f},
                      ScratchpadCase{0x0191, 9, 25.0f}, ScratchpadCase{0x019F, 12, 25.9375f},
                      ScratchpadCase{0x019F, 11, 25.875f}, ScratchpadCase{0x019F, 10, 25.75f},
                      ScratchpadCase{0x019F, 9, 25.5f}, ScratchpadCase{0xFF5E, 12, -10.125f},
                      ScratchpadCase{0xFF5E, 9, -10.5f}, ScratchpadCase{0xFC90, 12, -55.0f},
                      ScratchpadCase{0x07D0, 12, 125.0f}));

TEST_F(OWALayerTest, UnreadableThermometersKeepTheirOutputAndAreCounted) {
  auto& a = net->AddThermometer(1, nullptr);
  auto& silent = net->AddThermometer(2, nullptr);
  auto& badCrc = net->AddThermometer(3, nullptr);
  auto& d = net->AddThermometer(4, nullptr);
  a.SetTemperature(20.5);
  d.SetTemperature(30.25);
  silent.SetFault(Fault::Silent);
  badCrc.SetFault(Fault::BadCheck);
  Open();
  // The two faulty sensors lie between the two good ones, so the value of the last proves that
  // reading goes on after a failure.
  const std::array<OneWireRom, 4> roms{R(a.GetRom()), R(silent.GetRom()), R(badCrc.GetRom()), R(d.GetRom())};
  std::array<float, 4> temps{-99.0f, -99.0f, -99.0f, -99.0f};
  int32_t failed = 0;
  EXPECT_EQ(owa.OWAConvertAndRead1822(handle, 4, roms, temps, failed), OWALayer::OWA_1822_READ_OUT_FAILED);
  EXPECT_EQ(failed, 2);
  EXPECT_FLOAT_EQ(temps[0], 20.5f);
  EXPECT_FLOAT_EQ(temps[1], -99.0f);
  EXPECT_FLOAT_EQ(temps[2], -99.0f) << "a bad CRC is a failed read";
  EXPECT_FLOAT_EQ(temps[3], 30.25f);
  // The stack gives the newest error first; the sensor with the bad CRC was read after the silent
  // one.
  EXPECT_EQ(owa.OWAGetLastKitError(), OneWireKitError::kScratchpadCrcFailed);
}

TEST_F(OWALayerTest, ThermometerConversionStepsFailingAreDatalinkErrors) {
  auto& t = net->AddThermometer(1, nullptr);
  const std::array<OneWireRom, 1> roms{R(t.GetRom())};
  std::array<float, 1> temps{-99.0f};
  int32_t failed = 0;
  Open();
  net->SetLinkFailed(true);
  EXPECT_EQ(owa.OWAConvertAndRead1822(handle, 1, roms, temps, failed), OWALayer::OWA_DATALINK_ERROR);
  net->SetLinkFailed(false);
  t.SetFault(Fault::Silent);  // no presence at all on the segment
  EXPECT_EQ(owa.OWAConvertAndRead1822(handle, 1, roms, temps, failed), OWALayer::OWA_DATALINK_ERROR);
  // The strong pull-up must not stay on after a failed conversion, since no device can talk on the
  // line while it is on.
  EXPECT_EQ(net->GetLevel(), sim::onewire::Level::Normal);
}

TEST_F(OWALayerTest, ConverterSetUpConvertAndRead) {
  auto& a = net->AddConverter(9, nullptr);
  a.SetVoltage(0, 1.25);
  a.SetVoltage(1, 0.0);
  a.SetVoltage(2, 5.0);
  a.SetVoltage(3, 7.0);  // above the range: full scale
  Open();
  std::array<uint8_t, 16> control{};
  ASSERT_EQ(owa.OWASetupADC2450(handle, R(a.GetRom()), 0, 1, control), OWALayer::OWA_SUCCESS);
  // The control block has two bytes per channel at 8 to 15 and two alarm bytes per channel at 16
  // to 23. Channel 2, for example, has its control bytes at 12 and 13 and its alarm bytes at 20
  // and 21.
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(a.Memory(8 + 2 * c), 0x00) << "16 bits, outputs off";
    EXPECT_EQ(a.Memory(9 + 2 * c), 0x01) << "5.12 V, power-on flag cleared";
    EXPECT_EQ(a.Memory(16 + 2 * c), 0x00);
    EXPECT_EQ(a.Memory(17 + 2 * c), 0xFF);
  }
  std::array<float, 4> volts{};
  ASSERT_EQ(owa.OWAConvertAndRead2450(handle, R(a.GetRom()), control, volts), OWALayer::OWA_SUCCESS);
  // One step of a 16-bit result in the 5.12 V range is 5.12/65536, about 0.00008 V, so the
  // tolerance is just above one step.
  EXPECT_NEAR(volts[0], 1.25f, 1e-4);
  EXPECT_NEAR(volts[1], 0.0f, 1e-4);
  EXPECT_NEAR(volts[2], 5.0f, 1e-4);
  EXPECT_NEAR(volts[3], 5.12f, 1e-3);

  // Read with a block that does not match the part: the range decides the volts.
  std::array<uint8_t, 16> lowRange = control;
  // Byte 1 of the block is memory address 9, which holds the range flag of channel 0. The block is
  // not written to the part, which still converts 1.25 V in the 5.12 V range to 16000; scaled by
  // 2.56/65536 that gives 0.625.
  lowRange[1] = 0x00;
  ASSERT_EQ(owa.OWAConvertAndRead2450(handle, R(a.GetRom()), lowRange, volts), OWALayer::OWA_SUCCESS);
  EXPECT_NEAR(volts[0], 0.625f, 1e-4);
}

TEST_F(OWALayerTest, ConverterFailures) {
  auto& a = net->AddConverter(9, nullptr);
  net->AddThermometer(1, nullptr);  // keeps a presence on the line
  Open();
  std::array<uint8_t, 16> control{};
  // Four distinct values, so that a write to any channel by a failing call is seen in the
  // comparison below.
  std::array<float, 4> volts{1, 2, 3, 4};
  a.SetFault(Fault::BadCheck);
  EXPECT_EQ(owa.OWASetupADC2450(handle, R(a.GetRom()), 0, 1, control), OWALayer::OWA_SETUP_2450_FAILED);
  EXPECT_EQ(owa.OWAGetLastKitError(), OneWireKitError::kMemoryCrcFailed);
  EXPECT_EQ(owa.OWAConvertAndRead2450(handle, R(a.GetRom()), control, volts), OWALayer::OWA_AToD_CONVERSION_FAILED);
  a.SetFault(Fault::Silent);
  EXPECT_EQ(owa.OWAConvertAndRead2450(handle, R(a.GetRom()), control, volts), OWALayer::OWA_AToD_CONVERSION_FAILED);
  EXPECT_EQ(volts, (std::array<float, 4>{1, 2, 3, 4})) << "outputs untouched";
  a.SetFault(Fault::None);
  // The part stays busy for more reads than the driver polls, so the driver gives up although the
  // device answers correctly.
  a.SetBusyReads(OneWireKit::kConversionPolls + 5);
  EXPECT_EQ(owa.OWAConvertAndRead2450(handle, R(a.GetRom()), control, volts), OWALayer::OWA_AToD_CONVERSION_FAILED);
  EXPECT_EQ(owa.OWAGetLastKitError(), OneWireKitError::kConversionNotFinished);
}

// Twelve pushes into ten places drop the oldest two, 1 and 2. The pops return 12 down to 3, then 0
// for an empty stack.
TEST(OneWireKitTest, ErrorStackKeepsTheNewestTen) {
  OneWireKit kit(nullptr);
  for (int i = 1; i <= 12; ++i) kit.PushError(i);
  for (int i = 12; i >= 3; --i) EXPECT_EQ(kit.PopError(), i);
  EXPECT_EQ(kit.PopError(), 0);
}

// Port 0 is in range and fails at the missing adapter; port 16 is refused for its number before
// the adapter matters.
TEST(OneWireKitTest, NoAdapterNeverOpens) {
  OneWireKit kit(nullptr);
  EXPECT_FALSE(kit.Acquire(0, "com1"));
  EXPECT_EQ(kit.PopError(), OneWireKitError::kOpenPortFailed);
  EXPECT_FALSE(kit.Acquire(16, "com1"));
  EXPECT_EQ(kit.PopError(), OneWireKitError::kPortOutOfRange);
}

}  // namespace
