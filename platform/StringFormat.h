// printf-style formatting into a std::string, sized exactly: no fixed buffer to overflow or
// cut, and the compiler checks the arguments against the format. The one printf-to-string
// helper of the program; any thread may call it.
#pragma once
#include <cstdarg>
#include <string>

namespace platform {

std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The va_list form, for wrappers that are printf-like themselves (args is used up).
std::string StringVPrintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

}  // namespace platform
