// The thread-local last system error, the stand-in for GetLastError. Only platform
// wrappers set it, from errno, on a real failure; nothing clears it implicitly.
#pragma once
#include <cstdint>
#include <string>

namespace platform {

// Windows-style codes for the few cases callers test by number.
constexpr uint32_t ERROR_SUCCESS_CODE = 0;
constexpr uint32_t ERROR_FILE_NOT_FOUND_CODE = 2;
constexpr uint32_t ERROR_ACCESS_DENIED_CODE = 5;
constexpr uint32_t ERROR_INVALID_HANDLE_CODE = 6;
constexpr uint32_t ERROR_INVALID_PARAMETER_CODE = 87;
constexpr uint32_t ERROR_TOO_MANY_POSTS_CODE = 298;
constexpr uint32_t ERROR_ALREADY_EXISTS_CODE = 183;
constexpr uint32_t WAIT_TIMEOUT_CODE = 258;
constexpr uint32_t ERROR_OPERATION_ABORTED_CODE = 995;

uint32_t GetLastError();
void SetLastError(uint32_t code);
// Stores errno (the value given) as the last error and returns it.
uint32_t SetLastErrorFromErrno(int err);
// The system's text for a last-error value (strerror for errno values, fixed texts for
// the Windows-style codes above).
std::string SystemErrorText(uint32_t code);

}  // namespace platform
