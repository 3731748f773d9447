// End to end: the "IO-Config" of the simulated default machine (resources/
// default-machine.reg, imported as the registry editor does) installed by one IOEngine on
// the simulated buses: the Interbus controller simulator over its socket, CAN nodes on a
// virtual bus, and the 1-Wire network simulation. Every point is read and switched
// through the engine and seen on the simulated device.
// ORVIX_CONCURRENCY_TEST: the bus threads (CAN reception, 1-Wire conversion) run beside
// the test's reads.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/RegistryAccess.h"
#include "tests/support/TestEnvironment.h"
#include "fieldio/ADConverterProxy.h"
#include "fieldio/can/CanBusManager.h"
#include "fieldio/can/CanComPort.h"
#include "fieldio/can/CanFieldBus.h"
#include "fieldio/drives/EcoDriveInterface.h"
#include "fieldio/FormatterTempSensor.h"
#include "fieldio/interbus/IBComPort.h"
#include "fieldio/interbus/IBTempSensor.h"
#include "fieldio/IOEngine.h"
#include "fieldio/interbus/InterbusFieldBus.h"
#include "tests/support/InterbusTestBench.h"
#include "fieldio/MotorXYProxy.h"
#include "fieldio/onewire/OWLANController.h"
#include "fieldio/TempSensorProxy.h"
#include "fieldio/can/canopen/VirtualCanBus.h"
#include "platform/RegFile.h"
#include "sim/can/Compax3DriveSim.h"
#include "sim/can/DigitalIoNodeSim.h"
#include "sim/can/SerialCanNodeSim.h"
#include "sim/interbus/InterbusControllerSim.h"
#include "sim/onewire/OneWireNetworkSim.h"

namespace {

const std::string kIO = IOEngine::kIOConfigKey;
constexpr const char kBusName[] = "default-machine-io";

template <class F>
bool Eventually(F condition, int64_t timeoutMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

std::unique_ptr<interbus_sim::InterbusControllerSim> StartInterbus(const std::string& path) {
  interbus_sim::InterbusControllerSim::Options options;
  options.socketPath = path;
  std::string error;
  auto sim = interbus_sim::InterbusControllerSim::Start(options, &error);
  if (!sim) throw std::runtime_error("simulator: " + error);
  return sim;
}

bool ImportDefaultMachine(platform::RegistryStore& store, std::string& error) {
  std::ifstream file(ORVIX_SOURCE_DIR "/resources/default-machine.reg", std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  return platform::ImportRegFile(store, bytes.str(), platform::kRegistryImportRoot, &error);
}

class DefaultMachineIOTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(ImportDefaultMachine(env.Store(), error)) << error;
    // The run provides the CAN bus.
    RegistryAccess().WriteString(CanBusManager::kCanKey, "ApplicationName", std::string("virtual:") + kBusName);

    for (int i = 0; i < 4; ++i) couplers.push_back(&oneWire->AddCoupler(0x10 + i));
    oneWire->AddThermometer(0x20, couplers[1]).SetTemperature(21.5);
    oneWire->AddConverter(0x30, couplers[2]).SetVoltage(2, 1.25);

    ioNode.Start();
    c3.SetHomingDurationMs(10);
    c3.Start();
    serialNode.Start();
    ASSERT_TRUE(manager.Init());
  }

  TestEnvironment env;
  std::unique_ptr<interbus_sim::InterbusControllerSim> interbus = StartInterbus(env.Dir() + "/interbus.sock");
  std::shared_ptr<interbus_sim::SimServoDrive> zDrive = interbus->AddServoDrive(10, 10);
  std::shared_ptr<interbus_sim::SimEcoDrive> ecoDrive = interbus->AddEcoDrive(2);
  ClockPump pump{env.Clock()};
  InterbusFactory factory{InterbusDrivers::OverSocket(interbus->SocketPath())};

  std::shared_ptr<VirtualCanBus> canBus = VirtualCanBus::Named(kBusName);
  sim::DigitalIoNodeSim ioNode{canBus->Attach("io"), 4};
  sim::Compax3DriveSim c3{canBus->Attach("compax3"), 5};
  sim::SerialCanNodeSim serialNode{canBus->Attach("serial"), 6};
  CanBusManager manager;

  std::shared_ptr<sim::onewire::OneWireNetworkSim> oneWire = std::make_shared<sim::onewire::OneWireNetworkSim>();
  std::vector<sim::onewire::Coupler*> couplers;
};

TEST_F(DefaultMachineIOTest, EveryPointIsInstalledReadAndSwitchedOnTheSimulatedBuses) {
  IOEngine engine(FieldBuses{std::make_shared<InterbusFieldBus>(factory), std::make_shared<CanFieldBus>(manager),
                             oneWire});
  ASSERT_FALSE(engine.IsSimulating());
  ASSERT_TRUE(engine.IsBusAvailable(BUS_INTERBUS));
  ASSERT_TRUE(engine.IsBusAvailable(BUS_CAN));
  // The machine opens the sensor network before it installs its sensors.
  engine.GetOneWire().OpenBus();
  ASSERT_TRUE(Eventually([&] { return engine.GetOneWire().IsDataValid(); }));

  // Interbus signals.
  const int pump = engine.InstallIOModule("VacuumPump", "Flatbed");
  const int valve = engine.InstallIOModule("VacuumValve", "Flatbed");
  const int vacuumOk = engine.InstallIOModule("VacuumOk", "Flatbed");
  const int cover = engine.InstallIOModule("CoverClosed", "Cover");
  const int pressure = engine.InstallIOModule("VacuumPressure", "Flatbed");
  TempSensorInterface* lens = engine.InstallTempSensor("LensTemperature", "Heads\\FirstHead");
  MotorXYProxy* zMotor = engine.InstallMotor("ZMotor", "Heads\\FirstHead");
  const int eco = engine.InstallEcoDrive(kIO + "Automation\\", "EcoDrive");
  // The default machine's focus controllers are on pseudo-terminals; its I/O
  // configuration also holds a focus port as an Interbus serial terminal and as a CAN
  // one, which these settings select.
  RegistryAccess settings;
  const std::string heads = std::string(kRegistryRootKey) + "Heads\\";
  settings.WriteString(heads + "FirstHead\\FocusControl\\", "Port", "PCP");
  settings.WriteString(heads + "SecondHead\\FocusControl\\", "Port", "CANPCP");
  settings.WriteDword(heads + "SecondHead\\FocusControl\\", "Baudrate", 0x9600);
  settings.WriteDword(heads + "SecondHead\\FocusControl\\", "Node", 6);
  std::shared_ptr<ComPortInterface> focus1 = engine.InstallComPort(false);
  // CAN.
  const int lamp = engine.InstallIOModule("Lamp", "Loader");
  const int door = engine.InstallIOModule("Door", "Loader");
  MotorXYProxy* xa = engine.InstallMotor("XA", "Heads\\FirstHead");
  std::shared_ptr<ComPortInterface> focus2 = engine.InstallComPort(true);
  // 1-Wire and the formatter board.
  TempSensorInterface* lampTemperature = engine.InstallTempSensor("LampTemperature", "Heads\\FirstHead");
  ADConverterProxy* lampFan = engine.InstallADConverter("LampFan", "Heads\\FirstHead");
  TempSensorInterface* board = engine.InstallTempSensor("FormatterTemperature", "Heads\\FirstHead");

  for (int handle : {pump, valve, vacuumOk, cover, lamp, door}) EXPECT_TRUE(engine.GetIsActive(handle)) << handle;

  // Digital outputs: each switches its bit in output word 0; two at once in one transfer.
  engine.SetDigital(pump, true);
  EXPECT_TRUE(Eventually([&] { return interbus->OutputWord(0) != 0; }));
  EXPECT_TRUE(engine.GetDigital(pump));
  const uint16_t pumpBits = interbus->OutputWord(0);
  engine.SetDigital(valve, true);
  EXPECT_TRUE(engine.GetDigital(valve));
  EXPECT_NE(interbus->OutputWord(0), pumpBits);
  const uint64_t writes = interbus->OutputWrites();
  EXPECT_TRUE(engine.SetDigitals({{pump, false}, {valve, false}}));
  EXPECT_EQ(interbus->OutputWrites(), writes + 1);
  EXPECT_EQ(interbus->OutputWord(0), 0);
  EXPECT_FALSE(engine.GetDigital(pump));

  // Digital inputs (the cover contact is inverted).
  interbus->SetInputWord(1, 0xFFFF);
  EXPECT_TRUE(engine.GetDigital(vacuumOk));
  EXPECT_FALSE(engine.GetDigital(cover));
  interbus->SetInputWord(1, 0);
  EXPECT_FALSE(engine.GetDigital(vacuumOk));
  EXPECT_TRUE(engine.GetDigital(cover));

  // Analog input and PT 100: the word divided by "Scale".
  interbus->SetInputWord(2, 5000);
  EXPECT_FLOAT_EQ(engine.GetAnalog(pressure), 500.0f);
  ASSERT_NE(dynamic_cast<IBTempSensor*>(lens), nullptr);
  interbus->SetInputWord(3, 2150);
  EXPECT_FLOAT_EQ(lens->GetValue(), 21.5f);

  // The Interbus motor reads the drive's position; the EcoDrive its own.
  ASSERT_NE(zMotor, nullptr);
  EXPECT_TRUE(zMotor->GetIsActive());
  zDrive->SetPosition(4000);
  const int32_t first = zMotor->GetCurrentPos();
  zDrive->SetPosition(8000);
  EXPECT_EQ(zMotor->GetCurrentPos(), 2 * first);
  EXPECT_NE(first, 0);
  ASSERT_NE(eco, 0);
  EcoDriveInterface* ecoInterface = engine.GetEcoDriveInterface(eco);
  ASSERT_NE(ecoInterface, nullptr);
  ecoDrive->SetCurrentPosition(123456);
  EXPECT_NEAR(ecoInterface->GetCurrentPosition(), 12.3456f, 1e-4f);

  // The focus ports: an Interbus serial terminal whose words stay reserved, a CAN one.
  EXPECT_NE(dynamic_cast<IBComPort*>(focus1.get()), nullptr);
  EXPECT_NE(dynamic_cast<CanComPort*>(focus2.get()), nullptr);

  // CAN points on node 4.
  engine.SetDigital(lamp, true);
  EXPECT_TRUE(Eventually([&] { return ioNode.Output(1, 1); }));
  EXPECT_TRUE(engine.GetDigital(lamp));
  engine.SetDigital(lamp, false);
  EXPECT_TRUE(Eventually([&] { return !ioNode.Output(1, 1); }));
  ioNode.SetInput(1, 9, true);
  EXPECT_TRUE(Eventually([&] { return engine.GetDigital(door); }));
  ioNode.SetInput(1, 9, false);
  EXPECT_TRUE(Eventually([&] { return !engine.GetDigital(door); }));

  // The Compax3 axis on node 5 follows its drive's homed state.
  ASSERT_NE(xa, nullptr);
  EXPECT_TRUE(xa->GetIsActive());
  c3.SetHomed(true);
  EXPECT_TRUE(Eventually([&] { return xa->IsMotorCalibrated(); }));

  // 1-Wire sensors through their proxies; the formatter sensor (inactive) its default.
  ASSERT_NE(dynamic_cast<TempSensorProxy*>(lampTemperature), nullptr);
  EXPECT_TRUE(lampTemperature->GetIsActive());
  EXPECT_TRUE(Eventually([&] { return lampTemperature->GetValue() == 21.5f; }));
  ASSERT_NE(lampFan, nullptr);
  EXPECT_TRUE(Eventually([&] { return lampFan->GetValue() == 2.5f; }));  // 1.25 V x "Scale" 2
  ASSERT_NE(dynamic_cast<FormatterTempSensor*>(board), nullptr);
  EXPECT_FLOAT_EQ(board->GetValue(), 25.0f);

  // The lists name every digital point with its level.
  std::ostringstream inputs, outputs;
  engine.WriteInputList(&inputs);
  engine.WriteOutputList(&outputs);
  EXPECT_NE(inputs.str().find("\tFlatbed\tVacuumOk\tLow\t"), std::string::npos) << inputs.str();
  EXPECT_NE(inputs.str().find("\tCover\tCoverClosed\tHigh\t"), std::string::npos) << inputs.str();
  EXPECT_NE(inputs.str().find("\tLoader\tDoor\tLow\t"), std::string::npos) << inputs.str();
  EXPECT_NE(outputs.str().find("\tFlatbed\tVacuumPump\tLow\t"), std::string::npos) << outputs.str();
  EXPECT_NE(outputs.str().find("\tLoader\tLamp\tLow\t"), std::string::npos) << outputs.str();

  engine.GetOneWire().CloseBus();
}

TEST_F(DefaultMachineIOTest, WithoutBusesTheSameConfigurationInstallsSimulated) {
  IOEngine engine;
  ASSERT_TRUE(engine.IsSimulating());
  const int pump = engine.InstallIOModule("VacuumPump", "Flatbed");
  const int cover = engine.InstallIOModule("CoverClosed", "Cover");
  const int lamp = engine.InstallIOModule("Lamp", "Loader");
  MotorXYProxy* zMotor = engine.InstallMotor("ZMotor", "Heads\\FirstHead");
  MotorXYProxy* xa = engine.InstallMotor("XA", "Heads\\FirstHead");
  EXPECT_EQ(engine.InstallEcoDrive(kIO + "Automation\\", "EcoDrive"), 0);
  engine.SetDigital(pump, true);
  EXPECT_FALSE(engine.GetDigital(pump));  // "DefaultVal" 0, not driven
  EXPECT_TRUE(engine.GetDigital(cover));  // "DefaultVal" 1
  EXPECT_FALSE(engine.GetDigital(lamp));
  EXPECT_TRUE(zMotor->IsPosReady());
  EXPECT_TRUE(xa->IsPosReady());
  EXPECT_EQ(interbus->OutputWrites(), 0u);
}

}  // namespace
