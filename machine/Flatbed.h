// Flatbed: the vacuum table. It owns the vacuum fields, the docks (each with copies of
// its pins), the list of all pins (the originals, which own their I/O), the blow and
// vacuum valves, the side-channel blower and the plate temperature sensor. It switches
// vacuum for job lists, raises and lowers pins and tells its AlignObservers which
// alignment sensors are in use.
//
// Built once by the machine; the lists do not change afterwards. It registers itself
// with the collision judge and takes itself out again when destroyed. No lock of its
// own: the lists are read-only after construction, every switch goes through the I/O
// engine, and the observer array carries its own lock. While "DisableVacuum[bool]" is
// set no valve, blower or field is switched; pins are not affected.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>
#include "app/JobList.h"
#include "app/StatusRecords.h"
#include "app/interfaces/FlatbedInterface.h"
#include "heads/judges/FlatbedPinsInterface.h"
#include "machine/AlignObservable.h"
#include "machine/Dock.h"
#include "machine/Pin.h"
#include "machine/VacuumField.h"

class DigitalOut;
class IOEngine;
class SetPosJudge;
class TempSensorInterface;
namespace platform {
class DrivePacer;
}

class Flatbed : public AlignObservable, public FlatbedInterface, public FlatbedPinsInterface {
 public:
  // Reads pins, docks, fields and "DisableVacuum[bool]", registers with judge, lowers
  // every dock's pins and closes both valves. A missing required value throws (1401,
  // 1500, 1501, 1502, 1600, 1400, 203) and leaves nothing registered. pacer paces
  // WaitPinsDown.
  Flatbed(IOEngine& engine, SetPosJudge& judge, platform::DrivePacer& pacer);
  ~Flatbed() override;
  Flatbed(const Flatbed&) = delete;
  Flatbed& operator=(const Flatbed&) = delete;

  // Stores the flag and writes "DisableVacuum[bool]"; switches nothing.
  void SetDisableVacuum(bool on);
  bool IsVacuumDisabled() const { return disableVacuum_.load(); }
  void StopBlowAir();
  void CloseBlowValve();
  // Blower as given, every field off, both valves on.
  void StartBlowAir(bool blower);
  // FlatbedInterface. SwitchVacuum: with on, both valves off first; the blower follows
  // on; then the fields of mask (all for 0) are set; a field numbered above 31 is only
  // reached by mask 0.
  void SwitchVacuum(bool on, uint32_t fieldMask) override;
  // Valves off, blower on, and every field under a job's plate on; none switched off.
  void SwitchVacuumForJobs(JobList jobs);
  // The fields whose output reads on (bit = field number); with the blower off (and
  // configured) 0; with it on and no field, 1.
  uint32_t GetVacuumState();
  float GetPlateTemperature();
  // The plate temperature sensor's level check: +1 above, -1 below, 0 within or no sensor.
  int CheckPlateTemperatureLevel();

  bool GetFirstDock(DOCKSTRUCT& out, size_t& position) const;
  bool GetNextDock(DOCKSTRUCT& out, size_t& position) const;
  Dock* GetFirstDockObject(size_t& position) const;
  Dock* GetNextDockObject(size_t& position) const;
  bool GetFirstVacuumField(RECT& out, size_t& position) const;
  bool GetNextVacuumField(RECT& out, size_t& position) const;
  uint32_t GetDockType(int32_t dock) const;
  // Straight from the registry; a missing key or value reports 2108 FATAL and gives
  // (0, 0).
  void ReadDockpointPosition(int32_t dock, int32_t& x, int32_t& y) const;

  void RaiseAllPins() override;
  void LowerAllPins() override;
  void RaisePins(JobList jobs);
  void RaiseAlignmentPins(JobList jobs);
  void RaiseNonAlignmentPins(JobList jobs);
  // Raises the dock's pins and notifies (Y, true), (X, true); no such dock: 1504 WARNING.
  void DropOnDock(int32_t dock);
  // DropOnDock for every dock whose bit is set (docks above 31 have no bit).
  bool DropOnDocks(uint32_t mask);
  void RemoveFromDock(int32_t dock) override;
  bool HasSinkablePins() const;
  // Every pin of every dock reports its pin sensor set (a fixed pin always counts as
  // set). The sensor reads a pin down, so true means all pins down; the automations
  // take it as their pins check.
  bool ArePinsUp();
  // True once every pin reads down; false when they are not down after 2000 ms.
  bool WaitPinsDown();

  // FlatbedPinsInterface: the walk over the sinkable pins; ArePinsDown as ArePinsUp.
  bool GetFirstPin(PinIterator& iterator) override;
  const FlatbedPin* GetNextPin(PinIterator& iterator) override;
  bool ArePinsDown() override;

  const std::vector<std::unique_ptr<SinkablePin>>& GetPins() const { return pins_; }

 private:
  enum class RaiseKind { All, Alignment, NonAlignment };
  void ReadPins();
  void ReadDocks();
  void ReadVacuumFields();
  void RaiseForJobs(const JobList& jobs, RaiseKind kind);
  Dock* FindDock(int32_t index) const;

  IOEngine& engine_;
  SetPosJudge& judge_;
  platform::DrivePacer& pacer_;
  std::vector<VacuumField> fields_;
  std::vector<std::unique_ptr<Dock>> dockObjects_;
  std::vector<DOCKSTRUCT> docks_;
  TempSensorInterface* plateTemp_ = nullptr;
  std::unique_ptr<DigitalOut> blowValve_;
  std::unique_ptr<DigitalOut> vacuumValve_;
  std::unique_ptr<DigitalOut> blower_;
  std::atomic<bool> disableVacuum_{false};
  std::vector<std::unique_ptr<SinkablePin>> pins_;
  bool registered_ = false;
};
