// A default-built IO engine opening the process's buses against the simulated Interbus
// controller, and the bus factory seam that tests use instead.
#include "fieldio/IOEngine.h"

#include <gtest/gtest.h>

#include <optional>

#include "app/ErrorList.h"
#include "fieldio/MemoryFieldBus.h"
#include "fieldio/interbus/InterbusFactory.h"
#include "tests/support/IOTestPoints.h"
#include "tests/support/InterbusTestBench.h"

namespace {

bool Reported(int32_t code, const std::string& info, uint32_t level) {
  for (const Error& e : TestEnvironment::ListEntries(code))
    if (e.GetInfo() == info && e.GetLevel() == level) return true;
  return false;
}

// The process's Interbus factory talks to the bench's simulator for the test's length.
class IOEngineBusesTest : public ::testing::Test {
 protected:
  IOEngineBusesTest() { InterbusFactory::Instance().SetDrivers(bench.Drivers()); }
  ~IOEngineBusesTest() override {
    InterbusFactory::Instance().Destroy();
    InterbusFactory::Instance().SetDrivers(
        InterbusDrivers::OverSocket(InterbusDrivers::DefaultSocketPath()));
  }
  InterbusBench bench;
};

TEST_F(IOEngineBusesTest, ADefaultBuiltEngineOpensTheConfiguredInterbus) {
  ConfigureInterbus(InterbusBench::kGeneration4Name, "62.5");
  IOEngine engine;
  EXPECT_TRUE(Reported(2029, "Interbus initialized!", Error::INFO));
  EXPECT_TRUE(engine.IsBusAvailable(BUS_INTERBUS));
  EXPECT_FALSE(engine.IsSimulating());
  EXPECT_FLOAT_EQ(engine.GetInterbusFrequency(), 62.5f);
  EXPECT_NE(InterbusFactory::Instance().Master(), nullptr);
  EXPECT_TRUE(TestEnvironment::ListEntries(19).empty());
  // The machine's reopen after a bus failure goes through the same factory.
  EXPECT_TRUE(engine.OpenInterbus());
}

TEST_F(IOEngineBusesTest, ADeviceNameWithoutFrequencyThrows203) {
  ConfigureInterbus(InterbusBench::kGeneration4Name, std::nullopt);
  try {
    IOEngine engine;
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 203);
    EXPECT_EQ(e.GetInfo(), "InterbusFreq[Hz]");
  }
  EXPECT_EQ(InterbusFactory::Instance().Master(), nullptr);
}

TEST_F(IOEngineBusesTest, WithNeitherBusTheEngineSimulates) {
  struct Case {
    const char* label;
    std::optional<std::string> deviceName;  // none: no Interbus configured
  };
  for (const Case& c : {Case{"nothing configured", std::nullopt}, Case{"no controller answers", "IBS9N9"}}) {
    SCOPED_TRACE(c.label);
    ErrorList::Instance().Clear();
    if (c.deviceName) ConfigureInterbus(*c.deviceName, "50");
    IOEngine engine;  // the CAN manager was never initialised in this process
    EXPECT_TRUE(engine.IsSimulating());
    EXPECT_FALSE(engine.IsBusAvailable(BUS_INTERBUS));
    EXPECT_FALSE(engine.IsBusAvailable(BUS_CAN));
    const auto reports = TestEnvironment::ListEntries(19);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].GetLevel(), Error::FATAL);
    EXPECT_FALSE(Reported(2029, "Interbus initialized!", Error::INFO));
  }
}

TEST_F(IOEngineBusesTest, ABusFactoryReplacesTheProcessBusesOfDefaultBuiltEngines) {
  auto bus = std::make_shared<MemoryFieldBus>("Interbus");
  int asked = 0;
  IOEngine::SetBusFactory([&] {
    ++asked;
    return FieldBuses{bus, nullptr};
  });
  ConfigureInterbus("IBS_PCI_SC/I-T", "50");
  {
    IOEngine engine;
    EXPECT_TRUE(engine.IsBusAvailable(BUS_INTERBUS));
    EXPECT_EQ(bus->OpenCount(), 1u);
  }
  IOEngine::SetBusFactory({});
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(InterbusFactory::Instance().Master(), nullptr);  // the process's factory was not asked
}

}  // namespace
