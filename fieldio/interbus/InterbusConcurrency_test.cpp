// The Interbus master under threads: outputs of one word set from many threads, two PCP
// users at once, and a master replaced while other threads use its modules.
// ORVIX_CONCURRENCY_TEST
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fieldio/drives/EcoDrive03.h"
#include "fieldio/interbus/IBComPort.h"
#include "fieldio/interbus/IBDigitalIn.h"
#include "fieldio/interbus/IBDigitalOut.h"
#include "tests/support/InterbusTestBench.h"

namespace {

// Bits 1 to 8 of a node all fall in the first byte of its word, which the byte checks below rely
// on.
IBSIGNALCONFIG Signal(int32_t node, int32_t bit) {
  IBSIGNALCONFIG signal;
  signal.name = "Point";
  signal.node = node;
  signal.bit = bit;
  signal.moduleByteCount = 1;
  signal.isActive = true;
  return signal;
}

class InterbusConcurrencyTest : public ::testing::Test {
 protected:
  InterbusBench bench;
  interbus_sim::InterbusControllerSim& sim = bench.Sim();
};

// Eight outputs share image byte 18 (word 9, 2 * 9), one thread each. If another thread could cut
// into a read-modify-write, a stale byte would be written back and a neighbour's bit lost. Each
// thread ends with Set(1), so the byte has to finish as 0xFF whatever the interleaving.
TEST_F(InterbusConcurrencyTest, OutputsOfOneWordSetFromManyThreadsLoseNoBit) {
  auto master = bench.Open();
  InterbusRef ref(bench.Factory());
  std::vector<std::unique_ptr<IBDigitalOut>> outputs;
  for (int bit = 1; bit <= 8; ++bit) outputs.push_back(std::make_unique<IBDigitalOut>(ref, Signal(9, bit)));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < outputs.size(); ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 40; ++n) outputs[i]->Set(n % 2);
      outputs[i]->Set(1);
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(master->OutputByte(18), 0xFF);
  EXPECT_EQ(sim.OutputByte(18), 0xFF);  // the last transfer carried every bit
}

TEST_F(InterbusConcurrencyTest, TwoPcpUsersAtOnceGetTheirOwnAnswers) {
  auto drive = sim.AddEcoDrive(2);
  auto terminal = sim.AddPcpTerminal(3, 12, 13);
  bench.Open();
  InterbusRef ref(bench.Factory());
  EcoDrive03 eco(ref, 2);
  IBComPort port(ref, 12, 13, 38400);
  ASSERT_TRUE(port.Open("PCP3", false));
  // The drive's raw -42000 has to come back as -4.2, a factor of 10000; any other value counts as
  // wrong.
  drive->SetCurrentPosition(-42000);

  std::atomic<int> wrong{0};
  std::thread positions([&] {
    for (int i = 0; i < 30; ++i)
      if (eco.GetCurrentPosition() != -4.2f) ++wrong;
  });
  std::thread sender([&] {
    for (int i = 0; i < 30; ++i)
      if (!port.SendData("0123456789", 10, 1000)) ++wrong;
  });
  positions.join();
  sender.join();
  EXPECT_EQ(wrong.load(), 0);
  // 30 sends of 10 characters make 300.
  EXPECT_EQ(terminal->Sent().size(), 300u);
}

TEST_F(InterbusConcurrencyTest, AMasterReplacedWhileThreadsUseItsModules) {
  bench.Open();
  InterbusRef ref(bench.Factory());
  IBDigitalIn input(ref, Signal(3, 1));
  IBDigitalOut output(ref, Signal(3, 2));
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      while (!stop.load()) {
        try {
          if (i == 0)
            output.Set(calls.load() % 2);
          else
            input.Get();
        } catch (const Error&) {
          // A transfer on the master being closed fails; the next one uses the new master.
        }
        // Counted after a caught Error too, so failing transfers do not stall the wait below.
        ++calls;
      }
    });
  }
  for (int round = 0; round < 3; ++round) {
    // More than ten further calls must be counted before each replacement, so the threads have
    // used the present master by then.
    const int before = calls.load();
    ASSERT_TRUE(WaitUntil([&] { return calls.load() > before + 10; }));
    ASSERT_NE(bench.Factory().CreateInterbus(InterbusBench::kGeneration4Name), nullptr);
  }
  stop = true;
  for (std::thread& t : threads) t.join();
  // Word 3 begins at byte 6 and bit 1 is its mask 0x01; the input was bound before the three
  // replacements.
  sim.SetInputByte(6, 0x01);
  EXPECT_TRUE(input.Get());
  // Four masters were opened in all; two open nodes mean the three replaced ones closed theirs.
  EXPECT_EQ(sim.OpenNodeCount(), 2);
}

}  // namespace
