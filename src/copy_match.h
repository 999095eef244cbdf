// Which failed receptions of several stations may be copies of one frame.
//
// Each station's receptions come in the order it heard them. Those that
// failed their check are matched across stations before combine_copies is
// asked: a copy must have the same length on the wire, may lie only where
// the beacons received around it allow (their clocks bound when it was
// sent), and of the candidates a station offers, the one nearest on the wire
// is taken. Copies of one frame differ in the bits the noise flipped at
// either station (about 2 p x its bits); different frames of a pass, even
// consecutive beacons, differ far more on the wire wherever a changed bit
// moves the stuffing behind it. The search of combine_copies and its
// uniqueness rule remain the judge: matching only keeps it from frames that
// cannot be copies, and bounds its work.
//
// Cost: for each reception, at most COPY_SCAN candidates per other station,
// each compared once on the wire, from a place found by a binary search over
// the station's receptions; whatever the receptions hold.
#pragma once

#include <cstdint>

// Candidates of one station looked at for one reception.
inline constexpr int32_t COPY_SCAN = 64;
// Wire bits apart, at most, for a candidate to be taken as a copy.
inline constexpr int32_t COPY_MAX_DISTANCE = 20;

// The clock of a pass when nothing bounds it.
inline constexpr int64_t CLOCK_OPEN_BEFORE = INT64_MIN;
inline constexpr int64_t CLOCK_OPEN_AFTER = INT64_MAX;

// A frame as one station received it.
struct reception {
    const uint8_t *frame;  // opening through closing flag, as received
    int32_t length;
    // CurrentTime of the last beacon this station received whole before it
    // and of the first after it: it was sent between them.
    int64_t not_before;
    int64_t not_after;
    bool taken;  // matched into a frame already
};

// One station's receptions, in the order heard: their brackets never go
// back. Copies come in the same order at every station, so the search
// starts behind the last copy taken from this station (from), or where the
// brackets begin to overlap, whichever is later.
struct station_receptions {
    const reception *at;
    int32_t count;
    int32_t from;
};

// The nearest copy of r among the receptions of s not taken yet: same
// length, brackets that overlap, at most COPY_MAX_DISTANCE wire bits apart.
// Its place in s->at, or -1.
int32_t nearest_copy(const reception *r, const station_receptions *s);
