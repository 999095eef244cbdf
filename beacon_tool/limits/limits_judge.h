// Judging beacons against the operator's limits: each field of a limits file
// is green, yellow or red, per callsign, and every change of state is told.
//
// How a field's state follows its beacons:
// - A value equal to a limit is inside it: red below red_low or above
//   red_high, else yellow below yellow_low or above yellow_high, else green.
//   A bound that names a field takes that field's value in the same beacon.
//   A value other than expect is red.
// - persistence N: the state worsens to S once N consecutive beacons were at
//   S or worse, and improves to S once N consecutive beacons were at S or
//   better. With N = 1 the state is the latest beacon's.
// - hysteresis H: a value comes back to a better state only H inside the
//   limit (red_low + H, red_high - H, likewise for yellow); worsening uses the
//   limits themselves.
// - rise: a beacon whose value is above the previous beacon's is at least
//   that state, for that beacon alone, whatever the persistence; it is an
//   event (a reboot), not a level.
// - Before its first beacon a callsign's fields are green.
// Persistence counts distinct beacons: a beacon is known by its callsign and
// its payload bytes (which hold its CurrentTime), so one beacon heard by
// several stations, or received at one and repaired at another, is judged
// once. The judge remembers the last RECENT_BEACONS payloads of each
// callsign: copies of one beacon arrive next to each other in CurrentTime
// order, and within minutes of each other when followed.
// The caller decides which beacons are judged (those that passed their check,
// received or repaired) and in what order (CurrentTime order across inputs,
// or arrival order when following).
#pragma once

#include <cmath>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ax25.h"
#include "beacon.h"
#include "limits/limits_file.h"

// Why a field is in its state: a bound key (RED_LOW to RED_HIGH), or these.
inline constexpr int32_t LIMIT_REASON_NONE = -1;  // back to green
inline constexpr int32_t LIMIT_REASON_EXPECT = BOUND_COUNT;
inline constexpr int32_t LIMIT_REASON_RISE = BOUND_COUNT + 1;

// Payloads of one callsign remembered to spot copies of a beacon.
inline constexpr size_t RECENT_BEACONS = 1024;

// One change of a field's state, caused by one beacon.
struct limit_change {
    int64_t time;          // the beacon's CurrentTime
    const char *callsign;  // lives as long as the judge
    int32_t limit;         // index in the config's fields
    double value;          // the field's value in the beacon
    limit_state from, to;
    int32_t reason;    // a bound key, LIMIT_REASON_EXPECT, _RISE or _NONE
    double threshold;  // what the reason stood for; the previous value for a rise; NaN for none
    frame_verdict verdict;  // ok, or how the beacon was made whole (repaired, combined)
};

// One field of one callsign.
struct field_track {
    limit_state level;  // from bounds and expect, with persistence and hysteresis
    limit_state shown;  // level, raised by this beacon's rise
    // Consecutive latest beacons whose own state was at least, and at most, each state.
    int32_t at_least[3];
    int32_t at_most[3];
    bool has_value;
    double value;  // the latest beacon's
};

struct callsign_track {
    std::vector<field_track> fields;  // one per limits field
    std::deque<std::string> recent;   // payloads, oldest first
    std::unordered_set<std::string> recent_set;
};

struct limits_judge {
    const limits_config *cfg;
    std::unordered_map<std::string, callsign_track> tracks;
    limit_state worst;   // the worst state any field of any beacon reached
    int64_t judged;      // distinct beacons judged
    int64_t duplicates;  // copies of a beacon already judged
};

// One beacon to judge: its decoded fields, where it came from, its payload.
struct judged_beacon {
    const beacon_record *beacon;
    const char *callsign;  // without padding blanks
    const uint8_t *payload;
    int32_t payload_len;
    frame_verdict verdict;
};

// Starts a judge on cfg, which must outlive it.
void judge_begin(limits_judge *j, const limits_config *cfg);

// Judges one beacon and puts the changes of state it causes into changes (in
// the config's field order; cleared first). Returns 1 when the beacon was
// judged, 0 when it was a copy of one already judged or the file is for
// another callsign.
int32_t judge_beacon(limits_judge *j, const judged_beacon *b, std::vector<limit_change> *changes);

// The value of field i of BEACON_FIELDS in a beacon, as the judge compares it:
// a flag as 0 or 1, an integer or real as a double.
double judged_value(const beacon_record *b, int32_t field);
