// StripSlotRing: the ten exposure-strip slots of one scrolling head and the three indices
// that give them their roles: the collecting strip (actDataStripIndex, filled by the
// deployer from the image FIFO), the consumer (actConsumerStripIndex, the strip the image
// judge is checking) and the position strip (actPositionStripIndex, released by the judge
// for deployment). Slots 2, 3 and 4 hold data strips, 5 the lead-in before a job's first
// strip, 0, 1 and 6 to 9 the blind strips the judge builds. The head owns the ring and
// hands it to the image judge; nobody else keeps the slots.
//
// Threads: no lock of its own. The machine's thread sets the indices at registration,
// before the deployer runs a job. After that the head's deployer thread is the one user:
// it restarts the ring for each job, fills the collecting strip, deploys the position
// strip and calls the image judge, which moves the indices and fills slots on that same
// thread. The one exception is the check of two heads in one pass: the partner's deployer
// judges this ring while this head's deployer waits inside the judge's rendezvous round,
// whose lock orders the two. Tests read the slots only while no job runs.
#pragma once
#include <array>
#include <cstdint>
#include "strips/ExposureStrip.h"

class StripSlotRing {
 public:
  static constexpr int32_t kSlots = 10;
  static constexpr int32_t kLeadInSlot = 5;
  // The indices after registration and at the start of every job.
  static constexpr int32_t kFirstDataSlot = 2;
  static constexpr int32_t kFirstPositionSlot = 4;

  StripSlotRing() = default;
  StripSlotRing(const StripSlotRing&) = delete;
  StripSlotRing& operator=(const StripSlotRing&) = delete;

  // REQUIRES: 0 <= index < kSlots; otherwise throws std::out_of_range.
  ExposureStrip& Slot(int32_t index) { return exposureStrips_.at(static_cast<size_t>(index)); }
  const ExposureStrip& Slot(int32_t index) const { return exposureStrips_.at(static_cast<size_t>(index)); }
  ExposureStrip& Data() { return Slot(actDataStripIndex_); }
  ExposureStrip& Consumer() { return Slot(actConsumerStripIndex_); }
  ExposureStrip& Position() { return Slot(actPositionStripIndex_); }
  ExposureStrip& LeadIn() { return Slot(kLeadInSlot); }
  int32_t DataIndex() const { return actDataStripIndex_; }
  int32_t ConsumerIndex() const { return actConsumerStripIndex_; }
  int32_t PositionIndex() const { return actPositionStripIndex_; }

  static bool IsBlindSlot(int32_t index);
  // True when actDataStripIndex names a slot of a data strip (within the ring, not blind).
  bool DataIndexIsDataSlot() const;

  // The indices back to data 2, consumer 2, position 4; the slots stay.
  void ResetIndices();
  // The start of a job: the indices reset and every slot cleared.
  void Restart();
  void ClearAll();
  // Puts the three indices where a caller (a test, a replayed state) wants them; not checked.
  void SetIndices(int32_t data, int32_t consumer, int32_t position);

  // ---- the judge's steps ------------------------------------------------------------------
  // The consumer judged last time (judgeState 2) becomes the position strip; else nothing.
  void PromoteJudgedConsumer();
  // The collecting strip becomes the consumer, under check (judgeState 1).
  void TakeDataAsConsumer();
  // Slot becomes the consumer (a blind strip the judge put before the collecting strip).
  void SetConsumer(int32_t slot);
  // The first free blind slot (judgeState 0) in the order 0, 1, 6, 7, 8, 9; -1 when all
  // are in use.
  int32_t FindFreeBlindSlot() const;
  // The consumer is judged (judgeState 2). Unless it is a blind slot, the collecting strip
  // moves on: to the position slot, or, when that is blind, to 3 while slot 2 is in use
  // (under check or holding DataStrips) and to 2 otherwise.
  void FinishConsumer();
  // The position strip is released for deployment (judgeMode 1, judgeState 3).
  void ReleasePosition();
  bool IsPositionReleased() const { return Slot(actPositionStripIndex_).judgeState == 3; }

 private:
  std::array<ExposureStrip, kSlots> exposureStrips_;
  int32_t actDataStripIndex_ = kFirstDataSlot;
  int32_t actConsumerStripIndex_ = kFirstDataSlot;
  int32_t actPositionStripIndex_ = kFirstPositionSlot;
};
