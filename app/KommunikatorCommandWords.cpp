// The Kommunikator's machine command words (the GUI's manual control) and the command
// mask that tells the GUI which of them it may offer.
#include <algorithm>

#include "app/Error.h"
#include "app/Kommunikator.h"
#include "app/UserLogin.h"
#include "platform/LastError.h"
#include "platform/Socket.h"

namespace {

using Words = MachineCommandWords;

bool Has(int32_t word, uint32_t bits) { return (static_cast<uint32_t>(word) & bits) != 0; }

bool AnyMotorPowered(MachineInterface& machine, int count) {
  for (int i = 0; i < count; ++i) {
    ExposureHeadInterface* head = machine.GetHead(i);
    if (head != nullptr && head->IsMotorPowered()) return true;
  }
  return false;
}

void UnlockCoverWhenNoMotorPowered(MachineInterface& machine, int count) {
  if (AnyMotorPowered(machine, count)) return;
  if (CoverInterface* cover = machine.GetCover()) cover->Unlock();
}

// The head bits of one head, in their order; the errors raised stop the command there.
// Returns whether this head was calibrated successfully.
bool ExecuteHeadBits(MachineInterface& machine, const MACHINESTATUSSTRUCT& status, int index, int count,
                     const MachineCommandWords& words) {
  const int32_t word = index == 0 ? words.firstHeadCommands : words.secondHeadCommands;
  ExposureHeadInterface& head = *machine.GetHead(index);
  bool calibrated = false;

  if (Has(word, Words::kMotorsOn)) {
    if (!status.coverClosed) throw Error(1802, "Cover open while MotorOn.", Error::WARNING);
    CoolerProxyInterface* cooler = machine.GetCooler();
    if (cooler == nullptr || !cooler->SwitchPower(true)) throw Error(1802, "Cooler failure.", Error::FATAL);
    if (CoverInterface* cover = machine.GetCover()) cover->Lock();
    head.SetMotorPower(true);
  }
  if (Has(word, Words::kResetMotors)) head.ResetMotors();
  if (Has(word, Words::kMotorsOff)) {
    head.SetMotorPower(false);
    UnlockCoverWhenNoMotorPowered(machine, count);
  }
  if (Has(word, Words::kHeadLogicOn)) {
    // Both heads switched on together: the second head's electronics come up first.
    if (index == 0 && count == 2 && Has(words.secondHeadCommands, Words::kHeadLogicOn))
      if (ExposureHeadInterface* second = machine.GetHead(1)) second->SwitchHeadElectronics(true);
    head.SwitchHeadLogic(true);
  }
  if (Has(word, Words::kHeadLogicOff)) head.SwitchHeadLogic(false);
  if (Has(word, Words::kCalibrateHead)) calibrated = machine.CalibrateHead(index);
  if (Has(word, Words::kNoMotor)) throw Error(10000, "SetNoMotor", Error::FATAL);
  if (Has(word, Words::kLightSourceHoldOn)) head.SetLightSourceHold(true);
  if (Has(word, Words::kLightSourceHoldOff)) head.SetLightSourceHold(false);
  if (Has(word, Words::kNoImage)) throw Error(10000, "SetNoImage", Error::FATAL);
  if (Has(word, Words::kNoFocus)) throw Error(10000, "SetNoFocus", Error::FATAL);
  if (Has(word, Words::kShutterClose)) head.CloseShutter(1, 1);
  if (Has(word, Words::kShutterOpen)) head.CloseShutter(0, 0);
  if (Has(word, Words::kShutterHoldOn)) head.SetShutterHold(true);
  if (Has(word, Words::kShutterHoldOff)) head.SetShutterHold(false);
  return calibrated;
}

// The cooler may go off only when nothing that needs cooling is on; each reason is told.
void SwitchCoolerOff(MachineInterface& machine, const MACHINESTATUSSTRUCT& status, int count) {
  bool lamps = false;
  bool motors = false;
  bool electronics = false;
  for (int i = 0; i < count; ++i) {
    lamps = lamps || status.lampOn[i];
    motors = motors || status.motorPower[i];
    electronics = electronics || status.electronicsOn[i];
  }
  if (lamps)
    Error(1801, "Unable to switch off cooler. Cooling is required while lamps are switched on.", Error::WARNING);
  if (motors)
    Error(1801, "Unable to switch off cooler. Cooling is required while motors are switched on.", Error::WARNING);
  if (electronics)
    Error(1801, "Unable to switch off cooler. Cooling is required while head electronics are switched on.",
          Error::WARNING);
  if (lamps || motors || electronics) return;
  if (CoolerProxyInterface* cooler = machine.GetCooler()) cooler->SwitchPower(false);
}

}  // namespace

bool Kommunikator::ExecuteMachineCommand(MachineCommandWords words) {
  try {
    std::shared_ptr<MachineInterface> machine = GetMachine();
    if (!machine) throw Error(1800, "theMachine", Error::FATAL);
    MACHINESTATUSSTRUCT status;
    machine->GetStatus(status);
    const bool exposing = status.exposing != 0;
    const int count = std::min(machine->GetHeadCount(), 2);

    bool calibrated = false;
    for (int i = 0; i < count; ++i) {
      if (machine->GetHead(i) == nullptr) throw Error(Error::FATAL, 1800, -1, "theMachine->head[%d].head", i);
      const int32_t word = i == 0 ? words.firstHeadCommands : words.secondHeadCommands;
      if (exposing) {
        if (Has(word, Words::kHeadBitsRefusedWhileExposing)) {
          Error(Error::WARNING, 1801, -1, "Command %d at %sHead while exposing", word, i == 0 ? "First" : "Second");
          return false;
        }
        continue;
      }
      if (ExecuteHeadBits(*machine, status, i, count, words)) calibrated = true;
    }
    if (calibrated) {
      MoveHeadsToPosition(0, true);
      UnlockCoverWhenNoMotorPowered(*machine, count);
    }

    const int32_t bits = words.machineCommands;
    if (Has(bits, Words::kRepeatExposureOn)) {
      machine->SetRepeatExposure(true);
      return true;
    }
    if (Has(bits, Words::kRepeatExposureOff)) {
      machine->SetRepeatExposure(false);
      return true;
    }
    if (Has(bits, Words::kAutoCoverOn)) {
      if (machine->GetAutoStartState() == 1)
        machine->SetAutoCover(true);
      else
        Error(1802, "\"Automatic cover move\" not allowed while \"Automatic exposure start\" running.", Error::FATAL);
      return true;
    }
    if (Has(bits, Words::kAutoCoverOff)) {
      machine->SetAutoCover(false);
      return true;
    }

    if (exposing) {
      if (words.vacuumOnMask != 0 || words.vacuumOffMask != 0 || Has(bits, Words::kMachineBitsRefusedWhileExposing) ||
          Has(words.reserved, Words::kReservedBitsRefusedWhileExposing)) {
        Error(Error::FATAL, 1801, -1, "Command %d while exposing", words.vacuumOnMask);
        return false;
      }
      return true;
    }

    FlatbedInterface* flatbed = machine->GetFlatbed();
    if (flatbed != nullptr && words.vacuumOnMask != 0)
      flatbed->SwitchVacuum(true, static_cast<uint32_t>(words.vacuumOnMask));
    if (flatbed != nullptr && words.vacuumOffMask != 0)
      flatbed->SwitchVacuum(false, static_cast<uint32_t>(words.vacuumOffMask));
    if (Has(bits, Words::kCoolerOn)) {
      CoolerProxyInterface* cooler = machine->GetCooler();
      if (cooler == nullptr || !cooler->SwitchPower(true)) Error(1802, "Cooler failure.", Error::FATAL);
    }
    if (Has(bits, Words::kCoolerOff)) SwitchCoolerOff(*machine, status, count);
    if (flatbed != nullptr && Has(bits, Words::kRaisePins)) flatbed->RaiseAllPins();
    if (flatbed != nullptr && Has(bits, Words::kLowerPins)) flatbed->LowerAllPins();
    if (Has(bits, Words::kCloseCover)) machine->CloseCover();
    if (Has(bits, Words::kOpenCover)) machine->OpenCover();
    if (Has(bits, Words::kStartAutomation)) machine->StartAutomation();
    if (Has(bits, Words::kDisableVacuum)) machine->SetDisableVacuum(true);
    if (Has(bits, Words::kEnableVacuum)) machine->SetDisableVacuum(false);
    if (Has(bits, Words::kReconnectInterbus)) machine->ReconnectInterbus();
    if (Has(bits, Words::kUnlockCover))
      if (CoverInterface* cover = machine->GetCover()) cover->Unlock();
    if (Has(bits, Words::kCalibrateHeads)) machine->CalibrateHeads(true);
    return true;
  } catch (const Error&) {
    return false;  // reported where it was raised
  } catch (...) {
    const std::string what = platform::DescribeCurrentException();
    Error(10001, "SYSTEMERROR in \"Kommunikator::ExecuteMachineCommand\": " + what, Error::FATAL,
          platform::GetLastError());
    return false;
  }
}

void Kommunikator::GetStatusWords(std::array<uint32_t, 6>& w, MessageHeader header) {
  w.fill(0);
  try {
    if (UserLogin::Instance().IsNoUser()) return;
    std::shared_ptr<MachineInterface> machine = GetMachine();
    if (!machine) return;
    MACHINESTATUSSTRUCT status;
    (void)GetStatus(status, header, false);
    if (initRunning_ || !machine->IsEmergencyButtonOk() || machine->IsEmergencyStopLatched()) return;

    // Local is what the connection comes from, not the name the GUI reports for itself.
    if (!platform::IsLocalAddress(header.peerAddress)) {
      const std::string gui = !header.longText.empty() ? header.longText : header.peerAddress;
      Error(Error::WARNING, 2024, -1, "User interface is running on remote computer. (Host computer: %s  GUI computer: %s)",
            computerName_.c_str(), gui.c_str());
      return;
    }

    const int count = std::min(machine->GetHeadCount(), 2);
    const bool exposing = status.exposing != 0;
    const int32_t mode = machine->GetAutomationMode();
    const bool autoStartRunning = machine->GetAutoStartState() != 1;
    uint32_t& w4 = w[4];
    uint32_t& w5 = w[5];

    if (!exposing) {
      const bool coverOk = status.coverClosed || machine->IsAutoCover();
      if (coverOk) w4 |= 0x80;
      if (!status.motorsReady[0] || (count > 1 && !status.motorsReady[1])) w4 &= ~0x80u;

      w[0] |= 0x3FC00;
      w[1] |= 0x3FC00;
      w4 |= 0xD;
      w[2] = 1;
      w[3] = 1;
      w[0] |= 0xC8;
      w[1] |= 0xC8;

      bool lampOrMotorOn = false;
      for (int i = 0; i < count; ++i) lampOrMotorOn = lampOrMotorOn || status.lampOn[i] || status.motorPower[i];
      if (!lampOrMotorOn) w4 |= 0x2;

      if (status.coverClosed) {
        w[0] |= 0x24;
        w[1] |= 0x24;
      }
      for (int i = 0; i < count; ++i) {
        w[i] |= 0x303;
        if (status.electronicsOn[i] && !machine->IsHeadControlEnabledWhileExposing()) w[i] &= ~0x3u;
      }

      w4 |= 0xB00;
      if (mode == 2) w4 &= ~0x800u;
      if (mode != 2 && mode != 4)
        w4 |= 0x1800000;
      else
        w4 &= ~0x1800000u;
      if (mode != 2) w4 |= 0xC000000;
      w4 |= 0xE0000000;
      w5 |= 0x3;

      if (mode != 2 && !machine->IsAutoCover()) {
        bool connected = false;
        for (int i = 0; i < count; ++i) {
          ExposureHeadInterface* head = machine->GetHead(i);
          connected = connected || (head != nullptr && head->IsProjectorConnected());
        }
        if (connected) w5 |= 0x4;
      }

      const int32_t type = machine->GetMachineType();
      const bool typeWithAutoStart = type == 5 || type == 9 || type == 10 || type == 15 || type == 103;
      if (!autoStartRunning && typeWithAutoStart)
        w5 |= 0x8;
      else
        w5 &= ~0x8u;
    }

    if (autoStartRunning) w5 |= 0x4;
    if (machine->IsAutomationIdle() && !autoStartRunning && (!exposing || mode == 2))
      w4 |= 0x20;
    else
      w4 &= ~0x20u;
    if (mode == 2 || mode == 4) w4 |= 0x20000000;
    w4 |= 0x1450;
  } catch (const Error&) {
    w.fill(0);  // a mask that cannot be built offers nothing; the error was reported
  } catch (...) {
    w.fill(0);
    const std::string what = platform::DescribeCurrentException();
    Error(10001, "SYSTEMERROR in \"Kommunikator::GetStatusWords\": " + what, Error::WARNING, platform::GetLastError());
  }
}
