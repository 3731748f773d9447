// The 1-Wire thermometer and A/D converter points and their proxies, reading through a
// controller on the simulated network. ORVIX_CONCURRENCY_TEST: the controller's
// conversion thread runs beside the readers.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "tests/support/TestEnvironment.h"
#include "fieldio/ADConverterProxy.h"
#include "fieldio/onewire/OWADConverter.h"
#include "fieldio/onewire/OWLANController.h"
#include "fieldio/onewire/OWTempSensor.h"
#include "fieldio/TempSensorProxy.h"
#include "sim/onewire/OneWireNetworkSim.h"

namespace {

using sim::onewire::Fault;

const std::string kIO = "Software\\Corvane\\Halvane\\IO-Config\\";
const char kUpper[] = "UpperLevel[\xB0" "C]";
const char kLower[] = "LowerLevel[\xB0" "C]";
const char kDefault[] = "DefaultVal[\xB0" "C]";

template <class F>
bool Eventually(F condition, int64_t timeoutMs = 5000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

class OWSensorsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegistryAccess reg;
    const std::string net = kIO + "SensorNetwork\\";
    reg.WriteDword(net, "ComPort", 1);
    reg.WriteDword(net, "IsActive[bool]", 1);
    reg.WriteDword(net, "LogActivity[bool]", 0);
    reg.WriteDword(net, "LogInterval[s]", 10);
    for (int i = 0; i < 4; ++i) couplers.push_back(&sim->AddCoupler(0x10 + i));
    thermometer = &sim->AddThermometer(0x20, couplers[1]);
    converter = &sim->AddConverter(0x30, couplers[2]);
    thermometer->SetTemperature(21.5);
    converter->SetVoltage(2, 1.25);
  }

  void MakeController(bool open = true) {
    OWLANTimings t;
    t.conversionWaitMs = 1;
    t.cycleSleepMs = 2;
    t.deviceSleepMs = 0;
    controller = std::make_unique<OWLANController>(sim, t);
    if (open) {
      controller->OpenBus();
      ASSERT_TRUE(Eventually([&] { return controller->IsDataValid(); }));
    }
  }

  void WriteThermometer(const std::string& point, uint32_t active, const OneWireRom& rom, const char* upper = "30.0",
                        const char* lower = "10.0", const char* fallback = "22.5") {
    RegistryAccess reg;
    const std::string key = kIO + point + "\\";
    reg.WriteDword(key, "IsActive[bool]", active);
    reg.WriteDword(key, "MessageLevel", 2);
    reg.WriteString(key, "Name", "Lamp");
    reg.WriteBinary(key, "ID", rom.data(), 8, true);
    reg.WriteString(key, kUpper, upper);
    reg.WriteString(key, kLower, lower);
    reg.WriteString(key, kDefault, fallback);
  }

  void WriteConverter(const std::string& point, uint32_t active, const OneWireRom& rom, uint32_t channel = 2) {
    RegistryAccess reg;
    const std::string key = kIO + point + "\\";
    reg.WriteDword(key, "IsActive[bool]", active);
    reg.WriteDword(key, "MessageLevel", 1);
    reg.WriteDword(key, "Channel", channel);
    reg.WriteString(key, "Name", "Fan");
    reg.WriteBinary(key, "ID", rom.data(), 8, true);
    reg.WriteString(key, "UpperLevel", "4.0");
    reg.WriteString(key, "LowerLevel", "1.0");
    reg.WriteString(key, "DefaultVal", "0.75");
    reg.WriteString(key, "Base", "0.5");
    reg.WriteString(key, "Scale", "2.0");
  }

  OneWireRom ThermometerRom() const { return OneWireRom(thermometer->GetRom()); }
  OneWireRom ConverterRom() const { return OneWireRom(converter->GetRom()); }

  TestEnvironment env;
  std::shared_ptr<sim::onewire::OneWireNetworkSim> sim = std::make_shared<sim::onewire::OneWireNetworkSim>();
  std::vector<sim::onewire::Coupler*> couplers;
  sim::onewire::Thermometer* thermometer = nullptr;
  sim::onewire::AtoDConverter* converter = nullptr;
  std::unique_ptr<OWLANController> controller;
};

TEST_F(OWSensorsTest, ThermometerReadsTheNetworkAndChecksItsLevels) {
  MakeController();
  WriteThermometer("Heads\\FirstHead\\LampTemp", 1, ThermometerRom());
  OWTempSensor sensor("Heads\\FirstHead\\LampTemp", controller.get());
  TempSensorProxy proxy(&sensor);
  ASSERT_TRUE(sensor.GetIsActive());
  EXPECT_GE(sensor.GetHandle(), 0);
  EXPECT_EQ(proxy.GetName(), "Lamp");
  EXPECT_EQ(proxy.GetMessageLevel(), 2);
  EXPECT_FLOAT_EQ(proxy.GetValue(), 21.5f);
  EXPECT_EQ(proxy.CheckLevel(), 0);

  struct Case {
    double celsius;
    int level;
  };
  for (const Case c : {Case{35.0, 1}, Case{5.0, -1}, Case{30.0, 0}, Case{10.0, 0}}) {
    thermometer->SetTemperature(c.celsius);
    ASSERT_TRUE(Eventually([&] { return sensor.GetValue() == static_cast<float>(c.celsius); })) << c.celsius;
    EXPECT_EQ(proxy.CheckLevel(), c.level) << c.celsius;
  }
  // A broken thermometer reads -99, which is no level violation.
  thermometer->SetTemperature(5.0);
  thermometer->SetFault(Fault::Silent);
  ASSERT_TRUE(Eventually([&] { return sensor.GetValue() == -99.0f; }));
  EXPECT_EQ(sensor.CheckLevel(), 0);
  controller->CloseBus();
  EXPECT_FLOAT_EQ(sensor.GetValue(), -99.0f) << "bus closed: no reading";
}

TEST_F(OWSensorsTest, InactiveThermometerReadsItsDefault) {
  MakeController();
  WriteThermometer("PlateTemp", 0, ThermometerRom(), "0.0", "-10.0", "22.5");
  OWTempSensor sensor("PlateTemp", controller.get());
  TempSensorProxy proxy(&sensor);
  EXPECT_FALSE(proxy.GetIsActive());
  EXPECT_EQ(sensor.GetHandle(), -1);
  EXPECT_FLOAT_EQ(proxy.GetValue(), 22.5f);
  EXPECT_EQ(proxy.CheckLevel(), 0) << "22.5 is above the upper level, but the sensor is inactive";
}

TEST_F(OWSensorsTest, ThermometerNotInTheNetworkFailsTheInstallation) {
  MakeController();
  const OneWireRom missing{0x22, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  WriteThermometer("PlateTemp", 1, missing);
  try {
    OWTempSensor sensor("PlateTemp", controller.get());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 3213);
    EXPECT_EQ(e.GetInfo(), "ID not found");
  }
  const auto reports = TestEnvironment::ListEntries(3201);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(), "Failed to install Temperature Sensor \"Lamp\", ID: 0x22 01 02 03 04 05 06 07 ");
  EXPECT_EQ(reports[0].GetLevel(), Error::FATAL);

  // A converter's id given to a thermometer point: wrong type.
  WriteThermometer("PlateTemp", 1, ConverterRom());
  EXPECT_THROW(OWTempSensor("PlateTemp", controller.get()), Error);
}

// The converter's report has a text (and a trailer of two blanks) of its own.
TEST_F(OWSensorsTest, ConverterNotInTheNetworkFailsTheInstallation) {
  MakeController();
  WriteConverter("Heads\\FirstHead\\UpperLampFan", 1, OneWireRom{0x20, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10});
  EXPECT_THROW(OWADConverter("Heads\\FirstHead\\UpperLampFan", controller.get()), Error);
  const auto reports = TestEnvironment::ListEntries(3201);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(), "Failed to install A/D-Converter \"Fan\", ID: 0x20 0A 0B 0C 0D 0E 0F 10  ");
  EXPECT_EQ(reports[0].GetLevel(), Error::FATAL);
}

TEST_F(OWSensorsTest, ConverterChannelIsScaled) {
  MakeController();
  WriteConverter("Heads\\FirstHead\\UpperLampFan", 1, ConverterRom());
  OWADConverter adc("Heads\\FirstHead\\UpperLampFan", controller.get());
  ADConverterProxy proxy(&adc);
  ASSERT_TRUE(proxy.GetIsActive());
  EXPECT_EQ(adc.GetChannel(), 2);
  EXPECT_NEAR(proxy.GetValue(), 3.0f, 1e-3) << "1.25 V x 2.0 + 0.5";
  EXPECT_EQ(proxy.CheckLevel(), 0);

  converter->SetVoltage(2, 2.0);  // 4.5 > 4.0
  ASSERT_TRUE(Eventually([&] { return std::abs(adc.GetValue() - 4.5f) < 1e-3; }));
  EXPECT_EQ(proxy.CheckLevel(), 1);

  // A failed read is -99 volts, scaled, and compared like any value.
  converter->SetFault(Fault::Silent);
  ASSERT_TRUE(Eventually([&] { return std::abs(adc.GetValue() - (-99.0f * 2.0f + 0.5f)) < 1e-3; }));
  EXPECT_EQ(proxy.CheckLevel(), -1);
}

TEST_F(OWSensorsTest, ConverterAndThermometerOnAClosedOrInactiveNetwork) {
  MakeController(false);  // bus not open
  WriteConverter("Heads\\SecondHead\\UpperLampFan", 1, ConverterRom());
  OWADConverter adc("Heads\\SecondHead\\UpperLampFan", controller.get());
  EXPECT_FALSE(adc.GetIsActive()) << "not found while the bus is closed";
  EXPECT_FLOAT_EQ(adc.GetValue(), 0.75f);
  WriteThermometer("PlateTemp", 1, ThermometerRom());
  EXPECT_THROW(OWTempSensor("PlateTemp", controller.get()), Error);

  controller.reset();
  RegistryAccess().WriteDword(kIO + "SensorNetwork\\", "IsActive[bool]", 0);
  MakeController();
  OWTempSensor sensor("PlateTemp", controller.get());
  EXPECT_FALSE(sensor.GetIsActive());
  EXPECT_FLOAT_EQ(sensor.GetValue(), 22.5f);
  OWADConverter inactive("Heads\\SecondHead\\UpperLampFan", controller.get());
  EXPECT_FALSE(inactive.GetIsActive());
  EXPECT_FLOAT_EQ(inactive.GetValue(), 0.75f);
}

struct ConfigCase {
  bool converter;
  const char* value;      // the value changed
  const char* replaced;   // null: deleted
  const char* expected;   // the info after the key
};

class OWSensorConfigTest : public OWSensorsTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(OWSensorConfigTest, FaultsThrow3200NamingKeyAndValue) {
  const ConfigCase c = GetParam();
  MakeController(false);
  const std::string point = "Heads\\FirstHead\\AirTemp";
  const std::string key = kIO + point + "\\";
  RegistryAccess reg;
  if (c.converter)
    WriteConverter(point, 1, ConverterRom());
  else
    WriteThermometer(point, 1, ThermometerRom());
  const std::string name = c.value;
  if (c.replaced == nullptr) {
    reg.DeleteValue(key, name);
  } else if (name == "ID") {
    reg.WriteBinary(key, name, c.replaced, 7, true);
  } else {
    reg.WriteDword(key, name, static_cast<uint32_t>(std::atoi(c.replaced)));
  }
  try {
    if (c.converter)
      OWADConverter(point, controller.get());
    else
      OWTempSensor(point, controller.get());
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 3200);
    EXPECT_EQ(e.GetLevel(), Error::FATAL);
    EXPECT_EQ(e.GetInfo(), key + c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, OWSensorConfigTest,
    ::testing::Values(ConfigCase{false, "IsActive[bool]", nullptr, "IsActive[bool]"},
                      ConfigCase{false, "MessageLevel", "8", "MessageLevel: wrong value"},
                      ConfigCase{false, "Name", nullptr, "Name"},
                      ConfigCase{false, "ID", nullptr, "ID"},
                      ConfigCase{false, "ID", "1234567", "ID: wrong value"},
                      ConfigCase{false, "DefaultVal[\xB0" "C]", nullptr, "DefaultVal[\xB0" "C]"},
                      ConfigCase{true, "Channel", "4", "Channel: wrong value"},
                      ConfigCase{true, "Channel", nullptr, "Channel"},
                      ConfigCase{true, "MessageLevel", "8", "MessageLevel: wrong value"},
                      ConfigCase{true, "Scale", nullptr, "Scale"},
                      ConfigCase{true, "UpperLevel", nullptr, "UpperLevel"}));

// A sensor that claims a level while inactive: the proxies must not pass it on.
class LoudSensor final : public TempSensorInterface, public ADConverterInterface {
 public:
  bool active = false;
  float GetValue() override { return 7.0f; }
  bool GetIsActive() override { return active; }
  std::string GetName() override { return "loud"; }
  int CheckLevel() override { return 1; }
  int GetMessageLevel() override { return 4; }
};

TEST(SensorProxyTest, CheckLevelOnlyForActiveSensors) {
  LoudSensor s;
  TempSensorProxy temp(static_cast<TempSensorInterface*>(&s));
  ADConverterProxy adc(static_cast<ADConverterInterface*>(&s));
  EXPECT_EQ(temp.CheckLevel(), 0);
  EXPECT_EQ(adc.CheckLevel(), 0);
  EXPECT_FLOAT_EQ(temp.GetValue(), 7.0f);
  EXPECT_EQ(adc.GetMessageLevel(), 4);
  EXPECT_EQ(temp.GetName(), "loud");
  s.active = true;
  EXPECT_EQ(temp.CheckLevel(), 1);
  EXPECT_EQ(adc.CheckLevel(), 1);
}

}  // namespace
