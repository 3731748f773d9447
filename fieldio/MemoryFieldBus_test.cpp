// ORVIX_CONCURRENCY_TEST: the in-memory bus and the engine's access by handle from
// several threads (program threads and a plant model).
#include "fieldio/MemoryFieldBus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/TestEnvironment.h"
#include "fieldio/IOEngine.h"
#include "tests/support/IOTestPoints.h"

namespace {

// Builds the configuration of a point with the fixed name P, which the refusal test later finds in
// its error text. The bit is passed on unchecked, so a test can also ask for one outside the node.
IBSIGNALCONFIG Signal(int32_t node, int32_t bit, bool invert = false) {
  IBSIGNALCONFIG s;
  s.name = "P";
  s.node = node;
  s.bit = bit;
  s.invert = invert;
  return s;
}

TEST(MemoryFieldBusTest, TheWireChangesOnlyWithTransfers) {
  TestEnvironment env;
  MemoryFieldBus bus("Test");
  ASSERT_TRUE(bus.Open(""));
  // Bits 64 and 1 are the two ends of the allowed range. Both points sit on node 4 without
  // disturbing each other, because inputs and outputs have separate images.
  auto in = bus.CreateDigitalIn(Signal(4, 64));
  auto out = bus.CreateDigitalOut(Signal(4, 1));
  bus.SetInput(4, 64, true);
  EXPECT_TRUE(in->Get());  // refreshed by the read
  EXPECT_EQ(bus.ReadCount(), 1u);

  // Holds are counted, so two raises need two releases. After the first release below the count is
  // still 1 and TransferOutputs sends nothing; only the second release lets the bit reach the
  // wire.
  bus.SetHold(true);
  bus.SetHold(true);
  out->Set(1);
  EXPECT_TRUE(out->Get());         // in the image
  EXPECT_FALSE(bus.GetOutput(4, 1));  // not on the wire
  bus.SetInput(4, 64, false);
  EXPECT_TRUE(in->Get());  // no refresh while held
  bus.SetHold(false);
  bus.TransferOutputs();
  EXPECT_FALSE(bus.GetOutput(4, 1));  // holds nest: one is still raised
  bus.SetHold(false);
  bus.TransferOutputs();
  EXPECT_TRUE(bus.GetOutput(4, 1));
  // Transfers skipped under a hold are not counted: the Set and the first TransferOutputs add
  // nothing, so the one write is the transfer after the last release.
  EXPECT_EQ(bus.WriteCount(), 1u);

  bus.Close();
  out->Set(0);
  EXPECT_TRUE(bus.GetOutput(4, 1));  // closed: nothing goes out
  EXPECT_FALSE(bus.WriteOutputWord(4, 0x1234));
  ASSERT_TRUE(bus.Reopen(""));
  EXPECT_TRUE(bus.WriteOutputWord(4, 0x1234));
  EXPECT_EQ(bus.GetOutputWord(4), 0x1234);
  // No explicit TransferInputs is needed here, as ReadInputWord refreshes the input image itself.
  bus.SetInputWord(9, 0xBEEF);
  EXPECT_EQ(bus.ReadInputWord(9), 0xBEEF);
}

TEST(MemoryFieldBusTest, BitsOutsideTheNodeAreRefused) {
  TestEnvironment env;
  MemoryFieldBus bus("Test");
  // 0 and 65 lie just outside the range at either end, and -3 covers negative numbers.
  for (int32_t bit : {0, 65, -3}) {
    SCOPED_TRACE(bit);
    EXPECT_THROW(bus.CreateDigitalIn(Signal(1, bit)), Error);
    EXPECT_THROW(bus.CreateDigitalOut(Signal(1, bit)), Error);
  }
  const auto errors = TestEnvironment::ListEntries(203);
  ASSERT_FALSE(errors.empty());
  // The first entry belongs to the first refusal of the loop, which is bit 0 on the input, since
  // the input is created before the output.
  EXPECT_EQ(errors[0].GetInfo(), "Test: bit 0 of input P outside 1..64");
}

TEST(MemoryFieldBusTest, FailuresAreInjected) {
  TestEnvironment env;
  MemoryFieldBus bus("Test");
  bus.SetOpenResult(false);
  EXPECT_FALSE(bus.Open(""));
  bus.SetOpenResult(true);
  ASSERT_TRUE(bus.Open(""));
  // The bus has to be open by now: a closed bus skips its transfers, so the injected failure would
  // never show.
  bus.SetTransferFailure(true);
  auto out = bus.CreateDigitalOut(Signal(1, 1));
  try {
    out->Set(1);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.GetCode(), 4);
  }
  EXPECT_THROW(bus.TransferInputs(), Error);
}

// --- threads ----------------------------------------------------------------------------

class BusThreadsTest : public ::testing::Test {
 protected:
  // The members are already constructed when this body runs, so the bus can be handed to the
  // engine. The null second bus leaves the engine without a CAN adapter.
  BusThreadsTest() {
    ConfigureInterbus();
    engine = std::make_unique<IOEngine>(FieldBuses{bus, nullptr});
  }

  // Writes the point's configuration before installing it by name and path, and returns the handle
  // that the engine's digital calls take.
  int Install(const char* name, int32_t type, int32_t node, int32_t bit) {
    PointShape p;
    p.name = name;
    p.type = type;
    p.node = node;
    p.bit = bit;
    p.defaultVal = 0;
    WritePoint(p);
    return engine->InstallIOModule(p.name, p.path);
  }

  // Declared first, so it is constructed before the bus and the engine and destroyed after them.
  TestEnvironment env;
  std::shared_ptr<MemoryFieldBus> bus = std::make_shared<MemoryFieldBus>("Interbus");
  std::unique_ptr<IOEngine> engine;
};

TEST_F(BusThreadsTest, OutputsOfOneWordSetFromTwoThreadsKeepEachOthersBits) {
  std::vector<int> handles;
  for (int bit = 1; bit <= 16; ++bit)
    handles.push_back(Install(("Out" + std::to_string(bit)).c_str(), ModuleType::IBS_DIGITALOUT, 3, bit));
  // Each thread takes every second handle: first 0 gives bits 1, 3 to 15 and first 1 gives bits 2,
  // 4 to 16. All share one output word, so an unprotected read-modify-write in one thread could
  // undo a bit of the other.
  auto toggle = [&](size_t first) {
    for (int round = 0; round < 200; ++round)
      for (size_t n = first; n < handles.size(); n += 2) engine->SetDigital(handles[n], round % 2 == 0);
    // End with the own bits on.
    for (size_t n = first; n < handles.size(); n += 2) engine->SetDigital(handles[n], true);
  };
  std::thread odd(toggle, 0);
  std::thread even(toggle, 1);
  odd.join();
  even.join();
  EXPECT_EQ(bus->GetOutputWord(3), 0xFFFF);
}

TEST_F(BusThreadsTest, APlantModelFollowsAnActuator) {
  const int valve = Install("Valve", ModuleType::IBS_DIGITALOUT, 1, 1);
  const int sensor = Install("ValveOpen", ModuleType::IBS_DIGITALIN, 2, 1);
  std::atomic<bool> stop{false};
  // The plant: the sensor follows the valve's output on the wire.
  std::thread plant([&] {
    while (!stop.load()) {
      bus->SetInput(2, 1, bus->GetOutput(1, 1));
      std::this_thread::yield();
    }
  });
  // Polls because the plant thread answers at its own pace. The deadline is looked at only after a
  // mismatch, so a level that is already right returns true at once; after five seconds the wait
  // gives up with false.
  auto waitFor = [&](bool level) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (engine->GetDigital(sensor) != level) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  };
  engine->SetDigital(valve, true);
  // EXPECT rather than ASSERT matters while the plant thread runs: leaving the test early would
  // destroy a joinable thread, which terminates the process.
  EXPECT_TRUE(waitFor(true));
  engine->SetDigital(valve, false);
  EXPECT_TRUE(waitFor(false));
  stop = true;
  plant.join();
}

TEST_F(BusThreadsTest, BatchesSinglesReadersAndAReopenRunTogether) {
  std::vector<DigitalPair> batch;
  for (int bit = 1; bit <= 8; ++bit)
    batch.push_back({Install(("Batch" + std::to_string(bit)).c_str(), ModuleType::IBS_DIGITALOUT, 5, bit), true});
  const int single = Install("Single", ModuleType::IBS_DIGITALOUT, 6, 1);
  const int input = Install("Input", ModuleType::IBS_DIGITALIN, 7, 1);
  bus->SetInput(7, 1, true);

  std::atomic<bool> stop{false};
  std::thread batcher([&] {
    for (int round = 0; round < 300; ++round) {
      // Only the batcher touches the batch until it is joined; the main thread reuses it after
      // that.
      for (DigitalPair& p : batch) p.value = round % 2 == 0;
      EXPECT_TRUE(engine->SetDigitals(batch));
    }
  });
  std::thread setter([&] {
    for (int round = 0; round < 300; ++round) engine->SetDigital(single, round % 2 == 0);
  });
  std::thread reader([&] {
    while (!stop.load()) (void)engine->GetDigital(input);  // the bus value or the default
  });
  // The machine thread reopens the bus meanwhile.
  for (int n = 0; n < 20; ++n) EXPECT_TRUE(engine->OpenInterbus());
  // The batcher and the setter end by their round count, the reader only on stop. Joining them
  // first keeps the reader running against them to the end.
  batcher.join();
  setter.join();
  stop = true;
  reader.join();
  // Whatever the interleaving, no hold is left behind and the bus still works.
  EXPECT_FALSE(bus->IsHeld());
  for (DigitalPair& p : batch) p.value = true;
  EXPECT_TRUE(engine->SetDigitals(batch));
  // Bits 1 to 8 make 0x00FF. The batcher's last round, 299, wrote false, so these bits must come
  // from the batch just sent.
  EXPECT_EQ(bus->GetOutputWord(5), 0x00FF);
  engine->SetDigital(single, true);
  EXPECT_TRUE(bus->GetOutput(6, 1));
}

}  // namespace
