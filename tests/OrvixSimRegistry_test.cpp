// The registry save and restore the GUI asks for (5830, 5840, 5850) on orvix-sim, the
// simulated default machine started the way `make run` starts it: the program lives in
// the build tree's sim/world/ and finds orvix-regedit in the tree's tools/regedit/, so a
// save writes its file into the save folder and a restore brings a changed value back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/Registry.h"
#include "tests/support/SanitizedBuild.h"
#include "tests/support/OrvixSimRunTest.h"
#include "tests/support/SimJobRun.h"
#include "tests/support/TestEnvironment.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kRoot = "Software\\Corvane\\Halvane";
constexpr const char* kMarkerKey = "Software\\Corvane\\Halvane\\RegistrySaveTest";

class OrvixSimRegistryTest : public simjob::OrvixSimRunTest {
 protected:
  // The run on network 127.0.<net> at real time, the marker value written before it starts.
  void Start(int net) {
    simjob::RunSettings settings;
    settings.logFilter = 0xF;
    settings.factor = "1";
    settings.initialise = false;
    settings.configure = [](platform::RegistryStore& before) {
      ASSERT_TRUE(before.SetValue(platform::Hive::LocalMachine, kMarkerKey, "Marker", platform::REG_SZ, "as saved"));
    };
    OrvixSimRunTest::Start(net, settings);
    store = platform::RegistryStore::Open(simDir + "/registry.db");
    ASSERT_NE(store, nullptr);
  }

  bool SetMarker(const std::string& text) {
    return store->SetValue(platform::Hive::LocalMachine, kMarkerKey, "Marker", platform::REG_SZ, text);
  }
  std::string Marker() {
    const std::optional<platform::RegValue> value = store->GetValue(platform::Hive::LocalMachine, kMarkerKey, "Marker");
    if (!value) return "(none)";
    std::string text = value->data;
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
  }

  // True once cond holds, reading the program's output meanwhile; false after 20 s.
  template <class Cond>
  bool Until(Cond cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      run->Pump(20);
    }
    return true;
  }

  // The save files the GUI's list (5850) names.
  std::vector<std::string> ListedFiles() {
    std::vector<std::string> names;
    const std::optional<guiclient::Reply> list = gui->Send(5850);
    if (!list) return names;
    for (const std::string& element : list->elements)
      if (element.find("VeltrumRegistry") != std::string::npos) names.push_back(element);
    return names;
  }

  std::shared_ptr<platform::RegistryStore> store;
};

TEST_F(OrvixSimRegistryTest, SaveAndRestoreOverTheGuiRunTheEditorOfTheBuildTree) {
  Start(158);
  if (HasFatalFailure()) return;
  const std::string saved = simDir + "/Head/ConfigSave/VeltrumRegistry0.reg";

  const std::optional<guiclient::Reply> save = gui->Send(5830, {"before the change"});
  ASSERT_TRUE(save) << run->Output();
  EXPECT_EQ(save->code, 5830);
  ASSERT_TRUE(Until([&] { return fs::exists(saved) && fs::file_size(saved) > 0; })) << run->Output();
  // Taken whole: the editor's file, UTF-16LE with its mark, holds the marker.
  {
    std::ifstream in(saved, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 2u);
    EXPECT_EQ(bytes.substr(0, 2), std::string("\xFF\xFE"));
    std::string narrow;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) narrow += bytes[i];
    EXPECT_THAT(narrow, HasSubstr("\"Marker\"=\"as saved\""));
    EXPECT_THAT(narrow, HasSubstr(std::string("[HKEY_LOCAL_MACHINE\\") + kRoot + "]"));
  }
  EXPECT_TRUE(Until([&] {
    const std::vector<std::string> files = ListedFiles();
    return std::find_if(files.begin(), files.end(), [](const std::string& e) {
             return e.find("VeltrumRegistry0.reg") != std::string::npos;
           }) != files.end();
  }));

  ASSERT_TRUE(SetMarker("changed"));
  const std::optional<guiclient::Reply> restore = gui->Send(5840, {"VeltrumRegistry0.reg"});
  ASSERT_TRUE(restore) << run->Output();
  EXPECT_EQ(restore->code, 5840);
  EXPECT_TRUE(Until([&] { return Marker() == "as saved"; })) << run->Output();

  // No editor went missing on the way.
  EXPECT_THAT(run->Output(), ::testing::Not(HasSubstr("cannot be started"))) << run->Output();
}

}  // namespace
