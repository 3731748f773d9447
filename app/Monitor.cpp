/*
 * Creates the semaphore with its one count free, so the first Enter takes it without blocking.
 */
#include "app/Monitor.h"

Monitor::Monitor(const std::string& ownerName) : lock_(1, 1, ownerName.c_str()) {}

Monitor::~Monitor() = default;

bool Monitor::Enter() { return lock_.p() == Semaphore::kWaitObject0; }
