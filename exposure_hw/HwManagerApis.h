// The hardware APIs of a head as its HwManager drives them, and the factory through
// which the HwManager builds them.
//
// The trigger card and the focus drive live in trigger_focus/, above this folder; their
// APIs implement TriggerAPIInterface and FocusAPIInterface so that the HwManager can pace
// them without depending upward. The projector API implements ProjectorAPIInterface
// (PauseUpdate and RestartFormatter as it has them, ContinueUpdate and IsNewFormatter
// from its ProjectorHw).
// Each interface holds only what the HwManager calls beside the HwAPI operations.
//
// The factory's makers run in the HwManager's constructor, in the order trigger,
// projector, XY drive, focus, each with the head index, the API's strip FIFO and its
// event set; the head objects an API needs are bound into its maker by the head. A
// maker may throw Error (reported by the HwManager's constructor).
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include "exposure_hw/HwAPI.h"
#include "exposure_hw/XYDriverAPI.h"

struct FOCUSCONFIGSTRUCT;  // the focus controller's configuration record (trigger_focus/)
class TriggerCommands;     // the card's command layer (trigger_focus/)

class TriggerAPIInterface : public HwAPI {
 public:
  using HwAPI::HwAPI;
  // The card's software triggers at the end of a strip; their waits end when cancel (the
  // caller's manual-reset event, null: none) is set.
  virtual void SetLastTrigger(platform::Waitable* cancel) = 0;
  // Hold and release the card's instruction upload (nothing when pausing is not allowed).
  virtual void PauseInstructionUpload() = 0;
  virtual void ContinueInstructionUpload() = 0;
  // The card's Y position in micrometres (the counter less its calibrated offset).
  virtual int32_t GetPosition() = 0;
  // Averages the counter, keeps the offset to yPosition; the card type's result.
  virtual int32_t GetPositionOffset(int32_t yPosition) = 0;
  // The card's command layer for the head's calibration and test moves; null when the
  // API has none.
  virtual TriggerCommands* GetTriggerCommands() { return nullptr; }
};

class FocusAPIInterface : public HwAPI {
 public:
  using HwAPI::HwAPI;
  // After every exposed strip: applies the focus shift of the strip's light coverage.
  virtual void CompensateFocusShift() = 0;
  virtual bool DoPostCondition() = 0;
  virtual bool GetFocusConfig(FOCUSCONFIGSTRUCT& config) = 0;
  virtual bool SetConfig(uint32_t index, uint32_t value) = 0;
  // A service command (code) with its argument.
  virtual bool TestCommunication(uint32_t code, uint32_t value) = 0;
  virtual int32_t GetFocusMode() = 0;
};

class ProjectorAPIInterface : public HwAPI {
 public:
  using HwAPI::HwAPI;
  // Holds the projector's strip upload until its next strip start or ContinueUpdate.
  virtual void PauseUpdate() = 0;
  // Releases an upload held by PauseUpdate.
  virtual void ContinueUpdate() = 0;
  // The formatter's logic clear and reconnect; true.
  virtual bool RestartFormatter() = 0;
  // As ProjectionInterface's, so one override in the projector API serves both.
  virtual bool ShowTestPic(unsigned char* image, unsigned int width, unsigned int height) = 0;
  virtual bool CancelTestPic() = 0;
  // True when the head's formatter board is of the new kind.
  virtual bool IsNewFormatter() = 0;
};

struct HwManagerApiFactory {
  template <class Api>
  using Maker = std::function<std::unique_ptr<Api>(int head, ExposureStripFifoInterface* fifo,
                                                   std::shared_ptr<HwEventSet> events)>;
  Maker<TriggerAPIInterface> trigger;
  Maker<ProjectorAPIInterface> projector;
  Maker<XYDriverAPI> xyDrive;
  Maker<FocusAPIInterface> focus;
};
