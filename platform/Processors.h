// Processors: how many processors this process may run on, for sizing worker pools.
// Any thread.
#pragma once

namespace platform {

// The processors of the process's affinity now (the online count when that is not known);
// at least 1.
int ProcessorCount();

}  // namespace platform
