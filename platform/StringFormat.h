// printf-style formatting into a std::string, sized exactly (no fixed buffer to overflow).
#pragma once
#include <cstdarg>
#include <string>

namespace platform {

std::string StringPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string StringVPrintf(const char* format, va_list args);

}  // namespace platform
