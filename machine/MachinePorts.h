// MachinePorts: the machine's side of the ports its heads and judges receive
// (heads/HeadMachinePorts.h): each call goes to the machine as it stands. The ports are
// closed until the machine opens them, once it is whole (StartMachineThreads), and
// closed again when its end begins (EndExposureThread, the first step of every machine
// type's destructor): a head built by the machine's constructor, or one still running
// while the machine is taken apart, finds no machine, as it found none before the
// machine was installed and after it was withdrawn.
//
// Lifetime: owned by the machine's build, before the heads and judges it is handed to,
// so it outlives them. Threads: Open and Close are atomic; the calls run on the callers'
// threads and the machine takes its own locks.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include "app/interfaces/MachineInterface.h"
#include "heads/HeadMachinePorts.h"

class MachinePorts : public HeadMachine,
                     public LightSourceMachine,
                     public AlignmentTesterSource,
                     public ExposureRunPort,
                     public ExposureStatusLog,
                     public HeadSource {
 public:
  explicit MachinePorts(MachineInterface& machine) : machine_(machine) {}
  MachinePorts(const MachinePorts&) = delete;
  MachinePorts& operator=(const MachinePorts&) = delete;

  void Open() { open_ = true; }
  void Close() { open_ = false; }

  // The ports of one head and its parts, and the image judge's status log.
  HeadMachinePorts ForHeads();
  MachinePort<ExposureStatusLog> StatusLog();

  // HeadMachine, LightSourceMachine
  bool IsPlateDown() override;
  CoolerProxyInterface* GetCooler() override;
  CoverInterface* GetCover() override;
  void GetStatus(MACHINESTATUSSTRUCT& status) override;
  bool HeadCommand(int32_t code, int32_t head, int32_t value, const std::string& text,
                   const ParameterTriple& parameters) override;
  void SetLaserStatusLamp(bool on) override;
  // AlignmentTesterSource, ExposureRunPort, ExposureStatusLog, HeadSource
  IAlignmentTester* GetAlignmentTester() override;
  bool IsExposureRunning() override;
  void AbortExposure() override;
  void LogExposureStatus() override;
  ExposureHeadInterface* GetHead(int index) override;

 private:
  MachineInterface& machine_;
  std::atomic<bool> open_{false};
};
