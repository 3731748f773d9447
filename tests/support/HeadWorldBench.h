// HeadWorldBench: real scrolling heads exposing real jobs in the simulated world. Each
// head has its own hardware manager and APIs: the trigger API on the world's simulated
// TR8 card, the XY drive API over the world's timed axes, the projector API on a formatter
// board simulator (127.0.0.11 for the first head, .12 for the second), the focus API on the
// simulated focus controller on a pseudo-terminal ("COM5", "COM6"; off when told). The job
// comes from JobJudgeSCR, its strips from the TIFF producer through the "Imagebuffer FIFO";
// Expose plays the machine's exposure thread. PlateFromBoards rebuilds what the boards
// showed where. The world's runner moves time at a multiple of real time (a ScaledClock).
// For tests and benchmarks (header-only; link orvix_heads, orvix_producers,
// orvix_sim_world, orvix_focus_sim, orvix_test_support).
#pragma once
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/HeadStatusTable.h"
#include "app/JobList.h"
#include "app/RegistryAccess.h"
#include "heads/ScrollingExposureHead.h"
#include "heads/judges/ImageJudge.h"
#include "heads/judges/JobJudgeSCR.h"
#include "heads/judges/SetPosJudge.h"
#include "platform/Clock.h"
#include "platform/DrivePacer.h"
#include "platform/NamedEvents.h"
#include "sim/focus/FocusControllerSim.h"
#include "sim/world/SimWorld.h"
#include "strips/DataStripFifo.h"
#include "strips/MemoryManager.h"
#include "strips/producers/StripProducer.h"
#include "tests/support/FakeMachine.h"
#include "tests/support/FormatterTestSupport.h"
#include "tests/support/HeadTestSetup.h"
#include "sim/world/MirrorFrame.h"
#include "sim/world/PlateFromBoards.h"
#include "tests/support/ScrollingHeadTestParts.h"
#include "tests/support/DrivenWorld.h"
#include "tests/support/SimWorldTestSupport.h"
#include "tests/support/StripPlateOracle.h"
#include "tests/support/TiffTestFiles.h"
#include "tests/support/XYDriveTestSetup.h"

namespace headworld {

using sim::world::SimWorld;
using testworld::DrivenWorld;

inline std::string Root(const std::string& relative) { return std::string(kRegistryRootKey) + relative; }

struct WorldOptions {
  int heads = 1;
  double factor = 1.0;      // multiple of real time the runner keeps
  int64_t stepUs = 1000;    // the runner's step
  int32_t encoderOffset = 5000;
  bool hashShown = true;    // the boards hash every shown window (off for benchmarks)
  bool focus = true;        // the focus controller on a pty; false: the focus API off
  // The plate type's frame on the plate that TiffJob gives each head block (um).
  int32_t frameWidthUm = 10240;
  int32_t frameHeightUm = 7680;
  // More registry values of a head, written after its own and before it is built.
  std::function<void(int head)> moreSettings;
};

// The plate of job with 2000 pixels and lines around its jobRect, placed as the heads place
// their frame (the frame in the settings, the job's first head block's frame on the plate):
// file pixel (row r, line l) of the clipped image lies in plate row r + 2000, column l + 2000.
inline PlateGeometry PlateAround(const EXPOSUREJOBSTRUCT& job) {
  PlateGeometry g;
  std::string error;
  const std::optional<sim::world::MirrorFrame> frame = sim::world::MirrorFrame::FromSettings(&error);
  if (!frame) throw std::runtime_error(error);
  frame->Place(g, job.plateTypeBlock[0].imageWidth, job.plateTypeBlock[0].imageHeight);
  g.originX = job.jobRect.left - 2000 * g.pixelPitch;
  g.originY = job.jobRect.bottom - 2000 * g.linePitch;
  g.rows = static_cast<uint32_t>((job.jobRect.right - job.jobRect.left + 4000 * g.pixelPitch) / g.pixelPitch);
  g.columns = static_cast<uint32_t>((job.jobRect.top - job.jobRect.bottom + 4000 * g.linePitch) / g.linePitch);
  g.lineSign = -1;  // mirror line k lies at headY - (k - middleLine) x linePitch
  return g;
}

// The plate that PlateAround's geometry g should rebuild of job: the file image clipped to
// the job's jobRectPixel, pixel (row r, line l) at plate row r + 2000, column l + 2000.
inline TiffImage PlateWanted(const TiffImage& image, const EXPOSUREJOBSTRUCT& job, const PlateGeometry& g) {
  const TiffImage clipped =
      Clipped(image, job.jobRectPixel.left, job.jobRectPixel.right, job.jobRectPixel.bottom, job.jobRectPixel.top);
  TiffImage want{g.columns, g.rows, std::vector<uint8_t>(static_cast<size_t>((g.columns + 7) / 8) * g.rows, 0)};
  for (uint32_t r = 0; r < clipped.height; ++r)
    for (uint32_t l = 0; l < clipped.width; ++l)
      if (clipped.Pixel(r, l)) want.Set(r + 2000, l + 2000);
  return want;
}

// What one run of Expose gave.
struct Outcome {
  bool ready = false;        // "EXPOSUREREADY<head>" set within the bound
  int32_t headError = 0;     // the head's error code after the job
  int32_t producerCode = -1;
};

class HeadWorld {
 public:
  explicit HeadWorld(const WorldOptions& options = {}) : options_(options) {
    HeadStatusTable::Instance().Reset();
    WriteJudgeSettings();
    for (int h = 0; h < options_.heads; ++h) {
      std::string slave;
      if (options_.focus) {
        focus_.push_back(std::make_unique<sim::FocusControllerSim>());
        std::string error;
        if (!focus_.back()->Start(&error)) throw std::runtime_error("focus controller simulator: " + error);
        slave = focus_.back()->SlavePath();
      }
      WriteHeadSettings(h, slave);
      if (options_.moreSettings) options_.moreSettings(h);
      const bool hash = options_.hashShown;
      auto board = fmttest::StartSimBoard(4, 0x4000000, h == 0 ? "127.0.0.11" : "127.0.0.12",
                                          [hash](sim::FormatterSimConfig& c) { c.board.hashShown = hash; });
      if (!board) throw std::runtime_error("formatter board simulator did not start");
      fmttest::PointProjectorAt(*board, h);
      boards_.push_back(std::move(board));
    }
    world_ = std::make_unique<DrivenWorld>(testworld::WorldOf(SimWorld::Cards::Tr8, options_.heads));
    for (int h = 0; h < options_.heads; ++h) {
      world_->SetEncoderOffset(h, options_.encoderOffset);
      world_->SetFormatterBoard(h, boards_[static_cast<size_t>(h)].get());
    }
    jobJudge_ = std::make_unique<JobJudgeSCR>();  // reads the settings written above
    world_->StartRunner(options_.factor, options_.stepUs);
    for (int h = 0; h < options_.heads; ++h) {
      ready_[static_cast<size_t>(h)] = std::make_shared<platform::Event>(platform::Event::Reset::Auto);
      platform::PublishNamedEvent("EXPOSUREREADY" + std::to_string(h), ready_[static_cast<size_t>(h)]);
      ScrollingHeadParts parts = headtest::TestHeadParts(platform::DrivePacer::Default(), rig_.idleCan,
                                                         &world_->DriveX(h), &world_->DriveY(h), &setPosJudge_,
                                                         &imageJudge_);
      parts.seams.machine = machine_.Ports();
      parts.hwBounds.readyForExposureMs = 30000;
      parts.hwBounds.projectorCancelMs = 2000;
      parts.hwBounds.otherCancelMs = 2000;
      heads_.push_back(std::make_unique<ScrollingExposureHead>(h, rig_.Engine(), nullptr, nullptr, std::move(parts)));
      ScrollingExposureHead& head = *heads_.back();
      head.SetMotorPower(true);
      head.SwitchHeadLogic(true);
      jobJudge_->RegisterHead(&head);
    }
  }

  ~HeadWorld() {
    production_.reset();
    heads_.clear();
    if (world_) world_->StopRunner();
    for (int h = 0; h < options_.heads; ++h) platform::WithdrawNamedEvent("EXPOSUREREADY" + std::to_string(h));
    world_.reset();
    boards_.clear();
    HeadStatusTable::Instance().Reset();
  }

  HeadWorld(const HeadWorld&) = delete;
  HeadWorld& operator=(const HeadWorld&) = delete;

  DrivenWorld& World() { return *world_; }
  sim::FormatterBoardSim& Board(int head = 0) { return *boards_.at(static_cast<size_t>(head)); }
  ScrollingExposureHead& Head(int head = 0) { return *heads_.at(static_cast<size_t>(head)); }
  // REQUIRES: the focus on.
  sim::FocusControllerSim& Focus(int head = 0) { return *focus_.at(static_cast<size_t>(head)); }
  JobJudgeSCR& JobJudge() { return *jobJudge_; }
  MemoryManager& Memory() { return memory_; }

  // A job record of the TIFF at path on a plate of width x height um whose bottom-left
  // corner is (left, bottom) (a dock of type 5 at its top-left corner).
  EXPOSUREJOBSTRUCT TiffJob(int32_t id, const std::string& path, int32_t left, int32_t bottom, int32_t width,
                            int32_t height, float lightTimeMs = 10.0f, uint16_t usedDMDLines = 0,
                            uint16_t firstDMDLine = 0) {
    RegistryAccess r;
    const std::string dock = Root("Area\\Dockings\\Dockpoint" + std::to_string(id) + "\\");
    r.WriteString(dock, "X[um]", std::to_string(left));
    r.WriteString(dock, "Y[um]", std::to_string(bottom + height));
    r.WriteDword(dock, "Type", 5);
    EXPOSUREJOBSTRUCT job;
    job.jobID = id;
    SetText(job.fileName, path);
    job.dockpoint = id;
    job.headSelection = EXPOSUREJOBSTRUCT::kFirstHead;
    job.frameLines = 768;
    job.framePixels = 1024;
    job.plateWidth = width;
    job.plateHeight = height;
    job.alignX = EXPOSUREJOBSTRUCT::kAlignLeft;
    job.alignY = EXPOSUREJOBSTRUCT::kAlignBottom;
    for (PLATETYPEBLOCK& b : job.plateTypeBlock) {
      b.imageWidth = options_.frameWidthUm;
      b.imageHeight = options_.frameHeightUm;
      b.lightTime = lightTimeMs;
      b.usedDMDLines = usedDMDLines;  // 0: from the light time (and the first line centred)
      b.firstDMDLine = firstDMDLine;
    }
    return job;
  }

  // The judge's allocation of the listed jobs; the first head's job of pass 0.
  std::optional<EXPOSUREJOBSTRUCT> Allocate(const std::vector<EXPOSUREJOBSTRUCT>& jobs, int head = 0) {
    JobList list;
    for (const EXPOSUREJOBSTRUCT& job : jobs) list.AddTail(job);
    if (!jobJudge_->RegisterJobList(list)) return std::nullopt;
    EXPOSUREJOBSTRUCT out;
    if (!jobJudge_->GetJobForHead(head, 0, out, false)) return std::nullopt;
    return out;
  }

  // The machine's exposure of job on one head: the head's parameters, the "Imagebuffer
  // FIFO" and the producer, the pre-condition, the producer's start, the start, the wait
  // for "EXPOSUREREADY<head>" (boundMs of machine time), the post-condition. between
  // runs on the test's thread while the job runs (after the start), e.g. to break a link.
  Outcome Expose(EXPOSUREJOBSTRUCT job, int64_t boundMs = 120000, const std::function<void()>& between = {},
                 int head = 0) {
    ScrollingExposureHead& h = Head(head);
    Outcome out;
    h.InitHeadParamsForJob(job);
    production_ = std::make_unique<StripProducer>(memory_);
    fifo_ = std::make_unique<DataStripFifo>(50, 64 * 1024 * 1024, "Imagebuffer FIFO");
    production_->RegisterExposureHead(head, job, fifo_.get());
    h.ResetErrorCode();
    h.DoPreCondition(job, fifo_.get());
    h.WaitForPreConditionThread();
    std::array<platform::Waitable*, 2> ends = {nullptr, nullptr};
    production_->SetExposerDebugOptions({ExposureHead::DebugOptionsOf(0), ExposureHead::DebugOptionsOf(1)});
    production_->StartProducer(ends);
    h.StartExposure();
    if (between) between();
    out.ready = platform::WaitOne(*ready_[static_cast<size_t>(head)], boundMs, false).status ==
                platform::WaitStatus::Object;
    h.FinishExposure();
    h.EndExposure(head == 0 ? 8 : 9);
    h.WaitForEndExposure();
    out.headError = h.GetErrorCode();
    if (!production_->IsIdle()) production_->StopProducers();
    for (platform::Waitable* end : ends)
      if (end != nullptr) platform::WaitOne(*end, 20000, false);
    production_.reset();
    fifo_.reset();
    return out;
  }

 private:
  static void WriteJudgeSettings() {
    RegistryAccess r;
    r.WriteDword(Root("Heads\\Screening\\Size\\"), "X[pixel]", 768);  // the job's frame lines
    r.WriteDword(Root("Heads\\Screening\\Size\\"), "Y[pixel]", 1024);  // and frame pixels
    const std::string d = Root("Heads\\Screening\\Displacement\\");
    r.WriteString(d, "ConnectedHeadDisplacement[pixel]", "0");
    r.WriteDword(d, "ShuffleDisplacementX[pixel]", 0);
    r.WriteDword(d, "ShuffleDisplacementY[pixel]", 0);
    r.WriteDword(d, "DisplacementX[pixel]", 0);
    r.WriteDword(d, "DisplacementY[pixel]", 0);
    r.WriteDword(Root("Heads\\Screening\\"), "Typing", 0);
    r.WriteDword(Root("Heads\\"), "AllowSmallJobDistance[bool]", 0);
    r.WriteDword(Root("Heads\\"), "UseSingleProducer[bool]", 0);
    r.WriteDword(Root("Heads\\Handshake\\"), "UseSimpleHandhake[bool]", 0);
    // One DataStrip per strip across empty stretches of any length.
    WriteTiffReaderSettings(/*ignoreEmptyLines=*/true, false, false, false);
  }

  // focusSlave: the focus controller's pty ("": focus off).
  static void WriteHeadSettings(int h, const std::string& focusSlave) {
    RegistryAccess r;
    headtest::WriteLampHead(h);
    // Strip waits 0; the projector (PointProjectorAt), the card, the XY drive and the
    // focus are switched on below.
    headtest::WriteIdleApis(h);
    const std::string key = Root("Heads\\" + HeadUnitKeyName(h));
    if (!focusSlave.empty()) {
      const std::string focus = key + "FocusControl\\";
      headtest::WriteFocusOnPty(focus, focusSlave, h == 0 ? "COM5" : "COM6");
      // The controller's parameter table as a machine lists it: one readable function.
      r.WriteString(focus + "ZDriveOverHeadPCParams\\5\\", "Name", "Gain");
      r.WriteDword(focus + "ZDriveOverHeadPCParams\\5\\", "CanRead[bool]", 1);
      r.WriteDword(focus + "ZDriveOverHeadPCParams\\5\\", "CanWrite[bool]", 0);
    }
    headtest::WriteWorldExposureApis(key);
    WriteXYDriveSettings(h, 0, 1);
  }

  const WorldOptions options_;
  FakeMachine machine_{1};
  std::vector<std::unique_ptr<sim::FormatterBoardSim>> boards_;
  std::vector<std::unique_ptr<sim::FocusControllerSim>> focus_;  // outlive the heads
  std::unique_ptr<DrivenWorld> world_;
  headtest::HeadRig rig_;
  SetPosJudge setPosJudge_;
  ImageJudge imageJudge_{machine_.Ports().statusLog};
  std::unique_ptr<JobJudgeSCR> jobJudge_;
  MemoryManager memory_;
  std::array<std::shared_ptr<platform::Event>, 2> ready_;
  std::vector<std::unique_ptr<ScrollingExposureHead>> heads_;
  std::unique_ptr<StripProducer> production_;
  std::unique_ptr<DataStripFifo> fifo_;
};

}  // namespace headworld
