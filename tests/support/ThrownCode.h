// ThrownCode: runs an operation of a layer that fails by throwing a plain int32 code
// (the trigger-card devices) and answers the code, or 0 when it returned normally.
#pragma once
#include <cstdint>

template <class Op>
int32_t ThrownCode(Op op) {
  try {
    op();
    return 0;
  } catch (int32_t code) {
    return code;
  }
}
