// ExposureHeadInterface: an exposure head as the GUI side (Kommunikator, command words,
// test pictures) and the lower layers reach it through the machine (GetHead). The
// scrolling exposure head of heads/ implements it.
//
// Called from GUI command threads, the status poll's thread and the machine's threads;
// the head serialises itself (its own locks). Operations that fail throw Error.
#pragma once
#include <cstdint>
#include "app/Geometry.h"
#include "app/interfaces/LightSourceInterface.h"

class ExposureHeadInterface {
 public:
  virtual ~ExposureHeadInterface() = default;

  // On (when off): powers the head electronics, waits the power-up delay, connects the
  // projector and opens the shutter state; off (when on): the reverse. Throws.
  virtual void SwitchHeadLogic(bool on) = 0;
  // Sets the head electronics power output; off also marks the head logic off.
  virtual void SwitchHeadElectronics(bool on) = 0;
  // The head electronics power output reads on.
  virtual bool IsHeadElectronicsOn() = 0;
  // The projector hardware is connected (its API's status).
  virtual bool IsProjectorConnected() = 0;
  // The head's setting "AutoStartHeadLogic[bool]".
  virtual bool GetAutoStartHeadLogic() = 0;

  // The two per-head service flags that the GUI's command words set and clear and that
  // survive a machine rebuild: the light-source hold and the shutter hold.
  virtual bool GetLightSourceHold() = 0;
  virtual void SetLightSourceHold(bool on) = 0;
  virtual bool GetShutterHold() = 0;
  virtual void SetShutterHold(bool on) = 0;

  // Either of the head's two linear motors is powered.
  virtual bool IsMotorPowered() = 0;
  virtual void SetMotorPower(bool on) = 0;
  // Resets both linear motors (the motor's reset and its position events).
  virtual void ResetMotors() = 0;
  // The shutter operation: (1, 1) and (0, 0) from the command words, (1, 0) when a
  // test picture is cancelled.
  virtual void CloseShutter(int32_t a, int32_t b) = 0;

  // Shows a 1024 x 768 test picture (768 rows top row first, one byte a pixel); refused
  // while exposing. ShowTestPicForCamera is the camera's variant.
  virtual void ShowTestPic(const uint8_t* bits) = 0;
  virtual void ShowTestPicForCamera(const uint8_t* bits) = 0;
  virtual void CancelTestPicture() = 0;

  // True when the head can reach the stored position now.
  virtual bool CheckPosition(int32_t positionId, int32_t flag) = 0;

  // The head's driving area in head micrometres: "MotorX" minimum and maximum as left
  // and right, "MotorY" maximum and minimum as top and bottom.
  virtual RECT GetDrivingArea() const = 0;

  // The head's light source; never null for an existing head.
  virtual LightSourceInterface* GetLightSource() = 0;

  // What the machine's health watch and status read; the defaults describe a head
  // without sensors, focus control or hardware job.
  // Level checks of the "LampTemp" and "DMDTemp" sensors: +1 above the upper level, -1
  // below the lower one, else 0.
  virtual int CheckLampTempLevel() { return 0; }
  virtual int CheckDMDTempLevel() { return 0; }
  // The level check of a lamp-fan channel (0: "UpperLampFan", 1: "LowerLampFan"); non-zero
  // outside its levels.
  virtual int CheckLampFanLevel(int) { return 0; }
  virtual float GetLampTemp() { return 0.0f; }
  virtual float GetDMDTemp() { return 0.0f; }
  virtual bool IsExposing() { return false; }
  virtual bool IsReady() { return false; }
  virtual bool AreMotorsReady() { return false; }
  // The head's Y position after its position conversion, micrometres.
  virtual int32_t GetYPosition() { return 0; }
  virtual int32_t GetFocusState() { return 0; }
  // The head's "ExposerDebugOptions" bits.
  virtual uint32_t GetExposerDebugOptions() { return 0; }
  // The head's hardware manager holds a job.
  virtual bool HasHardwareJob() { return false; }
  // "AutomaticCalibrationActive[bool]" and "CalibrationInterval[sec]" of its focus control.
  virtual bool IsAutomaticCalibrationActive() { return false; }
  virtual uint32_t GetCalibrationIntervalSec() { return 10800; }
  // A focus controller command and a head command with one value; throw on failure.
  virtual void FocusCommand(int32_t, int32_t) {}
  virtual void HeadCommand(int32_t, int32_t) {}
  // Power of one linear motor (0: X, 1: Y); the default switches both.
  virtual void SetAxisPower(int32_t, bool on) { SetMotorPower(on); }
};
