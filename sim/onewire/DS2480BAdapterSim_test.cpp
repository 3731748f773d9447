// The simulated DS2480B at the level of its command bytes, driven as its data sheet
// describes a host session, on a wire whose clock the test steps.
#include "sim/onewire/DS2480BAdapterSim.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Clock.h"

namespace sim::onewire {
namespace {

std::string B(std::vector<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

class AdapterSimTest : public ::testing::Test {
 protected:
  AdapterSimTest() { EXPECT_EQ(adapter.Feed(B({0xC1})), ""); }  // the timing byte: no reply

  // Data mode bytes (0xE3 doubled) and back to command mode; the line's bytes.
  std::string Data(const std::string& bytes) {
    std::string sent = B({0xE1});
    for (char c : bytes) {
      sent += c;
      if (static_cast<uint8_t>(c) == 0xE3) sent += c;
    }
    const std::string reply = adapter.Feed(sent);
    EXPECT_EQ(adapter.Feed(B({0xE3})), "");
    return reply;
  }
  std::string Select(const Thermometer& t) {
    std::string s = B({0x55});
    for (uint8_t b : t.GetRom()) s += static_cast<char>(b);
    return s;
  }
  // Reset, select and read the scratchpad: its temperature register, -1 on a bad CRC.
  int ReadRegister(const Thermometer& t) {
    EXPECT_EQ(adapter.Feed(B({0xC1})), B({0xCD}));
    const std::string reply = Data(Select(t) + B({0xBE}) + std::string(9, '\xFF'));
    const auto* pad = reinterpret_cast<const uint8_t*>(reply.data()) + 10;
    if (Crc8(pad, 8) != pad[8]) return -1;
    return pad[0] | (pad[1] << 8);
  }
  void ConvertAll() {
    EXPECT_EQ(adapter.Feed(B({0xC1})), B({0xCD}));
    EXPECT_EQ(Data(B({0xCC, 0x44})), B({0xCC, 0x44}));
  }

  platform::ManualClock clock;
  OneWireBus bus{&clock};
  Thermometer& thermometer = bus.AddThermometer(0x123456, nullptr);
  DS2480BAdapterSim adapter{bus};
};

TEST_F(AdapterSimTest, EveryConfigurationParameterIsWrittenAndReadBack) {
  // Power-up values first, then each parameter set to another value alone.
  const int powerUp[8] = {0, 0, 4, 4, 0, 0, 4, 0};
  for (int code = 1; code <= 7; ++code)
    EXPECT_EQ(adapter.Feed(B({0x01 | (code << 1)})), B({powerUp[code] << 1})) << code;
  for (int code = 1; code <= 7; ++code) {
    const int value = (powerUp[code] + 3) & 7;
    const int write = (code << 4) | (value << 1) | 1;
    EXPECT_EQ(adapter.Feed(B({write})), B({write & 0xFE})) << code;
    for (int other = 1; other <= 7; ++other)
      EXPECT_EQ(adapter.Parameter(other), other <= code ? (powerUp[other] + 3) & 7 : powerUp[other]);
    EXPECT_EQ(adapter.Feed(B({0x01 | (code << 1)})), B({value << 1})) << code;
  }
  EXPECT_EQ(adapter.Feed(B({0x3E})), "");  // bit 0 clear: no command
}

TEST_F(AdapterSimTest, ResetAnswersCarryRevisionAndBus) {
  struct Case { int revision; bool bit5; bool device; int answer; };
  for (const Case& c : {Case{3, false, true, 0xCD}, Case{3, true, true, 0xED}, Case{3, false, false, 0xCF},
                        Case{2, false, true, 0xC9}, Case{7, true, false, 0xFF}}) {
    OneWireBus wire;
    if (c.device) wire.AddThermometer(1, nullptr);
    DS2480BAdapterSim a(wire);
    a.SetRevision(c.revision);
    a.SetResetBit5(c.bit5);
    EXPECT_EQ(a.Feed(B({0xC1, 0xC1})), B({c.answer})) << c.answer;
  }
}

// A ROM search by single-bit commands: bit and complement read slots, then the written
// direction, 64 times; it finds the one device's id bit by bit.
TEST_F(AdapterSimTest, SingleBitCommandsAreOneTimeSlotEach) {
  ASSERT_EQ(adapter.Feed(B({0xC1})), B({0xCD}));
  ASSERT_EQ(Data(B({0xF0})), B({0xF0}));
  Rom found{};
  for (int n = 0; n < 64; ++n) {
    const std::string reply = adapter.Feed(B({0x91, 0x91}));
    ASSERT_EQ(reply.size(), 2u);
    const bool bit = (reply[0] & 0x03) == 0x03, complement = (reply[1] & 0x03) == 0x03;
    ASSERT_NE(bit, complement) << n;
    EXPECT_EQ(reply[0] & 0xFC, 0x90);
    if (bit) found[n / 8] = static_cast<uint8_t>(found[n / 8] | (1u << (n % 8)));
    ASSERT_EQ(adapter.Feed(B({bit ? 0x91 : 0x81})), B({bit ? 0x93 : 0x80}));
  }
  EXPECT_EQ(found, thermometer.GetRom());
  // Selected by the search: its scratchpad answers.
  EXPECT_EQ(Data(B({0xBE, 0xFF, 0xFF})), B({0xBE, 0x50, 0x05}));
  EXPECT_EQ(bus.GetCounters().slots, 8 + 192 + 24);
}

TEST_F(AdapterSimTest, SearchAcceleratorAnswersEachByteAtOnce) {
  Thermometer& other = bus.AddThermometer(0x123457, nullptr);  // differs from the first in bit 8
  auto pass = [&](uint8_t choiceAt8) {
    EXPECT_EQ(adapter.Feed(B({0xC1})), B({0xCD}));
    EXPECT_EQ(Data(B({0xF0})), B({0xF0}));
    EXPECT_EQ(adapter.Feed(B({0xB1, 0xE1})), "");
    std::string reply;
    for (int i = 0; i < 16; ++i) {
      const std::string one = adapter.Feed(B({i == 2 ? choiceAt8 : 0x00}));
      EXPECT_EQ(one.size(), 1u) << i;
      reply += one;
    }
    EXPECT_EQ(adapter.Feed(B({0xE3, 0xA1})), "");
    return reply;
  };
  for (const Thermometer* t : {&thermometer, &other}) {
    const std::string reply = pass(t == &other ? 0x02 : 0x00);
    for (int n = 0; n < 64; ++n) {
      const int pair = (static_cast<uint8_t>(reply[n / 4]) >> ((n % 4) * 2)) & 3;
      EXPECT_EQ((pair >> 1) & 1, (t->GetRom()[n / 8] >> (n % 8)) & 1) << n;
      EXPECT_EQ(pair & 1, n == 8 ? 1 : 0) << n;  // the one conflict
    }
  }
  // Nobody on the wire: from the first position on, flag and path are both 1.
  other.SetFault(Fault::Silent);
  thermometer.SetFault(Fault::Silent);
  EXPECT_EQ(adapter.Feed(B({0xC1})), B({0xCF}));
  EXPECT_EQ(Data(B({0xF0})), B({0xF0}));
  EXPECT_EQ(adapter.Feed(B({0xB1, 0xE1})), "");
  EXPECT_EQ(adapter.Feed(std::string(16, '\0')), std::string(16, '\xFF'));
}

// A conversion takes 750 ms at 12 bits: read before then, the register still holds its
// power-on 85 degrees; the pull-up the adapter keeps after power-up (524 ms) ends the
// conversion of a parasite part before its time.
TEST_F(AdapterSimTest, ConversionTimeAndTheStrongPullUpsDuration) {
  thermometer.SetTemperature(21.5);
  thermometer.SetParasitePowered(false);
  ConvertAll();
  clock.Advance(700);
  EXPECT_EQ(ReadRegister(thermometer), 0x0550);
  ConvertAll();
  clock.Advance(750);
  EXPECT_EQ(ReadRegister(thermometer), 21.5 * 16);

  // Parasite powered, with the pulse at the power-up duration: its reply comes when the
  // 524 ms are over, and the conversion is lost.
  thermometer.SetParasitePowered(true);
  thermometer.SetTemperature(30.0);
  ConvertAll();
  EXPECT_EQ(adapter.Feed(B({0xED})), "");
  EXPECT_TRUE(adapter.Pulsing());
  EXPECT_EQ(adapter.UsUntilDue(), 524'000);
  clock.Advance(523);
  EXPECT_EQ(adapter.Due(), "");
  clock.Advance(1);
  EXPECT_EQ(adapter.Due(), B({0xEC}));
  EXPECT_EQ(bus.GetLevel(), Level::Normal);
  clock.Advance(476);
  EXPECT_EQ(adapter.Feed(B({0xF1})), "");  // the termination byte finds no pulse: no answer
  EXPECT_EQ(ReadRegister(thermometer), 21.5 * 16);
  EXPECT_EQ(thermometer.FailedConversions(), 1);

  // Until ended (0x3F), ended after 1000 ms: converted.
  ConvertAll();
  EXPECT_EQ(adapter.Feed(B({0x3F, 0xED})), B({0x3E}));
  clock.Advance(1000);
  EXPECT_EQ(adapter.Due(), "");
  EXPECT_EQ(adapter.Feed(B({0xF1})), B({0xEC}));
  EXPECT_EQ(ReadRegister(thermometer), 30 * 16);
}

// Bytes that come during a timed pulse wait for its end; an armed pull-up follows
// every data byte and answers when it ends.
TEST_F(AdapterSimTest, TimedPulsesHoldBytesAndArmedPullUpsFollowDataBytes) {
  thermometer.SetTemperature(-12.25);
  EXPECT_EQ(adapter.Feed(B({0x39})), B({0x38}));  // pull-up value 100: 524 ms
  EXPECT_EQ(adapter.Feed(B({0x3B})), B({0x3A}));  // value 101: 1048 ms
  EXPECT_EQ(adapter.Feed(B({0xC1})), B({0xCD}));
  EXPECT_EQ(adapter.Feed(B({0xE1, 0xCC, 0xE3, 0xEF})), B({0xCC}));  // arm (and a pulse)
  EXPECT_EQ(adapter.Feed(B({0xE1, 0x44})), "");                   // waits for the pulse
  clock.Advance(1048);
  EXPECT_EQ(adapter.Due(), B({0xEC, 0x44}));  // the pulse, then 0x44 with its armed pull-up
  EXPECT_TRUE(adapter.Pulsing());
  EXPECT_EQ(bus.GetLevel(), Level::StrongPullUp);
  clock.Advance(1048);
  EXPECT_EQ(adapter.Due(), B({0xEC}));
  EXPECT_EQ(adapter.Feed(B({0xE3, 0xED, 0xF1})), B({0xEC}));  // disarmed, its pulse ended
  EXPECT_FALSE(adapter.PullUpArmed());
  clock.Advance(2000);
  EXPECT_EQ(adapter.Due(), "");
  EXPECT_EQ(ReadRegister(thermometer), static_cast<int>(0x10000 - 12.25 * 16));
}

}  // namespace
}  // namespace sim::onewire
