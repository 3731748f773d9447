#include "platform/FileOps.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/LastError.h"
#include "tests/support/FaultyFileOps.h"

namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

class FileOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string local = (fs::temp_directory_path() / "orvix-fileops-XXXXXX").string();
    std::string shm = "/dev/shm/orvix-fileops-XXXXXX";
    ASSERT_NE(::mkdtemp(local.data()), nullptr);
    ASSERT_NE(::mkdtemp(shm.data()), nullptr);
    here = local;
    there = shm;
  }
  void TearDown() override {
    fs::remove_all(here);
    fs::remove_all(there);
  }
  std::string here, there;
};

// A copy across file systems keeps the content and the permission bits, and only a
// completed copy replaces nothing and removes the source.
TEST_F(FileOpsTest, ACopyAcrossKeepsContentAndMode) {
  FaultyFileOps ops;
  const std::string from = here + "/job.tif";
  Write(from, std::string(150000, 'j'));
  ASSERT_EQ(::chmod(from.c_str(), 0640), 0);
  ops.exdevFrom = from;  // another file system even where the test folders share one
  ASSERT_TRUE(platform::MoveFileEx(from, there + "/job.tif", platform::MOVEFILE_COPY_ALLOWED));
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(Read(there + "/job.tif"), std::string(150000, 'j'));
  struct stat st {};
  ASSERT_EQ(::stat((there + "/job.tif").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  // Onto an existing file: refused without the replace flag, the copy taken back.
  Write(from, "new");
  EXPECT_FALSE(platform::MoveFileEx(from, there + "/job.tif", platform::MOVEFILE_COPY_ALLOWED));
  EXPECT_EQ(platform::GetLastError(), static_cast<uint32_t>(EEXIST));
  EXPECT_EQ(Read(from), "new");
  EXPECT_EQ(Read(there + "/job.tif"), std::string(150000, 'j'));
  ASSERT_TRUE(platform::MoveFileEx(from, there + "/job.tif",
                                   platform::MOVEFILE_COPY_ALLOWED | platform::MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(Read(there + "/job.tif"), "new");
  EXPECT_EQ(std::distance(fs::directory_iterator(there), fs::directory_iterator()), 1);
}

TEST_F(FileOpsTest, FoldersAndSequentialReads) {
  EXPECT_EQ(platform::FolderOf("/a/b/c.tif"), "/a/b");
  EXPECT_EQ(platform::FolderOf("c.tif"), ".");
  EXPECT_EQ(platform::FolderOf("/c.tif"), "/");
  EXPECT_TRUE(platform::IsDirectory(here));
  EXPECT_FALSE(platform::IsDirectory(here + "/none"));
  Write(here + "/job.sbx", "KZ2");
  const int fd = platform::OpenForSequentialRead(here + "/job.sbx");
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(platform::CloseFile(fd));
  EXPECT_LT(platform::OpenForSequentialRead(here + "/none.sbx"), 0);
  EXPECT_EQ(platform::GetLastError(), static_cast<uint32_t>(ENOENT));
  EXPECT_TRUE(platform::DeleteFile(here + "/job.sbx"));
  EXPECT_FALSE(platform::DeleteFile(here + "/job.sbx"));
}

}  // namespace
