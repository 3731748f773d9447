// Closing a descriptor that is owned outside the platform's own classes (the app's one
// closer, SafeCloseHandle, and the owners it serves). Any thread.
#pragma once

namespace platform {

// Closes fd (not negative). True when it is closed, also when close was interrupted:
// on Linux the number is released then too, and closing it again could hit one that
// was given to someone else meanwhile. False (last error set) when close failed.
bool CloseDescriptor(int fd);

}  // namespace platform
