// The camera-assistant loader over real shared libraries (the test assistant and a library
// without its export, copied into a private folder), the use count of PDLL beneath it,
// and the built-in simulated assistant.
#include "machine/COptivaneLoader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "machine/CSimulatedOptivane.h"
#include "tests/support/TestAssistantLibraries.h"
#include "tests/support/TestEnvironment.h"

namespace {

class LoaderTest : public ::testing::Test {
 protected:
  TestEnvironment env;
  TestAssistantLibraries libraries;
};

// The count runs 1, 2, 1, 0 and stays at 0 on the extra Free. Load returns whether this call
// loaded the library, so the second call gives false although the library is loaded. The name goes
// with the last Free.
TEST_F(LoaderTest, OnlyTheFirstLoadLoadsAndTheLastFreeUnloads) {
  const std::string path = libraries.Assistant();
  PDLL library;
  ASSERT_TRUE(library.SetName(path.c_str()));
  EXPECT_TRUE(library.Load());
  EXPECT_FALSE(library.Load());
  EXPECT_EQ(library.UseCount(), 2);

  EXPECT_FALSE(library.SetName("/elsewhere/other.so"));  // not while loaded
  EXPECT_EQ(library.Name(), path);

  library.Free();
  EXPECT_TRUE(library.IsLoaded());
  library.Free();
  EXPECT_FALSE(library.IsLoaded());
  EXPECT_FALSE(library.Name().has_value());
  library.Free();  // at 0: nothing
  EXPECT_EQ(library.UseCount(), 0);

  EXPECT_TRUE(library.SetName(nullptr));
  // A Load without a name raises the count too, so it needs its Free like any other.
  EXPECT_FALSE(library.Load());  // no name: counted, nothing loaded
  EXPECT_EQ(library.UseCount(), 1);
  EXPECT_TRUE(TestEnvironment::ListEntries(2029).empty());
}

// The first Load fails because the file does not exist yet, but it is counted. When the file
// appears, the second Load finds a count above 0 and does not try again, so there is one report
// and not two.
TEST_F(LoaderTest, AFailedLoadIsNotTriedAgainUntilTheCountIsBackAtZero) {
  PDLL library;
  const std::string path = (libraries.Folder() / "later.so").string();
  ASSERT_TRUE(library.SetName(path.c_str()));
  EXPECT_FALSE(library.Load());
  libraries.Copy(TestAssistantLibraries::kAssistant, "later.so");
  EXPECT_FALSE(library.Load());
  EXPECT_FALSE(library.IsLoaded());
  EXPECT_EQ(TestEnvironment::ListEntries(2029).size(), 1u);
}

// The constructor has already called CreateAssistant once, so with the two calls here the factory
// is asked for three times, with one lookup and one report.
TEST_F(LoaderTest, ALibraryWithoutTheExportGivesNoAssistantAndIsLookedUpOnce) {
  const std::string path = libraries.NoAssistant();
  COptivaneLoader loader(path);
  EXPECT_TRUE(loader.IsLoaded());
  EXPECT_EQ(loader.GetAssistant(), nullptr);
  EXPECT_EQ(loader.CreateAssistant(), nullptr);
  EXPECT_EQ(loader.CreateAssistant(), nullptr);
  EXPECT_EQ(loader.LookupCount(), 1);
  const auto reports = TestEnvironment::ListEntries(2029);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetLevel(), Error::FATAL);
  EXPECT_NE(reports[0].GetInfo().find("CreateOptivaneInstance"), std::string::npos) << reports[0].GetInfo();
  EXPECT_NE(reports[0].GetInfo().find("noassistant.so"), std::string::npos) << reports[0].GetInfo();
}

// One refused library: label becomes the test name, relative passes the bare file name instead of
// the full path, mode is the file's permissions and reason is text the report must contain.
struct RefusedCase {
  const char* label;
  bool relative;
  unsigned mode;
  const char* reason;
};

class LoaderRefusal : public LoaderTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(LoaderRefusal, LoadsNothingAndReportsPathAndReason) {
  // The file is made in the relative case as well, with permissions that are accepted, so the form
  // of the path is the one reason left for refusing it.
  const std::string absolute = libraries.Assistant(GetParam().mode);
  const std::string path = GetParam().relative ? std::string("assistant.so") : absolute;
  TestAssistantScript script;
  COptivaneLoader loader(path);
  EXPECT_FALSE(loader.IsLoaded());
  EXPECT_EQ(loader.GetAssistant(), nullptr);
  // CreateAssistant returns at its IsLoaded check, before the lookup; a missing entry point is
  // therefore not reported on top of the refusal.
  EXPECT_EQ(loader.LookupCount(), 0);
  const auto reports = TestEnvironment::ListEntries(2029);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].GetLevel(), Error::FATAL);
  EXPECT_NE(reports[0].GetInfo().find(path), std::string::npos) << reports[0].GetInfo();
  EXPECT_NE(reports[0].GetInfo().find(GetParam().reason), std::string::npos) << reports[0].GetInfo();
}

// gtest builds the test names from the labels, so they must be unique and hold just letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Untrusted, LoaderRefusal,
                         ::testing::Values(RefusedCase{"Relative", true, 0755, "not absolute"},
                                           RefusedCase{"WritableByAll", false, 0666, "writable by group or others"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(LoaderTest, TheLibrarysAssistantLivesWhileALoaderOrCallerHoldsIt) {
  const std::string path = libraries.Assistant();
  // Declared outside the loader's block because the loader's destructor still records its Release
  // here.
  TestAssistantScript script;
  IOptivaneInterface* assistant = nullptr;
  {
    COptivaneLoader loader(path);
    ASSERT_TRUE(UseTestAssistantScript(path, &script));
    assistant = loader.GetAssistant();
    ASSERT_NE(assistant, nullptr);
    EXPECT_EQ(assistant->GetVersion(), TestAssistantScript::kVersion);
    EXPECT_STREQ(assistant->GetName(), TestAssistantScript::kName);
    // The count goes from 1 in the constructor to 2 in GetAssistant, back to 1 here and to 0 in
    // the destructor, which matches the recorded "Release 1" and "Release 0". The caller's
    // reference has to go inside the block, while the library is loaded.
    assistant->Release();
    EXPECT_EQ(script.liveObjects, 1);  // the loader's reference
  }
  EXPECT_EQ(script.liveObjects, 0);
  EXPECT_EQ(script.Calls(), (std::vector<std::string>{"Release 1", "Release 0"}));
}

TEST_F(LoaderTest, WithoutALibraryTheSimulatedAssistantServesAndRefusesTheCamera) {
  COptivaneLoader loader("");
  // IsLoaded speaks of the library alone; an assistant can be there without one.
  EXPECT_FALSE(loader.IsLoaded());
  IOptivaneInterface* assistant = loader.GetAssistant();
  ASSERT_NE(assistant, nullptr);
  EXPECT_EQ(assistant->GetVersion(), 4712);
  EXPECT_STREQ(assistant->GetName(), "Simulated Assistent!");
  CAMERA_MACRO macro;
  EXPECT_FALSE(assistant->GetFirstMacro(macro));
  EXPECT_FALSE(assistant->GetNextMacro(macro));
  EXPECT_FALSE(assistant->InitCamera(0, 0));
  CameraExposureParameters parameters;
  CameraCommandRecord command;
  EXPECT_FALSE(assistant->ExposeFirstStep(parameters, command));
  EXPECT_EQ(assistant->ExposeSecondStep(parameters, command, parameters), 0);
  assistant->Release();
  EXPECT_TRUE(TestEnvironment::ListEntries(2029).empty());
}

// Two references need two releases, and the second one deletes. The other object starts at 0, so
// its stray Release changes nothing; the AddRef and Release at the end then free it, as its
// destructor is private and the test cannot delete it.
TEST(SimulatedAssistantTest, TheLastReleaseFreesItAndAStrayReleaseDoesNot) {
  // Under AddressSanitizer a missing delete shows as a leak, a second one as a double free.
  auto* assistant = new CSimulatedOptivane();
  assistant->AddRef();
  assistant->AddRef();
  assistant->Release();
  assistant->Release();

  auto* unreferenced = new CSimulatedOptivane();
  unreferenced->Release();  // no reference to drop: stays
  EXPECT_EQ(unreferenced->GetVersion(), 4712);
  unreferenced->AddRef();
  unreferenced->Release();
}

}  // namespace
