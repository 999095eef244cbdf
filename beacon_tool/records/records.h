// What beacon_tool says about one frame: the frame decoded with the link
// layer's decoder, its record for `frames`, a beacon's record for
// `telemetry`, and its KISS data frame for `kiss`.
#pragma once

#include <cstdint>

#include "ax25.h"
#include "beacon.h"
#include "records/writers.h"
#include "repair_finder.h"

// One frame as the finder delivered it, decoded.
struct found_frame {
    int64_t offset;  // of the opening flag, from the start of the capture
    int32_t length;  // opening through closing flag
    frame_verdict verdict;
    // What decode_ax25 gives for the frame, or for the repaired one; trailer
    // bytes 0 for a frame rejected on length.
    frame_content content;
    char callsign[7];  // the six source address characters, trailing blanks removed
    char payload_hex[2 * AX25_MAX_PAYLOAD + 1];
    // With --repair the records carry repaired_bits: the frame bits flipped
    // back (none unless the verdict is repaired).
    bool with_repair;
    int32_t repaired_bits[1];
    int32_t repaired_count;
    // With --repair: null, or why a repair was not kept (check_repaired_beacon);
    // the record then shows the frame as received.
    const char *repair_rejected;
    // With --combine the records end in copy_captures and copy_offsets: the
    // capture (0 for the first given) and offset of each copy of the frame
    // that the stations received, copy_count of them.
    bool with_copies;
    const int64_t *copy_captures;
    const int64_t *copy_offsets;
    int32_t copy_count;
};

// Decodes the frame with decode_ax25 and fills f, every field set.
void decode_found_frame(found_frame *f, const uint8_t *frame, int32_t length, int64_t offset);

// Fills f for a frame that the repairing finder delivered, with its content
// already in f->content: the finder's verdict and repaired bit, the callsign
// text and payload hex of the content, and repaired_bits in its records.
void take_repaired_frame(found_frame *f, const repair_find *found, int64_t offset);

// "ok", "repaired", "crc_mismatch" or "bad_length": the verdict as records show it.
const char *verdict_name(frame_verdict verdict);

// True for a beacon whose payload holds every telemetry field
// (is_complete_beacon), whatever the check verdict.
bool holds_telemetry(const found_frame *f);

// The `frames` record: offset, length, verdict, callsign, uplink RSSI and
// frequency error, command ID, payload length and payload in hex, and with
// --repair the repaired bits. Values the frame does not carry are null: the
// trailer values of a frame rejected on length, the command ID of a payload
// shorter than two bytes.
void frame_fields(out_record *rec, const found_frame *f);

// Characters of an ISO 8601 UTC time, "2025-12-15T12:00:00Z", and its terminator.
inline constexpr int32_t ISO_TIME_SIZE = 21;

// A beacon's decoded values and the texts its telemetry record points into.
struct telemetry_view {
    beacon_record beacon;
    // The ISO 8601 UTC text of each time field, by its place in BEACON_FIELDS.
    char times[BEACON_FIELD_COUNT][ISO_TIME_SIZE];
};

// The `telemetry` record of a frame that holds telemetry: offset, verdict,
// callsign, then every beacon field of BEACON_FIELDS under its name, with the
// conversions of the beacon log: texts, flags as booleans, times as ISO 8601
// UTC (null when the host cannot convert them), integers and reals, and with
// --repair the repaired bits and repair_rejected. The
// record points into f and view.
void telemetry_fields(out_record *rec, const found_frame *f, telemetry_view *view);

// Adds field i of BEACON_FIELDS, with view->beacon filled, converted as the
// telemetry record shows it.
void add_beacon_field(out_record *rec, telemetry_view *view, int32_t i);

// The names of a record of each command, in record order, every value null:
// the CSV header. with_repair: the records carry repaired_bits and
// repair_rejected (--repair).
// with_copies: they end in the copies (--combine).
void frame_names(out_record *rec, bool with_repair, bool with_copies = false);
void telemetry_names(out_record *rec, bool with_repair, bool with_copies = false);

// Writes t as "2025-12-15T12:00:00Z" into dst (ISO_TIME_SIZE bytes). Returns 0,
// or -1 with dst empty when the host cannot convert t.
int32_t format_iso_utc(char *dst, int64_t t);

// Largest KISS frame for a frame the decoder accepts: FEND, command byte,
// every body byte but the check sequence escaped, FEND.
inline constexpr int32_t KISS_FRAME_MAX = 2 * (AX25_MAX_BODY - 2) + 3;

// Writes the KISS data frame for port 0 of a frame whose check sequence
// matches: FEND, 0x00, the unstuffed body without its check sequence with FEND
// and FESC escaped, FEND. Returns the bytes written, or 0 for a frame that the
// decoder rejects on length or whose check sequence does not match.
int32_t kiss_encode(uint8_t *dst, const uint8_t *frame, int32_t length);
