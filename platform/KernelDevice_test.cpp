// The kernel-device table and the last-error contract of the device calls, over a small
// back-end that echoes requests and keeps a device file in memory.
#include "platform/KernelDevice.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/LastError.h"

namespace platform {
namespace {

constexpr uint32_t kEcho = 0x100;     // out = in
constexpr uint32_t kFailing = 0x104;  // fails with EIO

// The device file's contents, 64 zero bytes, held outside the device so that a test can look at
// them directly and several opens see the same bytes.
struct FileState {
  std::vector<std::byte> bytes = std::vector<std::byte>(64);
};

class MemoryDevice final : public KernelDevice {
 public:
  explicit MemoryDevice(std::shared_ptr<FileState> state) : state_(std::move(state)) {}

 protected:
  uint32_t DoIoControl(uint32_t code, std::span<const std::byte> in, std::span<std::byte> out,
                       uint32_t& bytesReturned) override {
    if (code == kFailing) return EIO;
    // An echo needs room for the whole input; a smaller out is refused before anything is copied.
    if (code != kEcho || out.size() < in.size()) return EINVAL;
    std::memcpy(out.data(), in.data(), in.size());
    bytesReturned = static_cast<uint32_t>(in.size());
    return 0;
  }
  uint32_t DoReadAt(uint64_t offset, std::span<std::byte> buffer, uint32_t& bytesRead) override {
    if (offset > state_->bytes.size()) return EINVAL;
    // Cuts a read at the end of the file. An offset of exactly 64 passes the check above and gives
    // a successful read of 0 bytes.
    const size_t n = std::min(buffer.size(), state_->bytes.size() - offset);
    std::memcpy(buffer.data(), state_->bytes.data() + offset, n);
    bytesRead = static_cast<uint32_t>(n);
    return 0;
  }
  uint32_t DoWriteAt(uint64_t offset, std::span<const std::byte> buffer, uint32_t& bytesWritten) override {
    if (offset + buffer.size() > state_->bytes.size()) return ENOSPC;
    std::memcpy(state_->bytes.data() + offset, buffer.data(), buffer.size());
    bytesWritten = static_cast<uint32_t>(buffer.size());
    return 0;
  }

 private:
  // Shared with the opener and the test, so the bytes outlive whichever of them ends first.
  std::shared_ptr<FileState> state_;
};

// The lambda holds its own reference to state, and each open makes a new MemoryDevice over the
// same bytes.
KernelDeviceOpener OpenerOf(std::shared_ptr<FileState> state) {
  return [state](uint32_t&) { return std::make_unique<MemoryDevice>(state); };
}

TEST(KernelDeviceTest, UnregisteredNameDoesNotOpen) {
  // Clears what an earlier test on this thread left, so the code checked below must come from this
  // open.
  SetLastError(0);
  EXPECT_EQ(OpenKernelDevice("\\\\.\\NoSuchCard"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND_CODE);
}

TEST(KernelDeviceTest, RegisteredDeviceOpensIgnoringCaseAndMovesBytes) {
  auto state = std::make_shared<FileState>();
  KernelDeviceRegistration reg("\\\\.\\TestCardA", OpenerOf(state));
  ASSERT_TRUE(reg.Registered());
  // Differs from the registered name in case only; both fold to the same table key.
  std::unique_ptr<KernelDevice> dev = OpenKernelDevice("\\\\.\\TESTCARDa");
  ASSERT_NE(dev, nullptr);

  const uint32_t word = 0xA1B2C3D4;
  uint32_t echoed = 0;
  // Starts at a wrong count, so the 4 below must have been written by the call.
  uint32_t n = 99;
  ASSERT_TRUE(dev->IoControl(kEcho, std::as_bytes(std::span(&word, 1)), std::as_writable_bytes(std::span(&echoed, 1)), n));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(echoed, word);

  ASSERT_TRUE(dev->WriteAt(8, std::as_bytes(std::span(&word, 1)), n));
  EXPECT_EQ(n, 4u);
  uint32_t back[2] = {7, 7};
  // Reads bytes 4 to 11: the first word was never written and is still 0, the second is the one
  // just stored at 8. The sevens show that both were really overwritten.
  ASSERT_TRUE(dev->ReadAt(4, std::as_writable_bytes(std::span(back)), n));
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(back[0], 0u);
  EXPECT_EQ(back[1], word);
  // A short read is not a failure: the count says how much came.
  ASSERT_TRUE(dev->ReadAt(60, std::as_writable_bytes(std::span(back)), n));
  // From 60 only 64 - 60 = 4 of the 8 bytes asked for are left.
  EXPECT_EQ(n, 4u);
}

// Takes one failure through IoControl and one through WriteAt; for both, the back-end's errno
// value must arrive unchanged as the last error and the count must drop from 99 to 0.
TEST(KernelDeviceTest, BackEndFailuresBecomeTheLastError) {
  auto state = std::make_shared<FileState>();
  KernelDeviceRegistration reg("\\\\.\\TestCardB", OpenerOf(state));
  std::unique_ptr<KernelDevice> dev = OpenKernelDevice("\\\\.\\TestCardB");
  ASSERT_NE(dev, nullptr);
  uint32_t out = 0;
  uint32_t n = 99;
  SetLastError(0);
  EXPECT_FALSE(dev->IoControl(kFailing, {}, std::as_writable_bytes(std::span(&out, 1)), n));
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(EIO));
  EXPECT_EQ(n, 0u);
  const uint32_t words[4] = {1, 2, 3, 4};
  n = 99;
  // 16 bytes at 56 would end at 72, past the 64 the file holds; the back-end refuses the whole
  // write and does not shorten it as it does a read.
  EXPECT_FALSE(dev->WriteAt(56, std::as_bytes(std::span(words)), n));
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(ENOSPC));
  EXPECT_EQ(n, 0u);
}

// The name is found here, so the error has to be the opener's own EBUSY and not the table's
// file-not-found code.
TEST(KernelDeviceTest, RefusingOpenerSetsItsError) {
  KernelDeviceRegistration reg("\\\\.\\TestCardC", [](uint32_t& error) -> std::unique_ptr<KernelDevice> {
    error = EBUSY;
    return nullptr;
  });
  SetLastError(0);
  EXPECT_EQ(OpenKernelDevice("\\\\.\\TestCardC"), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<uint32_t>(EBUSY));
}

// Follows one name through its life: taken by a, refused to b despite the different case, still
// a's after b ends, and free once a ends. The device opened in between is kept past the
// registration to show that it does not depend on the table.
TEST(KernelDeviceTest, NameIsTakenOnceAndFreedWithItsRegistration) {
  auto first = std::make_shared<FileState>();
  auto second = std::make_shared<FileState>();
  std::unique_ptr<KernelDevice> kept;
  {
    KernelDeviceRegistration a("\\\\.\\TestCardD", OpenerOf(first));
    ASSERT_TRUE(a.Registered());
    {
      KernelDeviceRegistration b("\\\\.\\testcardd", OpenerOf(second));
      EXPECT_FALSE(b.Registered());
      EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS_CODE);
    }
    // The refused registration's end must not take the first one's name away.
    kept = OpenKernelDevice("\\\\.\\TestCardD");
    ASSERT_NE(kept, nullptr);
  }
  EXPECT_EQ(OpenKernelDevice("\\\\.\\TestCardD"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND_CODE);
  // A device opened before stays usable, and it was the first back-end's.
  const uint32_t word = 5;
  uint32_t n = 0;
  EXPECT_TRUE(kept->WriteAt(0, std::as_bytes(std::span(&word, 1)), n));
  // The low byte of word comes first on a little-endian machine, so byte 0 holds the 5.
  EXPECT_EQ(first->bytes[0], std::byte{5});
  // The refused opener was never used, so its file is untouched.
  EXPECT_EQ(second->bytes[0], std::byte{0});
}

}  // namespace
}  // namespace platform
