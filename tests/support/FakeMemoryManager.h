// FakeMemoryManager: a recording MemoryManagerInterface; its destructor records
// "MemoryManager.Destroyed()" so that tests of the process-wide order can see it.
#pragma once
#include "app/interfaces/MemoryManagerInterface.h"
#include "tests/support/FakeBase.h"

class FakeMemoryManager : public MemoryManagerInterface, public FakeBase {
 public:
  explicit FakeMemoryManager(std::shared_ptr<CallLog> log = nullptr) : FakeBase("MemoryManager", std::move(log)) {}
  ~FakeMemoryManager() override { Log().Add("MemoryManager.Destroyed()"); }
  void UnregisterHeadFifos(int32_t head) override { Record("UnregisterHeadFifos", head); }
};
