// The text of the beacon log "beacon.txt": the header block of three
// lines, one row per beacon with every field of BEACON_FIELDS as the table
// shows it, and the ctime-style times in both. Built in memory, so that the
// log can hand a whole entry to its file in one write.
//
// Only the beacon log (beacon_log.cpp) calls these, for the decoder's
// "beacon.txt".
#pragma once

#include <cstdint>
#include <ctime>

#include "beacon.h"

// Characters of a logging or CurrentTime text, without the terminator.
inline constexpr int32_t BEACON_TIME_CHARS = 19;
// Shown for a time that the host cannot convert to local calendar time.
inline constexpr char BEACON_TIME_PLACEHOLDER[] = "??? ??? ?? ??:??:??";
static_assert(sizeof BEACON_TIME_PLACEHOLDER == BEACON_TIME_CHARS + 1);

// Writes the first 19 characters of ctime(t) (weekday, month, day and time of
// day in local time, no year) and a terminator into dst (20 bytes), or the
// placeholder when the host cannot convert t. Returns 0, or -1 for the placeholder.
int32_t format_beacon_time(char *dst, time_t t);

// Room for any row: a row with every field at its widest is well below this.
inline constexpr int32_t BEACON_ROW_MAX = 1024;

// Formats the whole log row of rec, "\n" included, into dst (cap bytes) with
// logging_time as its first column. Header texts are made safe for the table:
// bytes below 0x20 and 0x7F become ".". Returns the row's length, or -1 when
// it does not fit in cap (dst then holds no usable row).
int32_t format_beacon_row(char *dst, int32_t cap, const beacon_record *rec,
                          const char *logging_time);

// Characters of the header block: three lines of 503 characters and "\n".
inline constexpr int32_t BEACON_HEADER_SIZE = 3 * 504;

// Copies the header block (title line, title line, rule line) into dst (cap
// bytes). Returns its length, BEACON_HEADER_SIZE, or -1 when it does not fit
// in cap. No terminator is added.
int32_t format_beacon_header(char *dst, int32_t cap);
