#pragma once
// A failed invariant in a fuzz target aborts, so libFuzzer records the input.
#include <cstdio>
#include <cstdlib>

#define QB_FUZZ_CHECK(cond)                                                         \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "fuzz invariant failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)
