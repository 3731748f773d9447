#include "platform/Descriptor.h"

#include <unistd.h>

#include <cerrno>

#include "platform/LastError.h"

namespace platform {

bool CloseDescriptor(int fd) {
  if (::close(fd) == 0 || errno == EINTR) return true;
  SetLastErrorFromErrno(errno);
  return false;
}

}  // namespace platform
