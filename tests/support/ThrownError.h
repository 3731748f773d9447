// Helpers for tests of operations that fail by throwing an Error (header-only). Other
// exceptions pass through.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "app/Error.h"

// Runs f and gives the Error it threw, or nothing when it returned.
template <class F>
std::optional<Error> Thrown(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const Error& e) {
    return e;
  }
  return std::nullopt;
}

// Runs op and gives the code and info text of the Error it threw, or {0, ""}.
template <class Op>
std::pair<int32_t, std::string> ThrownError(Op op) {
  const std::optional<Error> e = Thrown(std::move(op));
  if (!e) return {0, ""};
  return {e->GetCode(), e->GetInfo()};
}
