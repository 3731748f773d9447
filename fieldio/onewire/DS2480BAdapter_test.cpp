// The DS2480B line driver over a pseudo-terminal to the simulated adapter in front of the
// simulated sensor network: tty -> driver -> access layer -> devices, as on a machine.
#include "fieldio/onewire/DS2480BAdapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "app/RegistryAccess.h"
#include "fieldio/onewire/OWALayer.h"
#include "fieldio/onewire/OWLANController.h"
#include "fieldio/serial/ComNameTable.h"
#include "platform/Clock.h"
#include "sim/onewire/DS2480BPtySim.h"
#include "sim/onewire/OneWireBus.h"
#include "tests/support/TestEnvironment.h"

namespace {

using sim::onewire::DS2480BAdapterSim;
using sim::onewire::OneWireBus;

OneWireRom R(const sim::onewire::Rom& rom) { return OneWireRom(rom); }

class DS2480BAdapterTest : public ::testing::Test {
 protected:
  DS2480BAdapterTest() {
    std::string error;
    if (!adapterSim.Start(&error)) throw std::runtime_error(error);
    RegistryAccess().WriteString(ComNameTable::kKey, "COM1", adapterSim.SlavePath());
    owa.OWAInit();
  }
  void Open() { ASSERT_EQ(owa.OWAOpenBus("com1", handle), OWALayer::OWA_SUCCESS); }

  TestEnvironment env;
  // The simulated wire keeps real time: the conversions take theirs while the access
  // layer waits its 1000 ms.
  OneWireBus net{&platform::WaitClock()};
  sim::onewire::Coupler& couplerA = net.AddCoupler(0xA1);
  sim::onewire::Coupler& couplerB = net.AddCoupler(0xB2);
  sim::onewire::Thermometer& thermometer = net.AddThermometer(0x1822, &couplerA);
  sim::onewire::Thermometer& second = net.AddThermometer(0x1823, &couplerA);
  sim::onewire::AtoDConverter& converter = net.AddConverter(0x2450, &couplerB);
  sim::onewire::DS2480BPtySim adapterSim{net};
  std::shared_ptr<DS2480BAdapter> adapter = std::make_shared<DS2480BAdapter>(100);
  OWALayer owa{adapter};
  int32_t handle = -1;
};

TEST_F(DS2480BAdapterTest, TheWholePathFindsAndReadsTheDevicesBehindTwoCouplers) {
  thermometer.SetTemperature(23.4375);
  second.SetTemperature(-10.125);
  converter.SetVoltage(2, 3.3);
  Open();

  std::array<OneWireRom, 8> roms{};
  int32_t count = 8;
  ASSERT_EQ(owa.OWAGetTypeDevices(handle, roms, 0x1F, count), OWALayer::OWA_SUCCESS);
  EXPECT_EQ(std::set<OneWireRom>(roms.begin(), roms.begin() + count),
            (std::set<OneWireRom>{R(couplerA.GetRom()), R(couplerB.GetRom())}));

  // Behind coupler A: the two thermometers, nothing of B's.
  uint8_t info = 0;
  ASSERT_EQ(owa.OWASwitch2409(R(couplerA.GetRom()), 1, handle, info), OWALayer::OWA_SUCCESS);
  count = 8;
  ASSERT_EQ(owa.OWAGetTypeDevices(handle, roms, 0x22, count), OWALayer::OWA_SUCCESS);
  EXPECT_EQ(std::set<OneWireRom>(roms.begin(), roms.begin() + count),
            (std::set<OneWireRom>{R(thermometer.GetRom()), R(second.GetRom())}));
  count = 8;
  ASSERT_EQ(owa.OWAGetTypeDevices(handle, roms, 0x20, count), OWALayer::OWA_SUCCESS);
  EXPECT_EQ(count, 0);
  std::array<float, 2> temps{};
  int32_t failed = -1;
  ASSERT_EQ(owa.OWAConvertAndRead1822(handle, 2, std::span(roms).first(2), temps, failed), OWALayer::OWA_SUCCESS);
  EXPECT_EQ(failed, 0);
  std::set<float> expected{23.4375f, -10.125f};
  for (float t : temps) EXPECT_TRUE(expected.count(t)) << t;
  EXPECT_NEAR(std::abs(temps[0] - temps[1]), 33.5625, 0.0625);

  // Behind coupler B: the converter.
  ASSERT_EQ(owa.OWASwitch2409(R(couplerA.GetRom()), 0, handle, info), OWALayer::OWA_SUCCESS);
  ASSERT_EQ(owa.OWASwitch2409(R(couplerB.GetRom()), 1, handle, info), OWALayer::OWA_SUCCESS);
  std::array<uint8_t, 16> control{};
  ASSERT_EQ(owa.OWASetupADC2450(handle, R(converter.GetRom()), 0, 1, control), OWALayer::OWA_SUCCESS);
  std::array<float, 4> volts{};
  ASSERT_EQ(owa.OWAConvertAndRead2450(handle, R(converter.GetRom()), control, volts), OWALayer::OWA_SUCCESS);
  EXPECT_NEAR(volts[2], 3.3f, 1e-3);
  EXPECT_GT(net.GetCounters().strongPullUps, 0);
  // The pull-up's own duration was set to "until ended"; the programming pulse's is untouched.
  EXPECT_EQ(adapterSim.Parameter(DS2480BAdapterSim::kPullUpDuration), 7);
  EXPECT_EQ(adapterSim.Parameter(DS2480BAdapterSim::kProgramPulse), 4);
}

// Both reset answers the adapter's revisions give (0xCD, 0xED) are a presence, and the
// conversion of all thermometers reads them with their CRCs checked; a thermometer whose
// check byte is wrong fails alone.
TEST_F(DS2480BAdapterTest, ConvertsAndReadsWithEitherResetAnswer) {
  thermometer.SetTemperature(23.4375);
  second.SetTemperature(-10.125);
  second.SetFault(sim::onewire::Fault::BadCheck);
  adapterSim.SetResetBit5(true);  // answers 0xED
  Open();
  uint8_t info = 0;
  ASSERT_EQ(owa.OWASwitch2409(R(couplerA.GetRom()), 1, handle, info), OWALayer::OWA_SUCCESS);
  const std::array<OneWireRom, 2> roms{R(thermometer.GetRom()), R(second.GetRom())};
  std::array<float, 2> temps{-99.0f, -99.0f};
  int32_t failed = -1;
  EXPECT_EQ(owa.OWAConvertAndRead1822(handle, 2, roms, temps, failed), OWALayer::OWA_1822_READ_OUT_FAILED);
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(temps[0], 23.4375f);
  EXPECT_EQ(temps[1], -99.0f);
  EXPECT_EQ(thermometer.Conversions(), 1);
  EXPECT_EQ(thermometer.FailedConversions(), 0);

  second.SetFault(sim::onewire::Fault::None);
  adapterSim.SetResetBit5(false);  // 0xCD
  EXPECT_EQ(owa.OWAConvertAndRead1822(handle, 2, roms, temps, failed), OWALayer::OWA_SUCCESS);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(temps[1], -10.125f);
}

TEST_F(DS2480BAdapterTest, ASilentAdapterFailsWithinItsBoundAndIsReported) {
  Open();
  adapterSim.Silence(true);
  uint8_t info = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(owa.OWASwitch2409(R(couplerA.GetRom()), 1, handle, info), OWALayer::OWA_2409_COMMUNICATION_ERROR);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_EQ(TestEnvironment::ListEntries(3201).size(), 1u);
  EXPECT_NE(TestEnvironment::ListEntries(3201)[0].GetInfo().find("does not answer"), std::string::npos);

  // A silent adapter is not detected either; once it answers, a new open works.
  int32_t other = -1;
  EXPECT_EQ(owa.OWAOpenBus("com1", other), OWALayer::OWA_COULD_NOT_OPEN_BUS);
  adapterSim.Silence(false);
  EXPECT_EQ(owa.OWACloseBus(handle), OWALayer::OWA_SUCCESS);
  Open();
  EXPECT_EQ(owa.OWASwitch2409(R(couplerA.GetRom()), 1, handle, info), OWALayer::OWA_SUCCESS);
}

TEST_F(DS2480BAdapterTest, AnUnpluggedAdapterIsReported) {
  Open();
  adapterSim.HangUp();
  uint8_t info = 0;
  EXPECT_EQ(owa.OWASwitch2409(R(couplerA.GetRom()), 1, handle, info), OWALayer::OWA_2409_COMMUNICATION_ERROR);
  ASSERT_FALSE(TestEnvironment::ListEntries(3201).empty());
}

// The sensor network over the pty: the adapter unplugged in the middle of a cycle is
// reported, the controller keeps trying the port, and once an adapter is plugged in
// again under the same name the network reads its sensors again by itself.
TEST(DS2480BNetworkRecovery, AnAdapterUnpluggedMidCycleIsTakenBackWhenItReturns) {
  TestEnvironment env;
  OneWireBus net{&platform::WaitClock()};
  std::vector<sim::onewire::Thermometer*> thermometers;
  // At 10 bits a conversion takes 187.5 ms, within the cycle's 200 ms wait.
  for (uint64_t b = 0; b < 4; ++b) {
    thermometers.push_back(&net.AddThermometer(0x1800 + b, &net.AddCoupler(0xC0 + b)));
    thermometers.back()->SetResolution(10);
  }
  thermometers[2]->SetTemperature(31.5);
  sim::onewire::DS2480BPtySim adapterSim{net};
  const std::string link = env.Dir() + "/ttyOneWire";
  adapterSim.SetLinkPath(link);
  std::string error;
  ASSERT_TRUE(adapterSim.Start(&error)) << error;
  RegistryAccess registry;
  registry.WriteString(ComNameTable::kKey, "COM3", link);
  const std::string key = std::string(OWLANController::kKey) + "\\";
  registry.WriteDword(key, "ComPort", 3);
  registry.WriteDword(key, "IsActive[bool]", 1);
  registry.WriteDword(key, "LogActivity[bool]", 0);
  registry.WriteDword(key, "LogInterval[s]", 10);
  // Short waits, but room enough between reopens for the test to plug the adapter in.
  const OWLANTimings timings{.conversionWaitMs = 200, .openRetryWaitMs = 200, .setupRetryWaitMs = 1,
                             .cycleSleepMs = 5, .deviceSleepMs = 0, .threadEndMs = 5000};
  OWLANController controller(std::make_shared<DS2480BAdapter>(100), timings);
  controller.OpenBus();
  auto eventually = [](auto condition) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!condition() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return condition();
  };
  ASSERT_TRUE(eventually([&] { return controller.IsDataValid(); }));
  int handle = -1;
  controller.FindTempSensor(R(thermometers[2]->GetRom()), handle);
  std::array<float, OWLANController::kValueCount> values{};
  ASSERT_TRUE(controller.GetVal(handle, values));
  EXPECT_NEAR(values[0], 31.5f, 0.0625f);

  // Unplugged while the thread converts a branch.
  const int converts = net.GetCounters().convertCommands;
  ASSERT_TRUE(net.WaitFor([&](const auto& c) { return c.convertCommands > converts; }, 5000));
  adapterSim.HangUp();
  auto reported = [&](int32_t code, const std::string& start) {
    for (const Error& e : TestEnvironment::ListEntries(code))
      if (e.GetInfo().rfind(start, 0) == 0) return true;
    return false;
  };
  ASSERT_TRUE(eventually([&] { return reported(3201, "Open ComPort Error Code"); }));
  EXPECT_TRUE(reported(2029, "OWLAN: Bus Fault. Trying to reopen connection."));
  EXPECT_FALSE(controller.IsDataValid());
  EXPECT_FALSE(controller.GetVal(handle, values));

  // Back, on a new terminal under the same name, with a new temperature.
  thermometers[2]->SetTemperature(-5.25);
  ASSERT_TRUE(adapterSim.PlugIn(&error)) << error;
  ASSERT_TRUE(eventually([&] { return controller.IsDataValid(); }));
  EXPECT_TRUE(controller.IsConvertThreadRunning());
  ASSERT_TRUE(eventually([&] { return controller.GetVal(handle, values) && std::abs(values[0] + 5.25f) < 0.07f; }));
  EXPECT_TRUE(TestEnvironment::ListEntries(3217).empty());
  controller.CloseBus();
}

TEST_F(DS2480BAdapterTest, PortsThatAreNoAdapter) {
  int32_t h = -1;
  EXPECT_EQ(owa.OWAOpenBus("com9", h), OWALayer::OWA_COULD_NOT_OPEN_BUS);  // /dev/ttyS8: not there
  EXPECT_EQ(owa.OWAOpenBus("nope", h), OWALayer::OWA_COULD_NOT_OPEN_BUS);  // no COM name
  EXPECT_EQ(TestEnvironment::ListEntries(3201).size(), 2u);
}

TEST(DS2480BAdapterDecoding, ResetRepliesAndSearchBits) {
  using R = OneWireAdapterInterface::ResetResult;
  // 11xV VVRR: whatever bit 5 and the revision, bits 1-0 tell; a short is a failure,
  // and so is what is no reset answer at all.
  for (const auto& [reply, result] : {std::pair{0xCD, R::Presence}, {0xED, R::Presence}, {0xCE, R::Presence},
                                      {0xEE, R::Presence}, {0xC1, R::Presence}, {0xCF, R::NoPresence},
                                      {0xEF, R::NoPresence}, {0xFF, R::NoPresence}, {0xCC, R::Failed},
                                      {0xEC, R::Failed}, {0x00, R::Failed}, {0x8D, R::Failed}, {0x4D, R::Failed}})
    EXPECT_EQ(DS2480BAdapter::DecodeReset(static_cast<uint8_t>(reply)), result) << reply;
  uint8_t choose[8] = {0x01, 0, 0, 0, 0, 0, 0, 0x80};
  uint8_t out[16];
  DS2480BAdapter::EncodeSearch(choose, out);
  EXPECT_EQ(out[0], 0x02);
  EXPECT_EQ(out[15], 0x80);
  uint8_t rom[8], disc[8];
  uint8_t none[16];
  std::fill(std::begin(none), std::end(none), 0xFF);
  EXPECT_EQ(DS2480BAdapter::DecodeSearch(none, rom, disc), OneWireAdapterInterface::SearchResult::NoResponse);
  EXPECT_EQ(DS2480BAdapter::DecodeSearch(out, rom, disc), OneWireAdapterInterface::SearchResult::Done);
  EXPECT_EQ(rom[0], 0x01);
  EXPECT_EQ(rom[7], 0x80);
  // A pass whose devices all dropped out at position 40: real bits before, 1s after.
  uint8_t failedPass[16];
  std::copy(std::begin(out), std::end(out), failedPass);
  for (int i = 10; i < 16; ++i) failedPass[i] = 0xFF;
  EXPECT_EQ(DS2480BAdapter::DecodeSearch(failedPass, rom, disc), OneWireAdapterInterface::SearchResult::NoResponse);
}

}  // namespace
