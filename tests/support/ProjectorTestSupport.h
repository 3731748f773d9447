// Test support of the projector API and its command layer (header-only, tests only):
// a fixture that runs a simulated formatter board on loopback, points a head's registry
// at it, builds the ProjectorAPI with its event set and strip FIFO, and gives the API a
// job without running an exposure; builders of strips and instruction lists.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/Error.h"
#include "app/ErrorList.h"
#include "app/HeadStatusTable.h"
#include "app/RegistryAccess.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/FormatterTestSupport.h"
#include "exposure_hw/ProjectorAPI.h"
#include "strips/RealFifoBufferForExposureStrips.h"

namespace projtest {

inline const std::string kRoot = kRegistryRootKey;
inline std::string HeadKey(int head = 0) { return kRoot + "Heads\\" + HeadUnitKeyName(head); }

// Bytes whose value tells their place, so a misplaced line shows.
inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> v(size);
  uint32_t x = seed * 2654435761u + 7;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>((x >> 24) | 1);  // never 0, so it never passes for a blank
  }
  return v;
}

// A DataStrip of g image lines (pattern seed) with the Y range a head steps over.
inline DataStrip MakeDataStrip(int g, uint32_t seed, double y0 = 0.0) {
  DataStrip d;
  d.validLines = g;
  if (g > 0) {
    const std::vector<uint8_t> bytes = Pattern(static_cast<size_t>(g) * 128, seed);
    d.image = MakePlainStripImage(g * 128);
    std::memcpy(d.image.get(), bytes.data(), bytes.size());
    d.imageBytes = g * 128;
    d.imageStartY = y0;
    d.imageEndY = y0 + g * 10.0;
  }
  d.stepStartY = y0;
  d.stepEndY = y0 + (g + 768) * 10.0;
  d.exposureSpeed = 100000;
  return d;
}

inline void AddBumpImage(DataStrip& d, int unit, uint32_t seed) {
  BumpImage& b = d.bumpImage[unit - 2];
  const std::vector<uint8_t> bytes = Pattern(static_cast<size_t>(d.validLines) * 128, seed);
  b.image = MakePlainStripImage(d.validLines * 128);
  std::memcpy(b.image.get(), bytes.data(), bytes.size());
  b.imageBytes = d.validLines * 128;
}

inline ExposureStrip MakeStrip(int direction, const std::vector<int>& lines, int firstLine = 0, int lineCount = 768,
                               int32_t positionType = ExposureStrip::MIDDLE) {
  ExposureStrip s;
  s.direction = direction;
  s.firstDMDLine = static_cast<uint16_t>(firstLine);
  s.usedDMDLines = static_cast<uint16_t>(lineCount);
  s.positionType = positionType;
  double y = 0.0;
  uint32_t seed = 1;
  for (int g : lines) {
    s.AddDataStrip(MakeDataStrip(g, seed++, y));
    y += (g + 768) * 10.0;
  }
  return s;
}

// An 8-bit bottom-up Windows bitmap with the grey palette; pixel(x, y) with y = 0 the top row.
inline std::string MakeBitmap(int32_t width, int32_t height, const std::function<uint8_t(int, int)>& pixel) {
  auto put16 = [](std::string& b, size_t at, uint16_t v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>(v >> 8);
  };
  auto put32 = [](std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  const uint32_t row = (static_cast<uint32_t>(width) + 3) & ~3u;
  const uint32_t offset = 14 + 40 + 1024;
  std::string b(offset + row * static_cast<uint32_t>(height), '\0');
  b[0] = 'B';
  b[1] = 'M';
  put32(b, 2, static_cast<uint32_t>(b.size()));
  put32(b, 10, offset);
  put32(b, 14, 40);
  put32(b, 18, static_cast<uint32_t>(width));
  put32(b, 22, static_cast<uint32_t>(height));
  put16(b, 26, 1);
  put16(b, 28, 8);
  put32(b, 34, row * static_cast<uint32_t>(height));
  for (int i = 0; i < 256; ++i) b[54 + 4 * i] = b[55 + 4 * i] = b[56 + 4 * i] = static_cast<char>(i);
  for (int y = 0; y < height; ++y) {
    const size_t stored = offset + static_cast<size_t>(height - 1 - y) * row;
    for (int x = 0; x < width; ++x) b[stored + x] = static_cast<char>(pixel(x, y));
  }
  return b;
}

inline bool ListHas(int32_t code, const std::string& part, uint32_t level = 0) {
  for (const Error& e : TestEnvironment::ListEntries(code))
    if (e.GetInfo().find(part) != std::string::npos && (level == 0 || (e.GetLevel() & level) != 0)) return true;
  return false;
}

inline bool Signalled(platform::Waitable* w, int64_t ms = 5000) {
  return platform::WaitOne(*w, ms, false).status == platform::WaitStatus::Object;
}

class ProjectorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    HeadStatusTable::Instance().Reset();
    // Uploads go in large pieces: the tests look at the memory, not at the piece size.
    RegistryAccess().WriteDword(HeadKey() + "Projector\\", "UploadBlockSize", 0x100000);
  }
  void TearDown() override {
    api.reset();
    board.reset();
    HeadStatusTable::Instance().Reset();
  }

  // A board of the type on 127.0.0.11 with ephemeral ports; the head's registry points at
  // it. triggerCard: whether the head has a trigger card (else the board triggers itself).
  void StartBoard(int type, uint64_t memory = 0, bool triggerCard = true,
                  const std::function<void(sim::FormatterSimConfig&)>& tweak = {}) {
    board = fmttest::StartSimBoard(type, memory, "127.0.0.11", tweak);
    ASSERT_TRUE(board);
    const sim::FormatterPorts p = board->BoundPorts();
    RegistryAccess reg;
    const std::string key = HeadKey() + "Projector\\";
    reg.WriteDword(key, "IsActive[bool]", 1);
    reg.WriteString(key, "IP-Address", "127.0.0.11");
    reg.WriteDword(key, "CommandPort", p.command);
    reg.WriteDword(key, "DataPort", p.data);
    reg.WriteDword(key, "MessagePort", p.message);
    reg.WriteDword(HeadKey() + "Trigger", "IsActive[bool]", triggerCard ? 1 : 0);
  }
  void Simulated() { RegistryAccess().WriteDword(HeadKey() + "Projector\\", "IsActive[bool]", 0); }
  void SetDebug(const char* name, uint32_t value) { RegistryAccess().WriteDword(HeadKey() + "DebugOptions\\", name, value); }

  void Make() {
    api = std::make_unique<ProjectorAPI>(0, &fifo, events);
    if (board) {
      hw().Connect();
      ASSERT_TRUE(hw().IsConnected());
      board->ClearReceivedFrames();
    }
  }
  ProjectorHw& hw() { return api->GetProjectorHw(); }
  HwAPI& base() { return *api; }

  // The API takes the job as an exposure would (its threads run the update pre-condition
  // and an empty strip list), then is reset, so the test can call the Upd_ and Cmd_
  // operations itself.
  void PrimeJob(const EXPOSUREJOBSTRUCT& job) {
    fifo.FinishProducer();
    ASSERT_TRUE(api->DoPreCondition(job));
    ASSERT_TRUE(Signalled(events->hUpdReady.get())) << "update side of the empty exposure";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (base().GetStatus() != HwStatus::Idle && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(base().GetStatus(), HwStatus::Idle);
    ASSERT_TRUE(api->ResetForNextExposure());
    fifo.Reset();
    if (board) board->ClearReceivedFrames();
    ErrorList::Instance().Clear();
  }

  static EXPOSUREJOBSTRUCT Job(int kind, const std::string& overlay = "") {
    EXPOSUREJOBSTRUCT job;
    job.jobID = 41;
    job.isSbx = kind;
    SetText(job.fileName, "job.tif");
    SetText(job.plateTypeBlock[0].overlayName, overlay);
    return job;
  }

  // The records the upload queued, oldest first (taken out of the FIFO).
  std::vector<FORMATTERSTARTDATA> TakeRecords() {
    std::vector<FORMATTERSTARTDATA> out;
    auto& f = api->StartDataFifo();
    FORMATTERSTARTDATA* r = nullptr;
    while (f.Get(true, &r) == fifo::kOk) {
      out.push_back(*r);
      f.Release();
    }
    return out;
  }

  std::vector<uint8_t> Memory(sim::MemorySpace space, uint64_t address, size_t size) {
    std::vector<uint8_t> v(size);
    board->Board().CopyOut(space, address, v.data(), v.size());
    return v;
  }
  std::vector<KZ_INSTRUCTION> Records(sim::MemorySpace space, uint64_t address, size_t count) {
    std::vector<KZ_INSTRUCTION> v(count);
    board->Board().CopyOut(space, address, reinterpret_cast<uint8_t*>(v.data()), count * sizeof(KZ_INSTRUCTION));
    return v;
  }
  std::vector<uint32_t> Words(uint64_t ddrAddress, size_t count) {
    std::vector<uint32_t> v(count);
    board->Board().CopyOut(sim::MemorySpace::Ddr, ddrAddress, reinterpret_cast<uint8_t*>(v.data()), count * 4);
    return v;
  }

  TestEnvironment env;
  RealFifoBufferForExposureStrips fifo{8, "Projector"};
  std::shared_ptr<HwEventSet> events = std::make_shared<HwEventSet>("FirstHead\\projectorAPI\\");
  std::unique_ptr<sim::FormatterBoardSim> board;
  std::unique_ptr<ProjectorAPI> api;
};

}  // namespace projtest
