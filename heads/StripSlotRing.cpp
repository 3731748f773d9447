#include "heads/StripSlotRing.h"

bool StripSlotRing::IsBlindSlot(int32_t index) {
  return index == 0 || index == 1 || (index >= 6 && index <= 9);
}

bool StripSlotRing::DataIndexIsDataSlot() const {
  return !IsBlindSlot(actDataStripIndex_) && actDataStripIndex_ >= 0 && actDataStripIndex_ < kSlots;
}

void StripSlotRing::ResetIndices() { SetIndices(kFirstDataSlot, kFirstDataSlot, kFirstPositionSlot); }

void StripSlotRing::Restart() {
  ResetIndices();
  ClearAll();
}

void StripSlotRing::ClearAll() {
  for (ExposureStrip& strip : exposureStrips_) strip.Clear();
}

void StripSlotRing::SetIndices(int32_t data, int32_t consumer, int32_t position) {
  actDataStripIndex_ = data;
  actConsumerStripIndex_ = consumer;
  actPositionStripIndex_ = position;
}

void StripSlotRing::PromoteJudgedConsumer() {
  if (Consumer().judgeState == 2) actPositionStripIndex_ = actConsumerStripIndex_;
}

void StripSlotRing::TakeDataAsConsumer() {
  actConsumerStripIndex_ = actDataStripIndex_;
  Consumer().judgeState = 1;
}

void StripSlotRing::SetConsumer(int32_t slot) { actConsumerStripIndex_ = slot; }

int32_t StripSlotRing::FindFreeBlindSlot() const {
  for (int32_t i : {0, 1, 6, 7, 8, 9})
    if (Slot(i).judgeState == 0) return i;
  return -1;
}

void StripSlotRing::FinishConsumer() {
  Consumer().judgeState = 2;
  if (IsBlindSlot(actConsumerStripIndex_)) return;  // its DataStrips are still to come
  if (!IsBlindSlot(actPositionStripIndex_)) {
    actDataStripIndex_ = actPositionStripIndex_;
  } else {
    const ExposureStrip& two = Slot(2);
    actDataStripIndex_ = (two.judgeState != 0 || two.GetCount() > 0) ? 3 : 2;
  }
}

void StripSlotRing::ReleasePosition() {
  ExposureStrip& p = Position();
  p.judgeMode = 1;
  p.judgeState = 3;
}
