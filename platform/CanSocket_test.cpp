#include "platform/CanSocket.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/LastError.h"

namespace {

using platform::CanSocket;

TEST(CanSocket, NamesThatCannotBeAnInterfaceAreRefusedBeforeTheKernel) {
  for (const char* name : {"", "a/b", "can 0", "can0\n", "abcdefghijklmnop", "../can0"}) {
    platform::SetLastError(0);
    CanSocket::OpenStep failed = CanSocket::OpenStep::None;
    EXPECT_EQ(CanSocket::Open(name, 100, &failed), nullptr) << name;
    EXPECT_EQ(failed, CanSocket::OpenStep::Name) << name;
    EXPECT_EQ(platform::GetLastError(), static_cast<uint32_t>(EINVAL)) << name;
  }
}

// Without CAN in the kernel the socket step fails; with it, the interface lookup.
TEST(CanSocket, AnUnknownInterfaceFailsWithTheStepAndTheSystemError) {
  platform::SetLastError(0);
  CanSocket::OpenStep failed = CanSocket::OpenStep::None;
  EXPECT_EQ(CanSocket::Open("orvixcan9", 100, &failed), nullptr);
  EXPECT_TRUE(failed == CanSocket::OpenStep::Socket || failed == CanSocket::OpenStep::Interface);
  if (failed == CanSocket::OpenStep::Interface) {
    EXPECT_EQ(platform::GetLastError(), static_cast<uint32_t>(ENODEV));
  }
  EXPECT_NE(platform::GetLastError(), 0u);
  EXPECT_EQ(CanSocket::Open("orvixcan9", 100), nullptr) << "the step is optional";
}

// Two sockets on a virtual CAN interface: frames of every kind cross, the receiver's
// waitable is signalled while one waits, invalid frames are refused.
TEST(CanSocket, FramesCrossAVirtualInterface) {
  auto sender = CanSocket::Open("vcan0", 100);
  auto receiver = CanSocket::Open("vcan0", 100);
  if (!sender || !receiver) GTEST_SKIP() << "no vcan0 on this machine";

  platform::CanFrame standard = platform::CanFrame::Make(0x181, reinterpret_cast<const uint8_t*>("\x01\x02\x03"), 3);
  platform::CanFrame extended;
  extended.id = 0x1ABCDEF;
  extended.extended = true;
  extended.dlc = 8;
  extended.data = {1, 2, 3, 4, 5, 6, 7, 8};
  platform::CanFrame remote;
  remote.id = 0x701;
  remote.rtr = true;
  remote.dlc = 1;
  for (const platform::CanFrame& frame : {standard, extended, remote}) {
    ASSERT_EQ(sender->Send(frame), CanSocket::SendResult::Sent);
    ASSERT_EQ(platform::WaitOne(*receiver, 2000, false).status, platform::WaitStatus::Object);
    platform::CanFrame got;
    ASSERT_TRUE(receiver->TryReceive(got));
    EXPECT_TRUE(got == frame);
  }
  platform::CanFrame none;
  EXPECT_FALSE(receiver->TryReceive(none));
  EXPECT_FALSE(sender->TryReceive(none)) << "own frames are not looped back";

  platform::CanFrame tooLong = standard;
  tooLong.id = 0x800;
  EXPECT_EQ(sender->Send(tooLong), CanSocket::SendResult::Failed);
  EXPECT_EQ(platform::GetLastError(), static_cast<uint32_t>(EINVAL));
  EXPECT_EQ(receiver->SkippedCount(), 0u);
}

}  // namespace
