// The operator's limits for the beacon's fields, read from a TOML file: for
// each field its yellow and red ranges (numbers, or another field of the same
// beacon), how many beacons a change of state needs, how far back inside a
// limit a value must come, what a rise means, and the one value a field must
// have; a stale-data alarm; the one satellite the file is for.
//
// Invariants of a limits_config that read_limits_file accepted:
// - every field index names a numeric or flag field of BEACON_FIELDS, and a
//   field appears once; fields keep the order in which the file gives them;
// - a bound that names a field names a numeric one, never a text, flag or time;
// - bounds given as numbers are ordered red_low <= yellow_low <= yellow_high
//   <= red_high (those given); persistence >= 1, hysteresis >= 0;
// - a flag field has no bounds, rise or hysteresis: only expect and persistence.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// States a field can be in, from good to bad; their order is their severity.
enum class limit_state : int32_t { green = 0, yellow = 1, red = 2 };

// The four bounds of a field, in the order of the file's keys.
enum limit_bound_key : int32_t { RED_LOW = 0, YELLOW_LOW, YELLOW_HIGH, RED_HIGH, BOUND_COUNT };

// One bound: absent, a number, or the value of another field of the same beacon.
struct limit_bound {
    bool set;
    double number;      // when ref_field < 0
    int32_t ref_field;  // index in BEACON_FIELDS, or -1 for a number
};

// The limits of one field.
struct field_limits {
    int32_t field;  // index in BEACON_FIELDS
    limit_bound bounds[BOUND_COUNT];
    int32_t persistence;  // consecutive beacons a change of state needs, >= 1
    double hysteresis;    // how far inside a limit a value must come back, >= 0
    limit_state rise;     // the state of a beacon whose value rose; green: no rule
    bool has_expect;
    double expect;  // the one value allowed (a flag: 1 for true, 0 for false)
    int32_t line;   // of the field's table in the file, for messages
};

struct limits_config {
    std::string file;      // as the user named it
    std::string callsign;  // the one satellite judged; empty: every callsign
    std::vector<field_limits> fields;
    bool has_stale;
    double stale_after_s;  // > 0 when has_stale
};

// The file's key of a bound: "red_low", "yellow_low", "yellow_high", "red_high".
const char *limit_bound_name(int32_t key);

// "green", "yellow" or "red".
const char *limit_state_name(limit_state s);

// Largest limits file read; a larger one is refused rather than parsed.
inline constexpr long LIMITS_FILE_MAX = 1 << 20;

// Room for an error message: the file, line and key, and what is wrong.
inline constexpr size_t LIMITS_ERROR_SIZE = 512;

// Reads the limits file at path into cfg. Returns 0, or -1 with error holding
// one line (no newline) that names the file, the line and the key where there
// is one ("limits.toml:4: limits.eps_v_bat_v.red_low: no beacon field named
// eps_v_bat9"): an unreadable or oversized file, a TOML syntax error, a key or
// field that does not exist, a value of the wrong type or out of range.
int32_t read_limits_file(limits_config *cfg, const char *path, char *error);

// A command's limits file: cfg left empty when path is null, else read with
// read_limits_file and a refusal told on standard error as "beacon_tool:
// MESSAGE". Returns 0, or -1 with the message printed; each command leaves
// with an exit status of its own.
int32_t load_limits(limits_config *cfg, const char *path);

// The same for a document already in memory; name stands for the file in messages.
int32_t parse_limits_text(limits_config *cfg, const std::string &text, const char *name,
                          char *error);
