// Hostile SBX and SDF files whose words would size huge buffers or endless record lists
// are refused before anything is sized from them. The program replaces operator new to
// record the largest request made while a reader is constructed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "strips/jobfiles/OpenFileList.h"
#include "strips/jobfiles/SBXSource.h"
#include "strips/jobfiles/SDFFileReader.h"
#include "tests/support/JobFileTestSupport.h"
#include "tests/support/SbxSdfFixtures.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ThrownError.h"

namespace {
std::atomic<size_t> gLargestRequest{0};

void* Allocate(size_t bytes) {
  size_t seen = gLargestRequest.load(std::memory_order_relaxed);
  while (bytes > seen && !gLargestRequest.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
  }
  if (void* p = std::malloc(bytes != 0 ? bytes : 1)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t bytes) { return Allocate(bytes); }
void* operator new[](size_t bytes) { return Allocate(bytes); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

constexpr size_t kMostBytes = 64 * 1024;

class SbxSdfHostileTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(OpenFileList::Instance().Snapshot().empty()); }

  // The code the reader threw on bytes written as name, and the largest request made
  // while it ran.
  struct Outcome {
    int32_t code = 0;
    size_t largest = 0;
  };
  template <class Reader>
  Outcome Read(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = env.Dir() + "/" + name;
    EXPECT_TRUE(fixtures::WriteBytes(path, bytes));
    EXPOSUREJOBSTRUCT job = JobForFile(path);
    gLargestRequest = 0;
    const std::optional<Error> e = Thrown([&] { Reader reader(&job, true); });
    Outcome outcome{e ? e->GetCode() : 0, gLargestRequest.load()};
    return outcome;
  }

  TestEnvironment env;
};

TEST_F(SbxSdfHostileTest, WordsThatWouldSizeHugeBuffersAreRefused) {
  SbxShape sbx;  // W x H / 8 = 2^35, which 32 bits hold as 0: a 108-byte file would match
  sbx.lines = 1 << 28;
  sbx.imageCount = 1;
  sbx.sizeChange = 16;

  constexpr uint32_t kFirst = 4 + 72;
  SdfRecordShape small;
  small.length = 120;
  SdfShape counted;  // 200 bytes
  counted.records = {small};
  counted.stripCount = 0xFFFFFFFF;
  SdfShape two;
  two.records = {SdfRecordShape{}, SdfRecordShape{}};
  auto patched = [](const SdfShape& shape, size_t at, uint32_t word) {
    std::vector<uint8_t> bytes = SdfFileBytes(shape);
    fixtures::PutWord(bytes, at, word);
    return bytes;
  };
  SdfShape loop = two;
  loop.records[1].fields.nextRecordOffset = kFirst;
  loop.stripCount = 1000;

  struct Case {
    const char* name;
    std::function<Outcome()> read;
    int32_t code;
  } cases[] = {
      {"SBX W 2^28, H 1024, N 1", [&] { return Read<SBXSource>("wrap.sbx", SbxFileBytes(sbx)); }, 910},
      {"SDF stripCount 0xFFFFFFFF in 200 bytes",
       [&] {
         const std::vector<uint8_t> bytes = SdfFileBytes(counted);
         EXPECT_EQ(bytes.size(), 200u);
         return Read<SDFFileReader>("count.sdf", bytes);
       },
       908},
      {"SDF header length 0xFFFFFFF0", [&] { return Read<SDFFileReader>("header.sdf", patched(two, 0, 0xFFFFFFF0)); },
       908},
      {"SDF record length 0x7FFFFFFF",
       [&] { return Read<SDFFileReader>("record.sdf", patched(two, kFirst, 0x7FFFFFFF)); }, 908},
      {"SDF two-record loop", [&] { return Read<SDFFileReader>("loop.sdf", SdfFileBytes(loop)); }, 908},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = c.read();
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_LE(outcome.largest, kMostBytes);
  }
}

}  // namespace
