// HeadJobBench: one real scrolling head (its hardware manager and APIs idle: projector,
// trigger card, XY drive and focus switched off by the registry) on an Interbus memory
// bus with simulated drives, the real judges, a raw strip-viewer socket as the viewer's
// destination and "EXPOSUREREADY0" published; Expose plays the machine's exposure
// thread for one job while a producer function fills the image FIFO. A gtest fixture
// for tests only (header-only).
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/LogFile.h"
#include "app/RegistryAccess.h"
#include "heads/ScrollingExposureHead.h"
#include "heads/judges/FlatbedPinsInterface.h"
#include "heads/judges/ImageJudge.h"
#include "heads/judges/SetPosJudge.h"
#include "pellucidcom/CPellucidSender.h"
#include "pellucidcom/PellucidRecords.h"
#include "platform/Clock.h"
#include "platform/NamedEvents.h"
#include "strips/DataStripFifo.h"
#include "tests/support/FakeTextRasterizer.h"
#include "tests/support/HeadTestSetup.h"
#include "tests/support/StripViewerPeer.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/ScrollingHeadTestParts.h"

namespace headjob {

using headtest::Root;

inline const std::string kHeads = Root() + "Heads\\";
inline const std::string kHeadKey = kHeads + "FirstHead\\";

inline bool Reported(int32_t code, const std::string& part, uint32_t level) {
  for (const Error& e : TestEnvironment::ListEntries(code))
    if (e.GetInfo().find(part) != std::string::npos && e.GetLevel() == level) return true;
  return false;
}
inline bool Reported(int32_t code) { return !TestEnvironment::ListEntries(code).empty(); }

// One column of image rows at X index x (pixels across) from row y0, rows high.
inline DataStrip Column(int32_t x, int32_t y0, int32_t rows) {
  DataStrip d;
  d.firstImagePixel = PixelPoint{y0, x};
  d.validLines = rows;
  d.kind = DataStrip::kKindData;
  d.imageBytes = 8;  // counted by the FIFO, so the deployer sees data arrive
  return d;
}
inline DataStrip EndStrip() {
  DataStrip d;
  d.lastStrip = true;
  d.hasCorrection = true;
  return d;
}

// One viewer record: values 1 to 5 (strips: x, step start, step end, image start, image end).
struct ViewerRecord {
  uint8_t type, flags, channel;
  int32_t x, y1, y2, y3, y4;
};

// Every record viewer got until the sender has been quiet for 500 ms.
inline std::vector<ViewerRecord> ReceiveViewerRecords(StripViewerPeer& viewer) {
  std::vector<ViewerRecord> out;
  // The sender works off its queue on a thread of its own: on a loaded machine it may
  // still hold records when the job has ended.
  if (CPellucidSender* sender = CPellucidSender::GetInstance()) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sender->QueuedRecords() > 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (;;) {
    // Silence this long ends the records; a loaded machine can hold the sender's thread
    // back for well over half a second.
    const StripViewerPeer::Bytes datagram = viewer.Receive(3000);
    if (datagram.empty()) return out;
    for (const StripViewerPeer::Bytes& b : StripViewerPeer::Split(datagram)) {
      MSGDATA m;
      std::copy(b.begin(), b.end(), m.bytes);
      out.push_back({m.Type(), m.Flags(), m.Channel(), m.Value(1), m.Value(2), m.Value(3), m.Value(4), m.Value(5)});
    }
  }
}

class HeadJobTest : public ::testing::Test {
 protected:
  HeadJobTest() {
    headtest::WriteLampHead(0);
    headtest::WriteIdleApis(0);
    ready = std::make_shared<platform::Event>(platform::Event::Reset::Auto);
    platform::PublishNamedEvent("EXPOSUREREADY0", ready);
    CPellucidSender::SetDestination("127.0.0.1", viewer.Port());
  }

  // Machine time runs factor times as fast as real time from now on.
  void RunClock(int64_t factor = 20) {
    clockRunner = std::thread([this, factor] {
      while (running) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        env.Clock().Advance(factor);
      }
    });
  }
  ~HeadJobTest() override {
    head.reset();
    running = false;
    if (clockRunner.joinable()) clockRunner.join();
    platform::WithdrawNamedEvent("EXPOSUREREADY0");
  }

  ScrollingExposureHead& Make(FlatbedPinsInterface* flatbed = nullptr) {
    ScrollingHeadParts parts = headtest::TestHeadParts(pacer, rig.idleCan, &rig.driveX, &rig.driveY, &setPosJudge, &imageJudge);
    parts.hwBounds.readyForExposureMs = 30000;  // machine time: 1.5 s of real time at RunClock's 20x
    parts.jobInfoRasterizer = [] { return std::make_unique<FakeTextRasterizer>(); };
    head = std::make_unique<ScrollingExposureHead>(0, rig.Engine(), flatbed, nullptr, std::move(parts));
    return *head;
  }

  // A TIFF-like job: 10 um pixels, image 10240 x 7680 um, 10 ms light.
  EXPOSUREJOBSTRUCT Job() {
    EXPOSUREJOBSTRUCT job;
    job.jobID = 31;
    std::snprintf(job.fileName, sizeof job.fileName, "%s", "plate.tif");
    job.isSbx = EXPOSUREJOBSTRUCT::kFileKindOther;
    job.splitMode = EXPOSUREJOBSTRUCT::kOneHeadAtIndex;
    job.allocatedHeads = EXPOSUREJOBSTRUCT::kWholeJob;
    job.headSelection = EXPOSUREJOBSTRUCT::kFirstHead;
    job.frameLines = 768;
    job.framePixels = 1024;
    job.plateRect = RECT{0, 290000, 290000, 0};
    job.jobRect = RECT{10000, 120000, 80000, 20000};
    job.jobRectPixel = RECT{0, 10000, 7000, 0};
    PLATETYPEBLOCK& p = job.plateTypeBlock[0];
    p.lightTime = 10.0f;
    p.imageWidth = 10240;
    p.imageHeight = 7680;
    return job;
  }

  // The machine's steps before the start of a job: the head's parameters, a new image
  // FIFO (this->fifo), the pre-condition and its thread's end.
  void Prepare(EXPOSUREJOBSTRUCT job) {
    ScrollingExposureHead& h = *head;
    h.InitHeadParamsForJob(job);
    fifo = std::make_unique<DataStripFifo>(50, 20000000, "Imagebuffer FIFO");
    fifo->SetWaitForDataPollMs(5);
    h.ResetErrorCode();
    h.DoPreCondition(job, fifo.get());
    h.WaitForPreConditionThread();
  }

  // The machine's exposure of one job on the head; the producer side is fill, run on
  // its own thread. False when "EXPOSUREREADY0" was not set within the bound.
  bool Expose(EXPOSUREJOBSTRUCT job, const std::function<void(DataStripFifo&)>& fill, int64_t boundMs = 20000) {
    ScrollingExposureHead& h = *head;
    Prepare(job);
    std::thread producer([&] { fill(*fifo); });
    h.StartExposure();
    const bool done = platform::WaitOne(*ready, boundMs, false).status == platform::WaitStatus::Object;
    h.FinishExposure();
    h.EndExposure(8);
    h.WaitForEndExposure();
    producer.join();
    return done;
  }

  static void Put(DataStripFifo& f, const std::vector<DataStrip>& strips, bool end = true) {
    for (const DataStrip& d : strips) {
      DataStrip* slot = nullptr;
      if (f.GetWriteSlot(false, &slot) != fifo::kOk) return;
      *slot = d;
      f.CommitWrite();
    }
    if (end) f.SetEndOfData();
  }

  // Every record the viewer got until the sender has been quiet for 500 ms.
  std::vector<ViewerRecord> ViewerRecords() { return ReceiveViewerRecords(viewer); }

  std::string StripLog() {
    std::ifstream in(LogFile::DailyPath("logs\\expStrip1.log", platform::GetClock().WallNow().day));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TestEnvironment env;
  platform::SteppingDrivePacer pacer{env.Clock()};
  headtest::HeadRig rig;
  SetPosJudge setPosJudge;
  ImageJudge imageJudge;
  StripViewerPeer viewer;
  std::shared_ptr<platform::Event> ready;
  std::unique_ptr<DataStripFifo> fifo;
  std::unique_ptr<ScrollingExposureHead> head;
  std::atomic<bool> running{true};
  std::thread clockRunner;
};

}  // namespace headjob
