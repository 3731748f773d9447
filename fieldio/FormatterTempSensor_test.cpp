// The formatter temperature sensor over a fake projector source: settings and their
// written-back defaults, the lazy projector lookup, failures, and the source hand-over
// while readers run (ORVIX_CONCURRENCY_TEST).
#include "fieldio/FormatterTempSensor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "tests/support/TestEnvironment.h"
#include "fieldio/FormatterTemperatureSource.h"
#include "platform/Event.h"
#include "platform/Registry.h"

namespace {

// Contains "Second", so sensors built from it get head 1. It has no trailing backslash, which
// leaves the constructor to append one.
const std::string kHeadKey = "Software\\Corvane\\Halvane\\IO-Config\\Heads\\SecondHead";
const std::string kPoint = kHeadKey + "\\DMDFormatter\\";
// The literal is split after the escape because a hex escape takes in every hex digit that
// follows, and C is one.
const char kUpper[] = "UpperLevel[\xB0" "C]";
const char kLower[] = "LowerLevel[\xB0" "C]";
const char kDefault[] = "DefaultVal[\xB0" "C]";

// Counts lookups and readings and remembers their arguments. These fields are atomic because
// several reader threads may call at once; the plain fields are set by the test thread while no
// reader is running.
class FakeSource : public FormatterTemperatureSource {
 public:
  bool FindProjector(int head) override {
    // Counted before the possible throw, so failed lookups show up in finds too.
    ++finds;
    lastHead = head;
    if (findThrows) throw Error(4500, "lookup failed", Error::DEBUG);
    return hasProjector;
  }
  double GetTemperature(int head, uint8_t sensor) override {
    ++reads;
    lastHead = head;
    lastSensor = sensor;
    // A standard exception instead of an Error, to show that the sensor's handler is not limited
    // to the program's own type.
    if (readThrows) throw std::runtime_error("socket gone");
    return temperature;
  }
  std::atomic<int> finds{0}, reads{0};
  std::atomic<int> lastHead{-1}, lastSensor{-1};
  bool hasProjector = true;
  bool findThrows = false;
  bool readThrows = false;
  double temperature = 41.0;
};

class FormatterTempSensorTest : public ::testing::Test {
 protected:
  // The installed source is shared by all sensors, so it is removed after each test; otherwise the
  // next test would start with a machine.
  void TearDown() override { FormatterTemperatureSource::Install(nullptr); }
  // The default of 30.5 differs from the built-in 25.0 and from the fake's 41.0, so a returned
  // value tells where it came from.
  void Configure(uint32_t active, uint8_t id, const char* upper = "60.0", const char* lower = "10.0") {
    RegistryAccess reg;
    reg.WriteDword(kPoint, "IsActive[bool]", active);
    reg.WriteBinary(kPoint, "ID", &id, 1, true);
    reg.WriteDword(kPoint, "MessageLevel", 2);
    reg.WriteString(kPoint, kUpper, upper);
    reg.WriteString(kPoint, kLower, lower);
    reg.WriteString(kPoint, kDefault, "30.5");
  }
  TestEnvironment env;
};

TEST_F(FormatterTempSensorTest, HeadComesFromTheKey) {
  EXPECT_EQ(FormatterTempSensor("Software\\Corvane\\Halvane\\IO-Config\\Heads\\FirstHead", "T").GetHead(), 0);
  EXPECT_EQ(FormatterTempSensor(kHeadKey + "\\", "T").GetHead(), 1);
  try {
    FormatterTempSensor("Software\\Corvane\\Halvane\\IO-Config\\Flatbed", "T");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 3200);
    EXPECT_EQ(e.GetLevel(), Error::FATAL);
    EXPECT_EQ(e.GetInfo(), "Head couldn't be recognised, when a FormatterTempSensor should be constructed!");
  }
}

TEST_F(FormatterTempSensorTest, MissingValuesAreWrittenBackWithTheirDefaults) {
  // An old-style level written as a DWORD cannot be read as a float: replaced by its text.
  RegistryAccess().WriteDword(kPoint, kUpper, 50);
  FormatterTempSensor sensor(kHeadKey, "DMDFormatter");
  EXPECT_FALSE(sensor.GetIsActive());
  EXPECT_EQ(sensor.GetSensorId(), 0);
  EXPECT_EQ(sensor.GetMessageLevel(), 1);
  EXPECT_FLOAT_EQ(sensor.GetUpperLevel(), 0.0f);
  EXPECT_FLOAT_EQ(sensor.GetLowerLevel(), 99.9f);
  EXPECT_FLOAT_EQ(sensor.GetValue(), 25.0f);
  EXPECT_EQ(sensor.CheckLevel(), 0);

  auto& store = env.Store();
  // Looks into the store directly, so that the type and the exact bytes written are checked and
  // not just what RegistryAccess makes of them.
  const auto value = [&](const char* name) { return store.GetValue(platform::Hive::LocalMachine, kPoint, name); };
  ASSERT_TRUE(value("ID"));
  EXPECT_EQ(value("ID")->type, platform::REG_BINARY);
  // Built with an explicit length of one, since a string made from a plain literal would end
  // before the zero byte.
  EXPECT_EQ(value("ID")->data, std::string(1, '\0'));
  EXPECT_EQ(value("IsActive[bool]")->type, platform::REG_DWORD);
  EXPECT_EQ(value("MessageLevel")->type, platform::REG_DWORD);
  for (const auto& [name, text] : {std::pair{kUpper, "0.0"}, std::pair{kLower, "99.9"}, std::pair{kDefault, "25.0"}}) {
    ASSERT_TRUE(value(name)) << name;
    EXPECT_EQ(value(name)->type, platform::REG_SZ) << name;
    EXPECT_EQ(value(name)->data, text) << name;
  }
  // The next start reads them back as written.
  RegistryAccess().WriteDword(kPoint, "IsActive[bool]", 1);
  FormatterTempSensor again(kHeadKey, "DMDFormatter");
  EXPECT_TRUE(again.GetIsActive());
  EXPECT_FLOAT_EQ(again.GetLowerLevel(), 99.9f);
  EXPECT_FLOAT_EQ(again.GetValue(), 25.0f) << "no machine yet";
}

TEST_F(FormatterTempSensorTest, MessageLevelWithoutErrorBitsIsRefused) {
  Configure(1, 0);
  // Replaces the valid 2 from Configure; 8 shares no bit with 1, 2 or 4.
  RegistryAccess().WriteDword(kPoint, "MessageLevel", 8);
  try {
    FormatterTempSensor sensor(kHeadKey, "DMDFormatter");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 3200);
    EXPECT_EQ(e.GetInfo(), kHeadKey + "\\DMDFormatterMessageLevel: wrong value");
  }
}

TEST_F(FormatterTempSensorTest, ReadsTheProjectorFoundAtTheFirstReadingAfterTheMachineExists) {
  Configure(1, 2);
  FormatterTempSensor sensor(kHeadKey, "DMDFormatter");
  // The sensor is active, but With supplies no source yet, so the configured default comes back.
  EXPECT_FLOAT_EQ(sensor.GetValue(), 30.5f) << "before the machine";

  auto source = std::make_shared<FakeSource>();
  FormatterTemperatureSource::Install(source);
  EXPECT_EQ(source->finds, 0) << "nothing is looked up until a reading";
  EXPECT_FLOAT_EQ(sensor.GetValue(), 41.0f);
  EXPECT_EQ(source->lastHead, 1);
  EXPECT_EQ(source->lastSensor, 2);
  // With limits of 10 and 60, 61 gives 1 and 9 gives -1; both are read through the projector
  // already found.
  source->temperature = 61.0;
  EXPECT_EQ(sensor.CheckLevel(), 1);
  source->temperature = 9.0;
  EXPECT_EQ(sensor.CheckLevel(), -1);
  source->temperature = -99.0;  // the board cannot deliver
  EXPECT_FLOAT_EQ(sensor.GetValue(), -99.0f);
  EXPECT_EQ(sensor.CheckLevel(), 0);
  // Five readings so far, two of them direct and three through CheckLevel, have needed one lookup.
  EXPECT_EQ(source->finds, 1) << "found once, kept";

  // A new machine: looked up again.
  auto next = std::make_shared<FakeSource>();
  next->temperature = 33.0;
  // Installing another source changes the generation, which makes the sensor drop its earlier
  // lookup.
  FormatterTemperatureSource::Install(next);
  EXPECT_FLOAT_EQ(sensor.GetValue(), 33.0f);
  EXPECT_EQ(next->finds, 1);
  FormatterTemperatureSource::Install(nullptr);
  EXPECT_FLOAT_EQ(sensor.GetValue(), 30.5f) << "machine gone";
}

// The limits are the constructor's built-in defaults, with the upper below the lower. A reading of
// 0.5 is above 0.0 and also below 99.9; the upper level is tested first, so the result is 1.
TEST_F(FormatterTempSensorTest, WithDefaultLevelsAnyReadingAboveZeroIsTooHigh) {
  Configure(1, 0, "0.0", "99.9");
  FormatterTempSensor sensor(kHeadKey, "DMDFormatter");
  auto source = std::make_shared<FakeSource>();
  source->temperature = 0.5;
  FormatterTemperatureSource::Install(source);
  EXPECT_EQ(sensor.CheckLevel(), 1);
}

TEST_F(FormatterTempSensorTest, FailedLookupsAndReadingsGiveTheDefault) {
  Configure(1, 0);
  FormatterTempSensor sensor(kHeadKey, "DMDFormatter");
  auto source = std::make_shared<FakeSource>();
  FormatterTemperatureSource::Install(source);

  source->hasProjector = false;  // a step of the way is missing
  EXPECT_FLOAT_EQ(sensor.GetValue(), 30.5f);
  source->findThrows = true;
  EXPECT_FLOAT_EQ(sensor.GetValue(), 30.5f);
  // Neither failed lookup may go on to a reading.
  EXPECT_EQ(source->reads, 0);
  source->findThrows = false;
  source->hasProjector = true;
  EXPECT_FLOAT_EQ(sensor.GetValue(), 41.0f);
  // One lookup found nothing, one threw and the third succeeded.
  EXPECT_EQ(source->finds, 3) << "looked for again after each failed lookup";

  source->readThrows = true;
  EXPECT_FLOAT_EQ(sensor.GetValue(), 30.5f);
  const auto reports = TestEnvironment::ListEntries(2029);
  // Only the one failed reading is reported; the lookup that threw above leaves no 2029 entry.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetInfo(), "Exception during 'm_pProjector->GetTemperature'");
  EXPECT_EQ(reports[0].GetLevel(), Error::DEBUG);
  source->readThrows = false;
  EXPECT_FLOAT_EQ(sensor.GetValue(), 41.0f);
  EXPECT_EQ(source->finds, 3) << "a failed reading keeps the projector";
}

// A source whose reading blocks until released.
class BlockingSource : public FormatterTemperatureSource {
 public:
  bool FindProjector(int) override { return true; }
  double GetTemperature(int, uint8_t) override {
    // Tells the test that a reading is now inside the source. The wait after it is limited to five
    // seconds, so a failing test ends instead of hanging.
    inside.Set();
    platform::WaitOne(release, 5000, false);
    returned = true;
    return 40.0;
  }
  platform::Event inside, release;
  std::atomic<bool> returned{false};
};

TEST_F(FormatterTempSensorTest, RemovingTheSourceWaitsForReadingsInProgress) {
  Configure(1, 0);
  FormatterTempSensor sensor(kHeadKey, "DMDFormatter");
  auto source = std::make_shared<BlockingSource>();
  FormatterTemperatureSource::Install(source);
  auto reader = std::async(std::launch::async, [&] { return sensor.GetValue(); });
  // The removal must not start before the reader is inside the source; otherwise it could finish
  // first with no reading to wait for.
  ASSERT_EQ(platform::WaitOne(source->inside, 5000, false).status, platform::WaitStatus::Object);

  std::atomic<bool> removed{false};
  auto remover = std::async(std::launch::async, [&] {
    FormatterTemperatureSource::Install(nullptr);
    removed = true;
    // Sampled after Install has returned, so true means the blocked reading had left the source by
    // then.
    return source->returned.load();
  });
  // The removal cannot finish while the reading is inside the old source.
  EXPECT_NE(remover.wait_for(std::chrono::milliseconds(50)), std::future_status::ready);
  // The short wait only shows that the removal is still pending; the order itself is proved by the
  // value the remover returns.
  EXPECT_FALSE(removed);
  source->release.Set();
  EXPECT_TRUE(remover.get()) << "the reading had returned before the removal did";
  EXPECT_FLOAT_EQ(reader.get(), 40.0f);
  EXPECT_FLOAT_EQ(sensor.GetValue(), 30.5f);
}

// Four threads read without pause while the source is swapped, to show that a reading meets either
// a whole source or none.
TEST_F(FormatterTempSensorTest, ManyReadersWhileMachinesComeAndGo) {
  Configure(1, 0);
  FormatterTempSensor sensor(kHeadKey, "DMDFormatter");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] {
      while (!stop) {
        const float v = sensor.GetValue();
        // Just two results are possible: 30.5 without a source and 41.0 from a fake one. Both have
        // exact float forms, so they can be compared directly.
        if (v != 30.5f && v != 41.0f) ++bad;
      }
    });
  // Even steps install a new source and odd steps remove it; the last step, 199, leaves none
  // installed.
  for (int i = 0; i < 200; ++i) FormatterTemperatureSource::Install(i % 2 ? nullptr : std::make_shared<FakeSource>());
  // Must precede the joins, because the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
