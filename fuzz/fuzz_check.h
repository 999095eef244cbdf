// Checks of the harnesses: a broken promise aborts the run with a message, so
// libFuzzer keeps the input that broke it.
#pragma once

#include <cstdio>
#include <cstdlib>

// Stops the fuzzer with the failed condition and where it stands.
[[noreturn]] inline void fuzz_fail(const char *what, const char *file, int line) {
    fprintf(stderr, "broken promise: %s (%s:%d)\n", what, file, line);
    abort();
}

#define FUZZ_CHECK(cond)                          \
    do {                                          \
        if (!(cond)) {                            \
            fuzz_fail(#cond, __FILE__, __LINE__); \
        }                                         \
    } while (0)
