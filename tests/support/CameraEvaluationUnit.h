// CameraEvaluationUnit: the least simulated peer of the camera alignment test, the
// evaluation unit behind the alignment tester's points, as rules over a memory bus
// (header-only, tests only): StatusCameraBusy for busyMs after each rising TestStart or
// TestStep of either camera; after a TestStart falls, StatusProcessing of that camera
// for processingMs, then ResultOK (unless the rules say never). Update(now) applies the
// rules at a clock time and records every edge it sees; PlantPacer calls it at the start
// of each sleep and at every millisecond it passes, so the unit sees an output at the
// clock time it was set and answers in clock time as the tester waits.
//
// Wire: outputs node 9 (TestStart1 bit 1, TestStep1 bit 2, TestStart2 bit 3, TestStep2
// bit 4), inputs node 10 (ResultOK1 1, StatusProcessing1 2, ResultOK2 3,
// StatusProcessing2 4, StatusCameraOnline 5, StatusCameraBusy 6).
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "fieldio/MemoryFieldBus.h"
#include "platform/Clock.h"
#include "platform/DrivePacer.h"
#include "tests/support/FlatbedRegistry.h"

class CameraEvaluationUnit {
 public:
  static constexpr int32_t kOutNode = 9;
  static constexpr int32_t kInNode = 10;

  struct Rules {
    int64_t busyMs = 250;
    int64_t processingMs = 300;
    bool resultOK = true;        // false: ResultOK never comes
    bool busyStuck = false;      // StatusCameraBusy stays on
    bool processingStuck = false;  // StatusProcessing stays on once it came
  };
  struct Edge {
    int64_t at;
    std::string what;  // "TestStart1 on", "TestStep2 off", ...
    bool operator==(const Edge&) const = default;
  };

  static int32_t StartBit(int camera) { return 2 * camera - 1; }
  static int32_t StepBit(int camera) { return 2 * camera; }
  static int32_t ResultBit(int camera) { return 2 * camera - 1; }
  static int32_t ProcessingBit(int camera) { return 2 * camera; }
  static constexpr int32_t kOnlineBit = 5;
  static constexpr int32_t kBusyBit = 6;

  // The tester's points under "IO-Config\", for cameras 1 and 2; busy: with
  // StatusCameraBusy.
  static void WritePoints(bool busy = true) {
    const std::string out = "Automation\\AlignmentTester\\Out";
    const std::string in = "Automation\\AlignmentTester\\In";
    for (int c = 1; c <= 2; ++c) {
      const std::string n = std::to_string(c);
      flatbedtest::WriteDigital(out, "TestStart" + n, true, kOutNode, StartBit(c));
      flatbedtest::WriteDigital(out, "TestStep" + n, true, kOutNode, StepBit(c));
      flatbedtest::WriteDigital(in, "ResultOK" + n, false, kInNode, ResultBit(c));
      flatbedtest::WriteDigital(in, "StatusProcessing" + n, false, kInNode, ProcessingBit(c));
    }
    flatbedtest::WriteDigital(in, "StatusCameraOnline", false, kInNode, kOnlineBit);
    if (busy) flatbedtest::WriteDigital(in, "StatusCameraBusy", false, kInNode, kBusyBit);
  }

  CameraEvaluationUnit(MemoryFieldBus& bus, Rules rules) : bus_(bus), rules_(rules) {
    bus_.SetInput(kInNode, kOnlineBit, true);
  }

  void Update(int64_t now) {
    std::lock_guard lock(mutex_);
    bool busy = rules_.busyStuck;
    for (int c = 1; c <= 2; ++c) {
      Camera& cam = cameras_[c - 1];
      const bool start = bus_.GetOutput(kOutNode, StartBit(c));
      const bool step = bus_.GetOutput(kOutNode, StepBit(c));
      const std::string n = std::to_string(c);
      if (start != cam.start) {
        edges_.push_back({now, "TestStart" + n + (start ? " on" : " off")});
        if (start) {
          busyUntil_ = now + rules_.busyMs;
          bus_.SetInput(kInNode, ResultBit(c), false);
        } else {
          cam.processingUntil = now + rules_.processingMs;
          cam.processing = true;
        }
      }
      if (step != cam.step) {
        edges_.push_back({now, "TestStep" + n + (step ? " on" : " off")});
        if (step) busyUntil_ = now + rules_.busyMs;
      }
      cam.start = start;
      cam.step = step;
      if (cam.processing && now >= cam.processingUntil && !rules_.processingStuck) {
        cam.processing = false;
        if (rules_.resultOK) bus_.SetInput(kInNode, ResultBit(c), true);
      }
      bus_.SetInput(kInNode, ProcessingBit(c), cam.processing);
    }
    bus_.SetInput(kInNode, kBusyBit, busy || now < busyUntil_);
  }

  std::vector<Edge> Edges() {
    std::lock_guard lock(mutex_);
    return edges_;
  }
  // The times of one edge, in order.
  std::vector<int64_t> Times(const std::string& what) {
    std::vector<int64_t> times;
    for (const Edge& e : Edges())
      if (e.what == what) times.push_back(e.at);
    return times;
  }

 private:
  struct Camera {
    bool start = false;
    bool step = false;
    bool processing = false;
    int64_t processingUntil = 0;
  };

  MemoryFieldBus& bus_;
  const Rules rules_;
  std::mutex mutex_;
  Camera cameras_[2];
  int64_t busyUntil_ = 0;
  std::vector<Edge> edges_;
};

// Moves a ManualClock by each sleep one millisecond at a time, letting the unit act at
// its start and at every step; records the sleeps asked for. Any thread; no real waiting.
class PlantPacer : public platform::DrivePacer {
 public:
  PlantPacer(platform::ManualClock& clock, CameraEvaluationUnit& unit) : clock_(clock), unit_(unit) {}
  int64_t NowMs() override { return clock_.NowMs(); }
  int64_t NowUs() override { return clock_.NowUs(); }
  void SleepMs(int64_t ms) override {
    {
      std::lock_guard lock(mutex_);
      sleeps_.push_back(ms);
    }
    unit_.Update(clock_.NowMs());
    for (int64_t i = 0; i < ms; ++i) {
      clock_.Advance(1);
      unit_.Update(clock_.NowMs());
    }
  }
  std::vector<int64_t> Sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  platform::ManualClock& clock_;
  CameraEvaluationUnit& unit_;
  std::mutex mutex_;
  std::vector<int64_t> sleeps_;
};
