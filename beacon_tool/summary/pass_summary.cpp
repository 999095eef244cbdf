// The figures of a pass, gathered frame by frame; see pass_summary.h.
#include "summary/pass_summary.h"

#include <cinttypes>
#include <cstring>
#include <string_view>

namespace {

// The field that dates a beacon: its own clock.
constexpr const beacon_field *CURRENT_TIME = beacon_field_named("cdh_current_time");

// Widens the range to take value in.
void take_value(value_range *r, double value) {
    if (r->count == 0 || value < r->min) {
        r->min = value;
    }
    if (r->count == 0 || value > r->max) {
        r->max = value;
    }
    r->count++;
}

// A beacon field's value as a number, whether the field shows a real or an
// integer.
double field_number(const beacon_record *b, const beacon_field *field) {
    if (beacon_field_kind(field) == beacon_value_kind::real) {
        return beacon_field_real(b, field);
    }
    return static_cast<double>(beacon_field_integer(b, field));
}

// Adds NAME_min and NAME_max of a range, both null when it holds no value.
void add_range(out_record *rec, const char *min_name, const char *max_name, const value_range *r) {
    if (r->count == 0) {
        add_null(rec, min_name);
        add_null(rec, max_name);
    } else {
        add_real(rec, min_name, r->min);
        add_real(rec, max_name, r->max);
    }
}

// The names of the range fields, built once: NAME_min and NAME_max for the
// uplink and each beacon value.
constexpr size_t RANGE_COUNT = 2 + SUMMARY_BEACON_VALUES.size();
constexpr size_t RANGE_NAME_SIZE = 32;
struct range_names {
    char min[RANGE_COUNT][RANGE_NAME_SIZE];
    char max[RANGE_COUNT][RANGE_NAME_SIZE];
};

const range_names &names_of_ranges() {
    static const range_names names = [] {
        range_names n{};
        for (size_t i = 0; i < RANGE_COUNT; i++) {
            const char *stem = i == 0   ? "rssi_dbm"
                               : i == 1 ? "hferr_khz"
                                        : SUMMARY_BEACON_VALUES[i - 2]->name;
            snprintf(n.min[i], RANGE_NAME_SIZE, "%s_min", stem);
            snprintf(n.max[i], RANGE_NAME_SIZE, "%s_max", stem);
        }
        return n;
    }();
    return names;
}

// Adds a time as ISO 8601 UTC text, or null when there is none or the host
// cannot convert it.
void add_time(out_record *rec, const char *name, bool known, int64_t t, char *text) {
    if (known && format_iso_utc(text, t) == 0) {
        add_text(rec, name, text);
    } else {
        add_null(rec, name);
    }
}

// A field's value as the summary text shows it: "-" for a null, reals in
// at most six significant digits, as a person reads them.
void write_text_value(FILE *out, const out_field *f) {
    switch (f->kind) {
        case field_kind::integer:
            fprintf(out, "%" PRId64, f->integer);
            return;
        case field_kind::real:
            fprintf(out, "%g", f->real);
            return;
        case field_kind::text:
            fputs(f->text, out);
            return;
        default:
            fputs("-", out);
            return;
    }
}

// True when fields a and b are the NAME_min and NAME_max of one range.
bool range_pair(const out_field *a, const out_field *b) {
    std::string_view min = a->name;
    std::string_view max = b->name;
    return min.size() > 4 && min.ends_with("_min") && max.size() == min.size() &&
           max.ends_with("_max") && min.substr(0, min.size() - 4) == max.substr(0, max.size() - 4);
}

}  // namespace

void summary_begin(pass_summary *s) {
    *s = {};
}

void summary_add_discarded(pass_summary *s, int64_t bytes) {
    s->bytes_discarded += bytes;
}

void summary_add_frame(pass_summary *s, const found_frame *f) {
    s->frames++;
    switch (f->verdict) {
        case frame_verdict::ok:
            s->ok++;
            break;
        case frame_verdict::repaired:
            s->repaired++;
            break;
        case frame_verdict::combined:
            s->combined++;
            break;
        case frame_verdict::crc_mismatch:
            s->crc_mismatch++;
            s->repair_rejected += f->repair_rejected != nullptr ? 1 : 0;
            break;
        case frame_verdict::bad_length:
            s->bad_length++;
            return;
    }
    if (f->verdict == frame_verdict::crc_mismatch) {
        return;
    }
    take_value(&s->rssi_dbm, convert_signal_strength(f->content.rssi));
    take_value(&s->hferr_khz, convert_frequency_error(f->content.hferr));
    if (holds_telemetry(f)) {
        beacon_record b;
        fill_beacon_record(&b, f->content.payload);
        summary_add_beacon(s, &b);
    }
}

void summary_add_beacon(pass_summary *s, const beacon_record *b) {
    int64_t t = beacon_field_integer(b, CURRENT_TIME);
    if (s->beacons == 0 || t < s->first_beacon_time) {
        s->first_beacon_time = t;
    }
    if (s->beacons == 0 || t > s->last_beacon_time) {
        s->last_beacon_time = t;
    }
    s->beacons++;
    for (size_t i = 0; i < SUMMARY_BEACON_VALUES.size(); i++) {
        take_value(&s->beacon_values[i], field_number(b, SUMMARY_BEACON_VALUES[i]));
    }
}

void summary_fields(out_record *rec, const pass_summary *s, const char *capture,
                    summary_texts *texts) {
    rec->count = 0;
    add_text(rec, "capture", capture);
    add_integer(rec, "bytes", s->bytes);
    add_integer(rec, "frames", s->frames);
    add_integer(rec, "ok", s->ok);
    add_integer(rec, "repaired", s->repaired);
    // Only an archive's figures count frames combined from several stations'
    // copies; every other summary, and the archive's captures table, keeps
    // the fields it always had.
    if (s->combined > 0) {
        add_integer(rec, "combined", s->combined);
    }
    add_integer(rec, "repair_rejected", s->repair_rejected);
    add_integer(rec, "crc_mismatch", s->crc_mismatch);
    add_integer(rec, "bad_length", s->bad_length);
    add_integer(rec, "bytes_discarded", s->bytes_discarded);
    add_integer(rec, "beacons", s->beacons);
    add_time(rec, "first_beacon_time", s->beacons > 0, s->first_beacon_time,
             texts->first_beacon_time);
    add_time(rec, "last_beacon_time", s->beacons > 0, s->last_beacon_time, texts->last_beacon_time);
    const range_names &names = names_of_ranges();
    add_range(rec, names.min[0], names.max[0], &s->rssi_dbm);
    add_range(rec, names.min[1], names.max[1], &s->hferr_khz);
    for (size_t i = 0; i < SUMMARY_BEACON_VALUES.size(); i++) {
        add_range(rec, names.min[i + 2], names.max[i + 2], &s->beacon_values[i]);
    }
}

int32_t write_summary_text(FILE *out, const out_record *rec) {
    constexpr int NAME_WIDTH = 19;
    for (int32_t i = 0; i < rec->count; i++) {
        const out_field *f = &rec->fields[i];
        if (i + 1 < rec->count && range_pair(f, f + 1)) {
            int stem = static_cast<int>(std::strlen(f->name)) - 4;
            fprintf(out, "%-*.*s", NAME_WIDTH, stem, f->name);
            write_text_value(out, f);
            if (f->kind != field_kind::null) {
                fputs(" to ", out);
                write_text_value(out, f + 1);
            }
            i++;
        } else {
            fprintf(out, "%-*s", NAME_WIDTH, f->name);
            write_text_value(out, f);
        }
        fputc('\n', out);
    }
    return ferror(out) ? -1 : 0;
}
