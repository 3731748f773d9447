// The installation of sensors, motors, drives and head ports through IOEngine.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

#include "app/Observer.h"
#include "tests/support/TestEnvironment.h"
#include "fieldio/ADConverterProxy.h"
#include "fieldio/can/CanComPort.h"
#include "fieldio/serial/ComPortSCR.h"
#include "fieldio/drives/EcoDrive03.h"
#include "fieldio/drives/EcoDriveSimulate.h"
#include "fieldio/serial/FmtComPort.h"
#include "fieldio/FormatterTempSensor.h"
#include "fieldio/interbus/IBComPort.h"
#include "fieldio/interbus/IBTempSensor.h"
#include "fieldio/IOEngine.h"
#include "tests/support/IOTestPoints.h"
#include "fieldio/MemoryFieldBus.h"
#include "fieldio/MotorXYProxy.h"
#include "fieldio/onewire/OWLANController.h"
#include "fieldio/TempSensorProxy.h"

namespace {

// Runs f and returns a copy of the Error it threw, or nullopt when it returned normally, so that
// one test can check several failures in a row. Only Error is caught; an exception of another type
// passes through and fails the test.
template <class F>
std::optional<Error> Thrown(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  return std::nullopt;
}

// One entry under the code with exactly this text is enough: the level is not compared and
// duplicates do not matter.
bool Reported(int32_t code, const std::string& info) {
  for (const Error& e : TestEnvironment::ListEntries(code))
    if (e.GetInfo() == info) return true;
  return false;
}

const std::string kIO = IOEngine::kIOConfigKey;

// The path and bit keep PointShape's own defaults, so tests that need a point under a head set the
// path afterwards.
PointShape Point(const std::string& name, int32_t type, int32_t node, bool active = true) {
  PointShape p;
  p.name = name;
  p.type = type;
  p.node = node;
  p.active = active;
  p.defaultVal = 0;
  return p;
}
// Ends in a separator because the head's name is appended directly. The port text, baud rate and
// CAN node are written under this key, while a PCP terminal's In and Out nodes are written under
// kIO.
const std::string kHeads = "Software\\Corvane\\Halvane\\Heads\\";

struct MotorShape {
  std::string path = "Heads\\FirstHead";
  std::string name = "XMotor";
  uint32_t version = 0;
  uint32_t nodeIn = 10;
  uint32_t nodeOut = 20;
  bool active = true;
  bool withMotorModule = true;
};

// Writes the complete set of values, so a second call with the same path and name replaces the
// earlier motor's configuration.
void WriteMotor(const MotorShape& m) {
  RegistryAccess r;
  const std::string key = kIO + m.path + "\\" + m.name;
  r.WriteDword(key, "Version", m.version);
  r.WriteDword(key, "CalibrationDirection", 1);
  r.WriteDword(key, "NodeIn", m.nodeIn);
  r.WriteDword(key, "NodeOut", m.nodeOut);
  r.WriteDword(key, "Scale", 2);
  r.WriteDword(key, "IsActive", m.active ? 1 : 0);
  r.WriteDword(key, "Gantry", 0);
  r.WriteString(key, "Offset", "0");
  // Removed first, so that a motor written without the module does not inherit the value from an
  // earlier write to the same key.
  r.DeleteValue(key, "MotorModule");
  if (m.withMotorModule) r.WriteDword(key, "MotorModule", 1);
}

// Motors made here share the default head and the nodes 10 and 20, so two active ones in the same
// engine compete for the same words. MotorVersions uses this to provoke its clash.
MotorShape Motor(const std::string& name, uint32_t version = 0, bool active = true, bool withModule = true) {
  MotorShape m;
  m.name = name;
  m.version = version;
  m.active = active;
  m.withMotorModule = withModule;
  return m;
}

// An empty optional leaves its value untouched rather than deleting it. A test for a missing value
// therefore holds only if nothing wrote that value before in the same environment.
void WriteFocusPort(bool second, const std::string& port, std::optional<uint32_t> baud,
                    std::optional<uint32_t> node = std::nullopt) {
  RegistryAccess r;
  const std::string key = kHeads + (second ? "SecondHead" : "FirstHead") + "\\FocusControl\\";
  r.WriteString(key, "Port", port);
  if (baud) r.WriteDword(key, "Baudrate", *baud);
  if (node) r.WriteDword(key, "Node", *node);
}

// Members are built in declaration order and destroyed in reverse, so the environment exists
// before the bus and outlives it.
class IOEngineDevicesTest : public ::testing::Test {
 protected:
  // The configuration is written before the engine is built. Each call makes a new engine with its
  // own module list, but all of them share the fixture's one memory bus; the second bus slot stays
  // null.
  std::unique_ptr<IOEngine> OnInterbus() {
    ConfigureInterbus();
    return std::make_unique<IOEngine>(FieldBuses{interbus, nullptr});
  }

  TestEnvironment env;
  std::shared_ptr<MemoryFieldBus> interbus = std::make_shared<MemoryFieldBus>("Interbus");
};

// --- head serial ports -------------------------------------------------------------------

TEST_F(IOEngineDevicesTest, ComPortByPortText) {
  struct Case {
    const char* port;
    std::optional<uint32_t> baud;
    const char* kind;
  };
  // "CANPCP" also contains "PCP", so the first two rows together check that the CAN text is not
  // taken for the Interbus terminal. The last two differ only in whether "Baudrate" exists.
  for (const Case& c : {Case{"CANPCP", 38400, "can"}, Case{"PCP", 9600, "ib"}, Case{"ETH1", 19200, "eth"},
                        Case{"COM3", 9600, "scr"}, Case{"COM3", std::nullopt, "scr"}}) {
    SCOPED_TRACE(c.port);
    // Each row needs its own environment: the last one expects "Baudrate" to be absent, and the
    // 9600 of the row before would otherwise still be there.
    TestEnvironment local;
    // The node 3 is written for every row, but it is the CAN port that cannot do without it;
    // ComPortFaults shows the 203 it gives otherwise.
    WriteFocusPort(false, c.port, c.baud, 3);
    IOEngine engine;
    // A new module is appended, so the count before the call is also the handle the new one
    // receives.
    const int before = engine.GetModuleCount();
    std::shared_ptr<ComPortInterface> port = engine.InstallComPort(false);
    ASSERT_NE(port, nullptr);
    EXPECT_FALSE(port->IsOpen());
    const std::string kind = c.kind;
    if (kind == "can") {
      EXPECT_NE(dynamic_cast<CanComPort*>(port.get()), nullptr);
      EXPECT_TRUE(Reported(107, "Setting Baudrate to 38400 with can comport setting 9"));
      ASSERT_EQ(engine.GetModuleCount(), before + 1);
      // Unlike the PCP reservation below, the CAN port's record holds an object.
      EXPECT_TRUE(engine.IsModuleInstalled(before));
    } else if (kind == "ib") {
      EXPECT_NE(dynamic_cast<IBComPort*>(port.get()), nullptr);
      // The reservation owns no object.
      ASSERT_EQ(engine.GetModuleCount(), before + 1);
      EXPECT_FALSE(engine.IsModuleInstalled(before));
    } else if (kind == "eth") {
      EXPECT_NE(dynamic_cast<FmtComPort*>(port.get()), nullptr);
      EXPECT_EQ(engine.GetModuleCount(), before);
    } else {
      auto* scr = dynamic_cast<ComPortSCR*>(port.get());
      ASSERT_NE(scr, nullptr);
      // Whatever "Baudrate" says, the focus controller line runs at 19200.
      EXPECT_EQ(scr->BaudRate(), 19200u);
      EXPECT_EQ(engine.GetModuleCount(), before);
      uint32_t written = 0;
      EXPECT_TRUE(RegistryAccess().ReadDword(kHeads + "FirstHead\\FocusControl\\", "Baudrate", written, false));
      // The stored value is not corrected to the line's real speed: 9600 stays 9600. Only a
      // missing value is filled in, with 19200.
      EXPECT_EQ(written, c.baud.value_or(19200));
    }
  }
}

TEST_F(IOEngineDevicesTest, CanSettingCodes) {
  struct Case {
    uint32_t baud;
    uint8_t code;
  };
  // The first four rates have codes of their own. 57600 has none and gets 8, the code of 19200.
  for (const Case& c : {Case{4800, 6}, Case{9600, 7}, Case{19200, 8}, Case{38400, 9}, Case{57600, 8}})
    EXPECT_EQ(CanComPort::SettingCodeForBaudrate(c.baud), c.code) << c.baud;
}

TEST_F(IOEngineDevicesTest, ComPortFaults) {
  // The steps build on each other: at first the second head has no "Port" at all, then it has a
  // CAN port without a node.
  IOEngine engine;
  auto missingPort = Thrown([&] { engine.InstallComPort(true); });
  ASSERT_TRUE(missingPort);
  EXPECT_EQ(missingPort->GetCode(), 302);
  EXPECT_EQ(missingPort->GetInfo(), kHeads + "SecondHead\\FocusControl\\Port");

  WriteFocusPort(true, "CANPCP", 19200);
  auto missingNode = Thrown([&] { engine.InstallComPort(true); });
  ASSERT_TRUE(missingNode);
  EXPECT_EQ(missingNode->GetCode(), 203);
  EXPECT_EQ(missingNode->GetInfo(), "CAN COM Port Key Node");
}

TEST_F(IOEngineDevicesTest, PcpTerminalKeepsItsWords) {
  auto engine = OnInterbus();
  // No nodes configured: both written back as 0 and reported.
  WriteFocusPort(false, "PCP", 9600);
  const std::string key = kIO + "Heads\\FirstHead\\FocusControl\\";
  // Missing nodes are reported in the error list instead of thrown, so the installation still
  // succeeds.
  engine->InstallComPort(false);
  EXPECT_TRUE(Reported(302, key + "In\\Node"));
  EXPECT_TRUE(Reported(302, key + "Out\\Node"));

  // A second terminal with nodes: a later input on its word collides with the reservation.
  RegistryAccess().WriteDword(kIO + "Heads\\SecondHead\\FocusControl\\In\\", "Node", 7);
  RegistryAccess().WriteDword(kIO + "Heads\\SecondHead\\FocusControl\\Out\\", "Node", 8);
  WriteFocusPort(true, "PCP", 9600);
  engine->InstallComPort(true);
  WritePoint(Point("In7", ModuleType::IBS_DIGITALIN, 7));
  // Word 7 is the terminal's input word. A signal arriving after the terminal gives 211, while a
  // terminal arriving after the signal, as below, gives 210.
  auto clash = Thrown([&] { engine->InstallIOModule("In7", "Test"); });
  ASSERT_TRUE(clash);
  EXPECT_EQ(clash->GetCode(), 211);

  // A signal already on the terminal's word refuses the terminal.
  TestEnvironment local;
  // The first engine already holds words 7 and 8 for its terminal, but reservations belong to an
  // engine, so Out8 can be installed here on word 8.
  auto other = OnInterbus();
  WritePoint(Point("Out8", ModuleType::IBS_DIGITALOUT, 8));
  other->InstallIOModule("Out8", "Test");
  // Input word 7 is free in this engine, so only the output word collides and the message names
  // Out8.
  RegistryAccess().WriteDword(kIO + "Heads\\FirstHead\\FocusControl\\In\\", "Node", 7);
  RegistryAccess().WriteDword(kIO + "Heads\\FirstHead\\FocusControl\\Out\\", "Node", 8);
  WriteFocusPort(false, "PCP", 9600);
  auto refused = Thrown([&] { other->InstallComPort(false); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->GetCode(), 210);
  EXPECT_EQ(refused->GetInfo(), "Output signal Out8 is in the range of the Interbus PCP module " + kIO +
                                    "Heads\\FirstHead\\FocusControl\\PCP");
}

// --- motors --------------------------------------------------------------------------------

TEST_F(IOEngineDevicesTest, SignalsInsideAnActiveMotorGive210) {
  struct Case {
    int32_t type;
    int32_t node;
    bool signalActive;
    bool motorActive;
    bool clash;
  };
  // Motor words: inputs 10..13, outputs 20..23.
  const Case cases[] = {
      {ModuleType::IBS_DIGITALOUT, 20, true, true, true},  {ModuleType::IBS_DIGITALOUT, 23, true, true, true},
      {ModuleType::IBS_DIGITALOUT, 24, true, true, false}, {ModuleType::IBS_DIGITALOUT, 19, true, true, false},
      {ModuleType::IBS_DIGITALIN, 12, true, true, true},   {ModuleType::IBS_DIGITALIN, 21, true, true, false},
      {ModuleType::IBS_DIGITALOUT, 21, false, true, false}, {ModuleType::IBS_DIGITALOUT, 21, true, false, false},
  };
  // The rows probe the edges of the four output words: 20 and 23 clash, 19 and 24 do not. Input 21
  // is free because inputs are compared with 10..13 only. In the last two rows word 21 lies inside
  // the range, but one side is inactive, which removes the clash.
  for (const Case& c : cases) {
    for (bool motorFirst : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "type " << c.type << " node " << c.node << " signal "
                                        << c.signalActive << " motor " << c.motorActive << " motorFirst "
                                        << motorFirst);
      TestEnvironment local;
      IOEngine engine;  // the checks hold in simulation too
      WritePoint(Point("Sig", c.type, c.node, c.signalActive));
      WriteMotor(Motor("XMotor", 0, c.motorActive));
      std::optional<Error> error;
      // Whichever comes second must raise the error. The first installation is not wrapped in
      // Thrown, so an error there fails the test.
      if (motorFirst) {
        ASSERT_NE(engine.InstallMotor("XMotor", "Heads\\FirstHead"), nullptr);
        error = Thrown([&] { engine.InstallIOModule("Sig", "Test"); });
      } else {
        engine.InstallIOModule("Sig", "Test");
        error = Thrown([&] { engine.InstallMotor("XMotor", "Heads\\FirstHead"); });
      }
      EXPECT_EQ(error.has_value(), c.clash);
      if (error) {
        EXPECT_EQ(error->GetCode(), 210);
        const char* kind = c.type == ModuleType::IBS_DIGITALOUT ? "Output" : "Input";
        // Only this part of the text is compared; the rest of the message is left open.
        EXPECT_NE(error->GetInfo().find(std::string(kind) + " signal Sig is in the range of the Interbus motor module"),
                  std::string::npos)
            << error->GetInfo();
      }
    }
  }
}

TEST_F(IOEngineDevicesTest, MotorVersions) {
  IOEngine engine;
  const std::string path = "Heads\\FirstHead";

  // Version 1 is read and checked, then refused.
  WriteMotor(Motor("V1", 1));
  // For the known but refused version the text is the motor's path alone; an unknown version,
  // further down, adds " Version".
  auto v1 = Thrown([&] { engine.InstallMotor("V1", path); });
  ASSERT_TRUE(v1);
  EXPECT_EQ(v1->GetCode(), 215);
  EXPECT_EQ(v1->GetInfo(), "Heads\\FirstHead\\V1");

  // ... but its checks come first: a missing "MotorModule" is 203, a clash 210.
  WriteMotor(Motor("V1NoModule", 1, true, false));
  auto incomplete = Thrown([&] { engine.InstallMotor("V1NoModule", path); });
  ASSERT_TRUE(incomplete);
  EXPECT_EQ(incomplete->GetCode(), 203);

  // V0 uses the same nodes as the two refused motors before it. That it installs shows that a
  // refused motor leaves no claim on its words.
  WriteMotor(Motor("V0"));
  MotorXYProxy* proxy = engine.InstallMotor("V0", path);
  ASSERT_NE(proxy, nullptr);
  EXPECT_TRUE(Reported(212, "Motor: Heads\\FirstHead\\V0 NodeIn:10 NodeOut:20 Is Active"));
  WriteMotor(Motor("V1Clash", 1));
  // The text names the new motor first and the one already holding the words second. The clash
  // wins over the 215 that version 1 would otherwise give.
  auto clash = Thrown([&] { engine.InstallMotor("V1Clash", path); });
  ASSERT_TRUE(clash);
  EXPECT_EQ(clash->GetCode(), 210);
  EXPECT_EQ(clash->GetInfo(), "Heads\\FirstHead\\V1Clash = Heads\\FirstHead\\V0");

  // Unknown versions and a missing one.
  WriteMotor(Motor("V2", 2));
  auto v2 = Thrown([&] { engine.InstallMotor("V2", path); });
  ASSERT_TRUE(v2);
  EXPECT_EQ(v2->GetCode(), 215);
  EXPECT_EQ(v2->GetInfo(), "Heads\\FirstHead\\V2 Version");
  auto none = Thrown([&] { engine.InstallMotor("Nothing", path); });
  ASSERT_TRUE(none);
  EXPECT_EQ(none->GetCode(), 203);
  EXPECT_EQ(none->GetInfo(), "Heads\\FirstHead\\Nothing Version");
  // V0 is configured with version 0, which the CAN installer refuses.
  auto notCan = Thrown([&] { engine.InstallCanMotor("V0", path); });
  ASSERT_TRUE(notCan);
  EXPECT_EQ(notCan->GetCode(), 215);
}

TEST_F(IOEngineDevicesTest, MotorProxyAnswersAtOnceInSimulation) {
  IOEngine engine;
  struct Watcher : Observer {
    void Update() override {}
  } watcher;
  Observer* observer = &watcher;
  WriteMotor(Motor("Y"));
  MotorXYProxy* proxy = engine.InstallMotor("Y", "Heads\\FirstHead", observer);
  ASSERT_NE(proxy, nullptr);
  // No bus is passed and none is configured, so the engine simulates and the position is ready
  // without any cycle having run.
  EXPECT_TRUE(proxy->IsPosReady());
  // The motor is the engine's first module and thus has handle 0; passing an observer is what puts
  // it in this list.
  EXPECT_EQ(engine.GetObservedHandles(), std::vector<int>{0});
}

// --- EcoDrive ------------------------------------------------------------------------------

TEST_F(IOEngineDevicesTest, EcoDriveWithoutMasterIsTheSimulatedDrive) {
  for (bool onMemoryBus : {false, true}) {
    SCOPED_TRACE(onMemoryBus);
    TestEnvironment local;
    auto engine = onMemoryBus ? OnInterbus() : std::make_unique<IOEngine>();
    // The 0 is not the handle of a new module, as the count below stays at 0.
    EXPECT_EQ(engine->InstallEcoDrive(kIO + "Automation\\", "Drive"), 0);
    EXPECT_EQ(engine->GetModuleCount(), 0);
    EcoDriveInterface* drive = engine->GetEcoDriveInterface(0);
    ASSERT_NE(drive, nullptr);
    EXPECT_NE(dynamic_cast<EcoDriveSimulate*>(drive), nullptr);
    EXPECT_FLOAT_EQ(drive->GetCurrentPosition(), EcoDriveSimulate::kPosition);
  }
}

TEST_F(IOEngineDevicesTest, EcoDriveHandlesOfOtherPoints) {
  auto engine = OnInterbus();
  WritePoint(Point("In", ModuleType::IBS_DIGITALIN, 1));
  WritePoint(Point("In2", ModuleType::IBS_DIGITALIN, 2));
  engine->InstallIOModule("In", "Test");
  // Two points are needed: the first gets handle 0, which cannot show a type mismatch, so the
  // second with handle 1 does.
  const int second = engine->InstallIOModule("In2", "Test");
  // Handle 0 stands for "no drive".
  EXPECT_NE(dynamic_cast<EcoDriveSimulate*>(engine->GetEcoDriveInterface(0)), nullptr);
  // A valid handle of the wrong type gives null and a report, whereas a handle outside the list
  // throws.
  EXPECT_EQ(engine->GetEcoDriveInterface(second), nullptr);
  EXPECT_TRUE(Reported(205, "Module: In2, should be: RexrothECODrive"));
  EXPECT_THROW(engine->GetEcoDriveInterface(5), std::invalid_argument);
  EXPECT_THROW(engine->GetEcoDriveInterface(-1), std::invalid_argument);
}

// --- temperature sensors and A/D converters ------------------------------------------------

void WriteOneWirePoint(const std::string& point, uint32_t type, bool converter) {
  // Writes a 1-Wire point of either kind. The value names differ: a sensor's levels and default
  // carry the unit in their names, a converter's do not and it also needs a channel, base and
  // scale.
  RegistryAccess reg;
  const std::string key = kIO + point;
  const uint8_t rom[8] = {converter ? uint8_t{0x20} : uint8_t{0x22}, 1, 2, 3, 4, 5, 6, 7};
  reg.WriteDword(key, "Type", type);
  reg.WriteDword(key, "IsActive[bool]", 1);
  reg.WriteDword(key, "MessageLevel", 2);
  reg.WriteString(key, "Name", converter ? "Fan" : "Lamp");
  reg.WriteBinary(key, "ID", rom, 8, true);
  if (converter) {
    reg.WriteDword(key, "Channel", 1);
    reg.WriteString(key, "UpperLevel", "4.0");
    reg.WriteString(key, "LowerLevel", "1.0");
    reg.WriteString(key, "DefaultVal", "0.75");
    reg.WriteString(key, "Base", "0");
    reg.WriteString(key, "Scale", "1");
  } else {
    // The literal is split because a hex escape takes every hex digit that follows: in one piece,
    // the C would become part of the character code.
    reg.WriteString(key, "UpperLevel[\xB0" "C]", "30.0");
    reg.WriteString(key, "LowerLevel[\xB0" "C]", "10.0");
    reg.WriteString(key, "DefaultVal[\xB0" "C]", "22.5");
  }
}

TEST_F(IOEngineDevicesTest, TemperatureSensorsByType) {
  // An inactive 1-Wire network: its sensors answer their defaults.
  RegistryAccess().WriteDword(std::string(OWLANController::kKey) + "\\", "IsActive[bool]", 0);
  auto engine = OnInterbus();

  PointShape pt = Point("Pt100", ModuleType::PT100, 4, false);
  pt.path = "Heads\\FirstHead";
  // The numeric default is cleared so that the text is used, which allows the fraction 21.5.
  pt.defaultVal.reset();
  pt.defaultText = "21.5";
  WritePoint(pt);
  // The last argument is the message level that the sensor returns below.
  WriteLevels(pt, 40, 10, 2);
  TempSensorInterface* pt100 = engine->InstallTempSensor("Pt100", "Heads\\FirstHead");
  ASSERT_NE(dynamic_cast<IBTempSensor*>(pt100), nullptr);
  EXPECT_EQ(pt100->GetMessageLevel(), 2);
  EXPECT_FALSE(pt100->GetIsActive());

  WriteOneWirePoint("Heads\\FirstHead\\Lamp", ModuleType::OWLAN_TEMP_SENSOR, false);
  TempSensorInterface* lamp = engine->InstallTempSensor("Lamp", "Heads\\FirstHead");
  auto* proxy = dynamic_cast<TempSensorProxy*>(lamp);
  ASSERT_NE(proxy, nullptr);
  // The point itself is active, but its network is not, so the value is the 22.5 written as its
  // default.
  EXPECT_FLOAT_EQ(lamp->GetValue(), 22.5f);
  EXPECT_TRUE(Reported(212, "IOModule: Heads\\FirstHead\\Lamp Temperature Sensor Is not Active"));

  RegistryAccess().WriteDword(kIO + "Heads\\FirstHead\\Board", "Type", ModuleType::FORMATTER_TEMP_SENSOR);
  TempSensorInterface* board = engine->InstallTempSensor("Board", "Heads\\FirstHead");
  EXPECT_NE(dynamic_cast<FormatterTempSensor*>(board), nullptr);

  WriteOneWirePoint("Heads\\FirstHead\\Fan", ModuleType::OWLAN_AD_CONVERTER, true);
  ADConverterProxy* fan = engine->InstallADConverter("Fan", "Heads\\FirstHead");
  ASSERT_NE(fan, nullptr);
  EXPECT_TRUE(Reported(212, "IOModule: Heads\\FirstHead\\Fan ADConverter Is not Active"));
  // Pt100, Lamp, Board and Fan each took one module.
  EXPECT_EQ(engine->GetModuleCount(), 4);

  // Wrong types for each installer.
  auto asSensor = Thrown([&] { engine->InstallTempSensor("Fan", "Heads\\FirstHead"); });
  ASSERT_TRUE(asSensor);
  EXPECT_EQ(asSensor->GetCode(), 203);
  EXPECT_EQ(asSensor->GetInfo(), "Heads\\FirstHead: Fan");
  auto asConverter = Thrown([&] { engine->InstallADConverter("Lamp", "Heads\\FirstHead"); });
  ASSERT_TRUE(asConverter);
  EXPECT_EQ(asConverter->GetCode(), 203);
}

}  // namespace
