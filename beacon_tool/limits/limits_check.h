// beacon_tool check: judges the beacons of captures, or of the archive,
// against a limits file and tells each change of a field's state, as text or
// JSON Lines. Its exit status is the one monitoring systems read: the worst
// state any beacon reached, 0 green, 1 yellow, 2 red, or 3 unknown (no beacon
// to judge, or any error, usage errors included).
//
// Captures are read whole and their beacons that passed their check
// (received, repaired with --repair, or combined in the archive) judged in CurrentTime order across
// all of them, copies of one beacon once; the archive gives its beacons in
// that order already.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "ax25.h"
#include "cli/command_line.h"

inline constexpr int32_t CHECK_GREEN = 0;
inline constexpr int32_t CHECK_YELLOW = 1;
inline constexpr int32_t CHECK_RED = 2;
inline constexpr int32_t CHECK_UNKNOWN = 3;

// The whole check of the command line. Returns the exit status.
int32_t run_check(const tool_options *opt);

// One beacon that passed its check, as it is judged.
struct check_beacon {
    int64_t time;  // CurrentTime
    std::string callsign;
    std::vector<uint8_t> payload;
    frame_verdict verdict;
    int64_t frame;  // the index of its frame among the frames read
};

// One frame as it was read, whatever its check gave.
struct read_frame {
    int32_t capture;  // the index of its capture on the command line; 0 for the archive
    bool failed;      // crc_mismatch or bad_length
    bool repaired;
};

// Every beacon that passed its check (with --repair, repaired ones too) in
// the captures of the command line, or in the archive's window, in
// CurrentTime order, beacons of one time in the order they came; and, unless
// frames is null, every frame read in the order read (from the archive, its
// beacons only). Returns the exit status of the reading, its message printed.
int32_t gather_passed_beacons(const tool_options *opt, std::vector<check_beacon> *beacons,
                              std::vector<read_frame> *frames = nullptr);

// Opens -o FILE, or takes standard output. Returns null with the message
// printed when it cannot, or when it is one of the inputs: the output must
// never overwrite what the user gave.
FILE *open_check_output(const tool_options *opt);
