// How a change of a field's state is told: one line of text for an operator,
//   2025-12-17T10:20:30Z eps_v_bat_v green -> red 7.104 V (red_low eps_threshold_v_bat3_v = 7.196
//   V)
// or one JSON Lines record for programs, with the members time, callsign,
// field, value, unit, from, to, limit (the key, null back to green), threshold
// (the number it stood for, null back to green) and verdict (ok, repaired or combined).
//
// In the text a beacon's value shows three decimals (an integer or a flag as
// itself) and a number from the limits file its shortest form; a rise names
// the previous value, "(rise from 12)"; a change caused by a repaired or
// combined beacon ends in " repaired" or " combined". The text leaves the callsign out; the record
// has it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "limits/limits_judge.h"
#include "records/records.h"
#include "records/writers.h"

// Room for any text line of a change.
inline constexpr size_t LIMIT_LINE_SIZE = 256;

// Writes the text line of c, newline included, into dst (LIMIT_LINE_SIZE
// bytes). Returns its length.
int32_t format_limit_change(char *dst, const limit_change *c, const limits_config *cfg);
// " repaired" or " combined" for a beacon made whole, "" for one received intact:
// how a text line ends that tells of the beacon.
const char *made_whole(frame_verdict verdict);

// Texts a change's record points into.
struct limit_change_texts {
    char time[ISO_TIME_SIZE];
};

// The JSON Lines record of c; it points into c, cfg and texts.
void limit_change_fields(out_record *rec, const limit_change *c, const limits_config *cfg,
                         limit_change_texts *texts);

// The fields of callsign that are not green in the judge now, in the file's
// order, as "eps_v_bat_v=red;cdh_boots=yellow" into dst; empty when all are
// green or the callsign was never judged.
void format_field_states(std::string *dst, const limits_judge *j, const char *callsign);
