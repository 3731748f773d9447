// TriggerAPI: the hardware API (HwAPI, kind Trigger) of a head's trigger card, as the
// head's HwManager paces it. This version only holds the card's place in the head: it
// reports no active card and takes every strip without sending anything.
#pragma once
#include <cstdint>
#include <memory>
#include "exposure_hw/ExposerDebugOptionsInterface.h"
#include "exposure_hw/HwManagerApis.h"
#include "exposure_hw/PosConvertInterface.h"
#include "platform/DrivePacer.h"

class TriggerAPI : public TriggerAPIInterface {
 public:
  // REQUIRES: everything passed outlives the API. Throws as HwAPI's constructor.
  TriggerAPI(int headIndex, ExposureStripFifoInterface* stripFifo, std::shared_ptr<HwEventSet> events,
             PosConvertInterface* converter, ExposerDebugOptionsInterface* debugOptions, platform::DrivePacer* pacer);
  ~TriggerAPI() override;

  bool GetIsActive() override { return false; }
  bool Upd_DoPreCondition() override { return true; }
  bool Upd_UpdateStrip(ExposureStrip) override { return true; }
  bool Upd_DoPostCondition() override { return true; }
  bool Cmd_DoPreCondition() override { return true; }
  bool Cmd_ExposeStrip() override { return true; }
  bool Cmd_IsExposureReady(bool& ready) override {
    ready = true;
    return true;
  }
  bool Cmd_DoPostCondition() override { return true; }
  bool Cnc_Stop() override { return true; }
  bool Cnc_Clear() override { return true; }

  void SetLastTrigger() override {}
  void PauseInstructionUpload() override {}
  void ContinueInstructionUpload() override {}
  int32_t GetPosition() override { return 0; }
  int32_t GetPositionOffset(int32_t) override { return 0; }
};
