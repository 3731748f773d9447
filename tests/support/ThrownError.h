// Thrown: runs a callable and gives the Error it threw, or nothing when it returned
// (header-only, for tests). Other exceptions pass through.
#pragma once
#include <optional>
#include <utility>
#include "app/Error.h"

template <class F>
std::optional<Error> Thrown(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const Error& e) {
    return e;
  }
  return std::nullopt;
}
