// The check the fuzzers stop on: a failed condition aborts with its text, which libFuzzer
// records with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>

/// Aborts, naming the condition and where it stands, when the condition does not hold.
#define FUZZ_CHECK(condition) fuzz_check_at((condition), #condition, __FILE__, __LINE__)

/// What FUZZ_CHECK calls.
inline void fuzz_check_at(bool condition, const char* what, const char* file, int line) {
  if (!condition) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
  }
}
