#include "app/interfaces/MachineInterface.h"

// Read by every thread without a lock, hence atomic.
std::atomic<MachineInterface*> theMachine{nullptr};
