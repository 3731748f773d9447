/*
 * Checks what the proxy answers itself, what it forwards and what it refuses, using a fake drive
 * that counts the calls reaching it. Most proxies come from a real IOEngine through AppendMotor,
 * so the engine's own state decides between simulation and forwarding. The fake's answers differ
 * from the simulated ones, which means a result alone often tells who gave it; the call count
 * settles the rest. The last test covers the refusals of the Motor base without any proxy or
 * engine.
 */
#include "fieldio/MotorXYProxy.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TestEnvironment.h"
#include "fieldio/IOEngine.h"
#include "tests/support/IOTestPoints.h"
#include "fieldio/MemoryFieldBus.h"

namespace {

// Runs the callable and hands back a copy of the Error it threw, or nothing when it returned
// normally. This lets a test check code, level and info together and loop over many calls.
// Exceptions of other types pass through.
template <class F>
std::optional<Error> Thrown(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  return std::nullopt;
}

// A drive that implements every operation with answers no simulation gives, and counts
// the calls that reach it.
class FakeMotor final : public Motor {
 public:
  // A type other than the default 0 shows that the proxy took it over from its motor.
  FakeMotor() : Motor(7) {}
  using Motor::SetPosition;

  bool IsPosReady() override { return Hit(false); }
  int32_t GetErrorCode() override { return Hit(41); }
  void Reset() override { Hit(0); }
  bool IsMotorCalibrated() override { return Hit(false); }
  int32_t GetCurrentPos() override { return Hit(position); }
  int32_t GetVMax() override { return Hit(900); }
  int32_t GetSMVersion() override { return Hit(12); }
  // The target is cut to a whole number, so 250.0 reads back as 250 through GetCurrentPos.
  void SetPosition(double p, int32_t, int32_t) override { position = Hit(static_cast<int32_t>(p)); }
  bool SetPosition(double p, int32_t) override {
    position = Hit(static_cast<int32_t>(p));
    // The opposite of the simulated answer, although the position was stored.
    return false;
  }
  void SetActive(bool a) override { active = Hit(a); }
  bool GetIsActive() override { return Hit(active); }
  bool GetPower() override { return Hit(true); }
  void SetPower(bool) override { Hit(0); }
  void Calibrate() override { Hit(0); }
  bool WaitComplete(int32_t) override { return Hit(false); }
  int32_t GetMotorVersion() override { return Hit(3); }
  bool GetMotorParameterTable(ParameterTable&) override { return Hit(true); }
  bool SetMotorParamAtIndex(int32_t, std::string_view, ParameterTable&) override { return Hit(true); }
  int32_t SetMotorTableOnline(bool, ParameterTable&) override { return Hit(5); }
  int32_t SaveMotorParameterTable(ParameterTable&) override { return Hit(6); }
  int32_t SaveAsMotorParameterTable(std::string_view, ParameterTable&) override { return Hit(8); }
  void SetSpeed(int32_t) override { Hit(0); }
  int32_t GetScale() override { return Hit(4); }
  std::string GetErrorText(int32_t) override { return Hit(std::string("drive text")); }
  double GetStepTime(double, double) override { return Hit(1.5); }
  bool GetSpeedChangeParameter(int32_t, int32_t& a, int32_t& b) override {
    // Two different values, so the test can see that both references passed through the proxy.
    a = 10;
    b = 20;
    return Hit(true);
  }
  void GetStateDescription(std::string& text) override { text = Hit(std::string("state")); }

  // Counts a call and returns the value unchanged, which lets each override count and answer in
  // one expression. The void operations pass a dummy value just for the count.
  template <class T>
  T Hit(T value) {
    ++calls;
    return value;
  }

  int calls = 0;
  // Not 0, so an untouched drive can be told from the simulated position.
  int32_t position = 77;
  bool active = true;
};

// The proxy only passes the table's reference through and the fake never touches it, so
// any storage stands in for the service table here.
ParameterTable& NoTable() {
  alignas(std::max_align_t) static unsigned char storage[256];
  return *reinterpret_cast<ParameterTable*>(storage);
}

class MotorXYProxyTest : public ::testing::Test {
 protected:
  MotorXYProxy* Install(IOEngine& engine, int32_t busKind = BUS_INTERBUS) {
    auto motor = std::make_unique<FakeMotor>();
    // Taken before the move, which empties the unique_ptr. The engine then owns the drive, so this
    // pointer is good only while that engine lives, and the next Install overwrites it.
    fake = motor.get();
    MOTORCONFIG config;
    config.name = "Heads\\FirstHead\\MotorX";
    config.isActive = true;
    return engine.AppendMotor(busKind, ModuleType::LINEAR_MOTOR, std::move(motor), config, nullptr);
  }

  TestEnvironment env;
  FakeMotor* fake = nullptr;
};

TEST_F(MotorXYProxyTest, InSimulationMotionIsAnsweredAtOnce) {
  IOEngine engine;  // no bus
  MotorXYProxy* proxy = Install(engine);
  ASSERT_TRUE(engine.IsSimulating());

  proxy->SetPosition(12345.0, 100, 0);
  EXPECT_TRUE(proxy->SetPosition(999.0, 0));
  EXPECT_TRUE(proxy->IsPosReady());
  EXPECT_TRUE(proxy->WaitComplete(0));
  // The timeout is in milliseconds, so a proxy that really waited would hold the test up for a
  // minute.
  EXPECT_TRUE(proxy->WaitComplete(60000));
  EXPECT_TRUE(proxy->IsMotorCalibrated());
  EXPECT_EQ(proxy->GetCurrentPos(), 0);
  EXPECT_EQ(proxy->GetErrorCode(), 0);
  EXPECT_EQ(proxy->GetVMax(), 0);
  EXPECT_EQ(proxy->GetSMVersion(), 0);
  EXPECT_FALSE(proxy->GetPower());
  proxy->SetPower(true);
  proxy->Reset();
  proxy->Calibrate();
  proxy->SetSpeed(10);
  // No call reached the fake, so the answers above came from the proxy itself. The position
  // confirms it: neither 12345 nor 999 replaced the initial 77.
  EXPECT_EQ(fake->calls, 0);
  EXPECT_EQ(fake->position, 77);

  // These always reach the drive, which answers from its own state.
  proxy->SetActive(false);
  // The fake starts out active, so false shows that both SetActive and this query got through.
  EXPECT_FALSE(proxy->GetIsActive());
  EXPECT_DOUBLE_EQ(proxy->GetStepTime(1.0, 2.0), 1.5);
  int32_t a = 0, b = 0;
  EXPECT_TRUE(proxy->GetSpeedChangeParameter(1, a, b));
  EXPECT_EQ(a + b, 30);
  EXPECT_TRUE(proxy->GetMotorParameterTable(NoTable()));
  EXPECT_TRUE(proxy->SetMotorParamAtIndex(1, "5", NoTable()));
  EXPECT_EQ(proxy->SetMotorTableOnline(true, NoTable()), 5);
  EXPECT_EQ(proxy->SaveMotorParameterTable(NoTable()), 6);
  EXPECT_EQ(proxy->SaveAsMotorParameterTable("x", NoTable()), 8);
  // Four calls for SetActive, GetIsActive, GetStepTime and GetSpeedChangeParameter, and five for
  // the parameter table. The count started from 0, as checked above.
  EXPECT_EQ(fake->calls, 9);
}

TEST_F(MotorXYProxyTest, OnAnAvailableBusEverythingIsForwarded) {
  ConfigureInterbus();
  auto bus = std::make_shared<MemoryFieldBus>("Interbus");
  // Only the Interbus is supplied, and Install uses that bus by default, so the motor is not
  // simulated.
  IOEngine engine(FieldBuses{bus, nullptr});
  MotorXYProxy* proxy = Install(engine);
  EXPECT_EQ(proxy->GetMotorType(), 7);
  // Each answer from here on is one that simulation would not give: false for true, true for the
  // power, and numbers other than 0.
  EXPECT_FALSE(proxy->IsPosReady());
  EXPECT_FALSE(proxy->WaitComplete(10));
  EXPECT_FALSE(proxy->IsMotorCalibrated());
  EXPECT_TRUE(proxy->GetPower());
  EXPECT_EQ(proxy->GetErrorCode(), 41);
  EXPECT_EQ(proxy->GetVMax(), 900);
  EXPECT_EQ(proxy->GetSMVersion(), 12);
  // This form returns nothing, so the position read back is the proof that it arrived.
  proxy->SetPosition(250.0, 100, 1);
  EXPECT_EQ(proxy->GetCurrentPos(), 250);
  EXPECT_FALSE(proxy->SetPosition(300.0, 1));
  EXPECT_EQ(proxy->GetCurrentPos(), 300);
  // The next four operations return nothing and change no visible state of the fake, so only the
  // rise of the counter shows that they were forwarded.
  const int before = fake->calls;
  proxy->Reset();
  proxy->SetPower(false);
  proxy->Calibrate();
  proxy->SetSpeed(1);
  EXPECT_EQ(fake->calls, before + 4);
}

TEST_F(MotorXYProxyTest, ScaleVersionAndErrorTextKeepTheDefaults) {
  IOEngine engine;
  MotorXYProxy* proxy = Install(engine);
  // The fake implements both operations, with 4 and 3 as answers. An error carrying the Motor text
  // therefore shows that the proxy did not forward them.
  for (auto [call, name] : std::vector<std::pair<std::function<void()>, const char*>>{
           {[&] { proxy->GetScale(); }, "MotorXYInterface::GetScale"},
           {[&] { proxy->GetMotorVersion(); }, "MotorXYInterface::GetMotorVersion"}}) {
    auto error = Thrown(call);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->GetCode(), 10000);
    EXPECT_EQ(error->GetInfo(), name);
  }
  // The fake would have answered with its own text here.
  EXPECT_EQ(proxy->GetErrorText(5), "");
  std::string text;
  proxy->GetStateDescription(text);
  EXPECT_EQ(text, "state");
}

TEST_F(MotorXYProxyTest, AnUninstalledHandleIsRefusedByEveryGuardedCall) {
  IOEngine engine;
  FakeMotor motor;
  PCPCONFIG pcp;
  pcp.name = "reserved";
  const int reservation = engine.ReservePcpModule(pcp);  // a record without module
  // Three ways to have no module: a negative handle, a number with no record behind it, and a
  // record that was only reserved.
  for (int handle : {-1, 5, reservation}) {
    SCOPED_TRACE(handle);
    // Built directly, because AppendMotor would install a module under the handle. Copying the
    // type adds nothing to the fake's count, since FakeMotor does not override GetMotorType.
    MotorXYProxy proxy(&motor, &engine, handle);
    int32_t a = 0, b = 0;
    // Holds each operation that goes through Guard, so a newly guarded one belongs in this list
    // too. The engine has no bus, so without the module check the motion calls would get simulated
    // answers instead of Error 214.
    const std::vector<std::function<void()>> guarded = {
        [&] { proxy.IsPosReady(); },
        [&] { proxy.GetErrorCode(); },
        [&] { proxy.Reset(); },
        [&] { proxy.IsMotorCalibrated(); },
        [&] { proxy.GetCurrentPos(); },
        [&] { proxy.GetVMax(); },
        [&] { proxy.GetSMVersion(); },
        [&] { proxy.SetPosition(1.0, 1, 0); },
        [&] { proxy.SetPosition(1.0, 0); },
        [&] { proxy.SetActive(true); },
        [&] { proxy.GetIsActive(); },
        [&] { proxy.GetPower(); },
        [&] { proxy.SetPower(true); },
        [&] { proxy.Calibrate(); },
        [&] { proxy.WaitComplete(1); },
        [&] { proxy.GetMotorParameterTable(NoTable()); },
        [&] { proxy.SetMotorParamAtIndex(0, "1", NoTable()); },
        [&] { proxy.SetMotorTableOnline(true, NoTable()); },
        [&] { proxy.SaveMotorParameterTable(NoTable()); },
        [&] { proxy.SaveAsMotorParameterTable("f", NoTable()); },
        [&] { proxy.SetSpeed(3); },
        [&] { proxy.GetStepTime(1.0, 1.0); },
        [&] { proxy.GetSpeedChangeParameter(1, a, b); },
    };
    for (size_t n = 0; n < guarded.size(); ++n) {
      auto error = Thrown(guarded[n]);
      // The number in a failure message is the position in the list above, counted from 0.
      ASSERT_TRUE(error) << "operation " << n;
      EXPECT_EQ(error->GetCode(), 214) << "operation " << n;
      EXPECT_EQ(error->GetLevel(), Error::FATAL);
      EXPECT_EQ(error->GetInfo(), "MotorXYProxy");
    }
    std::string text;
    EXPECT_NO_THROW(proxy.GetStateDescription(text));  // not guarded
    // Answered from the copy made by the constructor, so it needs no installed module.
    EXPECT_EQ(proxy.GetMotorType(), 7);
  }
  // The 23 guarded calls for each of the three handles were refused before they could touch the
  // drive.
  EXPECT_EQ(motor.calls, 3);  // only the three GetStateDescription calls
}

TEST_F(MotorXYProxyTest, AMotorOnAFallenBackBusSimulatesWhileTheOtherBusDrives) {
  ConfigureInterbus();
  auto interbus = std::make_shared<MemoryFieldBus>("Interbus");
  auto can = std::make_shared<MemoryFieldBus>("CAN");
  IOEngine engine(FieldBuses{interbus, can});
  MotorXYProxy* ibMotor = Install(engine, BUS_INTERBUS);
  // Kept aside because the second Install points the fixture's member at the CAN drive.
  FakeMotor* ibFake = fake;
  MotorXYProxy* canMotor = Install(engine, BUS_CAN);
  // Has to be set before the open. The failed open then makes the Interbus fall back, while the
  // CAN bus is left as it was.
  interbus->SetOpenResult(false);
  ASSERT_FALSE(engine.OpenInterbus());
  EXPECT_TRUE(ibMotor->WaitComplete(100));
  EXPECT_EQ(ibMotor->GetCurrentPos(), 0);
  // The Interbus drive saw neither of the two calls, although it is still installed.
  EXPECT_EQ(ibFake->calls, 0);
  EXPECT_FALSE(canMotor->WaitComplete(100));
  // 77 is the fake's starting position, so this answer came from the drive; a simulated one would
  // be 0.
  EXPECT_EQ(canMotor->GetCurrentPos(), 77);
}

TEST_F(MotorXYProxyTest, TheEngineKeepsMotorAndObserver) {
  IOEngine engine;
  struct NullObserver : Observer {
    void Update() override {}
  } observer;
  MOTORCONFIG config;
  config.name = "Automation\\Axis";
  // An observer is passed this time, unlike in Install, which is what puts the handle into the
  // observed list checked below.
  MotorXYProxy* proxy = engine.AppendMotor(BUS_CAN, ModuleType::COMPAX3_CAN_MOTOR,
                                           std::make_unique<FakeMotor>(), config, &observer);
  EXPECT_TRUE(engine.IsModuleInstalled(proxy->GetHandle()));
  EXPECT_EQ(engine.GetObservedHandles(), std::vector<int>{proxy->GetHandle()});
  // A null motor is refused with Error 208, and the info starts with the configured name so the
  // failing axis can be identified.
  auto error = Thrown([&] {
    engine.AppendMotor(BUS_CAN, ModuleType::COMPAX3_CAN_MOTOR, nullptr, config, nullptr);
  });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), 208);
  EXPECT_EQ(error->GetInfo(), "Automation\\Axis: Can't install MotorXYProxy");
  // A motor handle is no digital point.
  error = Thrown([&] { engine.GetDigital(proxy->GetHandle()); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetCode(), 205);
}

// --- the defaulting base -------------------------------------------------------------

class BareMotor final : public Motor {
 public:
  using Motor::SetPosition;
  // Only the two pure operations are filled in, so each other call on this class runs Motor's own
  // default.
  void SetPosition(double, int32_t, int32_t) override {}
  bool SetPosition(double, int32_t) override { return true; }
};

TEST(MotorTest, EveryOptionalOperationRefusesWithItsName) {
  TestEnvironment env;
  BareMotor motor;
  int32_t a = 0, b = 0;
  // Each call is paired with its bare name; the check in the loop adds the interface prefix, so a
  // wrong literal in Motor fails here.
  const std::vector<std::pair<std::function<void()>, const char*>> refused = {
      {[&] { motor.IsPosReady(); }, "IsPosReady"},
      {[&] { motor.GetErrorCode(); }, "GetErrorCode"},
      {[&] { motor.Reset(); }, "Reset"},
      {[&] { motor.IsMotorCalibrated(); }, "IsMotorCalibrated"},
      {[&] { motor.GetCurrentPos(); }, "GetCurrentPos"},
      {[&] { motor.GetVMax(); }, "GetVMax"},
      {[&] { motor.GetSMVersion(); }, "GetSMVersion"},
      {[&] { motor.SetActive(true); }, "SetActive"},
      {[&] { motor.GetIsActive(); }, "GetIsActive"},
      {[&] { motor.GetPower(); }, "GetPower"},
      {[&] { motor.SetPower(true); }, "SetPower"},
      {[&] { motor.Calibrate(); }, "Calibrate"},
      {[&] { motor.WaitComplete(1); }, "WaitComplete"},
      {[&] { motor.GetMotorVersion(); }, "GetMotorVersion"},
      {[&] { motor.GetMotorParameterTable(NoTable()); }, "GetMotorParameterTable"},
      {[&] { motor.SetMotorParamAtIndex(0, "", NoTable()); }, "SetMotorParamAtIndex"},
      {[&] { motor.SetMotorTableOnline(true, NoTable()); }, "SetMotorTableOnline"},
      {[&] { motor.SaveMotorParameterTable(NoTable()); }, "SaveMotorParameterTable"},
      {[&] { motor.SaveAsMotorParameterTable("", NoTable()); }, "SaveAsMotorParameterTable"},
      {[&] { motor.SetSpeed(1); }, "SetSpeed"},
      {[&] { motor.GetScale(); }, "GetScale"},
      {[&] { motor.GetStepTime(1, 1); }, "GetStepTime"},
      {[&] { motor.GetSpeedChangeParameter(1, a, b); }, "GetSpeedChangeParameter"},
  };
  for (const auto& [call, name] : refused) {
    auto error = Thrown(call);
    ASSERT_TRUE(error) << name;
    EXPECT_EQ(error->GetCode(), 10000);
    EXPECT_EQ(error->GetLevel(), Error::FATAL);
    EXPECT_EQ(error->GetInfo(), std::string("MotorXYInterface::") + name);
  }
  EXPECT_EQ(motor.GetErrorText(3), "");
  // The constructor's default type, as BareMotor passes none.
  EXPECT_EQ(motor.GetMotorType(), 0);
  // Starting with a filled text shows that the default neither clears nor replaces it.
  std::string text = "kept";
  motor.GetStateDescription(text);
  EXPECT_EQ(text, "kept");
}

}  // namespace
