// How the program orvix is linked for a quick start, checked on the real program: it
// takes the libraries of other projects (libtiff, FreeType, SQLite) linked in, not as
// shared libraries to load at every start; and it exports only what its window module
// takes from it, which must still be all the module needs: the module loads into it
// (offscreen), the main window's run answers the GUI probe and SIGTERM ends it.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/COrvantaApp.h"
#include "app/RegistryAccess.h"
#include "platform/Process.h"
#include "platform/Socket.h"
#include "tests/support/GuiClient.h"
#include "tests/support/ProgramProcess.h"
#include "tests/support/TestEnvironment.h"

namespace {

const std::string kProgram = ORVIX_BINARY_DIR "/program/orvix";
using Orvix = programtest::ProgramProcess;

std::string SharedLibrariesOf(const std::string& program) {
  platform::ProcessOptions options;
  options.captureOutput = true;
  std::unique_ptr<platform::Process> ldd = platform::Process::Start({"ldd", program}, options);
  if (!ldd) return "<ldd does not start>";
  std::string libraries;
  while (ldd->ReadOutput(libraries, 1000)) {
  }
  ldd->Wait(10000);
  return libraries;
}

// The build links a library in where its archives were found (never in sanitizer builds);
// the others are loaded shared, as before.
TEST(ProgramStartTest, TheLibrariesOfOtherProjectsAreLinkedInWhereTheBuildFoundTheirArchives) {
  const std::string linkedIn = "," ORVIX_LINKED_IN ",";
  const struct {
    const char* package;
    std::vector<const char*> libraries;
  } packages[] = {{"sqlite3", {"libsqlite3"}}, {"libtiff-4", {"libtiff", "libjpeg"}}, {"freetype2", {"libfreetype", "libpng"}}};
  for (const std::string& program : {kProgram, std::string(ORVIX_BINARY_DIR "/sim/world/orvix-sim")}) {
    const std::string libraries = SharedLibrariesOf(program);
    EXPECT_NE(libraries.find("libc.so"), std::string::npos) << program << ":\n" << libraries;
    for (const auto& p : packages) {
      const bool in = linkedIn.find("," + std::string(p.package) + ",") != std::string::npos;
      if (in) {
        for (const char* library : p.libraries)
          EXPECT_EQ(libraries.find(library), std::string::npos) << program << " loads " << library << ":\n" << libraries;
      } else {
        EXPECT_NE(libraries.find(p.libraries.front()), std::string::npos)
            << program << " neither links in nor loads " << p.libraries.front() << ":\n" << libraries;
      }
    }
  }
}

// A port nobody listens on now.
uint16_t FreePort() {
  std::unique_ptr<platform::TcpListener> listener = platform::TcpListener::Listen("127.0.0.1", 0, 1);
  return listener ? listener->Port() : 0;
}

TEST(ProgramStartTest, TheWindowModuleFindsEverythingItTakesFromTheProgram) {
  TestEnvironment env;
  const std::string workDir = env.Dir() + "/work";
  std::filesystem::create_directories(workDir);
  // A window does not echo its log to standard output: the ports are set beforehand.
  const uint16_t port = FreePort();
  ASSERT_NE(port, 0);
  RegistryAccess registry;
  registry.WriteDword(kRegistryRootKey, "GUIPort1", port);
  registry.WriteDword(kRegistryRootKey, "GUIPort2", 0);
  registry.WriteDword(kRegistryRootKey, COrvantaApp::kRealtimeValue, 0);
  std::unique_ptr<Orvix> orvix =
      Orvix::Start({"ORVIX_HEADLESS=0", "QT_QPA_PLATFORM=offscreen", "ORVIX_REGISTRY=" + env.RegistryPath(),
                    "ORVIX_RUN_DIR=" + env.Dir() + "/run"},
                   kProgram, {}, workDir);
  ASSERT_NE(orvix, nullptr);

  bool answered = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(programtest::kStartBoundMs);
  while (!answered && std::chrono::steady_clock::now() < deadline) {
    std::unique_ptr<guiclient::Client> client = guiclient::Client::Connect(port);
    answered = client != nullptr && client->Probe();
    if (!answered) orvix->Pump(20);  // reads on while the window comes up
  }
  EXPECT_TRUE(answered) << orvix->Output();
  EXPECT_EQ(orvix->End(SIGTERM), 0) << orvix->Output();

  // The run that had no module, or a module it could not link, says so in its log.
  std::string log;
  for (const auto& entry : std::filesystem::directory_iterator(workDir + "/logs"))
    log += TestEnvironment::ReadFile(entry.path().string());
  EXPECT_NE(log.find("GUI-Communication: listening on ports " + std::to_string(port)), std::string::npos) << log;
  EXPECT_EQ(log.find("the window module cannot be loaded"), std::string::npos) << log;
  EXPECT_EQ(log.find("Headless run"), std::string::npos) << log;
}

}  // namespace
