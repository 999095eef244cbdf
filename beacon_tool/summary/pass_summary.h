// How a pass went, in the figures an operator looks at first: how many
// frames came and how they fared, how much of the capture was noise, when
// the beacons were sent, the uplink as the satellite heard it, and the range
// of the housekeeping values that show trouble soonest. `beacon_tool
// summary` reports it; the archive stores the same figures under the same
// names. The figures are gathered one frame at a time, as the finder
// delivers them, so a capture of any size takes no more memory.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>

#include "beacon.h"
#include "records/records.h"
#include "records/writers.h"

// The smallest and largest of the values seen; count 0 when there was none.
struct value_range {
    int64_t count;
    double min;
    double max;
};

// The beacon values whose range a summary gives, under their telemetry names:
// battery voltage and current, solar array voltage, and the temperatures of
// battery, power unit, computer and radio.
inline constexpr std::array<const beacon_field *, 7> SUMMARY_BEACON_VALUES = {
    beacon_field_named("eps_v_bat_v"), beacon_field_named("eps_i_bat_ma"),
    beacon_field_named("eps_v_sa_v"),  beacon_field_named("eps_t_bat_c"),
    beacon_field_named("eps_t_pru_c"), beacon_field_named("cdh_temp1_c"),
    beacon_field_named("com_temp_c"),
};

struct pass_summary {
    int64_t bytes;   // of the capture; set by the reader
    int64_t frames;  // every frame found: ok + repaired + crc_mismatch + bad_length
    int64_t ok;
    int64_t repaired;
    int64_t combined;         // frames combined from several stations' copies
    int64_t repair_rejected;  // repaired beacons the pass check refused: counted in crc_mismatch
    int64_t crc_mismatch;
    int64_t bad_length;
    int64_t bytes_discarded;  // in front of frames, discarded by the finder
    int64_t beacons;          // telemetry beacons that passed (ok or repaired)
    // Earliest and latest CurrentTime of those beacons, in seconds of the
    // Unix epoch; valid when beacons > 0.
    int64_t first_beacon_time;
    int64_t last_beacon_time;
    // Over the frames that passed: the uplink as the satellite measured it.
    value_range rssi_dbm;
    value_range hferr_khz;
    // Over the beacons that passed, in the order of SUMMARY_BEACON_VALUES.
    std::array<value_range, SUMMARY_BEACON_VALUES.size()> beacon_values;
};

// An empty summary: every count 0, every range without values.
void summary_begin(pass_summary *s);

// Counts bytes that the finder discarded in front of a frame.
void summary_add_discarded(pass_summary *s, int64_t bytes);

// Counts one frame as it is reported (after a repair, when one was tried):
// its verdict, its uplink when it passed, and its beacon when it holds one
// and passed.
void summary_add_frame(pass_summary *s, const found_frame *f);

// Takes one beacon that passed into the beacon count, the times and the ranges.
void summary_add_beacon(pass_summary *s, const beacon_record *b);

// The texts that a summary's record points into.
struct summary_texts {
    char first_beacon_time[ISO_TIME_SIZE];
    char last_beacon_time[ISO_TIME_SIZE];
};

// The summary as a record: capture, bytes, frames, ok, repaired,
// repair_rejected, crc_mismatch, bad_length, bytes_discarded, beacons,
// first_beacon_time and last_beacon_time (ISO 8601 UTC), then NAME_min and
// NAME_max for rssi_dbm, hferr_khz and each of SUMMARY_BEACON_VALUES. A time
// or range without a value is null. The record points into texts and capture.
void summary_fields(out_record *rec, const pass_summary *s, const char *capture,
                    summary_texts *texts);

// Writes the record of summary_fields for a person: one line per field,
// name and value, a NAME_min and NAME_max pair on one line as "NAME  MIN to
// MAX", reals in six significant digits, "-" for a null (and for a range
// without values). Returns 0, or -1 when the stream has failed.
int32_t write_summary_text(FILE *out, const out_record *rec);
