#include "platform/LastError.h"

#include <cstring>

namespace platform {

namespace {
thread_local uint32_t tLastError = ERROR_SUCCESS_CODE;
}

uint32_t GetLastError() { return tLastError; }

void SetLastError(uint32_t code) { tLastError = code; }

uint32_t SetLastErrorFromErrno(int err) {
  tLastError = static_cast<uint32_t>(err);
  return tLastError;
}

std::string SystemErrorText(uint32_t code) {
  // The Windows-style codes take precedence: callers set them by number, while the
  // errno values they shadow (EIO, ENXIO, EUSERS) never come out of our wrappers' calls.
  switch (code) {
    case ERROR_SUCCESS_CODE: return "The operation completed successfully.";
    case ERROR_FILE_NOT_FOUND_CODE: return "The system cannot find the file specified.";
    case ERROR_ACCESS_DENIED_CODE: return "Access is denied.";
    case ERROR_INVALID_HANDLE_CODE: return "The handle is invalid.";
    case ERROR_INVALID_PARAMETER_CODE: return "The parameter is incorrect.";
    case ERROR_TOO_MANY_POSTS_CODE: return "Too many posts were made to a semaphore.";
    case ERROR_ALREADY_EXISTS_CODE: return "Cannot create a file when that file already exists.";
    case WAIT_TIMEOUT_CODE: return "The wait operation timed out.";
    case ERROR_OPERATION_ABORTED_CODE:
      return "The I/O operation has been aborted because of either a thread exit or an application request.";
    default: break;
  }
  char buffer[256];
  // GNU strerror_r: returns a pointer to the text (not always into buffer).
  const char* text = strerror_r(static_cast<int>(code), buffer, sizeof buffer);
  return text ? std::string(text) : "Unknown error " + std::to_string(code);
}

}  // namespace platform
