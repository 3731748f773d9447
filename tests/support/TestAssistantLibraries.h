// The test camera-assistant libraries (tests/support/assistant/) copied into a folder of
// the test's own (mode 0755), so that the trust checks of the loader see files and a
// folder that only the running user may write, whatever the build tree's modes are.
// Each folder holds fresh copies, so each test loads libraries with fresh state.
// Header-only.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

class TestAssistantLibraries {
 public:
  static constexpr const char kAssistant[] = "liborvix_test_assistant.so";
  static constexpr const char kNoAssistant[] = "liborvix_test_no_assistant.so";

  TestAssistantLibraries() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvix-assistant-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "no folder for the test libraries";
    folder_ = pattern;
    std::filesystem::permissions(folder_, std::filesystem::perms(0755));
  }
  ~TestAssistantLibraries() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  TestAssistantLibraries(const TestAssistantLibraries&) = delete;
  TestAssistantLibraries& operator=(const TestAssistantLibraries&) = delete;

  // Copies the built library (kAssistant or kNoAssistant) as name with mode; its path.
  std::string Copy(const char* library, const std::string& name, unsigned mode = 0755) {
    const std::filesystem::path built = std::filesystem::path(ORVIX_BINARY_DIR) / "tests/support/assistant" / library;
    const std::filesystem::path target = folder_ / name;
    std::filesystem::copy_file(built, target, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(target, std::filesystem::perms(mode));
    return target.string();
  }
  std::string Assistant(unsigned mode = 0755) { return Copy(kAssistant, "assistant.so", mode); }
  std::string NoAssistant() { return Copy(kNoAssistant, "noassistant.so"); }
  const std::filesystem::path& Folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

#include "platform/DynamicLibrary.h"
#include "tests/support/assistant/TestAssistantScript.h"

// Hands script to the copy of the test assistant at path, which the caller has loaded
// already; the short-lived handle here leaves the library's own use count as it was.
inline bool UseTestAssistantScript(const std::string& path, TestAssistantScript* script) {
  platform::DynamicLibrary library;
  if (!library.Open(path)) return false;
  const auto use = reinterpret_cast<UseTestAssistantScriptFunction>(library.Lookup(TestAssistantScript::kUseScriptName));
  if (use == nullptr) return false;
  use(script);
  return true;
}
