// FakeCover: a recording CoverInterface. closed is what IsClosed answers.
#pragma once
#include <atomic>
#include "app/interfaces/CoverInterface.h"
#include "tests/support/FakeBase.h"

class FakeCover : public CoverInterface, public FakeBase {
 public:
  explicit FakeCover(std::shared_ptr<CallLog> log = nullptr) : FakeBase("Cover", std::move(log)) {}
  bool IsClosed() override {
    MaybeThrow("IsClosed");
    return closed;
  }
  void Lock() override {
    Record("Lock");
    locked = true;
  }
  void Unlock() override {
    Record("Unlock");
    locked = false;
  }

  std::atomic<bool> closed{true};
  std::atomic<bool> locked{false};
};
