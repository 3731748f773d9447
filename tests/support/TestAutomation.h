// TestAutomation: an automation that overrides nothing of AutomationCommandInterface but
// has a scan like a real one: under the automation lock it takes the two requests and
// counts what it would print and log. For tests only (header-only).
#pragma once
#include <atomic>

#include "automation/framework/AutomationCommandInterface.h"

class TestAutomation : public AutomationCommandInterface {
 public:
  void Scan() {
    Guard guard = LockAutomation();
    ++scans;
    if (TakeIOStatusLogRequest()) ++ioLogs;  // input pass
    if (TakeStatusPrintRequest()) ++statusPrints;  // status pass
  }

  std::atomic<int> scans{0};
  std::atomic<int> ioLogs{0};
  std::atomic<int> statusPrints{0};
};
