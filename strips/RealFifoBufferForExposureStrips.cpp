#include "strips/RealFifoBufferForExposureStrips.h"

RealFifoBufferForExposureStrips::RealFifoBufferForExposureStrips(int32_t capacity, const std::string& name)
    : RealFifoBufferTempl<ExposureStrip>(capacity, name) {}

RealFifoBufferForExposureStrips::~RealFifoBufferForExposureStrips() = default;

int RealFifoBufferForExposureStrips::Get(bool noWait, ExposureStrip*& strip) {
  return RealFifoBufferTempl<ExposureStrip>::Get(noWait, &strip);
}

void RealFifoBufferForExposureStrips::RemoveOne() {
  ExposureStrip* strip = nullptr;
  if (RealFifoBufferTempl<ExposureStrip>::Get(false, &strip) != fifo::kOk) return;
  strip->Clear();
  Release();
}

void RealFifoBufferForExposureStrips::Flush() {
  // Under the monitor in one go: a loop of RemoveOne would never end in a cancelled
  // FIFO, whose Get hands nothing out while its count stays.
  DrainSlots([](ExposureStrip& strip) { strip.Clear(); });
}

void RealFifoBufferForExposureStrips::Reset() {
  Flush();
  RealFifoBufferTempl<ExposureStrip>::Reset();
}

int RealFifoBufferForExposureStrips::FlushIfAborted() {
  if (!IsCancelled()) return 0;
  Flush();
  return 1;
}

bool RealFifoBufferForExposureStrips::FinishConsumer() {
  if (!SetConsumerReady()) return false;
  Flush();
  return true;
}

bool RealFifoBufferForExposureStrips::FinishProducer() {
  if (!SetEndOfData()) return false;
  Flush();
  return true;
}
