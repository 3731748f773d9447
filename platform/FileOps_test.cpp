#include "platform/FileOps.h"

#include <gtest/gtest.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Whole reads are gathered from short ones and stop at the end of the file; reads at an
// offset leave the file position where it was.
TEST_F(FileOpsTest, FullReadsGatherShortOnesAndStopAtTheEnd) {
  struct ShortReads : FaultyFileOps {
    ssize_t Read(int fd, void* buffer, size_t bytes) override {
      return FileOps::Read(fd, buffer, std::min<size_t>(bytes, 3));
    }
    ssize_t ReadAt(int fd, void* buffer, size_t bytes, uint64_t offset) override {
      return FileOps::ReadAt(fd, buffer, std::min<size_t>(bytes, 3), offset);
    }
  } ops;
  Write(here + "/job.sdf", "0123456789");
  const int fd = platform::OpenForSequentialRead(here + "/job.sdf");
  ASSERT_GE(fd, 0);
  uint64_t size = 0;
  ASSERT_TRUE(platform::GetOpenFileSize(fd, size));
  EXPECT_EQ(size, 10u);
  char bytes[16] = {};
  EXPECT_EQ(platform::ReadFully(fd, bytes, 4), 4);
  EXPECT_EQ(std::string(bytes, 4), "0123");
  EXPECT_EQ(platform::ReadFullyAt(fd, bytes, 7, 2), 7);
  EXPECT_EQ(std::string(bytes, 7), "2345678");
  EXPECT_EQ(platform::ReadFullyAt(fd, bytes, 16, 8), 2);  // short only at the end
  EXPECT_EQ(platform::ReadFullyAt(fd, bytes, 4, 1u << 20), 0);
  EXPECT_EQ(platform::ReadFully(fd, bytes, 16), 6);  // on from where the first read stopped
  EXPECT_EQ(std::string(bytes, 6), "456789");
  EXPECT_EQ(platform::ReadFullyAt(fd, bytes, 4, ~uint64_t{0}), -1);
  EXPECT_EQ(platform::GetLastError(), static_cast<uint32_t>(EINVAL));
  EXPECT_TRUE(platform::CloseFile(fd));
  EXPECT_EQ(platform::ReadFully(fd, bytes, 4), -1);
  EXPECT_FALSE(platform::GetOpenFileSize(fd, size));
  EXPECT_EQ(platform::GetLastError(), static_cast<uint32_t>(EBADF));
}

// The status of an open file tells a plain file from a folder; whole writes go through
// the seam and stop at its first failure.
TEST_F(FileOpsTest, OpenStatusAndWholeWrites) {
  Write(here + "/a.bmp", "BM");
  const int file = platform::GetFileOps().Open(here + "/a.bmp", O_RDWR | O_APPEND, 0);
  const int folder = platform::GetFileOps().Open(here, O_RDONLY | O_DIRECTORY, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(folder, 0);
  platform::FileStatus status;
  ASSERT_TRUE(platform::GetOpenFileStatus(file, status));
  EXPECT_TRUE(status.IsRegularFile());
  EXPECT_EQ(status.size, 2u);
  ASSERT_TRUE(platform::GetOpenFileStatus(folder, status));
  EXPECT_FALSE(status.IsRegularFile());
  EXPECT_TRUE(status.isDirectory);
  {
    FaultyFileOps ops;
    ops.writeLimit = 6;
    EXPECT_TRUE(platform::WriteFully(file, "1234", 4));
    EXPECT_FALSE(platform::WriteFully(file, "5678", 4));
    EXPECT_EQ(platform::GetLastError(), static_cast<uint32_t>(ENOSPC));
  }
  EXPECT_EQ(Read(here + "/a.bmp"), "BM1234");
  EXPECT_TRUE(platform::CloseFile(file));
  EXPECT_TRUE(platform::CloseFile(folder));
  EXPECT_FALSE(platform::GetOpenFileStatus(file, status));
  EXPECT_EQ(platform::GetLastError(), static_cast<uint32_t>(EBADF));
}

// The standard streams are written with the system calls, whatever seam is installed.
TEST_F(FileOpsTest, StandardStreamsBypassTheSeam) {
  for (const int stream : {STDOUT_FILENO, STDERR_FILENO}) {
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const int saved = ::dup(stream);
    ASSERT_GE(saved, 0);
    ASSERT_GE(::dup2(pipeEnds[1], stream), 0);
    bool written = false;
    {
      FaultyFileOps ops;
      ops.writeLimit = 0;
      written = stream == STDOUT_FILENO ? platform::WriteAllToStandardOutput("line one\n")
                                        : platform::WriteAllToStandardError("line one\n");
    }
    ::dup2(saved, stream);
    ::close(saved);
    ::close(pipeEnds[1]);
    char got[32] = {};
    const ssize_t n = ::read(pipeEnds[0], got, sizeof got);
    ::close(pipeEnds[0]);
    EXPECT_TRUE(written) << stream;
    EXPECT_EQ(std::string(got, n > 0 ? static_cast<size_t>(n) : 0), "line one\n") << stream;
  }
}

TEST(FileOpsUmask, ModesLoseTheUmaskBitsAndTheUmaskStays) {
  const mode_t old = ::umask(022);
  EXPECT_EQ(platform::ModeUnderUmask(0666), 0644u);
  EXPECT_EQ(platform::ModeUnderUmask(0777), 0755u);
  ::umask(077);
  EXPECT_EQ(platform::ModeUnderUmask(0666), 0600u);
  EXPECT_EQ(::umask(old), 077u);
}

}  // namespace
