// FakeImageJudge: a recording ImageJudgeInterface ("ImageJudge.Reset()").
#pragma once
#include "app/interfaces/ImageJudgeInterface.h"
#include "tests/support/FakeBase.h"

class FakeImageJudge : public ImageJudgeInterface, public FakeBase {
 public:
  explicit FakeImageJudge(std::shared_ptr<CallLog> log = nullptr) : FakeBase("ImageJudge", std::move(log)) {}
  void Reset() override { Record("Reset"); }
};
