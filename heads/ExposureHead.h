// ExposureHead: the base of the exposure heads (the scrolling head derives from it). It
// owns what a head has whatever way it exposes: the light source, the shutter, the two
// lamp-fan channels, the head-electronics power output, the X and Y axes, the DMD
// temperature sensor, the head's named positions and coordinate conversion, and the
// per-head registry values the rest of the system reads through the head. It provides
// the service test moves ("PositionThread"), the light switching with its protection of
// the head electronics and of the 1-Wire sensor bus, and the calibration and reset of
// the axes.
//
// Construction (head 0 or 1), in this order: the size rectangle ("Area\Heads\<key>Size\"
// "Xmin[um]" ... "Ymax[um]", text, each required: 402 FATAL thrown as it is), the parts
// (their errors pass unchanged), the head id (another one: 400 FATAL), then the registry
// values of the head's "FocusControl\", "FocusSensorPosition\", own, area, "Heads\",
// "StandBy\" and "DebugOptions\" keys. A missing required value is reported (402 FATAL)
// and the construction fails with 412 FATAL "<key> ExposureHead::ExposureHead()" (any
// other exception: 10001 with that text); optional ones are written back with their
// defaults. A failed construction leaves no thread behind.
//
// Process-wide: the ExposerDebugOptions table, one atomic word per head id (0 and 1),
// written at construction and by the scrolling head's job preparation, read without a
// lock by the hardware threads (through ExposerDebugOptionsInterface).
//
// Threads: the machine's thread builds and deletes the head. GUI command threads and the
// machine's threads call the switching, test-move, calibration and reset operations; the
// head takes no lock for them. The stop flag, the error code, the exposing and hold flags
// are atomic. The test moves run on their own thread and call the head's own virtual
// operations (SetPosition goes through the collision judge).
//
// Ending: a derived head calls EndHeadThreads() first in its destructor, so that no head
// thread runs into a half-destroyed head; the base destructor calls it again for the
// threads left. Each thread gets its bound; one that does not end is reported (736) and
// let go with its own state, never killed.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include "app/Geometry.h"
#include "app/JobIDContainer.h"
#include "app/JobRecords.h"
#include "app/interfaces/ExposureHeadInterface.h"
#include "exposure_hw/ExposerDebugOptionsInterface.h"
#include "exposure_hw/PosConvertInterface.h"
#include "heads/HeadMachinePorts.h"
#include "heads/HeadPositions.h"
#include "heads/MovingObject.h"
#include "heads/PosConverter.h"
#include "platform/DrivePacer.h"
#include "platform/Thread.h"

class ADConverterProxy;
class CanBusManager;
class DigitalOut;
class FlatbedPinsInterface;
class IOEngine;
class LightSource;
class LinearMotor;
class MotorXYInterface;
class Shutter;
class TemperatureSensor;

// The machine's 1-Wire supply: its output "OWLANPower" (under "Heads\") and the engine
// whose 1-Wire network serves the sensors. Not owned by the heads; either may be null
// (no supply to protect).
struct OneWireSupply {
  DigitalOut* power = nullptr;
  IOEngine* io = nullptr;
};

// What a head takes from its surroundings besides the machine's parts; tests replace them.
struct ExposureHeadSeams {
  platform::DrivePacer* pacer = nullptr;  // null: platform::DrivePacer::Default()
  CanBusManager* can = nullptr;  // for the light source; null: the process's manager
  // The drive of an axis ("MotorX", "MotorY") on the head's I/O path; empty:
  // IOEngine::InstallMotor (name, path). The drive must outlive the head.
  std::function<MotorXYInterface*(const std::string& axisName, const std::string& ioPath)> installMotor;
  int64_t threadEndMs = 5000;  // each phase of ending one head thread
  // What the head and its parts reach of the machine; default: no machine.
  HeadMachinePorts machine;
};

class ExposureHead : public MovingObject,
                     public PosConvertInterface,
                     public JobIDContainer,
                     public ExposureHeadInterface,
                     public ExposerDebugOptionsInterface {
 public:
  static constexpr int kHeads = 2;
  static constexpr int64_t kElectronicsOffWaitMs = 1000;
  static constexpr int64_t kOneWireOffWaitMs = 1000;
  static constexpr int64_t kLampIgnitionWaitMs = 10000;
  static constexpr int64_t kOneWireRetryWaitMs = 200;
  static constexpr int32_t kTestMoveJudgeMode = 1;
  // How long stopped test moves get to end by themselves before their exit request.
  static constexpr int64_t kTestMoveOwnEndMs = 200;

  // Test-move parameters, in the order StartTestMoves takes them.
  enum TestMoveParameter { kAxis, kHead, kCycles, kStep, kSteps, kStepWait, kPassWait, kSpeedY, kSpare9, kSpare10 };
  using TestMoveParameters = std::array<int32_t, 10>;

  // REQUIRES: io, flatbed (may be null) and supply (may be null) outlive the head.
  // Throws as the header says.
  ExposureHead(int head, IOEngine& io, FlatbedPinsInterface* flatbed, OneWireSupply* supply,
               ExposureHeadSeams seams = {});
  ~ExposureHead() override;

  // ---- the head's virtual slots --------------------------------------------------------
  // 0 to 4: JudgingInterface. 5: the test-move loop (below).
  virtual int PositionThreadRoutine();
  // 6 SetFocusFixSignals and 11 GetExposureProgress come with the scrolling head.
  // 7: error code := 0.
  virtual void ResetErrorCode() { errorCode_ = 0; }
  virtual void EndExposure(int) {}
  virtual void WaitForEndExposure() {}
  virtual bool IsProjectorReady() { return false; }
  // 12 SetMotorPower, 14 SwitchHeadLogic, 15 SwitchHeadElectronics: ExposureHeadInterface.
  virtual void ReservedCommand(int) {}
  // 16: moves the head to target (head coordinates) after the collision judge agreed;
  // with wait it returns after the move. Throws when refused or failed.
  virtual void SetPosition(POSITIONSTRUCT& target, int judgeMode, bool wait) = 0;
  // 17: waits for the running move; false on time-out.
  virtual bool WaitPosition(int timeoutMs) = 0;
  // 18: reference run of X (450 INFO "First Head Motor X"; failure 1704 FATAL
  // "<key>\MotorX"), then Y, then the positions are read (failure 424) into
  // currentPosition, lastPosition and requestedPosition.
  virtual void CalibrateMotors();
  // 19: both axes report calibrated (refreshed).
  bool AreMotorsReady() override;
  // 20 ShowTestPic, 21 CancelTestPicture: ExposureHeadInterface.
  // 22: records code when none is recorded yet; true when it was recorded.
  virtual bool SetErrorCode(int32_t code) = 0;
  virtual bool ReservedQuery() { return false; }
  // 24: whether the head may move to (x, y); 25 (position id) is ExposureHeadInterface's.
  virtual bool CheckPosition(int32_t x, int32_t y, int32_t judgeMode) = 0;
  using ExposureHeadInterface::CheckPosition;
  virtual int32_t GetDefaultExposureSpeed() = 0;
  // 27 CloseShutter: ExposureHeadInterface.
  virtual void SignalWakeUp() {}
  // 29 ExecuteStatusCommand and 30 ExecuteCommand come with the scrolling head.

  // The actual position of the axes in head coordinates, as the collision judge asks for
  // it: with refresh both axes are read (1708 thrown by an active axis that is not
  // calibrated), without it the last readings are taken.
  virtual void GetMotorPosition(int32_t& x, int32_t& y, bool refresh);

  // ---- ExposureHeadInterface parts with a body here --------------------------------------
  bool IsHeadElectronicsOn() override;
  bool GetLightSourceHold() override { return lightSourceHold_.load(); }
  void SetLightSourceHold(bool on) override { lightSourceHold_ = on; }
  bool GetShutterHold() override;
  void SetShutterHold(bool on) override;
  bool IsMotorPowered() override;
  // X axis reset, then Y.
  void ResetMotors() override;
  LightSourceInterface* GetLightSource() override;

  // ---- ExposerDebugOptionsInterface and the table ----------------------------------------
  uint32_t GetExposerDebugOptions() override { return DebugOptionsOf(head_); }
  // The word of head (0 for another id).
  static uint32_t DebugOptionsOf(int head);
  // Stores value at head (ignored for another id).
  static void StoreDebugOptions(int head, uint32_t value);

  // ---- PosConvertInterface (the head's HeadPositions) ------------------------------------
  void ToHeadCoordinates(int32_t x, int32_t y, int32_t& headX, int32_t& headY) override;
  void ToMotorCoordinates(double x, double y, double& motorX, double& motorY) override;
  void ToMotorCoordinates(int32_t x, int32_t y, int32_t& motorX, int32_t& motorY) override;

  // ---- services ----------------------------------------------------------------------------
  // The named position id (see HeadPositions; unknown ids throw 10000).
  void GetCoordinates(int id, int32_t& x, int32_t& y) const;
  // (MotorX min, MotorY max, MotorX max, MotorY min) as (left, top, right, bottom).
  RECT GetDrivingArea() const override;
  // While exposing: copies the current job into *out and answers true; else false, *out
  // untouched.
  bool GetCurrentJob(EXPOSUREJOBSTRUCT* out);
  // The light switching with its protection sequence (nothing while the hold is set).
  // Lamp heads first switch the head electronics off (1000 ms) and, switching on, the
  // 1-Wire supply (bus closed, "OWLANPower" off, 1000 ms). With on and wait: a lamp waits
  // 10000 ms for the ignition; then "OWLANPower" goes on (when it reads off: on, 200 ms,
  // on again) and the bus is opened again. Errors of the parts are thrown.
  void SwitchLightSource(bool on, bool wait);
  // Stores the parameters and starts "PositionThread" (slot 5). Test moves still running
  // are stopped and their thread joined first, so one head never has two movers. True;
  // a thread that cannot start throws 401 FATAL "PositionThread".
  bool StartTestMoves(const TestMoveParameters& parameters);
  // Sets the stop flag; the loop ends at its next check. Does not wait. True.
  bool StopTestMoves();
  bool AreTestMovesStopped() const { return stopTestMoves_.load(); }
  TestMoveParameters GetTestMoveParameters() const;

  // ---- members other parts read -------------------------------------------------------------
  int GetHead() const { return head_; }
  // "FirstHead\" or "SecondHead\" (a blank for another id).
  const std::string& GetHeadKeyName() const { return keyName_; }
  // The head's I/O path and registry key below the root key: "Heads\FirstHead\".
  const std::string& GetHeadPath() const { return headPath_; }
  int32_t GetErrorCode() const { return errorCode_.load(); }
  bool IsExposing() const { return exposing_.load(); }
  bool IsExposing() override { return exposing_.load(); }
  LightSource& GetLight() { return *lightSource_; }
  Shutter& GetShutter() { return *shutter_; }
  LinearMotor& GetAxisX() { return *axisX_; }
  LinearMotor& GetAxisY() { return *axisY_; }
  DigitalOut& GetHeadElectronicsPower() { return *headElectronicsPower_; }
  bool WasHeadElectronicsOnAtStart() const { return headElectronicsOnAtStart_; }
  ADConverterProxy* GetUpperLampFan() const { return upperLampFan_; }
  ADConverterProxy* GetLowerLampFan() const { return lowerLampFan_; }
  std::atomic<int32_t>& UpperLampFanFailures() { return upperLampFanFailures_; }
  std::atomic<int32_t>& LowerLampFanFailures() { return lowerLampFanFailures_; }
  TemperatureSensor& GetDmdTemperature() { return *dmdTemp_; }
  FlatbedPinsInterface* GetFlatbed() const { return flatbed_; }
  PosConverter& GetPosConverter() { return posConverter_; }
  const HeadPositions& GetPositions() const { return *positions_; }
  int32_t GetHardwareBufferSize() const { return hardwareBufferSize_; }
  int32_t GetFocusSensorToleranceX() const { return focusSensorToleranceX_; }
  int32_t GetFocusSensorToleranceY() const { return focusSensorToleranceY_; }
  int32_t GetFocusSensorPositionX() const { return focusSensorPositionX_; }
  int32_t GetFocusSensorPositionY() const { return focusSensorPositionY_; }
  int32_t GetBorderTolerance() const { return borderTolerance_; }
  int32_t GetCalibrationInterval() const { return calibrationInterval_; }
  bool IsAutomaticCalibrationActive() const { return automaticCalibration_; }
  bool IsAutomaticCalibrationActive() override { return automaticCalibration_; }
  bool IsStandbyActive() const { return standbyActive_; }
  const std::string& GetStandbyBitmap() const { return standbyBitmap_; }
  const std::string& GetWarmupBitmap() const { return warmupBitmap_; }
  // "waitAfterFirstStep[ms]", "waitAfterXStep[ms]", "waitAfterYStep[ms]",
  // "waitAfterZStep[ms]", "waitAfterExpose[ms]".
  const std::array<int32_t, 5>& GetStepWaits() const { return stepWaits_; }

 protected:
  // Ends every head thread (test moves: stop flag, then the exit request) within its
  // bounds; see the header. Safe to call more than once.
  void EndHeadThreads();
  // The scrolling head's exposure bookkeeping.
  void SetExposing(bool exposing) { exposing_ = exposing; }
  void SetCurrentJob(const EXPOSUREJOBSTRUCT& job);
  platform::DrivePacer& Pacer() { return pacer_; }

  std::atomic<int32_t> errorCode_{0};
  // Threads of the scrolling head (deployer, exposure watch, end of exposure, pre-
  // condition); the base ends those still running.
  std::unique_ptr<platform::Thread> deployerThread_;
  std::unique_ptr<platform::Thread> exposureWatchThread_;
  std::unique_ptr<platform::Thread> endOfExposureThread_;
  std::unique_ptr<platform::Thread> preConditionThread_;

 private:
  static ObjectRect ReadSize(int head);
  void ReadRegistry();
  // Both axes into currentPosition (head coordinates); 424 on a failed read.
  void ReadActualPosition();
  void ProtectBeforeLampSwitch(bool on);
  void RestoreOneWireSupply();
  void StopTestMoveThread();
  void StopTestMoveThreadLocked();

  const int head_;
  IOEngine& io_;
  FlatbedPinsInterface* const flatbed_;
  OneWireSupply* const supply_;
  platform::DrivePacer& pacer_;
  const ExposureHeadSeams seams_;
  const std::string keyName_;
  const std::string headPath_;
  PosConverter posConverter_{this};

  int32_t hardwareBufferSize_ = 20;
  // Held while a test-move thread is started or ended, so one head never has two movers.
  // The thread itself never takes it.
  std::mutex testMoveMutex_;
  mutable std::mutex parametersMutex_;
  TestMoveParameters testMoveParameters_{};
  std::atomic<bool> stopTestMoves_{true};
  std::unique_ptr<platform::Thread> positionThread_;
  std::atomic<bool> exposing_{false};
  std::mutex currentJobMutex_;
  EXPOSUREJOBSTRUCT currentJob_;
  std::string standbyBitmap_;
  std::string warmupBitmap_;
  bool headElectronicsOnAtStart_ = false;
  std::atomic<bool> lightSourceHold_{false};

  std::unique_ptr<LightSource> lightSource_;
  std::unique_ptr<Shutter> shutter_;
  ADConverterProxy* upperLampFan_ = nullptr;  // owned by the engine
  ADConverterProxy* lowerLampFan_ = nullptr;
  std::atomic<int32_t> upperLampFanFailures_{0};
  std::atomic<int32_t> lowerLampFanFailures_{0};
  std::unique_ptr<DigitalOut> headElectronicsPower_;
  std::unique_ptr<LinearMotor> axisX_;
  std::unique_ptr<LinearMotor> axisY_;
  std::unique_ptr<TemperatureSensor> dmdTemp_;
  std::unique_ptr<HeadPositions> positions_;

  int32_t focusSensorToleranceX_ = 0;
  int32_t focusSensorToleranceY_ = 0;
  int32_t focusSensorPositionX_ = 0;
  int32_t focusSensorPositionY_ = 0;
  std::array<int32_t, 5> stepWaits_{};
  int32_t borderTolerance_ = 0;
  bool standbyActive_ = true;
  int32_t calibrationInterval_ = 10800;
  bool automaticCalibration_ = true;
};
