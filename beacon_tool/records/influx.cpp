// The line protocol feed of beacons; see influx.h.
#include "records/influx.h"

#include <cmath>
#include <cstring>

namespace {

// A character that separates the parts of a line where it stands.
bool tag_special(unsigned char c) {
    return c == ',' || c == '=' || c == ' ';
}

// One byte of a text at p, last telling whether it ends the text; returns
// the end. At most two characters a byte.
char *put_influx_char(char *p, unsigned char c, influx_text kind, bool from_radio, bool last) {
    bool tag = kind == influx_text::tag;
    if (c < 0x20 || c == 0x7F || (tag && last && c == '\\')) {
        *p++ = '.';
    } else if (tag ? tag_special(c) : c == '"' || c == '\\') {
        *p++ = '\\';
        *p++ = static_cast<char>(c);
    } else if (c >= 0x80 && from_radio) {
        *p++ = static_cast<char>(0xC0 | (c >> 6));
        *p++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *p++ = static_cast<char>(c);
    }
    return p;
}

// One tag behind a comma, left out when its value is null or empty.
void out_tag(console *t, const char *key, const char *value, bool from_radio) {
    if (value == nullptr || value[0] == '\0') {
        return;
    }
    out_char(t, ',');
    out_influx_text(t, key, influx_text::tag, false);
    out_char(t, '=');
    out_influx_text(t, value, influx_text::tag, from_radio);
}

// True for a value that the protocol can carry: not a null, a real that is
// not finite, or a list.
bool influx_carries(const out_field *f) {
    switch (f->kind) {
        case field_kind::integer:
        case field_kind::boolean:
            return true;
        case field_kind::real:
            return std::isfinite(f->real);
        case field_kind::text:
            return f->text != nullptr;
        case field_kind::null:
        case field_kind::integer_list:
        case field_kind::text_map:
        case field_kind::record_list:
            return false;
    }
    return false;
}

// The value of a field that the protocol carries, as it types it.
void out_influx_value(console *t, const out_field *f) {
    switch (f->kind) {
        case field_kind::integer:
            out_integer(t, f->integer);
            out_char(t, 'i');
            return;
        case field_kind::real:
            out_real(t, f->real);
            return;
        case field_kind::boolean:
            out_string(t, f->boolean ? "true" : "false");
            return;
        default:
            out_char(t, '"');
            out_influx_text(t, f->text, influx_text::quoted, f->from_radio);
            out_char(t, '"');
            return;
    }
}

// The fields of the record that the protocol carries, comma separated.
void out_fields(console *t, const out_record *rec) {
    bool first = true;
    for (int32_t i = 0; i < rec->count; i++) {
        const out_field *f = &rec->fields[i];
        if (!influx_carries(f)) {
            continue;
        }
        if (!first) {
            out_char(t, ',');
        }
        first = false;
        out_influx_text(t, f->name, influx_text::tag, false);
        out_char(t, '=');
        out_influx_value(t, f);
    }
}

// The beacon's fields: every telemetry field but its time, which is the
// line's timestamp.
void beacon_line_fields(out_record *rec, telemetry_view *view) {
    rec->count = 0;
    for (int32_t i = 0; i < BEACON_FIELD_COUNT; i++) {
        if (beacon_field_kind(&BEACON_FIELDS[static_cast<size_t>(i)]) != beacon_value_kind::time) {
            add_beacon_field(rec, view, i);
        }
    }
}

}  // namespace

// Texts go in pieces that a console's room holds, two characters a byte.
void out_influx_text(console *t, const char *text, influx_text kind, bool from_radio) {
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    constexpr size_t PIECE = (PIECE_MAX - 8) / 2;
    for (size_t n = std::strlen(text); n > 0;) {
        size_t piece = n < PIECE ? n : PIECE;
        char *p = console_room(t, 2 * piece);
        for (size_t i = 0; i < piece; i++) {
            p = put_influx_char(p, s[i], kind, from_radio, i + 1 == n);
        }
        console_commit(t, p);
        s += piece;
        n -= piece;
    }
}

bool feeds_influx(const found_frame *f) {
    return f->verdict != frame_verdict::crc_mismatch && f->verdict != frame_verdict::bad_length &&
           holds_telemetry(f);
}

// The beacon is decoded and converted as its telemetry record is.
int32_t write_influx_beacon(FILE *out, const found_frame *f, const char *station) {
    if (!feeds_influx(f)) {
        return 0;
    }
    telemetry_view view;
    out_record rec;
    fill_beacon_record(&view.beacon, f->content.payload);
    beacon_line_fields(&rec, &view);
    write_through(out, [&](console *t) {
        out_string(t, "beacon");
        out_tag(t, "callsign", f->callsign, true);
        out_tag(t, "station", station, false);
        out_tag(t, "verdict", f->verdict != frame_verdict::ok ? verdict_name(f->verdict) : nullptr,
                false);
        out_char(t, ' ');
        out_fields(t, &rec);
        out_char(t, ' ');
        out_integer(t, view.beacon.current_time);
        out_char(t, '\n');
    });
    return ferror(out) ? -1 : 0;
}
