// What a summary tells of its beacons beyond the figures of its frames: each
// pass of each callsign, with the beacons expected from its span and the
// usual step between beacons against those received; the boot count and the
// reboots seen; the latest value of each beacon figure the summary ranges;
// and, given a limits file, the worst state of each field that was not
// green, with how many beacons were yellow and red.
//
// A capture's beacons are its own station's. An archive's window gives the
// passes, boots and latest values once per station that heard the beacons,
// so an operator sees which station heard what; limits judge every beacon of
// a callsign once, whichever stations heard it, in CurrentTime order as
// check does. A pass is the one of passes/passes.h.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "limits/limits_judge.h"
#include "records/records.h"
#include "records/writers.h"
#include "summary/pass_summary.h"

// One beacon that passed its check (received, repaired or combined), where it was heard.
struct heard_beacon {
    std::string station;  // empty for a capture's own beacons
    std::string callsign;
    int64_t time;  // CurrentTime
    std::vector<uint8_t> payload;
    frame_verdict verdict;
};

// Keeps the beacon of f when f passed its check and holds telemetry.
void keep_heard_beacon(std::vector<heard_beacon> *heard, const found_frame *f, const char *station);

// One pass of one callsign as one station heard it.
struct pass_figures {
    std::string station;
    std::string callsign;
    int64_t first_time;
    int64_t last_time;
    int64_t step_s;    // the usual step between the callsign's beacons there; 0 for a single time
    int64_t expected;  // beacons that the span holds at that step, both ends counted
    int64_t received;  // distinct beacons (times) heard
};

// One callsign as one station heard it, by its latest beacon.
struct callsign_figures {
    std::string station;
    std::string callsign;
    int64_t boots;
    int64_t reboots;  // rises of the boot count between consecutive beacons
    std::array<double, SUMMARY_BEACON_VALUES.size()> last;  // in the order of SUMMARY_BEACON_VALUES
};

// One field of one callsign that was not green for some beacon.
struct field_health {
    std::string callsign;
    int32_t limit;  // index in the limits file's fields
    limit_state worst;
    int64_t yellow;  // distinct beacons for which the field was yellow
    int64_t red;
};

struct summary_passes {
    std::vector<pass_figures> passes;  // by station, callsign and time
    std::vector<callsign_figures> callsigns;
    const limits_config *limits;       // null when no limits file judged the beacons
    std::vector<field_health> health;  // by callsign, then in the file's order
};

// Works out every figure of the beacons, which it sorts by station,
// callsign and CurrentTime. judge: null without a limits file, else a judge
// that has seen no beacon yet.
void summarise_passes(summary_passes *out, std::vector<heard_beacon> *beacons, limits_judge *judge);

// The records that a summary's record points into.
struct passes_records {
    std::vector<out_record> passes;
    std::vector<out_record> callsigns;
    std::vector<out_record> health;
    std::vector<std::array<char, ISO_TIME_SIZE>> times;  // each pass's first and last
};

// Adds the members passes (station, callsign, first_time, last_time, step_s,
// expected, received), callsigns (station, callsign, boots, reboots, then
// NAME_last for each of SUMMARY_BEACON_VALUES) and, with limits, limits
// (callsign, field, worst, yellow, red) to rec, each a list of records; a
// capture's station is null. rec points into p and records.
void passes_fields(out_record *rec, const summary_passes *p, passes_records *records);

// Writes the same for a person, after the summary's text: one line per pass,
// "pass               Q9ZXW at north 2025-12-15T06:00:00Z to
// 2025-12-15T06:09:55Z, 118 of 120 beacons", one of boots and reboots, one
// per latest value, and with limits one per field not green ("limits
// Q9ZXW eps_v_bat_v worst red: 3 yellow, 19 red", beacons counted) or one that says all were
// green. Returns 0, or -1 when the stream has failed.
int32_t write_passes_text(FILE *out, const summary_passes *p);
