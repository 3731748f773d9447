// CameraAlignmentTester: the camera alignment test of the plates on their docks. Up to
// two cameras, mounted with the heads, take an image at each configured X position of a
// dock while a head passes it; an outside evaluation unit answers through digital inputs
// whether the plate lies right. The machine creates it (when the test is configured)
// and owns it.
//
// Threads: OnPosReached runs on the XY-drive threads of both heads and dwells there
// through the image times; the other operations come from the exposure thread and the
// heads' start. One lock guards the lists and the first-point flags; it is held to take
// a point or to swap a list, never across a wait, and a list replaced meanwhile is not
// touched again. The camera outputs are shared by both heads.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "app/interfaces/IAlignmentTester.h"
#include "machine/MeasurementPointList.h"

class DigitalIn;
class DigitalOut;
class IOEngine;
class Machine;
namespace platform {
class DrivePacer;
}

class CameraAlignmentTester : public IAlignmentTester {
 public:
  static constexpr int kCameras = 2;
  static constexpr int kHeads = 2;

  // Reads the timings (missing: written back, 702 INFO; out of range: set to the
  // limit), the error reaction and "TestModusActive[bool]", and installs the I/O points
  // whose keys exist. machine (may be null) gives the automation mode and moves head 0;
  // pacer paces every wait. Both outlive the tester.
  CameraAlignmentTester(IOEngine& engine, Machine* machine);
  CameraAlignmentTester(IOEngine& engine, Machine* machine, platform::DrivePacer& pacer);
  ~CameraAlignmentTester() override;
  CameraAlignmentTester(const CameraAlignmentTester&) = delete;
  CameraAlignmentTester& operator=(const CameraAlignmentTester&) = delete;

  // Builds the head's list for the job's dock in automatic mode 2 or test mode (true);
  // otherwise the head has no list (false). A broken point throws 702 FATAL.
  bool DoPreCondition(HEADUNIT head, EXPOSUREJOBSTRUCT job) override;
  bool RunRemainingTests() override;
  void OnExposureStart() override;
  // Takes every image whose window holds currentPos, in list order, on the caller's
  // thread (BeforeImageTime, then the image time).
  bool OnPosReached(HEADUNIT head, double currentPos) override;
  double LimitPosition(HEADUNIT head, double x) override;
  bool IsAlignmentOK(int32_t dock, int32_t timeoutMs) override;
  bool WaitForProcessing(int32_t timeoutMs) override;
  bool HasTestPoints() override;
  bool RunFirstTest() override;
  bool StopTest() override;
  bool IsFlashRed() override;
  bool IsFlashYellow() override;
  void SetTestError() override;
  void ResetTestError() override;

  uint32_t GetMinImageTime() const { return minImageTime_; }
  uint32_t GetMaxImageTime() const { return maxImageTime_; }
  uint32_t GetBeforeImageTime() const { return beforeImageTime_; }
  uint32_t GetResultTimeout() const { return resultTimeout_; }

 private:
  struct Camera {
    std::unique_ptr<DigitalOut> testStart;
    std::unique_ptr<DigitalOut> testStep;
    std::unique_ptr<DigitalIn> resultOK;
    std::unique_ptr<DigitalIn> statusProcessing;
  };
  using ListPtr = std::shared_ptr<MeasurementPointList>;

  void ReadSettings();
  void InstallPoints();
  void Trace(const std::string& text) const;
  bool Read(const DigitalIn& input) const;
  static void Switch(DigitalOut* output, bool on);
  ListPtr ListOf(HEADUNIT head);
  // The smallest first point of the lists that take part; false when none does.
  bool SmallestFirstPoint(double& position);
  // One step of the first test: head 0 to the position, then both heads' images.
  bool TestStep();
  int TotalPoints();

  IOEngine& engine_;
  Machine* machine_;
  platform::DrivePacer& pacer_;

  std::mutex mutex_;
  std::array<ListPtr, kHeads> lists_;
  std::array<bool, kCameras> firstPoint_{true, true};

  std::array<Camera, kCameras> cameras_;
  std::unique_ptr<DigitalIn> statusCameraOnline_;
  std::unique_ptr<DigitalIn> statusCameraBusy_;

  uint32_t minImageTime_ = 100;
  uint32_t maxImageTime_ = 1000;
  uint32_t beforeImageTime_ = 3000;
  uint32_t resultTimeout_ = 1000;
  bool flashRed_ = false;
  bool flashYellow_ = false;
  bool testModus_ = false;
  std::atomic<bool> testError_{false};
};
