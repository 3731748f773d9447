// Loading real shared libraries (the test assistant libraries, copied into a private
// folder): look-ups, closing, and the refusal of paths and files that cannot be trusted.
#include "platform/DynamicLibrary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "tests/support/TestAssistantLibraries.h"

namespace {

TEST(DynamicLibraryTest, LooksUpExportsAndCountsEveryLookUp) {
  TestAssistantLibraries libraries;
  const std::string path = libraries.Assistant();
  platform::DynamicLibrary library;
  ASSERT_TRUE(library.Open(path)) << library.ErrorText();
  // Path() holds the name after links are resolved, so it is compared with the canonical form and
  // not with the path given.
  EXPECT_EQ(library.Path(), std::filesystem::canonical(path).string());
  EXPECT_NE(library.Lookup("CreateOptivaneInstance"), nullptr);
  EXPECT_EQ(library.Lookup("NoSuchExport"), nullptr);
  EXPECT_NE(library.ErrorText().find("NoSuchExport"), std::string::npos) << library.ErrorText();
  EXPECT_EQ(library.LookupCount(), 2);

  EXPECT_FALSE(library.Open(path));  // one library per object
  EXPECT_TRUE(library.IsOpen());

  library.Close();
  EXPECT_FALSE(library.IsOpen());
  // A look-up is counted before the handle is checked, so this failure brings the count to 3.
  EXPECT_EQ(library.Lookup("CreateOptivaneInstance"), nullptr);
  EXPECT_EQ(library.LookupCount(), 3);
  library.Close();  // closing twice is harmless
}

// One refusal and the text that must come with it. make runs inside the test, on the libraries
// object made there, so a case can prepare files and modes before the path is opened. label ends
// the test's name, so it must be unique and hold only letters, digits or underscores.
struct RefusalCase {
  const char* label;
  std::function<std::string(TestAssistantLibraries&)> make;  // the path to open
  const char* reason;                                        // part of ErrorText()
};

class DynamicLibraryRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(DynamicLibraryRefusal, LoadsNothingAndTellsWhy) {
  TestAssistantLibraries libraries;
  const std::string path = GetParam().make(libraries);
  platform::DynamicLibrary library;
  EXPECT_FALSE(library.Open(path));
  EXPECT_FALSE(library.IsOpen());
  EXPECT_TRUE(library.Path().empty());
  // Only a part is compared, since the full text can also hold the system's or the loader's own
  // wording.
  EXPECT_NE(library.ErrorText().find(GetParam().reason), std::string::npos) << library.ErrorText();
}

// The words library and folder in the reasons tell which of the two owner and mode checks refused.
// Of the write bits looked at, 0666 sets both and 0775 only the group's.
INSTANTIATE_TEST_SUITE_P(
    Untrusted, DynamicLibraryRefusal,
    ::testing::Values(
        RefusalCase{"BareName", [](TestAssistantLibraries& l) { l.Assistant(); return std::string("assistant.so"); },
                    "not absolute"},
        RefusalCase{"RelativeWithFolder", [](TestAssistantLibraries&) { return std::string("./assistant.so"); },
                    "not absolute"},
        RefusalCase{"Empty", [](TestAssistantLibraries&) { return std::string(); }, "not absolute"},
        RefusalCase{"WritableByOthers", [](TestAssistantLibraries& l) { return l.Assistant(0666); },
                    "library is writable by group or others"},
        RefusalCase{"WritableByGroup", [](TestAssistantLibraries& l) { return l.Assistant(0775); },
                    "library is writable by group or others"},
        RefusalCase{"InAWritableFolder",
                    [](TestAssistantLibraries& l) {
                      const std::string path = l.Assistant();
                      // The file's own mode is left alone, so the check gets past the library and
                      // stops at the folder.
                      std::filesystem::permissions(l.Folder(), std::filesystem::perms(0777));
                      return path;
                    },
                    "folder is writable by group or others"},
        RefusalCase{"Missing", [](TestAssistantLibraries& l) { return (l.Folder() / "none.so").string(); },
                    "cannot be resolved"},
        RefusalCase{"AFolder", [](TestAssistantLibraries& l) { return l.Folder().string(); }, "not a regular file"},
        RefusalCase{"NotALibrary",
                    [](TestAssistantLibraries& l) {
                      const std::filesystem::path path = l.Folder() / "text.so";
                      std::ofstream(path) << "not a library\n";
                      // With 0644 the file passes the mode check whatever the umask was, so dlopen
                      // is reached and fails on the content; the expected text is the file's name,
                      // which the loader puts in its message.
                      std::filesystem::permissions(path, std::filesystem::perms(0644));
                      return path.string();
                    },
                    "text.so"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
