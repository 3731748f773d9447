// HeadTestSetup: what the tests of the exposure head base and of the collision judge
// share (header-only; use with TestEnvironment): the whole registry of a lamp head (I/O
// points on an Interbus memory bus, axis, area, focus and head values), and TestHead, a
// small concrete head whose SetPosition asks the collision judge (when it has one) and
// then moves its simulated axes.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include "app/Error.h"
#include "app/RegistryAccess.h"
#include "exposure_hw/LinearMotor.h"
#include "fieldio/DigitalOut.h"
#include "fieldio/IOEngine.h"
#include "fieldio/MemoryFieldBus.h"
#include "fieldio/can/CanBusManager.h"
#include "fieldio/onewire/OWLANController.h"
#include "fieldio/serial/ComNameTable.h"
#include "heads/ExposureHead.h"
#include "heads/LightSource.h"
#include "heads/Shutter.h"
#include "heads/judges/SetPosJudge.h"
#include "tests/support/MotorDriveSim.h"
#include "tests/support/IOTestPoints.h"
#include "tests/support/XYDriveTestSetup.h"

namespace headtest {

// Interbus nodes of a head's outputs: node 1 + 10 * head id (lamp bit 1, shutter bit 2,
// head electronics bit 3); node 30 bit 1 is the machine's "OWLANPower".
inline int32_t OutputNode(int head) { return 1 + 10 * head; }
inline constexpr int32_t kLampBit = 1;
inline constexpr int32_t kShutterBit = 2;
inline constexpr int32_t kElectronicsBit = 3;
inline constexpr int32_t kOneWireNode = 30;
inline constexpr int32_t kOneWireBit = 1;

inline std::string Root() { return kRegistryRootKey; }

inline void WriteOneWirePoint(const std::string& point, bool converter) {
  RegistryAccess r;
  const std::string key = std::string(IOEngine::kIOConfigKey) + point;
  const uint8_t rom[8] = {converter ? uint8_t{0x20} : uint8_t{0x22}, 1, 2, 3, 4, 5, 6, 7};
  r.WriteDword(key, "Type", converter ? ModuleType::OWLAN_AD_CONVERTER : ModuleType::OWLAN_TEMP_SENSOR);
  r.WriteDword(key, "IsActive[bool]", 1);
  r.WriteDword(key, "MessageLevel", 2);
  r.WriteString(key, "Name", point);
  r.WriteBinary(key, "ID", rom, 8, true);
  if (converter) {
    r.WriteDword(key, "Channel", 1);
    r.WriteString(key, "UpperLevel", "4.0");
    r.WriteString(key, "LowerLevel", "1.0");
    r.WriteString(key, "DefaultVal", "2.0");
    r.WriteString(key, "Base", "0");
    r.WriteString(key, "Scale", "1");
  } else {
    r.WriteString(key, "UpperLevel[\xB0" "C]", "90.0");
    r.WriteString(key, "LowerLevel[\xB0" "C]", "10.0");
    r.WriteString(key, "DefaultVal[\xB0" "C]", "25.0");
  }
}

inline void WriteOutput(const std::string& path, const std::string& name, int32_t node, int32_t bit) {
  PointShape p;
  p.path = path;
  p.name = name;
  p.type = ModuleType::IBS_DIGITALOUT;
  p.node = node;
  p.bit = bit;
  p.defaultVal = 0;
  WritePoint(p);
}

// The extent and named positions of a head (micrometres, text values).
struct HeadLayout {
  int32_t xmin = -1000, xmax = 1000, ymin = -500, ymax = 500;  // "Size"
  int32_t nestX = 5000, nestY = 6000;
  AxisSettings axisX;
  AxisSettings axisY;
};

// Every value and point a lamp head of id head (key name keyName) needs.
inline void WriteLampHead(int head, const HeadLayout& layout = {}) {
  RegistryAccess r;
  const std::string keyName = HeadUnitKeyName(head);
  const std::string path = "Heads\\" + keyName;
  const std::string headKey = Root() + path;
  const std::string area = Root() + "Area\\" + path;
  const std::string io = path.back() == '\\' ? path : path + "\\";  // a point's path below "IO-Config\"
  ConfigureInterbus();
  r.WriteDword(std::string(OWLANController::kKey) + "\\", "IsActive[bool]", 0);
  // Light source (a lamp), shutter, head electronics, lamp fans, DMD sensor.
  r.WriteDword(Root() + "Heads\\", "HeadTempMax[\xB0" "C]", 60);
  const std::string counter = headKey + "LampCounter\\";
  r.WriteDword(counter, "Hours", 36000);
  r.WriteDword(counter, "InitialCounterUpdate", 0);
  r.WriteDword(counter, "ResetValue", 72000);
  r.WriteDword(Root() + "Backup\\" + path + "Key-1\\", "Value", 36000);
  WriteOneWirePoint(io + "LampTemp", false);
  WriteOutput(path, "LampSwitch", OutputNode(head), kLampBit);
  WriteOutput(path, "OpenShutter", OutputNode(head), kShutterBit);
  WriteOutput(path, "headElectronicsPower", OutputNode(head), kElectronicsBit);
  WriteOneWirePoint(io + "UpperLampFan", true);
  WriteOneWirePoint(io + "LowerLampFan", true);
  WriteOneWirePoint(io + "DMDTemp", false);
  WriteOutput("Heads", "OWLANPower", kOneWireNode, kOneWireBit);
  // Axes and area.
  WriteAxisSettings(path, "MotorX", layout.axisX);
  WriteAxisSettings(path, "MotorY", layout.axisY);
  r.WriteString(area + "Size\\", "Xmin[um]", std::to_string(layout.xmin));
  r.WriteString(area + "Size\\", "Xmax[um]", std::to_string(layout.xmax));
  r.WriteString(area + "Size\\", "Ymin[um]", std::to_string(layout.ymin));
  r.WriteString(area + "Size\\", "Ymax[um]", std::to_string(layout.ymax));
  auto point = [&](const char* sub, int32_t x, int32_t y) {
    r.WriteString(area + sub, "X[um]", std::to_string(x));
    r.WriteString(area + sub, "Y[um]", std::to_string(y));
  };
  point("Park\\", 100, 200);
  point("Nest\\", layout.nestX, layout.nestY);
  point("LampChangePos\\", 300, 400);
  point("UnloaderDropPos\\", 7000, 8000);
  point("UnloaderGrabPos\\", 9000, 10000);
  point("LoadPos\\", 11000, 12000);
  // Focus control and the head's own values.
  const std::string focus = headKey + "FocusControl\\";
  r.WriteDword(focus, "BorderTolerance[um]", 250);
  r.WriteDword(focus, "CalibrationInterval[sec]", 3600);
  r.WriteDword(focus, "AutomaticCalibrationActive[bool]", 0);
  const std::string sensor = headKey + "FocusSensorPosition\\";
  r.WriteString(sensor, "X[um]", "-1200");
  r.WriteString(sensor, "Y[um]", "3400");
  r.WriteString(sensor, "ToleranceX[um]", "100");
  r.WriteString(sensor, "ToleranceY[um]", "-200");
  const char* waits[] = {"waitAfterFirstStep[ms]", "waitAfterXStep[ms]", "waitAfterYStep[ms]", "waitAfterZStep[ms]",
                         "waitAfterExpose[ms]"};
  for (uint32_t i = 0; i < 5; ++i) r.WriteDword(headKey, waits[i], 10 + i);
  r.WriteDword(headKey, "ExposerDebugOptions", 0);
  r.WriteString(Root() + "Heads\\", "Standby Bitmap", "standby.bmp");
  r.WriteString(Root() + "Heads\\", "Warmup Bitmap", "warmup.bmp");
  r.WriteDword(headKey + "StandBy\\", "IsActive[bool]", 0);
  r.WriteDword(headKey + "DebugOptions\\", "HardwareBufferSize[bool]", 30);
}

// The head's hardware APIs (projector, trigger card, XY drive, focus) switched off and
// its strip waits 0, for a head that exposes on its deployer alone.
// The head's focus controller on a pseudo-terminal (its slave path as port, "COM5" unless
// told), active, with short command bounds; focusKey is the head's "...\FocusControl\" key.
inline void WriteFocusOnPty(const std::string& focusKey, const std::string& slavePath,
                            const std::string& port = "COM5") {
  RegistryAccess r;
  r.WriteString(ComNameTable::kKey, port, slavePath);
  r.WriteDword(focusKey, "IsActive[bool]", 1);
  r.WriteString(focusKey, "Port", port);
  r.WriteDword(focusKey, "CommandTimeout[ms]", 200);
  r.WriteDword(focusKey, "LogDataTransfer[bool]", 0);
  r.WriteDword(focusKey, "TableValueOffset", 20);
  r.WriteDword(focusKey, "TransferFocusAsHex[bool]", 0);
}

// Focus, projector and trigger inactive, the XY drive active: a head that moves on its
// drives and has no other hardware (headKey ends with the head's backslash).
inline void WriteOnlyXYDriveActive(const std::string& headKey) {
  RegistryAccess r;
  r.WriteDword(headKey + "FocusControl\\", "MinDistanceToFix[um]", 2500);
  r.WriteDword(headKey + "FocusControl\\", "IsActive[bool]", 0);
  r.WriteDword(headKey + "FocusControl\\", "PrePosition[steps]", 25000);
  r.WriteDword(headKey + "Projector\\", "IsActive[bool]", 0);
  r.WriteDword(headKey + "Trigger\\", "IsActive[bool]", 0);
  r.WriteDword(headKey + "XYDrive\\", "IsActive[bool]", 1);
}

// A head exposing in the simulated world: the TR8 card active on its index input, uploads
// in 1 MB blocks, a strip may start after one upload and no extra exposure time-out
// (headKey ends with the head's backslash; the projector's address is the caller's).
inline void WriteWorldExposureApis(const std::string& headKey) {
  RegistryAccess r;
  r.WriteDword(headKey + "DebugOptions\\", "AdditionalExposureTimeout[ms]", 0);
  r.WriteDword(headKey + "DebugOptions\\", "MinStripsUploadBeforeExposure", 1);
  r.WriteDword(headKey + "Projector\\", "UploadBlockSize", 0x100000);
  const std::string trigger = headKey + "Trigger\\";
  r.WriteDword(trigger, "Type", 0);
  r.WriteDword(trigger, "HardwareType", 0);
  r.WriteDword(trigger, "IsActive[bool]", 1);
  r.WriteDword(trigger, "IndexOnPin15[bool]", 1);
  r.WriteDword(trigger, "PauseUpdateAllowed[bool]", 1);
  // The world's calibration of the two scroll directions against each other: downward
  // strips trigger two lines later, so both place the image alike.
  r.WriteString(trigger, "LineOffset[um]", "20");
}

inline void WriteIdleApis(int head) {
  RegistryAccess r;
  const std::string key = Root() + "Heads\\" + HeadUnitKeyName(head);
  r.WriteDword(key + "FocusControl\\", "MinDistanceToFix[um]", 2500);
  r.WriteDword(key + "FocusControl\\", "IsActive[bool]", 0);
  r.WriteDword(key + "FocusControl\\", "PrePosition[steps]", 25000);
  r.WriteString(key + "FocusControl\\", "Port", "COM5");
  r.WriteDword(key + "Projector\\", "IsActive[bool]", 0);
  r.WriteDword(key + "Trigger\\", "IsActive[bool]", 0);
  r.WriteDword(key + "XYDrive\\", "IsActive[bool]", 0);
  r.WriteDword(key, "waitAfterExpose[ms]", 0);
  r.WriteDword(key, "waitAfterXStep[ms]", 0);
}

// A concrete head over two simulated drives. SetPosition asks the judge (when set) with
// the target as candidate, then moves both axes and waits for them.
class TestHead final : public ExposureHead {
 public:
  TestHead(int head, IOEngine& io, MotorDriveSim& driveX, MotorDriveSim& driveY, ExposureHeadSeams seams = {},
           OneWireSupply* supply = nullptr, FlatbedPinsInterface* flatbed = nullptr)
      : ExposureHead(head, io, flatbed, supply, WithDrives(std::move(seams), driveX, driveY)) {}
  ~TestHead() override { EndHeadThreads(); }

  void SetJudge(SetPosJudge* judge) { judge_ = judge; }

  void SetMotorPower(bool on) override {
    GetAxisX().SetPower(on);
    GetAxisY().SetPower(on);
    Note(on ? "SetMotorPower(1)" : "SetMotorPower(0)");  // after the switching, which tests wait for
  }
  void SetPosition(POSITIONSTRUCT& target, int judgeMode, bool wait) override {
    const int inside = ++moversInside_;
    int seen = maxMoversInside_.load();
    while (inside > seen && !maxMoversInside_.compare_exchange_weak(seen, inside)) {
    }
    struct Leave {
      std::atomic<int>& n;
      ~Leave() { --n; }
    } leave{moversInside_};
    if (judge_ != nullptr && !judge_->CheckHeadMove(*this, target, judgeMode != 0, true))
      throw Error(419, GetJobIDs(), "Collision possible", Error::FATAL);
    if (judge_ == nullptr) StoreRequestedPosition(target);
    int32_t motorX = 0;
    int32_t motorY = 0;
    ToMotorCoordinates(target.x, target.y, motorX, motorY);
    platform::Event* reachedX = GetAxisX().SetPosAsync(motorX, target.speedX, 0);
    platform::Event* reachedY = GetAxisY().SetPosAsync(motorY, target.speedY, 0);
    if (wait) {
      platform::WaitOne(*reachedX, 5000, false);
      platform::WaitOne(*reachedY, 5000, false);
      currentPosition.x = target.x;
      currentPosition.y = target.y;
    }
  }
  bool WaitPosition(int) override { return true; }
  bool SetErrorCode(int32_t code) override {
    int32_t none = 0;
    return errorCode_.compare_exchange_strong(none, code);
  }
  bool CheckPosition(int32_t x, int32_t y, int32_t judgeMode) override {
    return judge_ != nullptr && judge_->CheckHeadMove(*this, POSITIONSTRUCT(x, y), judgeMode != 0, false,
                                                      SetPosJudge::Candidate::Probe);
  }
  bool CheckPosition(int32_t positionId, int32_t judgeMode) override {
    int32_t x = 0;
    int32_t y = 0;
    GetCoordinates(positionId, x, y);
    return CheckPosition(x, y, judgeMode);
  }
  int32_t GetDefaultExposureSpeed() override { return 0; }
  void SwitchHeadLogic(bool) override {}
  void SwitchHeadElectronics(bool on) override { GetHeadElectronicsPower().Set(on); }
  bool IsProjectorConnected() override { return false; }
  bool GetAutoStartHeadLogic() override { return false; }
  void CloseShutter(int32_t, int32_t) override {}
  void ShowTestPic(const uint8_t*) override {}
  void ShowTestPicForCamera(const uint8_t*) override {}
  void CancelTestPicture() override {}

  void MarkExposing(bool on) { SetExposing(on); }
  void MarkCurrentJob(const EXPOSUREJOBSTRUCT& job) { SetCurrentJob(job); }
  int MaxMoversInside() const { return maxMoversInside_.load(); }
  std::vector<std::string> Notes() {
    std::lock_guard lock(notesMutex_);
    return notes_;
  }

 private:
  static ExposureHeadSeams WithDrives(ExposureHeadSeams seams, MotorDriveSim& driveX, MotorDriveSim& driveY) {
    seams.installMotor = [&driveX, &driveY](const std::string& axis, const std::string&) -> MotorXYInterface* {
      return axis == "MotorX" ? &driveX : &driveY;
    };
    return seams;
  }
  void Note(const std::string& text) {
    std::lock_guard lock(notesMutex_);
    notes_.push_back(text);
  }

  SetPosJudge* judge_ = nullptr;
  std::atomic<int> moversInside_{0};
  std::atomic<int> maxMoversInside_{0};
  std::mutex notesMutex_;
  std::vector<std::string> notes_;
};

// An engine over an Interbus memory bus, the idle CAN manager and the two drives of a head.
struct HeadRig {
  std::shared_ptr<MemoryFieldBus> bus = std::make_shared<MemoryFieldBus>("Interbus");
  std::unique_ptr<IOEngine> engine;
  CanBusManager idleCan;
  MotorDriveSim driveX;
  MotorDriveSim driveY;

  IOEngine& Engine() {
    if (!engine) engine = std::make_unique<IOEngine>(FieldBuses{bus, nullptr});
    return *engine;
  }
  std::unique_ptr<TestHead> Make(int head, platform::DrivePacer* pacer, OneWireSupply* supply = nullptr) {
    ExposureHeadSeams seams;
    seams.pacer = pacer;
    seams.can = &idleCan;
    seams.threadEndMs = 2000;
    return std::make_unique<TestHead>(head, Engine(), driveX, driveY, std::move(seams), supply);
  }
};

}  // namespace headtest
