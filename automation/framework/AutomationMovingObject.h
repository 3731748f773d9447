// AutomationMovingObject: the small base of automation modules that can stand in the
// way of the exposure heads (loaders, unloaders). The collision judge asks it before a
// head moves. A new object is in the way until its module says otherwise.
//
// Threads: the judge calls IsInTheWay, GetName and ReportUnsafeCondition from the head
// threads without a lock; the flag is atomic and the name is set at construction.
#pragma once
#include <atomic>
#include <string>

#include "heads/judges/AutomationMovingObjectInterface.h"

class AutomationMovingObject : public AutomationMovingObjectInterface {
 public:
  explicit AutomationMovingObject(std::string name = {});
  ~AutomationMovingObject() override;

  bool IsInTheWay() override { return inTheWay_.load(); }
  void SetInTheWay(bool inTheWay) override { inTheWay_ = inTheWay; }
  // Nothing; the unloaders report their suckers.
  void ReportUnsafeCondition(bool fatal) override;
  std::string GetName() override { return name_; }

 protected:
  // For the deriving module's constructor, before the object is shared.
  void SetName(std::string name) { name_ = std::move(name); }

 private:
  std::atomic<bool> inTheWay_{true};
  std::string name_;
};
