// What a pass is, for every command that speaks of one: one callsign's
// beacons, in CurrentTime order, without a gap between them. A gap is a step
// between consecutive beacons longer than GAP_STEPS times the usual step, the
// median of the steps between beacons of different times. Copies of a beacon
// (one time heard by several stations) take no step, so they neither split a
// pass nor shrink the usual step.
//
// The callers pick the beacons (one callsign's, those in a window) and sort
// them; the split needs only their times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

// A step longer than this many usual steps is a gap.
inline constexpr int64_t GAP_STEPS = 3;

// The usual step between times sorted ascending: the median of the nonzero
// steps (of an even count, the upper of the two middle ones); 0 when there
// is none.
int64_t usual_step(std::span<const int64_t> times);

// For each of the times sorted ascending: true when a gap lies before it. The
// first time never follows a gap.
void mark_gaps(std::vector<bool> *after_gap, std::span<const int64_t> times);

// One pass: the times first up to, not including, end.
struct pass_span {
    size_t first;
    size_t end;
};

// The passes of times sorted ascending, in order; none for no times.
void split_passes(std::vector<pass_span> *passes, std::span<const int64_t> times);

// A clock is far off when it lies beyond the quartiles of all clocks by more
// than FAR_OFF_IQRS times their distance plus FAR_OFF_SLACK_S: beacons of
// days or weeks of passes stay together, a clock years off does not.
inline constexpr int64_t FAR_OFF_IQRS = 3;
inline constexpr int64_t FAR_OFF_SLACK_S = 24 * 60 * 60;

// The range of clocks that are not far off, [*lo, *hi], of the given times
// (any order). Fewer than four times give no such judgement: all are inside.
void usual_clocks(std::vector<int64_t> times, int64_t *lo, int64_t *hi);

// The beacons a pass from first to last (its first and last times) holds at
// the usual step, both ends counted; 1 without a step.
int64_t expected_beacons(int64_t first, int64_t last, int64_t step);
