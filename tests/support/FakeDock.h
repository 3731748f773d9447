// FakeDock: a DockInterface with a settable number, for layout records in tests.
#pragma once
#include <cstdint>
#include "app/StatusRecords.h"

class FakeDock : public DockInterface {
 public:
  explicit FakeDock(int32_t number = 0) : number_(number) {}
  int32_t GetDockNumber() const override { return number_; }

 private:
  int32_t number_;
};
