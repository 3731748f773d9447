// The simulated 1-Wire network at the byte level, driven the way a host drives a line
// adapter: reset, ROM commands, device commands, CRC checks written out here by hand.
#include "sim/onewire/OneWireNetworkSim.h"

#include <gtest/gtest.h>

#include <vector>

namespace sim::onewire {
namespace {

using Reset = OneWireAdapterInterface::ResetResult;
using Search = OneWireAdapterInterface::SearchResult;
using LineLevel = OneWireAdapterInterface::LineLevel;

constexpr int kPort = 3;

class Host {
 public:
  explicit Host(OneWireNetworkSim& net) : net_(net) {}
  Reset DoReset() { return net_.Reset(kPort); }
  // Writes bytes; each must come back unchanged (nobody pulls while the host writes).
  void Write(std::vector<uint8_t> bytes) {
    for (uint8_t b : bytes) EXPECT_EQ(net_.TouchByte(kPort, b), b) << "byte " << int(b);
  }
  std::vector<uint8_t> Read(size_t n) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(net_.TouchByte(kPort, 0xFF)));
    return out;
  }
  void Select(const Rom& rom) {
    ASSERT_EQ(DoReset(), Reset::Presence);
    Write({0x55});
    Write(std::vector<uint8_t>(rom.begin(), rom.end()));
  }
  // The coupler's reply to a switch command after selecting it.
  std::vector<uint8_t> Switch(const Rom& coupler, uint8_t command, size_t replyBytes) {
    Select(coupler);
    Write({command});
    return Read(replyBytes);
  }

 private:
  OneWireNetworkSim& net_;
};

uint16_t Sent(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

class NetworkSimTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(net.Acquire(kPort, "com3")); }
  OneWireNetworkSim net;
  Host host{net};
};

TEST(OneWireCrcTest, KnownRomAndCrc16) {
  // The example id 02 1C B8 01 00 00 00 has the CRC-8 A2.
  const uint8_t id[7] = {0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00};
  EXPECT_EQ(Crc8(id, 7), 0xA2);
  const Rom rom = MakeRom(0x22, 0x0000000001B81Cull);
  EXPECT_EQ(rom[0], 0x22);
  EXPECT_EQ(Crc8(rom.data(), 8), 0) << "a whole id including its CRC sums to 0";
  // CRC-16 of "123456789" (ARC variant, as the devices use it): 0xBB3D.
  const uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  EXPECT_EQ(Crc16(text, 9), 0xBB3D);
}

TEST_F(NetworkSimTest, ResetReportsPresenceOfConnectedAnsweringDevicesOnly) {
  EXPECT_EQ(host.DoReset(), Reset::NoPresence);
  Coupler& c = net.AddCoupler(1);
  EXPECT_EQ(host.DoReset(), Reset::Presence);
  c.SetFault(Fault::Silent);
  EXPECT_EQ(host.DoReset(), Reset::NoPresence);
  EXPECT_EQ(net.Reset(kPort + 1), Reset::Failed) << "port not acquired";
  net.SetLinkFailed(true);
  EXPECT_EQ(host.DoReset(), Reset::Failed);
  EXPECT_EQ(net.TouchByte(kPort, 0xFF), -1);
  EXPECT_FALSE(net.SetLevel(kPort, LineLevel::StrongPullUp));
}

TEST_F(NetworkSimTest, AcquireRefusalsAndPortNames) {
  net.FailAcquires(2);
  EXPECT_FALSE(net.Acquire(5, "com5"));
  EXPECT_FALSE(net.Acquire(5, "com5"));
  EXPECT_TRUE(net.Acquire(5, "com5"));
  net.SetPortNames({"com1"});
  EXPECT_FALSE(net.Acquire(6, "com2"));
  EXPECT_TRUE(net.Acquire(6, "com1"));
  net.Release(5);
  EXPECT_FALSE(net.IsAcquired(5));
  const auto counters = net.GetCounters();
  EXPECT_EQ(counters.failedAcquires, 3);
  EXPECT_EQ(counters.releases, 1);
}

TEST_F(NetworkSimTest, ReadRomOfSingleDevice) {
  Coupler& c = net.AddCoupler(0x123456);
  ASSERT_EQ(host.DoReset(), Reset::Presence);
  host.Write({0x33});
  const auto rom = host.Read(8);
  EXPECT_EQ(Rom({rom[0], rom[1], rom[2], rom[3], rom[4], rom[5], rom[6], rom[7]}), c.GetRom());
}

TEST_F(NetworkSimTest, SearchPassTakesChosenBranchAtDiscrepancies) {
  // Serials 1 and 3 differ first in bit 1 of byte 1 (ROM bit position 9).
  Coupler& a = net.AddCoupler(1);
  Coupler& b = net.AddCoupler(3);
  uint8_t choose[8] = {};
  uint8_t rom[8], disc[8];
  ASSERT_EQ(host.DoReset(), Reset::Presence);
  host.Write({0xF0});
  ASSERT_EQ(net.SearchPass(kPort, choose, rom, disc), Search::Done);
  EXPECT_EQ(Rom({rom[0], rom[1], rom[2], rom[3], rom[4], rom[5], rom[6], rom[7]}), a.GetRom());
  EXPECT_TRUE(disc[1] & 0x02) << "both answered at bit 9";

  choose[1] = 0x02;
  ASSERT_EQ(host.DoReset(), Reset::Presence);
  host.Write({0xF0});
  ASSERT_EQ(net.SearchPass(kPort, choose, rom, disc), Search::Done);
  EXPECT_EQ(Rom({rom[0], rom[1], rom[2], rom[3], rom[4], rom[5], rom[6], rom[7]}), b.GetRom());

  // Without the search command nobody takes part.
  ASSERT_EQ(host.DoReset(), Reset::Presence);
  EXPECT_EQ(net.SearchPass(kPort, choose, rom, disc), Search::NoResponse);
  // The device found by the search is selected: a coupler command reaches only it.
  ASSERT_EQ(host.DoReset(), Reset::Presence);
  host.Write({0xF0});
  ASSERT_EQ(net.SearchPass(kPort, choose, rom, disc), Search::Done);
  host.Write({0xA5});
  EXPECT_EQ(host.Read(1)[0], 0xA5);
  EXPECT_TRUE(b.MainOn());
  EXPECT_FALSE(a.MainOn());
}

TEST_F(NetworkSimTest, CouplerSwitchesItsMainLine) {
  Coupler& c = net.AddCoupler(7);
  Thermometer& t = net.AddThermometer(8, &c);
  uint8_t choose[8] = {}, rom[8], disc[8];
  auto foundThermometer = [&] {
    if (host.DoReset() != Reset::Presence) return false;
    for (uint8_t cmd : {0xF0}) net.TouchByte(kPort, cmd);
    choose[0] = 0x00;  // family 0x22 has bit 0 = 0; 0x1F has 1
    return net.SearchPass(kPort, choose, rom, disc) == Search::Done && rom[0] == 0x22;
  };
  EXPECT_FALSE(foundThermometer());
  EXPECT_EQ(host.Switch(c.GetRom(), 0xA5, 1), std::vector<uint8_t>{0xA5});
  EXPECT_TRUE(c.MainOn());
  EXPECT_TRUE(foundThermometer());
  EXPECT_EQ(Rom({rom[0], rom[1], rom[2], rom[3], rom[4], rom[5], rom[6], rom[7]}), t.GetRom());

  EXPECT_EQ(host.Switch(c.GetRom(), 0x66, 1), std::vector<uint8_t>{0x66});
  EXPECT_FALSE(c.MainOn());
  EXPECT_FALSE(foundThermometer());

  // Smart-on: reset stimulus, presence of the branch (0x00), confirmation.
  EXPECT_EQ(host.Switch(c.GetRom(), 0xCC, 3), (std::vector<uint8_t>{0xFF, 0x00, 0xCC}));
  EXPECT_TRUE(c.MainOn());
  // The branch devices got their reset: a ROM command goes straight to them.
  host.Write({0x33});
  const auto id = host.Read(8);
  EXPECT_EQ(id[0], 0x22) << "only the thermometer answers: the coupler is in its function phase";

  t.SetFault(Fault::Silent);
  EXPECT_EQ(host.Switch(c.GetRom(), 0xCC, 3), (std::vector<uint8_t>{0xFF, 0xFF, 0xCC}));

  // Status read/write: control byte, then the status (bit 0: main on) twice.
  host.Select(c.GetRom());
  host.Write({0x5A, 0x00});
  EXPECT_EQ(host.Read(2), (std::vector<uint8_t>{0x01, 0x01}));
  EXPECT_EQ(c.SwitchCommands(), 4);
}

TEST_F(NetworkSimTest, CouplerWithBadCheckSendsWrongConfirmations) {
  Coupler& c = net.AddCoupler(7);
  c.SetFault(Fault::BadCheck);
  EXPECT_NE(host.Switch(c.GetRom(), 0xA5, 1)[0], 0xA5);
  host.Select(c.GetRom());
  host.Write({0x5A, 0x00});
  const auto status = host.Read(2);
  EXPECT_NE(status[0], status[1]);
}

TEST_F(NetworkSimTest, ThermometerConvertsUnderStrongPullUpAndSendsScratchpadWithCrc) {
  Thermometer& t = net.AddThermometer(9, nullptr);
  EXPECT_EQ(t.Register(), 0x0550) << "85 degrees before the first conversion";
  t.SetRawTemperature(0x0191);
  ASSERT_EQ(host.DoReset(), Reset::Presence);
  host.Write({0xCC, 0x44});
  ASSERT_TRUE(net.SetLevel(kPort, LineLevel::StrongPullUp));
  ASSERT_TRUE(net.SetLevel(kPort, LineLevel::Normal));
  EXPECT_EQ(t.Conversions(), 1);
  EXPECT_EQ(net.GetCounters().convertCommands, 1);

  host.Select(t.GetRom());
  host.Write({0xBE});
  const auto pad = host.Read(9);
  EXPECT_EQ(pad[0], 0x91);
  EXPECT_EQ(pad[1], 0x01);
  EXPECT_EQ(pad[4], 0x7F) << "12 bits";
  EXPECT_EQ(Crc8(pad.data(), 8), pad[8]);

  // Without the pull-up a parasite part loses the conversion.
  t.SetTemperature(-10.125);
  ASSERT_EQ(host.DoReset(), Reset::Presence);
  host.Write({0xCC, 0x44});
  ASSERT_EQ(host.DoReset(), Reset::Presence);
  EXPECT_EQ(t.FailedConversions(), 1);
  EXPECT_EQ(t.Register(), 0x0191);
  // An externally powered part does not need it.
  t.SetParasitePowered(false);
  host.Write({0xCC, 0x44});
  EXPECT_EQ(t.Register(), 0xFF5E);
}

TEST_F(NetworkSimTest, ThermometerResolutionBadCrcAndSilence) {
  Thermometer& t = net.AddThermometer(9, nullptr);
  Thermometer& other = net.AddThermometer(10, nullptr);
  // Write scratchpad: TH, TL, configuration 9 bits.
  host.Select(t.GetRom());
  host.Write({0x4E, 0x11, 0x22, 0x1F});
  host.Select(t.GetRom());
  host.Write({0xBE});
  auto pad = host.Read(9);
  EXPECT_EQ(pad[2], 0x11);
  EXPECT_EQ(pad[4], 0x1F);

  t.SetFault(Fault::BadCheck);
  host.Select(t.GetRom());
  host.Write({0xBE});
  pad = host.Read(9);
  EXPECT_NE(Crc8(pad.data(), 8), pad[8]);

  t.SetFault(Fault::Silent);
  host.Select(t.GetRom());  // presence comes from the other one
  host.Write({0xBE});
  EXPECT_EQ(host.Read(9), std::vector<uint8_t>(9, 0xFF));
  (void)other;
}

TEST_F(NetworkSimTest, ConverterMemoryWriteReadAndConversion) {
  AtoDConverter& a = net.AddConverter(11, nullptr);
  // Write memory at 8: CRC of command, address and data, then the read-back.
  host.Select(a.GetRom());
  host.Write({0x55, 0x08, 0x00, 0x00});
  auto reply = host.Read(3);
  const uint8_t first[4] = {0x55, 0x08, 0x00, 0x00};
  EXPECT_EQ(Sent(reply, 0), static_cast<uint16_t>(~Crc16(first, 4)));
  EXPECT_EQ(reply[2], 0x00);
  // Next byte (address 9, 5.12 V range): CRC over the new address and the data.
  host.Write({0x01});
  reply = host.Read(3);
  const uint8_t next[3] = {0x09, 0x00, 0x01};
  EXPECT_EQ(Sent(reply, 0), static_cast<uint16_t>(~Crc16(next, 3)));
  EXPECT_EQ(reply[2], 0x01);
  EXPECT_EQ(a.Memory(8), 0x00);
  EXPECT_EQ(a.Memory(9), 0x01) << "power-on flag cleared, 5.12 V";

  // A write to the read-only result page reads back the old value.
  host.Select(a.GetRom());
  host.Write({0x55, 0x00, 0x00, 0x77});
  reply = host.Read(3);
  EXPECT_EQ(reply[2], 0x00);

  // Convert channel A only: CRC of the three bytes, then busy (0x00) until done.
  a.SetVoltage(0, 1.25);
  a.SetVoltage(1, 1.25);
  host.Select(a.GetRom());
  host.Write({0x3C, 0x01, 0x00});
  reply = host.Read(2);
  const uint8_t convert[3] = {0x3C, 0x01, 0x00};
  EXPECT_EQ(Sent(reply, 0), static_cast<uint16_t>(~Crc16(convert, 3)));
  EXPECT_EQ(host.Read(3), (std::vector<uint8_t>{0x00, 0x00, 0xFF}));
  EXPECT_EQ(a.Conversions(), 1);

  // Read page 0 and the start of page 1: data, CRC of command+address+data; then the
  // next page with the CRC of its data alone.
  host.Select(a.GetRom());
  host.Write({0xAA, 0x00, 0x00});
  auto page0 = host.Read(10);
  std::vector<uint8_t> all = {0xAA, 0x00, 0x00};
  all.insert(all.end(), page0.begin(), page0.begin() + 8);
  EXPECT_EQ(Sent(page0, 8), static_cast<uint16_t>(~Crc16(all.data(), all.size())));
  // Channel A at 16 bits and 5.12 V: 1.25 / 5.12 * 65536 = 16000 (0x3E80).
  EXPECT_EQ(page0[0], 0x80);
  EXPECT_EQ(page0[1], 0x3E);
  EXPECT_EQ(page0[2], 0x00) << "channel B was not converted";
  auto page1 = host.Read(10);
  EXPECT_EQ(Sent(page1, 8), static_cast<uint16_t>(~Crc16(page1.data(), 8)));
  EXPECT_EQ(page1[2], 0x08) << "channel B still at its power-on 8 bits";

  // Channel B at power-on settings: 8 bits, 2.56 V: 1.25 / 2.56 * 256 = 125 -> 0x7D00.
  host.Select(a.GetRom());
  host.Write({0x3C, 0x0F, 0x00});
  host.Read(2 + 3);
  host.Select(a.GetRom());
  host.Write({0xAA, 0x02, 0x00});
  auto b = host.Read(8);
  EXPECT_EQ(b[0], 0x00);
  EXPECT_EQ(b[1], 0x7D);

  a.SetFault(Fault::BadCheck);
  host.Select(a.GetRom());
  host.Write({0x3C, 0x0F, 0x00});
  reply = host.Read(2);
  const uint8_t all4[3] = {0x3C, 0x0F, 0x00};
  EXPECT_NE(Sent(reply, 0), static_cast<uint16_t>(~Crc16(all4, 3)));
}

TEST_F(NetworkSimTest, WaitForFollowsTheHost) {
  net.AddThermometer(1, nullptr);
  EXPECT_FALSE(net.WaitFor([](const auto& c) { return c.strongPullUps > 0; }, 10));
  ASSERT_TRUE(net.SetLevel(kPort, LineLevel::StrongPullUp));
  EXPECT_TRUE(net.WaitFor([](const auto& c) { return c.strongPullUps > 0; }, 1000));
  EXPECT_EQ(net.GetLevel(), Level::StrongPullUp);
  net.Release(kPort);
  EXPECT_EQ(net.GetLevel(), Level::Normal) << "releasing the port drops the pull-up";
}

}  // namespace
}  // namespace sim::onewire
