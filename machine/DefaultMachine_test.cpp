// The simulated default machine's registry builds its machine: Init on MachineType 7
// makes a Machine564F9 with two heads, and no required value is missing.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "app/ErrorList.h"
#include "app/RegistryAccess.h"
#include "fieldio/onewire/OWLANController.h"
#include "machine/Machine564F9.h"
#include "platform/RegFile.h"
#include "tests/support/MachineTypesBench.h"
#include "tests/support/ReportEntries.h"

namespace {

TEST(DefaultMachineTest, InitOnTheDefaultRegistryBuildsMachine564F9WithNothingMissing) {
  machinetest::MachineTypesBench bench(0, false);
  std::ifstream file(ORVIX_SOURCE_DIR "/resources/default-machine.reg", std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  std::string error;
  ASSERT_TRUE(platform::ImportRegFile(bench.env.Store(), bytes.str(), platform::kRegistryImportRoot, &error)) << error;
  // The 1-Wire adapter's peer (a pty of its own at run time) is not part of this test.
  RegistryAccess().WriteDword(std::string(OWLANController::kKey) + "\\", "IsActive[bool]", 0);
  uint32_t machineType = 0;
  ASSERT_TRUE(RegistryAccess().ReadDword(machinetest::Root(), "MachineType", machineType, false));
  ErrorList::Instance().Clear();
  std::unique_ptr<MachineInterface> machine;
  try {
    machine = bench.Build(static_cast<int32_t>(machineType), 0);
  } catch (const Error& e) {
    FAIL() << e.GetCode() << " " << e.GetInfo();
  }
  ASSERT_NE(dynamic_cast<Machine564F9*>(machine.get()), nullptr);
  EXPECT_EQ(machine->GetHeadCount(), 2);
  // A missing value is reported (and written back) with one of these codes.
  for (int32_t code : {402, 510, 702, 1502, 1710})
    EXPECT_TRUE(ReportEntries(code).empty()) << code << ": " << ::testing::PrintToString(ReportEntries(code));
  machine.reset();
}

}  // namespace
