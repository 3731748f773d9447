/*
 * Reads the host name through gethostname into a zeroed buffer whose last byte stays the
 * terminator.
 */
#include "platform/HostName.h"

#include <unistd.h>

#include <cerrno>

#include "platform/LastError.h"

namespace platform {

std::string GetHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    SetLastErrorFromErrno(errno);
    return {};
  }
  return name;
}

}  // namespace platform
