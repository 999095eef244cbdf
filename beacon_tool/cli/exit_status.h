// How a beacon_tool run ends, and how its functions report failure.
//
// A function whose result becomes the process's exit status returns one of
// the three below: a command's entry point, the plot's steps, the opening of
// the archive. A step in front of the command's work that may end the run,
// even with EXIT_OK (help or version printed, a stop while waiting for the
// capture), returns KEEP_GOING while the run goes on. Every other function
// that can fail returns 0 (or what it computes: a length, a descriptor), or a
// negative value: -1, or a named refusal where its callers tell refusals
// apart (STORE_*); its declaration says whether the message is printed.
#pragma once

#include <cstdint>

inline constexpr int32_t EXIT_OK = 0;
inline constexpr int32_t EXIT_RUNTIME = 1;  // a file could not be read or written
inline constexpr int32_t EXIT_USAGE = 2;    // the command line asks for what cannot be done
// Not an exit status: the run goes on.
inline constexpr int32_t KEEP_GOING = -1;
