// AutomationMovingObjectInterface: an automation part that moves into the machine near
// the exposure heads (loaders, unloaders and the like), as the collision judge sees it.
// automation/framework's moving-object base implements it. While the part's in-the-way
// flag is set the judge refuses every head move; the judge sets it itself when it lets
// a loader move, and the part clears it when it is out of the way again.
//
// Threads: the flag is read and written from the automation's and the heads' threads;
// implementations keep it atomic.
#pragma once
#include <string>

class AutomationMovingObjectInterface {
 public:
  virtual ~AutomationMovingObjectInterface() = default;
  // The in-the-way flag (set after construction).
  virtual bool IsInTheWay() = 0;
  virtual void SetInTheWay(bool inTheWay) = 0;
  // Called by the judge after it refused a head move for this part: the part reports
  // what makes it unsafe (FATAL when fatal, else INFO). Reads flags and inputs only.
  virtual void ReportUnsafeCondition(bool fatal) = 0;
  // The part's name, as the judge's refusals show it.
  virtual std::string GetName() = 0;
};
