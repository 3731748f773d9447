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

#include <sys/file.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/LastError.h"
#include "platform/Process.h"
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

// The copies of moves across file systems that the folder holds now.
std::vector<std::string> MoveCopies(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(folder))
    if (platform::IsMoveCopyName(entry.path().filename().string())) found.push_back(entry.path().string());
  return found;
}

// A move of a 100 MB job file killed (SIGKILL) while it copies leaves its temporary copy;
// the next move into the folder removes it, and then only the whole file is there.
TEST_F(FileOpsTest, AMoveKilledWhileItCopiesLeavesOnlyTheWholeFileAfterTheNextStart) {
  const std::string helper = ORVIX_BINARY_DIR "/tests/support/movehelper/orvix-move-helper";
  std::string content(100u << 20, '\0');
  // A small /dev/shm (a container's) cannot take the file: then a folder beside the source,
  // the move forced to copy as across file systems.
  uint64_t shmFree = 0, shmTotal = 0;
  const std::string target =
      platform::GetDiskSpace(there, shmFree, shmTotal) && shmFree > 3 * content.size() ? there : here + "/target";
  fs::create_directories(target);
  const std::string from = here + "/big.tif", to = target + "/big.tif";
  for (size_t i = 0; i < content.size(); i += 4096) content[i] = static_cast<char>(i / 4096);
  Write(from, content);
  struct stat a {}, b {};
  ASSERT_EQ(::stat(here.c_str(), &a), 0);
  ASSERT_EQ(::stat(target.c_str(), &b), 0);
  const std::vector<std::string> move = a.st_dev == b.st_dev ? std::vector<std::string>{helper, from, to, "exdev"}
                                                             : std::vector<std::string>{helper, from, to};
  // Killed as soon as its copy shows; a kill that came after the copy was placed is tried again.
  std::vector<std::string> left;
  for (int attempt = 0; attempt < 5 && left.empty(); ++attempt) {
    fs::remove(to);
    std::unique_ptr<platform::Process> mover = platform::Process::Start(move);
    ASSERT_NE(mover, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (MoveCopies(target).empty() && mover->Running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    mover->Kill();
    int code = 0;
    ASSERT_TRUE(mover->Wait(30000, &code));
    if (code == 128 + SIGKILL && !fs::exists(to)) left = MoveCopies(target);
  }
  ASSERT_EQ(left.size(), 1u) << "no kill came while the move copied";
  EXPECT_LT(fs::file_size(left[0]), content.size() + 1);
  EXPECT_EQ(fs::file_size(from), content.size());  // the source stays whole

  platform::ProcessOptions capture;
  capture.captureOutput = true;
  std::unique_ptr<platform::Process> restart = platform::Process::Start(move, capture);
  ASSERT_NE(restart, nullptr);
  std::string output;
  while (restart->ReadOutput(output, 30000)) {
  }
  int code = -1;
  ASSERT_TRUE(restart->Wait(30000, &code));
  EXPECT_EQ(code, 0) << output;
  EXPECT_EQ(output, "removed " + left[0] + "\n");
  EXPECT_FALSE(fs::exists(from));
  EXPECT_TRUE(Read(to) == content) << "the moved file is not whole";
  EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);
}

// Only copies of ours that no running move holds are leftovers: a copy whose move still
// runs (its lock held), a folder and files of other names stay.
TEST_F(FileOpsTest, OnlyCopiesNoRunningMoveHoldsAreRemoved) {
  struct Entry {
    std::string name;
    bool folder;
    bool held;
    bool removed;
  };
  const std::string ours = std::string(platform::kMoveCopyPrefix);
  const Entry entries[] = {
      {ours + "job.tif.a1B2c3", false, false, true},
      {ours + "held.tif.d4E5f6", false, true, false},
      {ours + "folder.g7H8i9", true, false, false},
      {".job.tif.j0K1l2", false, false, false},      // not a name of ours
      {ours + "short", false, false, false},         // no temporary tail
      {"job.tif", false, false, false},
  };
  std::vector<int> locks;
  for (const Entry& e : entries) {
    const std::string path = there + "/" + e.name;
    if (e.folder) {
      fs::create_directory(path);
      continue;
    }
    Write(path, "part of a copy");
    if (!e.held) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    locks.push_back(fd);
  }
  std::vector<std::string> removed, kept;
  ASSERT_TRUE(platform::RemoveLeftoverMoveCopies(there, removed, &kept));
  EXPECT_EQ(removed, std::vector<std::string>{there + "/" + entries[0].name});
  EXPECT_TRUE(kept.empty());
  for (const Entry& e : entries) EXPECT_EQ(fs::exists(there + "/" + e.name), !e.removed) << e.name;
  for (int fd : locks) ::close(fd);
  // A copy that may not be removed is kept and named.
  FaultyFileOps ops;
  const std::string stuck = there + "/" + ours + "stuck.tif.m3N4o5";
  Write(stuck, "x");
  ops.unlinkErrno[stuck] = EACCES;
  removed.clear();
  ASSERT_TRUE(platform::RemoveLeftoverMoveCopies(there, removed, &kept));
  EXPECT_EQ(removed, std::vector<std::string>{there + "/" + entries[1].name});  // its move ended
  EXPECT_EQ(kept, std::vector<std::string>{stuck});
  EXPECT_FALSE(platform::RemoveLeftoverMoveCopies(there + "/none", removed));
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
