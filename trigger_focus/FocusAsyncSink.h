// FocusAsyncSink: what takes the table-handling errors that a focus controller reports
// on its own (the number of its "E" and "K" messages). The focus command layer of the
// head implements it; FocusControlOverSerial calls it on the transport's reader thread.
#pragma once
#include <cstdint>

class FocusAsyncSink {
 public:
  virtual ~FocusAsyncSink() = default;
  virtual void OnTableHandlingError(uint32_t code) = 0;
};
