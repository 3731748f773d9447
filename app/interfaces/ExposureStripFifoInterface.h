// ExposureStripFifoInterface: the reading side of a head's actor FIFO of exposure
// strips, as each hardware API's update thread uses it. The strip FIFO of heads/
// implements it; ExposureStrip itself is the strip record of heads/.
//
// One writer (the head's deployer thread) and one reader (the API's update thread).
#pragma once

class ExposureStrip;

class ExposureStripFifoInterface {
 public:
  static constexpr int kOk = 0;
  static constexpr int kAborted = 1;
  static constexpr int kEndOfData = 2;
  static constexpr int kEmpty = 4;

  virtual ~ExposureStripFifoInterface() = default;

  // kOk with the oldest strip (left in its slot), kAborted when the FIFO was aborted,
  // kEndOfData at the end of the data, kEmpty when empty and noWait; else waits.
  virtual int Get(bool noWait, ExposureStrip*& strip) = 0;
  // Takes the oldest strip, clears it and frees its slot.
  virtual void RemoveOne() = 0;
  // Flushes and gives 1 when the abort flag is set, else 0.
  virtual int FlushIfAborted() = 0;
  // Flushes and clears the stop and abort state.
  virtual void Reset() = 0;
};
