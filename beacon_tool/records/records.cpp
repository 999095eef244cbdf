// Frame, telemetry and KISS records of beacon_tool; see records.h.
#include "records/records.h"

#include <array>
#include <cstring>
#include <ctime>

#include "textfmt.h"

namespace {

// Lower-case hex of n bytes, two digits a byte, terminated. Each byte's two
// digits are one two-byte move from the hex cells of the dumps.
void hex_of(char *dst, const uint8_t *bytes, int32_t n) {
    for (int32_t i = 0; i < n; i++) {
        std::memcpy(dst + 2 * i, textfmt::HEX_CELLS.data() + size_t{bytes[i]} * 4, 2);
    }
    dst[2 * n] = '\0';
}

// The fields of a telemetry record before the beacon's own; a beacon's
// whole record fits an out_record.
constexpr std::array<const char *, 3> TELEMETRY_LEAD = {"offset", "verdict", "callsign"};
// One more for repaired_bits.
static_assert(TELEMETRY_LEAD.size() + BEACON_FIELD_COUNT + 1 <= OUT_MAX_FIELDS);

// With --repair, the bits that were flipped back (an empty list for a frame
// taken as received) and why a repair was not kept (null when none was
// refused); with --combine, the copies the stations received.
void closing_fields(out_record *rec, const found_frame *f) {
    if (f->with_repair) {
        add_integer_list(rec, "repaired_bits", f->repaired_bits, f->repaired_count);
        add_text(rec, "repair_rejected", f->repair_rejected);
    }
    if (f->with_copies) {
        add_integer_list(rec, "copy_captures", f->copy_captures, f->copy_count);
        add_integer_list(rec, "copy_offsets", f->copy_offsets, f->copy_count);
    }
}

// KISS special bytes: frame end, frame escape and their transposed forms.
constexpr uint8_t KISS_FEND = 0xC0;
constexpr uint8_t KISS_FESC = 0xDB;
constexpr uint8_t KISS_TFEND = 0xDC;
constexpr uint8_t KISS_TFESC = 0xDD;
// Data frame on port 0: port in the high nibble, command 0 in the low one.
constexpr uint8_t KISS_DATA_PORT0 = 0x00;

// Appends one body byte, FEND and FESC replaced by their escape pairs.
int32_t kiss_escape(uint8_t *dst, uint8_t byte) {
    if (byte == KISS_FEND || byte == KISS_FESC) {
        dst[0] = KISS_FESC;
        dst[1] = byte == KISS_FEND ? KISS_TFEND : KISS_TFESC;
        return 2;
    }
    dst[0] = byte;
    return 1;
}

}  // namespace

namespace {

// The fields of f that follow from its content: the callsign as text, its
// padding removed, and the payload's hex digits.
void fill_content_texts(found_frame *f) {
    textfmt::callsign_text(f->callsign, f->content.callsign);
    hex_of(f->payload_hex, f->content.payload, f->content.payload_len);
}

}  // namespace

// The record is cleared first: what the frame does not set reads as zero,
// false or null.
void decode_found_frame(found_frame *f, const uint8_t *frame, int32_t length, int64_t offset) {
    std::memset(f, 0, sizeof *f);
    f->offset = offset;
    f->length = length;
    f->verdict = decode_frame_content(&f->content, frame, length);
    fill_content_texts(f);
}

void take_repaired_frame(found_frame *f, const repair_find *found, int64_t offset) {
    f->offset = offset;
    f->length = found->length;
    f->verdict = found->verdict;
    fill_content_texts(f);
    f->with_repair = true;
    f->repaired_bits[0] = found->repaired_bit;
    f->repaired_count = found->verdict == frame_verdict::repaired ? 1 : 0;
    f->repair_rejected = found->repair_rejected;
}

const char *verdict_name(frame_verdict verdict) {
    switch (verdict) {
        case frame_verdict::ok:
            return "ok";
        case frame_verdict::repaired:
            return "repaired";
        case frame_verdict::crc_mismatch:
            return "crc_mismatch";
        case frame_verdict::combined:
            return "combined";
        case frame_verdict::bad_length:
            break;
    }
    return "bad_length";
}

// A beacon with a bad check sequence still counts, as in the beacon log; a
// frame rejected on length has no payload.
bool holds_telemetry(const found_frame *f) {
    return is_complete_beacon(f->content.payload, f->content.payload_len);
}

// The trailer bytes are converted as the console report converts them.
void frame_fields(out_record *rec, const found_frame *f) {
    rec->count = 0;
    add_integer(rec, "offset", f->offset);
    add_integer(rec, "length", f->length);
    add_text(rec, "verdict", verdict_name(f->verdict));
    add_radio_text(rec, "callsign", f->callsign);
    if (f->verdict == frame_verdict::bad_length) {
        add_null(rec, "uplink_rssi_dbm");
        add_null(rec, "uplink_hferr_khz");
    } else {
        add_real(rec, "uplink_rssi_dbm", convert_signal_strength(f->content.rssi));
        add_real(rec, "uplink_hferr_khz", convert_frequency_error(f->content.hferr));
    }
    if (f->content.payload_len >= 2) {
        add_integer(rec, "command_id", read_command_id(f->content.payload));
    } else {
        add_null(rec, "command_id");
    }
    add_integer(rec, "payload_length", f->content.payload_len);
    add_text(rec, "payload_hex", f->payload_hex);
    closing_fields(rec, f);
}

// The beacon is filled with the beacon module's own layout and shown with
// its field table, so these values are the ones "beacon.txt" shows.
void telemetry_fields(out_record *rec, const found_frame *f, telemetry_view *view) {
    fill_beacon_record(&view->beacon, f->content.payload);
    rec->count = 0;
    add_integer(rec, TELEMETRY_LEAD[0], f->offset);
    add_text(rec, TELEMETRY_LEAD[1], verdict_name(f->verdict));
    add_radio_text(rec, TELEMETRY_LEAD[2], f->callsign);
    for (int32_t i = 0; i < BEACON_FIELD_COUNT; i++) {
        add_beacon_field(rec, view, i);
    }
    closing_fields(rec, f);
}

// Each field as the value its kind shows; a time goes through view's text
// for that field.
void add_beacon_field(out_record *rec, telemetry_view *view, int32_t i) {
    const beacon_field *field = &BEACON_FIELDS[static_cast<size_t>(i)];
    const beacon_record *b = &view->beacon;
    switch (beacon_field_kind(field)) {
        case beacon_value_kind::text:
            add_radio_text(rec, field->name, beacon_field_text(b, field));
            return;
        case beacon_value_kind::flag:
            add_boolean(rec, field->name, beacon_field_integer(b, field) != 0);
            return;
        case beacon_value_kind::integer:
            add_integer(rec, field->name, beacon_field_integer(b, field));
            return;
        case beacon_value_kind::real:
            add_real(rec, field->name, beacon_field_real(b, field));
            return;
        case beacon_value_kind::time: {
            char *text = view->times[i];
            bool known = format_iso_utc(text, beacon_field_integer(b, field)) == 0;
            add_text(rec, field->name, known ? text : nullptr);
            return;
        }
    }
}

// A blank frame's record: the names of the `frames` record do not depend on
// the values.
void frame_names(out_record *rec, bool with_repair, bool with_copies) {
    found_frame blank = {};
    blank.with_repair = with_repair;
    blank.with_copies = with_copies;
    frame_fields(rec, &blank);
}

void telemetry_names(out_record *rec, bool with_repair, bool with_copies) {
    rec->count = 0;
    for (const char *name : TELEMETRY_LEAD) {
        add_null(rec, name);
    }
    for (const beacon_field &field : BEACON_FIELDS) {
        add_null(rec, field.name);
    }
    if (with_repair) {
        add_null(rec, "repaired_bits");
        add_null(rec, "repair_rejected");
    }
    if (with_copies) {
        add_null(rec, "copy_captures");
        add_null(rec, "copy_offsets");
    }
}

// gmtime_r is thread-safe and independent of the local time zone.
int32_t format_iso_utc(char *dst, int64_t t) {
    dst[0] = '\0';
    time_t when = static_cast<time_t>(t);
    struct tm utc;
    if (gmtime_r(&when, &utc) == nullptr) {
        return -1;
    }
    if (std::strftime(dst, ISO_TIME_SIZE, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
        dst[0] = '\0';
        return -1;
    }
    return 0;
}

// The body is unstuffed and judged by the link layer, once, exactly as the
// decoder takes it, and sent without its check sequence.
int32_t kiss_encode(uint8_t *dst, const uint8_t *frame, int32_t length) {
    uint8_t body[AX25_WORK_AREA];
    int32_t u = unstuff_frame_body(body, frame, length);
    if (check_frame_body(body, u) != AX25_FCS_OK) {
        return 0;
    }
    int32_t n = 0;
    dst[n++] = KISS_FEND;
    dst[n++] = KISS_DATA_PORT0;
    for (int32_t i = 0; i < u - 2; i++) {
        n += kiss_escape(dst + n, body[i]);
    }
    dst[n++] = KISS_FEND;
    return n;
}
