/*
 * Checks the folder functions and DirectoryWatch against real files. Each fixture test builds
 * files, sub-folders or links in a temporary folder of its own and compares what the platform
 * calls report; the path-joining test needs no disk. Links that point back up the tree show that
 * neither a listing nor a watch goes through them. The watch tests depend on order: a new folder's
 * creation must be taken by a wait before files are put in it, since taking it is what starts the
 * watch there.
 */
#include "platform/Directory.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class DirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters of the pattern itself, so it gets the
    // string's own buffer and root is copied from it afterwards.
    std::string pattern = (fs::temp_directory_path() / "orvix-dir-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
  }
  void TearDown() override { fs::remove_all(root); }
  void Touch(const std::string& rel) { std::ofstream(root + "/" + rel) << "x"; }

  // Waits a bounded real time for the watch, taking the change.
  static bool Signalled(platform::DirectoryWatch& watch) {
    return platform::WaitOne(watch, 2000, false).status == platform::WaitStatus::Object;
  }

  std::string root;
};

TEST_F(DirectoryTest, ListsEntriesWithTheirKindsAndNeverFollowsLinks) {
  Touch("a.tif");
  fs::create_directory(root + "/sub");
  fs::create_directory_symlink(root, root + "/loop");
  fs::create_symlink(root + "/a.tif", root + "/link.tif");
  std::vector<platform::DirectoryEntry> entries;
  ASSERT_TRUE(platform::ListDirectory(root, entries));
  // Keyed by name because the listing comes in the system's order, which the test must not depend
  // on.
  std::map<std::string, platform::DirectoryEntry::Kind> kinds;
  for (const auto& e : entries) kinds[e.name] = e.kind;
  using K = platform::DirectoryEntry::Kind;
  EXPECT_EQ(kinds, (std::map<std::string, K>{{"a.tif", K::File}, {"sub", K::Directory}, {"loop", K::Link},
                                             {"link.tif", K::Link}}));
  EXPECT_TRUE(platform::IsRealDirectory(root + "/sub"));
  EXPECT_FALSE(platform::IsRealDirectory(root + "/loop"));
  // A link in place of the folder itself is refused, so a listed tree never loops.
  std::vector<platform::DirectoryEntry> none;
  EXPECT_FALSE(platform::ListDirectory(root + "/loop", none));
  EXPECT_FALSE(platform::ListDirectory(root + "/missing", none));
}

TEST(DirectoryPaths, JoinAndLocalForm) {
  EXPECT_EQ(platform::JoinPath("/hot", "a.tif"), "/hot/a.tif");
  EXPECT_EQ(platform::JoinPath("/hot/", "a.tif"), "/hot/a.tif");
  EXPECT_EQ(platform::ToLocalPath("/hot/in"), "/hot/in");
  EXPECT_EQ(platform::ToLocalPath(".\\hot\\in"), "hot/in");
}

TEST_F(DirectoryTest, CanonicalPathResolvesDotsAndLinks) {
  fs::create_directory(root + "/in");
  fs::create_directory_symlink(root + "/in", root + "/alias");
  std::string real, viaDots, viaLink;
  // The expected paths are built on the canonical root, as the temporary folder may itself be
  // reached through a link.
  ASSERT_TRUE(platform::CanonicalPath(root, real));
  ASSERT_TRUE(platform::CanonicalPath(root + "/in/../in/.", viaDots));
  ASSERT_TRUE(platform::CanonicalPath(root + "/alias", viaLink));
  EXPECT_EQ(viaDots, real + "/in");
  EXPECT_EQ(viaLink, real + "/in");
  std::string missing = "unchanged";
  EXPECT_FALSE(platform::CanonicalPath(root + "/nothing", missing));
  EXPECT_EQ(missing, "unchanged");
}

TEST_F(DirectoryTest, ExclusiveLockFailsWhileAnotherHolderLocksTheFile) {
  Touch("job.tif");
  const std::string path = root + "/job.tif";
  EXPECT_TRUE(platform::TryExclusiveFileLock(path));
  const int holder = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  // A flock belongs to the open file, not to the process, so this descriptor counts as another
  // holder even on the same thread. The call blocks, so it would hang here if the first probe had
  // kept its lock.
  ASSERT_EQ(::flock(holder, LOCK_SH), 0);
  EXPECT_FALSE(platform::TryExclusiveFileLock(path));
  ::close(holder);
  EXPECT_TRUE(platform::TryExclusiveFileLock(path));
  EXPECT_FALSE(platform::TryExclusiveFileLock(root + "/missing.tif"));
}

TEST_F(DirectoryTest, WatchSeesChangesInFoldersMadeAfterItStarted) {
  platform::DirectoryWatch watch;
  ASSERT_TRUE(watch.Valid());
  ASSERT_TRUE(watch.AddTree(root));
  EXPECT_EQ(platform::WaitOne(watch, 0, false).status, platform::WaitStatus::Timeout);

  fs::create_directories(root + "/late");
  ASSERT_TRUE(Signalled(watch));  // the new folder is watched from here on
  EXPECT_EQ(watch.WatchCount(), 2u);
  Touch("late/plate.tif");
  EXPECT_TRUE(Signalled(watch));
  fs::remove(root + "/late/plate.tif");
  EXPECT_TRUE(Signalled(watch));
}

TEST_F(DirectoryTest, WatchHasNoLimitOnTheNumberOfFolders) {
  for (int i = 0; i < 80; ++i) fs::create_directories(root + "/f" + std::to_string(i) + "/deep");
  fs::create_directory_symlink(root, root + "/f0/back");  // not followed
  platform::DirectoryWatch watch;
  ASSERT_TRUE(watch.AddTree(root));
  // f0 to f79 with a deep folder in each make 160, and root makes 161.
  EXPECT_EQ(watch.WatchCount(), 161u);
  Touch("f79/deep/last.sdf");
  EXPECT_TRUE(Signalled(watch));
  EXPECT_FALSE(watch.AddTree(root + "/missing"));
}

}  // namespace
