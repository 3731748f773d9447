/*
 * Checks the path conversions as text and the file functions on real files. The file tests share a
 * fixture that gives each one a fresh temporary directory and removes it afterwards. Failure cases
 * look at the last error as well as the result.
 */
#include "platform/Path.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/LastError.h"

namespace platform {
namespace {

TEST(PathTest, ToLinuxPath) {
  struct Case {
    const char* in;
    const char* out;
  } const cases[] = {
      {".\\logs\\err.log", "logs/err.log"},
      {"..\\Head\\y", "../Head/y"},
      {"C:\\dir\\f", "/dir/f"},
      {"d:relative\\f", "relative/f"},
      {"logs\\x", "logs/x"},
      {".\\.\\x", "x"},
      {".\\", "."},
      {".", "."},
      {"", ""},
      {"/already/linux", "/already/linux"},
      {"a\\.\\b", "a/./b"},
      {"1:\\x", "1:/x"},  // not a drive letter
  };
  for (const auto& c : cases) EXPECT_EQ(ToLinuxPath(c.in), c.out) << c.in;
}

TEST(PathTest, IsPlainFileName) {
  EXPECT_TRUE(IsPlainFileName("err.log"));
  EXPECT_TRUE(IsPlainFileName(".hidden"));
  EXPECT_TRUE(IsPlainFileName("a..b"));
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "C:x", "/x"}) EXPECT_FALSE(IsPlainFileName(bad)) << bad;
  // The length 3 is given explicitly, as a view built from the bare literal would end at the NUL
  // and see just "a".
  EXPECT_FALSE(IsPlainFileName(std::string_view("a\0b", 3)));
}

// P turns a relative name into a path inside the temporary directory, so nothing is written to the
// working directory.
class PathFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X characters in place, so this has to be a writable array.
    char tmpl[] = "/tmp/orvix-path-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string P(const std::string& rel) const { return dir_ + "/" + rel; }
  static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::string dir_;
};

TEST_F(PathFilesTest, MakeDirectories) {
  EXPECT_TRUE(MakeDirectories(P("a/b/c")));
  EXPECT_TRUE(std::filesystem::is_directory(P("a/b/c")));
  EXPECT_TRUE(MakeDirectories(P("a/b/c")));  // existing is fine
  EXPECT_TRUE(MakeDirectory(P("a")));
  // A doubled slash and a trailing slash must not lead to an attempt to create an empty name.
  EXPECT_TRUE(MakeDirectories(P("x//y/")));
  EXPECT_TRUE(std::filesystem::is_directory(P("x/y")));

  Write(P("file"), "f");
  // Clearing the last error first shows that EEXIST comes from the call under test.
  SetLastError(0);
  EXPECT_FALSE(MakeDirectory(P("file")));  // a file in the way is not a directory
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(EEXIST));
  // Fails at the parent: "file" exists but is not a directory, so "sub" is never tried.
  EXPECT_FALSE(MakeDirectories(P("file/sub")));
}

TEST_F(PathFilesTest, MoveNoReplaceRefusesAnExistingTarget) {
  Write(P("from"), "new");
  Write(P("to"), "old");
  SetLastError(0);
  EXPECT_FALSE(MoveNoReplace(P("from"), P("to")));
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(EEXIST));
  // Both contents are compared, because a refused move must leave the source in place and the
  // target unchanged.
  EXPECT_EQ(Read(P("from")), "new");
  EXPECT_EQ(Read(P("to")), "old");

  EXPECT_TRUE(MoveNoReplace(P("from"), P("moved")));
  EXPECT_FALSE(FileExists(P("from")));
  EXPECT_EQ(Read(P("moved")), "new");

  EXPECT_FALSE(MoveNoReplace(P("missing"), P("other")));
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ENOENT));
}

TEST_F(PathFilesTest, FileExistsAndWriteTime) {
  EXPECT_FALSE(FileExists(P("f")));
  EXPECT_EQ(FileWriteTimeMs(P("f")), -1);
  Write(P("f"), "x");
  EXPECT_TRUE(FileExists(P("f")));
  EXPECT_TRUE(FileExists(dir_));
  // The first entry is the access time and the second the write time. They differ so that reading
  // the wrong one would fail, and 456'789'000 ns must be cut to 456 ms.
  timespec times[2] = {{1'700'000'000, 250'000'000}, {1'700'000'123, 456'789'000}};
  ASSERT_EQ(utimensat(AT_FDCWD, P("f").c_str(), times, 0), 0);
  EXPECT_EQ(FileWriteTimeMs(P("f")), 1'700'000'123'456LL);
}

}  // namespace
}  // namespace platform
