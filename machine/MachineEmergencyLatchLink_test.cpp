// The emergency-stop latch as a GUI sees it: Init over the real listeners builds Machine85
// on the bench's plant, whose health watch runs on the bench's clock; the status poll's
// command mask is read over TCP while the "EmergencyButton" input drops and returns.
// ORVIX_CONCURRENCY_TEST: the watch's thread sets the event while the GUI's threads read it.
#include <gtest/gtest.h>

#include <memory>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "app/ErrorList.h"
#include "app/Kommunikator.h"
#include "app/RegistryAccess.h"
#include "app/UserLogin.h"
#include "app/guilink/SocketStarter.h"
#include "machine/HealthWatch.h"
#include "machine/Machine.h"
#include "machine/MachineTypes.h"
#include "tests/support/FakeWorkflowManager.h"
#include "tests/support/GuiClient.h"
#include "tests/support/MachineRegistry.h"
#include "tests/support/MachineTypesBench.h"
#include "tests/support/ManualPacer.h"
#include "tests/support/Polling.h"
#include "tests/support/ReportEntries.h"

namespace {

using machinetest::kEmergencyBit;
using machinetest::kOptionalInNode;

// The command mask closes the status element: 2 x 18 head-word tokens, two machine-word
// tokens, the two vacuum words as elements, 18 machine-word tokens and 4 of the last word.
std::optional<std::string> MaskOf(const std::string& status) {
  static const std::regex tail("(?:[01];){38} {0,7}\\d+;-?\\d+; {0,7}\\d+;-?\\d+;(?:[01];){22}$");
  std::smatch m;
  if (!std::regex_search(status, m, tail)) return std::nullopt;
  return m.str(0);
}

std::string ZeroMask() {
  std::string tokens38, tokens22;
  for (int i = 0; i < 38; ++i) tokens38 += "0;";
  for (int i = 0; i < 22; ++i) tokens22 += "0;";
  return tokens38 + "       1;0;" + "       1;0;" + tokens22;
}

struct LatchCase {
  const char* name;
  bool inputConfigured;
  bool press;    // the input drops once the machine stands
  bool release;  // and returns
  bool latched;
  size_t reports755;
};

class MachineEmergencyLatchLinkTest : public ::testing::TestWithParam<LatchCase> {
 protected:
  MachineEmergencyLatchLinkTest() {
    RegistryAccess registry;
    registry.WriteDword(kRegistryRootKey, "GUIPort1", 0);
    registry.WriteDword(kRegistryRootKey, "GUIPort2", 0);
    registry.WriteDword(kRegistryRootKey, "MachineType", 0);  // "Machine85"
    // The watch's start and cycles on the bench's clock.
    bench.factory.Unregister("Machine85");
    RegisterMachineTypes(bench.factory, [this] {
      MachineOptions options = bench.Options();
      options.healthPacer = &healthPacer;
      return options;
    });
    // The status answer needs a workflow manager; the workflow is not what is tested.
    bench.factory.SetWorkflowManagerBuilder(
        []() -> std::unique_ptr<WorkflowManagerInterface> { return std::make_unique<FakeWorkflowManager>(); });
    Kommunikator::Options options;
    options.factory = &bench.factory;
    kommunikator = Kommunikator::Create(options);
    listeners = std::make_unique<SocketStarter>(
        [k = kommunikator->shared_from_this()](const std::string& text, const std::string& peer) {
          return k->ProcessMessage(text, peer);
        });
    EXPECT_TRUE(listeners->Start());
    client = guiclient::Client::Connect(listeners->First().BoundPort());
    UserLogin::Instance().ExecuteCommand(UserLogin::kLogin, "operator", "2");
  }
  ~MachineEmergencyLatchLinkTest() override {
    UserLogin::Instance().ExecuteCommand(UserLogin::kLogout, "", "");
    client.reset();
    listeners.reset();
    kommunikator.reset();  // the machine goes while the bench's clock still runs
  }

  guiclient::Reply Send(int32_t code) {
    guiclient::Message m;
    m.msgID = ++msgID;
    m.code = code;
    m.version = 408;
    std::string error;
    std::optional<guiclient::Reply> reply = client->Request(m, &error);
    EXPECT_TRUE(reply) << error;
    return reply ? *reply : guiclient::Reply{};
  }
  // Init (1310) as the GUI sends it; true once the machine before (if any) is gone, the
  // new one stands and its watch has made a cycle.
  bool Init(std::weak_ptr<MachineInterface> before = {}) {
    if (Send(1310).code != 1310) return false;
    return Eventually([&] { return before.expired(); }) && Eventually([&] {
             std::shared_ptr<MachineInterface> m = kommunikator->GetMachine();
             return m != nullptr && !kommunikator->IsInitRunning() && WatchRan(*m);
           });
  }
  bool WatchRan(MachineInterface& m) {
    auto* machine = dynamic_cast<Machine*>(&m);
    HealthWatch* watch = machine != nullptr ? machine->AutomationSide().GetHealthWatch() : nullptr;
    return watch != nullptr && watch->IsValid();
  }
  std::string Mask() {
    const guiclient::Reply reply = Send(5000);
    EXPECT_EQ(reply.code, 5000);
    if (reply.elements.empty()) return "no status";
    guiEntries.insert(guiEntries.end(), reply.elements.begin() + 1, reply.elements.end());
    return MaskOf(reply.elements[0]).value_or("no mask in " + reply.elements[0]);
  }
  // The error-list entries of one code the status answers handed the GUI.
  size_t GuiEntriesOf(int32_t code) const {
    char key[32];
    std::snprintf(key, sizeof key, "       7;%7d;", static_cast<int>(code));
    size_t n = 0;
    for (const std::string& e : guiEntries) n += e.find(key) != std::string::npos ? 1 : 0;
    return n;
  }
  void SetButton(bool ok) { bench.bus->SetInput(kOptionalInNode, kEmergencyBit, ok); }
  // Waits for the watch to have read the input at the level, then for a few cycles more.
  bool WatchSees(MachineInterface& m, bool ok) {
    if (!Eventually([&] { return m.IsEmergencyButtonOk() == ok; })) return false;
    const int64_t until = bench.Now() + 4 * HealthWatch::kPeriodMs;
    return Eventually([&] { return bench.Now() > until; });
  }

  machinetest::MachineTypesBench bench;
  ManualPacer healthPacer{bench.env.Clock(), ManualPacer::Mode::Follow};
  Kommunikator::Owner kommunikator;
  std::unique_ptr<SocketStarter> listeners;
  std::unique_ptr<guiclient::Client> client;
  int32_t msgID = 100;
  std::vector<std::string> guiEntries;
};

TEST_P(MachineEmergencyLatchLinkTest, TheMaskStaysZeroWhileTheLatchIsSet) {
  const LatchCase& c = GetParam();
  if (c.inputConfigured) machinetest::WriteEmergencyButton();
  SetButton(true);
  ASSERT_TRUE(client);
  ASSERT_TRUE(Init());
  std::shared_ptr<MachineInterface> machine = kommunikator->GetMachine();
  const std::string normal = Mask();
  ASSERT_EQ(GuiEntriesOf(756), 0u);
  ASSERT_NE(normal, ZeroMask()) << "a local GUI with a user gets a mask";
  ASSERT_EQ(MaskOf(normal), normal);
  EXPECT_FALSE(machine->IsEmergencyStopLatched()) << "a new machine starts clear";
  ErrorList::Instance().Clear();

  if (c.press) {
    SetButton(false);
    ASSERT_TRUE(WatchSees(*machine, !c.inputConfigured));
  }
  if (c.release) {
    SetButton(true);
    ASSERT_TRUE(WatchSees(*machine, true));
  }
  const std::vector<ReportEntry> reports(c.reports755, ReportEntry{"", Error::FATAL});
  EXPECT_EQ(ReportEntries(755), reports);
  ErrorList::Instance().Clear();
  guiEntries.clear();
  EXPECT_EQ(machine->IsEmergencyStopLatched(), c.latched);
  EXPECT_EQ(Mask(), c.latched ? ZeroMask() : normal);

  // A new machine starts with the latch clear: the mask follows the user and the machine.
  SetButton(true);
  std::weak_ptr<MachineInterface> before = machine;
  machine.reset();
  ASSERT_TRUE(Init(before));
  machine = kommunikator->GetMachine();
  EXPECT_FALSE(machine->IsEmergencyStopLatched());
  EXPECT_EQ(Mask(), normal);
  UserLogin::Instance().ExecuteCommand(UserLogin::kLogout, "", "");
  EXPECT_EQ(Mask(), ZeroMask()) << "nobody logged in";
  EXPECT_EQ(GuiEntriesOf(755) + ReportEntries(755).size(), 0u) << "no report from the new machine";
}

INSTANTIATE_TEST_SUITE_P(Button, MachineEmergencyLatchLinkTest,
                         ::testing::Values(LatchCase{"NoInputConfigured", false, true, false, false, 0},
                                           LatchCase{"InputOk", true, false, false, false, 0},
                                           LatchCase{"Dropped", true, true, false, true, 1},
                                           LatchCase{"DroppedAndReleased", true, true, true, true, 1}),
                         [](const ::testing::TestParamInfo<LatchCase>& info) { return info.param.name; });

}  // namespace
