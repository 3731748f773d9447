// AutomationModul564: marks the module part of the 564 process classes (always together
// with a ProcessEngine); nothing of its own.
#pragma once
#include "automation/framework/AutomationModul.h"

class AutomationModul564 : public AutomationModul {};
