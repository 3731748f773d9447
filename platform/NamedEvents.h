// NamedEvents: the process's table of named events, in place of the kernel's named event
// objects. An owner (the machine, a test) publishes an event under a name; other parts
// open it by that name, set it and drop their reference. The table holds shared
// references, so an event that its owner withdraws stays valid for a holder.
// Thread-safe.
#pragma once
#include <memory>
#include <string>
#include "platform/Event.h"

namespace platform {

// Publishes event under name, replacing an earlier one of that name. A null event
// withdraws the name.
void PublishNamedEvent(const std::string& name, std::shared_ptr<Event> event);
// Withdraws name; nothing when it is not published.
void WithdrawNamedEvent(const std::string& name);
// The event published under name, or null (last error ENOENT).
std::shared_ptr<Event> OpenNamedEvent(const std::string& name);

}  // namespace platform
