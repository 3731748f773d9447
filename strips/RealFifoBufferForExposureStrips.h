// RealFifoBufferForExposureStrips: an actor FIFO of a head ("Trigger", "Projector",
// "XYDrive", "Focus"): the deployer thread writes every strip into the four, and the
// update thread of each hardware API reads its own (through ExposureStripFifoInterface).
// One writer, one reader; see RealFifoBufferTempl for the protocol.
//
// Flush, Reset, FinishConsumer and FinishProducer clear the strips they take, so the
// image memory the strips share is given back at once.
#pragma once
#include <cstdint>
#include <string>
#include "app/interfaces/ExposureStripFifoInterface.h"
#include "strips/ExposureStrip.h"
#include "strips/RealFifoBufferTempl.h"

class RealFifoBufferForExposureStrips : public RealFifoBufferTempl<ExposureStrip>,
                                        public ExposureStripFifoInterface {
 public:
  RealFifoBufferForExposureStrips(int32_t capacity, const std::string& name);
  ~RealFifoBufferForExposureStrips() override;

  using RealFifoBufferTempl<ExposureStrip>::Get;
  // ExposureStripFifoInterface: the template Get with a reference out.
  int Get(bool noWait, ExposureStrip*& strip) override;
  // Takes the oldest strip (waiting), clears it and frees its slot; nothing when Get does
  // not hand one out (end of data, cancelled).
  void RemoveOne() override;
  // Clears and frees every committed strip, also in a cancelled FIFO.
  void Flush();
  // Flush, then the template Reset.
  void Reset() override;
  // Flushes and gives 1 when the FIFO was cancelled, else 0.
  int FlushIfAborted() override;
  // SetConsumerReady; when the writer had already ended: Flush and true.
  bool FinishConsumer();
  // SetEndOfData; when the reader had already finished: Flush and true.
  bool FinishProducer();
};
