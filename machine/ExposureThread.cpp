// The exposure thread's body. The exposure itself (heads, producer, post-handling) comes
// with its own code; until then a started exposure ends at once.
#include "machine/Machine.h"

void Machine::ExposureThread() {}
