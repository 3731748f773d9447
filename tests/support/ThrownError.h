// ThrownError: runs an operation that fails by throwing an Error and answers the code and
// info text of the Error it threw, or {0, ""} when it returned normally. Other exceptions
// pass through. For tests only (header-only).
#pragma once
#include <cstdint>
#include <string>
#include <utility>

#include "app/Error.h"

template <class Op>
std::pair<int32_t, std::string> ThrownError(Op op) {
  try {
    op();
  } catch (const Error& e) {
    return {e.GetCode(), e.GetInfo()};
  }
  return {0, ""};
}
