// beacon_tool check: judges the beacons of captures, or of the archive,
// against a limits file and tells each change of a field's state, as text or
// JSON Lines. Its exit status is the one monitoring systems read: the worst
// state any beacon reached, 0 green, 1 yellow, 2 red, or 3 unknown (no beacon
// to judge, or any error, usage errors included).
//
// Captures are read whole and their beacons that passed their check
// (received, or repaired with --repair) judged in CurrentTime order across
// all of them, copies of one beacon once; the archive gives its beacons in
// that order already.
#pragma once

#include <cstdint>

#include "cli/command_line.h"

inline constexpr int32_t CHECK_GREEN = 0;
inline constexpr int32_t CHECK_YELLOW = 1;
inline constexpr int32_t CHECK_RED = 2;
inline constexpr int32_t CHECK_UNKNOWN = 3;

// The whole check of the command line. Returns the exit status.
int32_t run_check(const tool_options *opt);
