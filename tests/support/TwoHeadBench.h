// TwoHeadBench: two real scrolling heads (first and second head, their hardware APIs
// switched off by the registry) on one Interbus memory bus with simulated drives, the
// real collision judge and an image judge whose wake-up confirmation a test can watch
// or leave out. Scripted deployers fill the heads' data slots and run the two-head check
// as the heads' deployer threads do, recording every strip released for deployment.
// ExposeBoth plays the machine's exposure thread for one job split between the heads,
// with the heads' real deployer threads fed by one producer function per head;
// DriveCollisions replays the drives' moves into the collision monitor. A gtest fixture
// for tests only (header-only).
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/RegistryAccess.h"
#include "heads/ScrollingExposureHead.h"
#include "heads/judges/ImageJudge.h"
#include "heads/judges/SetPosJudge.h"
#include "pellucidcom/CPellucidSender.h"
#include "tests/support/CollisionMonitor.h"
#include "platform/Clock.h"
#include "platform/NamedEvents.h"
#include "strips/DataStripFifo.h"
#include "tests/support/HeadTestSetup.h"
#include "tests/support/TestEnvironment.h"

namespace twohead {

// The image judge with a hook where the first head of a round has woken (the second then
// waits for its confirmation, so both heads' slots hold still) and a switch that leaves
// the confirmation out.
class ObservedImageJudge : public ImageJudge {
 public:
  std::function<void()> onWakeUp;
  std::atomic<bool> confirm{true};

 protected:
  void ConfirmWakeUp(uint64_t round) override {
    if (onWakeUp) onWakeUp();
    if (confirm) ImageJudge::ConfirmWakeUp(round);
  }
};

// One strip a scripted deployer handed to the hardware.
struct Deployed {
  int32_t slot;
  double x;
  double yMin, yMax;
  int32_t positionType;
  int32_t judgeMode;
  int32_t direction;
};

// One column of the script: a data strip at x over [yMin, yMax].
struct Column {
  double x;
  double yMin, yMax;
};

inline constexpr int32_t kSpeed = 20000;  // um/s, exposure and jump speed alike

class TwoHeadTest : public ::testing::Test {
 protected:
  TwoHeadTest() {
    headtest::HeadLayout lower;
    lower.axisY.min = "0";
    lower.axisY.max = "200000";
    headtest::HeadLayout upper;
    upper.axisY.min = "60000";
    upper.axisY.max = "300000";
    headtest::WriteLampHead(0, lower);
    headtest::WriteLampHead(1, upper);
    RegistryAccess r;
    for (int head : {0, 1}) {
      const std::string key = headtest::Root() + "Heads\\" + HeadUnitKeyName(head);
      r.WriteDword(key + "FocusControl\\", "MinDistanceToFix[um]", 2500);
      r.WriteDword(key + "FocusControl\\", "IsActive[bool]", 0);
      r.WriteDword(key + "FocusControl\\", "PrePosition[steps]", 25000);
      r.WriteString(key + "FocusControl\\", "Port", head == 0 ? "COM5" : "COM6");
      r.WriteDword(key + "Projector\\", "IsActive[bool]", 0);
      r.WriteDword(key + "Trigger\\", "IsActive[bool]", 0);
      r.WriteDword(key + "XYDrive\\", "IsActive[bool]", 0);
    }
    judge = std::make_unique<ObservedImageJudge>();
  }
  ~TwoHeadTest() override {
    for (auto& h : heads) h.reset();
    running = false;
    if (clockRunner.joinable()) clockRunner.join();
    for (int head : {0, 1})
      if (ready[static_cast<size_t>(head)]) platform::WithdrawNamedEvent("EXPOSUREREADY" + std::to_string(head));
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

  // "EXPOSUREREADY0" and "EXPOSUREREADY1" published.
  void PublishReadyEvents() {
    for (int head : {0, 1}) {
      ready[static_cast<size_t>(head)] = std::make_shared<platform::Event>(platform::Event::Reset::Auto);
      platform::PublishNamedEvent("EXPOSUREREADY" + std::to_string(head), ready[static_cast<size_t>(head)]);
    }
  }

  // The machine's exposure of one job index on both heads (jobs[h] for head h; each
  // head's producer is fill[h], run on a thread of its own). Returns for each head
  // whether its "EXPOSUREREADY" event was set within the bound.
  std::array<bool, 2> ExposeBoth(std::array<EXPOSUREJOBSTRUCT, 2> jobs,
                                 const std::array<std::function<void(DataStripFifo&)>, 2>& fill,
                                 int64_t boundMs = 20000) {
    judge->ResetEvents();
    for (int head : {0, 1}) {
      ScrollingExposureHead& h = Head(head);
      h.InitHeadParamsForJob(jobs[static_cast<size_t>(head)]);
      fifos[static_cast<size_t>(head)] = std::make_unique<DataStripFifo>(50, 20000000, "Imagebuffer FIFO");
      fifos[static_cast<size_t>(head)]->SetWaitForDataPollMs(5);
      h.ResetErrorCode();
      h.DoPreCondition(jobs[static_cast<size_t>(head)], fifos[static_cast<size_t>(head)].get());
    }
    for (int head : {0, 1}) Head(head).WaitForPreConditionThread();
    std::thread producers[2] = {std::thread([&] { fill[0](*fifos[0]); }), std::thread([&] { fill[1](*fifos[1]); })};
    for (int head : {0, 1}) Head(head).StartExposure();
    std::array<bool, 2> done{};
    for (int head : {0, 1})
      done[static_cast<size_t>(head)] =
          platform::WaitOne(*ready[static_cast<size_t>(head)], boundMs, false).status == platform::WaitStatus::Object;
    for (int head : {0, 1}) Head(head).FinishExposure();
    for (int head : {0, 1}) Head(head).EndExposure(8 + head);
    for (int head : {0, 1}) Head(head).WaitForEndExposure();
    for (std::thread& p : producers) p.join();
    return done;
  }

  ScrollingExposureHead& Make(int head) {
    ScrollingHeadParts parts;
    parts.seams.pacer = &pacer;
    parts.seams.can = &idleCan;
    parts.seams.threadEndMs = 2000;
    parts.seams.installMotor = [this, head](const std::string& axis, const std::string&) -> MotorXYInterface* {
      return &drives[static_cast<size_t>(head * 2 + (axis == "MotorX" ? 0 : 1))];
    };
    parts.setPosJudge = &setPosJudge;
    parts.imageJudge = judge.get();
    parts.hwBounds.projectorCancelMs = 200;
    parts.hwBounds.otherCancelMs = 200;
    parts.hwBounds.threadEndMs = 2000;
    parts.hwBounds.readyForExposureMs = 3000;
    heads[static_cast<size_t>(head)] =
        std::make_unique<ScrollingExposureHead>(head, Engine(), flatbed, nullptr, std::move(parts));
    return *heads[static_cast<size_t>(head)];
  }

  // Both heads made, each holding a job exposed by both heads in the same pass.
  void MakeBoth() {
    for (int head : {0, 1}) {
      ScrollingExposureHead& h = Make(head);
      EXPOSUREJOBSTRUCT job;
      job.jobID = 41 + head;
      job.isSbx = 0;  // no stepping widening: the ranges stay as scripted
      job.splitMode = EXPOSUREJOBSTRUCT::kBothHeadsAtIndex;
      job.plateRect = RECT{0, 300000, 300000, 0};
      job.jobRect = RECT{10000, 290000, 80000, 10000};
      for (PLATETYPEBLOCK& p : job.plateTypeBlock) {
        p.speed = kSpeed;
        p.lightTime = 10.0f;
        p.imageWidth = 10240;
        p.imageHeight = 7680;
      }
      h.TakeJob(job);
    }
  }

  ScrollingExposureHead& Head(int head) { return *heads[static_cast<size_t>(head)]; }

  static void FillColumn(ScrollingExposureHead& h, const Column& c, bool first) {
    ExposureStrip& s = h.Slots().Data();
    s.Clear();
    DataStrip d;
    d.stepStartY = d.imageStartY = c.yMin;
    d.stepEndY = d.imageEndY = c.yMax;
    d.imageBytes = 8;
    d.validLines = 10;
    d.exposureSpeed = d.jumpSpeed = kSpeed;
    s.AddDataStrip(d);
    s.xPos = c.x;
    s.linePitch = 10;
    s.positionType = first ? ExposureStrip::FIRST : ExposureStrip::MIDDLE;
  }
  // The job's last DataStrip alone in the data slot, where the last column ended.
  static void FillEnd(ScrollingExposureHead& h, const Column& last) {
    ExposureStrip& s = h.Slots().Data();
    s.Clear();
    DataStrip d;
    d.lastStrip = true;
    d.stepStartY = d.stepEndY = last.yMax;
    d.exposureSpeed = d.jumpSpeed = kSpeed;
    s.AddDataStrip(d);
    s.xPos = last.x;
    s.linePitch = 10;
    s.positionType = ExposureStrip::LAST;
  }

  // What a head's deployer does with its columns: each closed strip is checked (again
  // while the judge put a blind strip before it) and a released strip is deployed. The
  // Error of a check ends the run and is kept.
  struct Run {
    std::vector<Deployed> deployed;
    int32_t checks = 0;
    int32_t error = 0;
    std::string info;
  };
  void Deploy(ScrollingExposureHead& h, const std::vector<Column>& columns, Run& run) {
    auto take = [&](int32_t slot) {
      ExposureStrip& s = h.Slots().Slot(slot);
      run.deployed.push_back({slot, s.xPos, s.GetMinYPos(), s.GetMaxYPos(), s.positionType, s.judgeMode, s.direction});
      s.Clear();
    };
    try {
      bool go = true;
      for (size_t k = 0; go; ++k) {
        h.Slots().Data().Clear();
        if (k < columns.size())
          FillColumn(h, columns[k], k == 0);
        else if (k == columns.size())
          FillEnd(h, columns.back());
        do {
          ++run.checks;
          go = judge->CheckMoveConnected(h, false);
          ExposureStrip& released = h.Slots().Position();
          if (released.judgeState == 3) {
            if ((released.positionType & ExposureStrip::FIRST) != 0) take(5);
            take(h.Slots().PositionIndex());
          }
        } while (go && h.Slots().Consumer().judgeMode == 2);
        if (k > columns.size() + 4) {
          run.error = -1;  // the pair never finished
          return;
        }
      }
    } catch (const Error& e) {
      run.error = e.GetCode();
      run.info = e.GetInfo();
      ++failedRuns;
      judge->SignalHead(true);
    }
  }

  // The four drives' positions (X and Y of the first head, then of the second).
  std::array<double, 4> DrivePositionsNow() {
    std::array<double, 4> p{};
    for (size_t i = 0; i < drives.size(); ++i) p[i] = drives[i].GetCurrentPos();
    return p;
  }
  // The collision monitor over the drives' moves so far: each head's moves in the order
  // its drives were given them, each straight from where its drive stood (start: the
  // positions before the first move); the heads start every strip together, so their
  // n-th Y moves run at once and an X move runs alone. "" when the heads' rectangles
  // never met and the first head's top never rose above the second's. REQUIRES: both
  // heads made and as many Y moves on one head as on the other.
  std::string DriveCollisions(const std::array<double, 4>& start) {
    struct Given {
      std::chrono::steady_clock::time_point at;
      size_t drive;
      double position;
    };
    std::array<std::vector<Given>, 2> moves;  // per head, in the order given
    for (size_t i = 0; i < drives.size(); ++i)
      for (const MotorDriveSim::Move& m : drives[i].Moves()) moves[i / 2].push_back({m.at, i, m.position});
    for (std::vector<Given>& list : moves)
      std::stable_sort(list.begin(), list.end(), [](const Given& a, const Given& b) { return a.at < b.at; });
    collision::CollisionMonitor monitor(collision::BodyOf(Head(0)), collision::BodyOf(Head(1)));
    std::array<double, 4> at = start;
    sim::world::SimWorld::DrivePositions p;
    p.heads = 2;
    auto feed = [&] {
      p.x = {at[0], at[2]};
      p.y = {at[1], at[3]};
      monitor.Feed(p);
      p.us += 1000;
    };
    feed();
    std::array<size_t, 2> next{0, 0};
    auto isY = [](const Given& g) { return g.drive % 2 == 1; };
    for (;;) {
      for (size_t h : {0u, 1u})
        for (; next[h] < moves[h].size() && !isY(moves[h][next[h]]); ++next[h]) {
          at[moves[h][next[h]].drive] = moves[h][next[h]].position;
          feed();
        }
      bool moved = false;
      for (size_t h : {0u, 1u})
        if (next[h] < moves[h].size()) {
          at[moves[h][next[h]].drive] = moves[h][next[h]].position;
          ++next[h];
          moved = true;
        }
      if (!moved) break;
      feed();
    }
    return monitor.Findings();
  }

  IOEngine& Engine() {
    if (!engine) engine = std::make_unique<IOEngine>(FieldBuses{bus, nullptr});
    return *engine;
  }

  TestEnvironment env;
  platform::SteppingDrivePacer pacer{env.Clock()};
  std::shared_ptr<MemoryFieldBus> bus = std::make_shared<MemoryFieldBus>("Interbus");
  std::unique_ptr<IOEngine> engine;
  CanBusManager idleCan;
  std::array<MotorDriveSim, 4> drives;  // X and Y of the first head, then of the second
  SetPosJudge setPosJudge;
  FlatbedPinsInterface* flatbed = nullptr;  // the pins the heads see (set before Make)
  std::unique_ptr<ObservedImageJudge> judge;
  std::array<std::unique_ptr<ScrollingExposureHead>, 2> heads;
  std::array<std::shared_ptr<platform::Event>, 2> ready;
  std::array<std::unique_ptr<DataStripFifo>, 2> fifos;
  std::atomic<bool> running{true};
  std::atomic<int> failedRuns{0};  // scripted runs that ended with an Error
  std::thread clockRunner;
};

}  // namespace twohead
