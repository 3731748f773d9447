// Invariant checks of the fuzz entries (*_fuzz.cpp): a broken invariant prints what broke
// and aborts, which libFuzzer and the mutation test both report with the input that did it.
#pragma once
#include <cstdio>
#include <cstdlib>

#define ORVIX_FUZZ_CHECK(condition)                                                       \
  do {                                                                                    \
    if (!(condition)) {                                                                   \
      std::fprintf(stderr, "%s:%d: fuzz invariant broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)
