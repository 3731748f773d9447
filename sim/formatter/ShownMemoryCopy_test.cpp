// What a board gives its shown-window observer: each window's fresh lines only, from which
// a ShownMemoryCopy reads back every window as the board showed it, whatever the memory
// does between triggers (a window scrolling either way, memory written inside and ahead of
// the shown window, a window across the memory's end or off the line grid, a blank window
// between the image's, a cut); a scrolling window gives one line a trigger; the hash is
// taken when asked and is that of the window's bytes.
#include "sim/formatter/ShownMemoryCopy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fmt = sim::fmt;
using sim::FormatterBoardModel;
using sim::MemorySpace;

constexpr uint32_t kMemory = 1u << 20;
constexpr uint32_t kList = 0xF0000;  // the address list, away from the images
constexpr uint32_t kLine = 128;

fmt::Frame Command(uint16_t command, uint32_t w0 = 0, uint32_t w1 = 0, uint32_t w2 = 0) {
  fmt::Frame f;
  f.command = command;
  f.word[0] = w0;
  f.word[1] = w1;
  f.word[2] = w2;
  return f;
}

std::vector<uint8_t> Random(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 rng(seed);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng() % 3 == 0 ? rng() : 0);
  return bytes;
}

// A type-4 board of 1 MiB whose unit 1 shows lineCount lines from startLine at the listed
// addresses, one a trigger; its observer keeps what it is given.
struct Board {
  Board(const std::vector<uint32_t>& images, uint32_t startLine, uint32_t lineCount, bool hash = true) {
    sim::FormatterBoardConfig config;
    config.memorySize = kMemory;
    config.hashShown = hash;
    std::string error;
    EXPECT_TRUE(config.Validate(&error)) << error;
    model = std::make_unique<FormatterBoardModel>(config);
    const std::vector<uint8_t> image = Random(kList, 5);
    model->CopyIn(MemorySpace::Ddr, 0, image.data(), image.size());
    std::vector<uint8_t> list((images.size() + 1) * 4);
    for (size_t i = 0; i < images.size(); ++i) fmt::PutU32(list.data() + 4 * i, images[i]);
    fmt::PutU32(list.data() + 4 * images.size(), fmt::kListEnd);
    model->CopyIn(MemorySpace::Ddr, kList, list.data(), list.size());
    model->HandleCommand(Command(fmt::cmd::kSetStripParam, 1, lineCount << 16 | startLine, kList));
    model->HandleCommand(Command(fmt::cmd::kSetRunMode, 1));
    model->HandleCommand(Command(fmt::cmd::kExposureRun));
    Observe();
  }
  void Observe() {
    copy = std::make_unique<sim::ShownMemoryCopy>();
    model->SetShownObserver([this](const sim::ShownLines& e, const sim::ShownMemory& memory) {
      copy->Take(memory);
      const uint8_t* lines = copy->Window(memory, e.lineCount);
      rebuilt.assign(lines, lines + size_t{e.lineCount} * kLine);
      lit = memory.lit;
      for (const sim::ShownMemory::Lines& l : memory.fresh) given += l.bytes;
    });
  }
  // One trigger; what the window showed, read from the memory before it.
  std::vector<uint8_t> Trigger() {
    const BoardStateView v = View();
    std::vector<uint8_t> shown(size_t{v.count} * kLine);
    model->CopyOut(MemorySpace::Ddr, v.image, shown.data(), shown.size());
    rebuilt.clear();
    model->Trigger();
    return shown;
  }
  struct BoardStateView {
    uint32_t image, count;
  };
  BoardStateView View() const {
    const sim::BoardState s = model->State();
    const uint32_t count = std::min(s.units[1].lineCount, fmt::kDmdLines - std::min(s.units[1].startLine, fmt::kDmdLines));
    uint8_t entry[4];
    model->CopyOut(MemorySpace::Ddr, s.units[1].cursor, entry, 4);
    return {fmt::GetU32(entry), count};
  }

  std::unique_ptr<FormatterBoardModel> model;
  std::unique_ptr<sim::ShownMemoryCopy> copy;
  std::vector<uint8_t> rebuilt;
  bool lit = false;
  size_t given = 0;
};

struct Case {
  const char* name;
  std::vector<uint32_t> images;
  uint32_t startLine, lineCount;
  // Before trigger i: what the host does to the board (writes, a cut).
  std::function<void(Board&, size_t i)> between;
};

std::vector<uint32_t> Scroll(uint32_t from, int step, int count) {
  std::vector<uint32_t> images;
  for (int i = 0; i < count; ++i) images.push_back(static_cast<uint32_t>(int64_t{from} + int64_t{step} * i));
  return images;
}

void Write(Board& b, uint32_t address, size_t size, uint32_t seed) {
  const std::vector<uint8_t> bytes = Random(size, seed);
  b.model->CopyIn(MemorySpace::Ddr, address, bytes.data(), bytes.size());
}

TEST(ShownMemoryCopyTest, EveryWindowIsReadBackAsItWasShown) {
  const std::vector<Case> cases = {
      {"scrolling up a line a trigger", Scroll(0x20000, -128, 12), 0, 768, {}},
      {"scrolling down a line a trigger", Scroll(0x20000, 128, 12), 0, 768, {}},
      {"part of the mirrors, two lines a trigger", Scroll(0x40000, 256, 10), 100, 200, {}},
      {"the host writes ahead of the window", Scroll(0x10000, 128, 10), 0, 768,
       [](Board& b, size_t i) { Write(b, 0x10000 + (768 + static_cast<uint32_t>(i)) * kLine, 4 * kLine, 30 + i); }},
      {"the host writes inside the shown window", Scroll(0x10000, 128, 10), 0, 768,
       [](Board& b, size_t i) { Write(b, 0x10000 + 300 * kLine + static_cast<uint32_t>(i) * 40, 200, 50 + i); }},
      {"across the memory's end and beyond it",
       [] {
         std::vector<uint32_t> images = Scroll(kMemory - 300 * kLine, 128, 8);
         images.push_back(3 * kMemory - 100 * kLine);  // the memory repeats above its size
         return images;
       }(),
       0, 768,
       [](Board& b, size_t) { Write(b, 0, 64 * kLine, 70); }},
      {"off the line grid", Scroll(0x30008, 128, 8), 0, 768,
       [](Board& b, size_t i) { Write(b, 0x30000 + (400 + static_cast<uint32_t>(i)) * kLine + 4, 8, 90 + i); }},
      {"a blank window between the image's", {0x50000, 0x80000, 0x50080, 0x80000, 0x50100, 0x80000}, 0, 768,
       [](Board& b, size_t i) {
         if (i == 0) b.model->CopyIn(MemorySpace::Ddr, 0x80000, std::vector<uint8_t>(768 * kLine).data(), 768 * kLine);
       }},
      {"a cut and a new observer", Scroll(0x20000, 128, 8), 0, 768,
       [](Board& b, size_t i) {
         if (i == 4) b.model->RestartGiving([&b] { b.copy = std::make_unique<sim::ShownMemoryCopy>(); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Board b(c.images, c.startLine, c.lineCount);
    for (size_t i = 0; i < c.images.size(); ++i) {
      if (c.between) c.between(b, i);
      const std::vector<uint8_t> shown = b.Trigger();
      ASSERT_EQ(b.rebuilt.size(), shown.size()) << "trigger " << i;
      EXPECT_TRUE(b.rebuilt == shown) << "trigger " << i << " is not read back as shown";
      EXPECT_EQ(b.lit, std::any_of(shown.begin(), shown.end(), [](uint8_t v) { return v != 0; })) << i;
      const sim::ShownLines entry = b.model->Shown().back();
      EXPECT_EQ(entry.hash, fmt::Fnv1a(shown.data(), shown.size())) << "trigger " << i;
    }
  }
}

TEST(ShownMemoryCopyTest, AScrollingWindowGivesALineATriggerAndNoHashUnlessAsked) {
  Board b(Scroll(0x20000, 128, 20), 0, 768, false);
  b.Trigger();
  EXPECT_EQ(b.given, 768u * kLine);  // the first window whole
  for (int i = 1; i < 20; ++i) {
    b.given = 0;
    const std::vector<uint8_t> shown = b.Trigger();
    EXPECT_EQ(b.given, kLine) << "trigger " << i;
    EXPECT_TRUE(b.rebuilt == shown) << "trigger " << i;
  }
  for (const sim::ShownLines& e : b.model->Shown()) EXPECT_EQ(e.hash, 0u);
  // Back over lines it gave: nothing new, unless written since.
  Board back({0x20000, 0x20080, 0x20000, 0x20000}, 0, 768);
  back.Trigger();
  back.given = 0;
  back.Trigger();
  back.Trigger();
  EXPECT_EQ(back.given, kLine);
  Write(back, 0x20000 + 10 * kLine, 1, 7);
  back.given = 0;
  EXPECT_TRUE(back.Trigger() == back.rebuilt);
  EXPECT_EQ(back.given, kLine);
}

// Lit bytes only where the window's edge lines lie outside it do not light the window.
TEST(ShownMemoryCopyTest, AWindowOffTheGridIsLitOnlyByItsOwnBytes) {
  Board b({0x60040, 0x60040}, 767, 1);
  b.model->CopyIn(MemorySpace::Ddr, 0x60000, std::vector<uint8_t>(4 * kLine).data(), 4 * kLine);
  const uint8_t one = 1;
  b.model->CopyIn(MemorySpace::Ddr, 0x6003F, &one, 1);  // just before the window
  b.model->CopyIn(MemorySpace::Ddr, 0x600C0, &one, 1);  // just after it
  b.Trigger();
  EXPECT_FALSE(b.lit);
  b.model->CopyIn(MemorySpace::Ddr, 0x600BF, &one, 1);  // its last byte
  b.Trigger();
  EXPECT_TRUE(b.lit);
}

}  // namespace
