// The DS2480B line driver over a pseudo-terminal to the simulated adapter in front of the
// simulated sensor network: tty -> driver -> access layer -> devices, as on a machine.
#include "fieldio/onewire/DS2480BAdapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "app/RegistryAccess.h"
#include "fieldio/onewire/OWALayer.h"
#include "fieldio/serial/ComNameTable.h"
#include "sim/onewire/DS2480BPtySim.h"
#include "sim/onewire/OneWireNetworkSim.h"
#include "tests/support/TestEnvironment.h"

namespace {

using sim::onewire::OneWireNetworkSim;

OneWireRom R(const sim::onewire::Rom& rom) { return OneWireRom(rom); }

class DS2480BAdapterTest : public ::testing::Test {
 protected:
  DS2480BAdapterTest() {
    std::string error;
    if (!adapterSim.Start(&error)) throw std::runtime_error(error);
    RegistryAccess().WriteString(ComNameTable::kKey, "COM1", adapterSim.SlavePath());
    owa.SetConversionWaitMs(1);
    owa.OWAInit();
  }
  void Open() { ASSERT_EQ(owa.OWAOpenBus("com1", handle), OWALayer::OWA_SUCCESS); }

  TestEnvironment env;
  OneWireNetworkSim net;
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

TEST_F(DS2480BAdapterTest, PortsThatAreNoAdapter) {
  int32_t h = -1;
  EXPECT_EQ(owa.OWAOpenBus("com9", h), OWALayer::OWA_COULD_NOT_OPEN_BUS);  // /dev/ttyS8: not there
  EXPECT_EQ(owa.OWAOpenBus("nope", h), OWALayer::OWA_COULD_NOT_OPEN_BUS);  // no COM name
  EXPECT_EQ(TestEnvironment::ListEntries(3201).size(), 2u);
}

TEST(DS2480BAdapterDecoding, ResetRepliesAndSearchBits) {
  using R = OneWireAdapterInterface::ResetResult;
  for (const auto& [reply, result] : {std::pair{0xCD, R::Presence}, {0xCE, R::Presence}, {0xCF, R::NoPresence},
                                      {0xCC, R::Failed}, {0x00, R::Failed}, {0xFF, R::Failed}})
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
}

}  // namespace
