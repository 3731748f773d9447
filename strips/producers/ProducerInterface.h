// ProducerInterface: what the machine sees of strip production for one exposure: stop
// the producers and ask whether any still runs. Observers may be attached.
#pragma once
#include "app/Observable.h"

class ProducerInterface : public Observable {
 public:
  // Asks every running producer to stop (its heads' FIFOs are aborted); true when a
  // producer thread was still running.
  virtual bool StopProducers() = 0;
  // True when no producer thread runs.
  virtual bool IsIdle() = 0;
  ~ProducerInterface() override = default;
};
