// What a quick-look sheet shows of the beacons kept for it. A beacon outside
// the asked window is left out. A beacon whose clock lies far from the rest
// is kept apart and marked at the edge of the sheet, so that one wrong clock
// cannot stretch the time axis and none disappears; the line breaks where
// beacons are missing; and where a series has more beacons than the sheet
// has pixel columns, its envelope (the least and greatest value in each
// column) is drawn instead of every beacon, and each pass its range and
// median, so that a pass narrower than a pixel column still shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "passes/passes.h"

// One beacon kept for the sheet: its CurrentTime, whether it was repaired,
// the value of every column (NaN where it has none), and whether it was
// combined from several stations' copies (an archive's).
struct plot_beacon {
    int64_t time;
    bool repaired;
    std::vector<double> values;
    std::vector<uint8_t> states;  // per column, its limit_state under --limits; else empty
    bool combined = false;
};

// Which of the shown beacons an envelope covers.
enum class beacon_kind { any, repaired, combined };

// Times of an open window.
inline constexpr int64_t PLOT_NO_FROM = std::numeric_limits<int64_t>::min();
inline constexpr int64_t PLOT_NO_TO = std::numeric_limits<int64_t>::max();

// The beacons a sheet shows, in time order (beacons of one time in the
// order they came), and what it leaves out.
struct plot_selection {
    std::vector<const plot_beacon *> shown;
    std::vector<bool> after_gap;               // per shown beacon: a gap lies before it
    std::vector<pass_span> passes;             // of the shown, in time order
    std::vector<const plot_beacon *> far_off;  // clocks far from the shown, in time order
    size_t outside;                            // beacons outside the window
    size_t repaired;                           // of the shown
    size_t combined;                           // of the shown
};

// Picks the beacons to show from those kept, in the order they came: none
// outside [from, to], those with a far-off clock apart; sorts them by time
// and marks the gaps and passes (passes.h).
void select_beacons(plot_selection *sel, const std::vector<plot_beacon> &beacons, int64_t from,
                    int64_t to);

// A pass as drawn where its beacons are too many for markers: its middle
// time, and per value column the least, median and greatest value (NaN where
// none has a value).
struct pass_mark {
    double time;
    std::vector<double> lo;
    std::vector<double> median;
    std::vector<double> hi;
    std::vector<uint8_t> worst;  // per column, the worst limit state in the pass
};

// One mark per pass of the selection, in time order.
void pass_marks(std::vector<pass_mark> *marks, const plot_selection *sel);

// One pixel column of an envelope: its middle time, whether a gap lies
// before the beacons in it, and per value column the least and greatest
// value of its beacons (NaN where none has a value).
struct envelope_row {
    double time;
    bool after_gap;
    std::vector<double> lo;
    std::vector<double> hi;
};

// The envelope of the shown beacons (only the repaired or combined ones,
// when asked)
// over `columns` equal columns of their time span: a row per column that
// holds a beacon, in time order.
void envelope_of(std::vector<envelope_row> *rows, const plot_selection *sel, size_t columns,
                 beacon_kind only);
