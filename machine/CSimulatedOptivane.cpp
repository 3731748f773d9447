#include "machine/CSimulatedOptivane.h"

void CSimulatedOptivane::AddRef() { ++references_; }

void CSimulatedOptivane::Release() {
  // A Release without a reference must not free an object someone may still use.
  int32_t count = references_.load();
  while (count > 0 && !references_.compare_exchange_weak(count, count - 1)) {
  }
  if (count == 1) delete this;
}
