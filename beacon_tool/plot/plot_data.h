// What a quick-look sheet shows of the beacons kept for it. A beacon whose
// clock lies far off its neighbours' or outside the asked window is left
// out, so that one wrong clock cannot stretch the time axis; the line
// breaks where beacons are missing; and where a series has more beacons
// than the sheet has pixel columns, its envelope (the least and greatest
// value in each column) is drawn instead of every beacon.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "passes/passes.h"

// One beacon kept for the sheet: its CurrentTime, whether it was repaired,
// and the value of every column (NaN where it has none).
struct plot_beacon {
    int64_t time;
    bool repaired;
    std::vector<double> values;
};

// A clock that differs from both its neighbours' by more than this is far off.
inline constexpr int64_t FAR_OFF_CLOCK_S = 24 * 60 * 60;
// Times of an open window.
inline constexpr int64_t PLOT_NO_FROM = std::numeric_limits<int64_t>::min();
inline constexpr int64_t PLOT_NO_TO = std::numeric_limits<int64_t>::max();

// The beacons a sheet shows, in time order (beacons of one time in the
// order they came), and what it leaves out.
struct plot_selection {
    std::vector<const plot_beacon *> shown;
    std::vector<bool> after_gap;  // per shown beacon: a gap lies before it
    size_t left_out;              // far-off clocks and beacons outside the window
    size_t repaired;              // of the shown
};

// True when beacon i (of beacons in the order they came) has a clock more
// than FAR_OFF_CLOCK_S away from both its neighbours' (for the first and
// the last, the two nearest on their one side). Fewer than three beacons
// give no such judgement: none is far off.
bool far_off_clock(const std::vector<plot_beacon> &beacons, size_t i);

// Picks the beacons to show from those kept, in the order they came: none
// with a far-off clock, none outside [from, to]; sorts them by time and
// marks the gaps between passes (passes.h).
void select_beacons(plot_selection *sel, const std::vector<plot_beacon> &beacons, int64_t from,
                    int64_t to);

// One pixel column of an envelope: its middle time, whether a gap lies
// before the beacons in it, and per value column the least and greatest
// value of its beacons (NaN where none has a value).
struct envelope_row {
    double time;
    bool after_gap;
    std::vector<double> lo;
    std::vector<double> hi;
};

// The envelope of the shown beacons (only the repaired ones, when asked)
// over `columns` equal columns of their time span: a row per column that
// holds a beacon, in time order.
void envelope_of(std::vector<envelope_row> *rows, const plot_selection *sel, size_t columns,
                 bool repaired_only);
