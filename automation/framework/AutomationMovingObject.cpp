/*
 * Supplies the members not defined in the class; ReportUnsafeCondition ignores its argument here.
 */
#include "automation/framework/AutomationMovingObject.h"

AutomationMovingObject::AutomationMovingObject(std::string name) : name_(std::move(name)) {}

AutomationMovingObject::~AutomationMovingObject() = default;

void AutomationMovingObject::ReportUnsafeCondition(bool) {}
