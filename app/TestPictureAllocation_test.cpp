// The test-picture reader allocates nothing a lying header asks for: this program replaces
// operator new to record the largest allocation while a picture is read.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "app/Error.h"
#include "app/TestPictureBitmap.h"
#include "tests/support/TestEnvironment.h"

namespace {
std::atomic<bool> g_recording{false};
std::atomic<size_t> g_largest{0};
}  // namespace

void* operator new(size_t size) {
  if (g_recording.load() && size > g_largest.load()) g_largest = size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The replaced new takes its memory from malloc, so free is the matching release.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

TEST(TestPictureAllocation, AHeaderClaimingHugePixelsInASmallFileAllocatesNothingBig) {
  TestEnvironment env;
  // 14 + 40 + 1024 header bytes and 4 pixel bytes; the header claims 16384 x 16384.
  std::string b(1082, '\0');
  auto put32 = [&b](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
  };
  b[0] = 'B';
  b[1] = 'M';
  put32(10, 1078);
  put32(14, 40);
  put32(18, 16384);
  put32(22, 16384);
  b[26] = 1;
  b[28] = 8;
  for (int i = 0; i < 256; ++i) b[54 + 4 * i] = b[55 + 4 * i] = b[56 + 4 * i] = static_cast<char>(i);
  const std::string path = env.Dir() + "/huge.bmp";
  TestEnvironment::WriteFile(path, b);

  int32_t code = 0;
  g_largest = 0;
  g_recording = true;
  try {
    TestPictureBitmap bitmap(path);
  } catch (const Error& e) {
    code = e.GetCode();
  }
  g_recording = false;
  EXPECT_EQ(code, 1912);
  EXPECT_LT(g_largest.load(), size_t{1} << 20);
}
