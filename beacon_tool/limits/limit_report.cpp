// Text and records of a change of state; see limit_report.h.
#include "limits/limit_report.h"

#include <cinttypes>
#include <cstdio>

namespace {

// The change's limit is an index into the fields of the limits file, and the entry there holds the
// index into BEACON_FIELDS. So cfg must be the configuration that the change was judged with.
const beacon_field *field_of(const limits_config *cfg, const limit_change *c) {
    return &BEACON_FIELDS[static_cast<size_t>(cfg->fields[static_cast<size_t>(c->limit)].field)];
}

// A value of field f as the text shows it.
void format_value(char *dst, size_t cap, const beacon_field *f, double v) {
    // A value arrives as a double whatever its kind: 1 becomes "true" for a flag, "1.000" for a
    // real and "1" for an integer.
    switch (beacon_field_kind(f)) {
        case beacon_value_kind::flag:
            snprintf(dst, cap, "%s", v != 0 ? "true" : "false");
            return;
        case beacon_value_kind::real:
            snprintf(dst, cap, "%.3f", v);
            return;
        default:
            snprintf(dst, cap, "%" PRId64, static_cast<int64_t>(v));
            return;
    }
}

// " V" for a field with a unit, "" without.
const char *unit_gap(const beacon_field *f) {
    return f->unit[0] != '\0' ? " " : "";
}

// The parenthesis that names what moved the state: the limit and what it
// stood for; nothing back to green.
void format_reason(char *dst, size_t cap, const limit_change *c, const limits_config *cfg) {
    const beacon_field *f = field_of(cfg, c);
    const field_limits *fl = &cfg->fields[static_cast<size_t>(c->limit)];
    char threshold[REAL_TEXT_SIZE + 8];
    if (c->reason == LIMIT_REASON_NONE) {
        dst[0] = '\0';
        return;
    }
    // These two are told before the reason serves as an index into bounds below. Their threshold
    // is a value of the judged field itself, so it is shown in that field's kind: an expected flag
    // gives " (expect = true)".
    if (c->reason == LIMIT_REASON_RISE || c->reason == LIMIT_REASON_EXPECT) {
        format_value(threshold, sizeof threshold, f, c->threshold);
        bool rise = c->reason == LIMIT_REASON_RISE;
        snprintf(dst, cap, " (%s %s%s%s%s)", rise ? "rise" : "expect", rise ? "from " : "= ",
                 threshold, unit_gap(f), f->unit);
        return;
    }
    const limit_bound *b = &fl->bounds[c->reason];
    const char *ref = "";
    const char *ref_gap = "";
    // A bound that refers to another beacon field names that field and shows the number in that
    // field's kind. A plain number from the limits file has no name to show, as in " (red_low =
    // 7.2 V)". The unit is the judged field's in both cases.
    if (b->ref_field >= 0) {
        ref = BEACON_FIELDS[static_cast<size_t>(b->ref_field)].name;
        ref_gap = " ";
        format_value(threshold, sizeof threshold, &BEACON_FIELDS[static_cast<size_t>(b->ref_field)],
                     c->threshold);
    } else {
        format_real(threshold, c->threshold);
    }
    snprintf(dst, cap, " (%s%s%s = %s%s%s)", limit_bound_name(c->reason), ref_gap, ref, threshold,
             unit_gap(f), f->unit);
}

// The record's name for a reason; null stands for a change back to green, which has no limit to
// name.
const char *reason_name(int32_t reason) {
    switch (reason) {
        case LIMIT_REASON_NONE:
            return nullptr;
        case LIMIT_REASON_EXPECT:
            return "expect";
        case LIMIT_REASON_RISE:
            return "rise";
        default:
            return limit_bound_name(reason);
    }
}

// A value in a record in its own kind: a flag as a boolean, an integer as one.
void add_value(out_record *rec, const char *name, const beacon_field *f, double v) {
    switch (beacon_field_kind(f)) {
        case beacon_value_kind::flag:
            add_boolean(rec, name, v != 0);
            return;
        case beacon_value_kind::real:
            add_real(rec, name, v);
            return;
        default:
            add_integer(rec, name, static_cast<int64_t>(v));
            return;
    }
}

}  // namespace

const char *made_whole(frame_verdict verdict) {
    switch (verdict) {
        case frame_verdict::repaired:
            return " repaired";
        case frame_verdict::combined:
            return " combined";
        default:
            return "";
    }
}

int32_t format_limit_change(char *dst, const limit_change *c, const limits_config *cfg) {
    const beacon_field *f = field_of(cfg, c);
    char time[ISO_TIME_SIZE];
    char value[REAL_TEXT_SIZE + 8];
    // Half a line is 128 bytes, so a longer reason is cut there and leaves room for the rest of
    // the line.
    char reason[LIMIT_LINE_SIZE / 2];
    // A time that cannot be converted is shown as its raw number, so the line still begins with a
    // time; the record gives null instead.
    if (format_iso_utc(time, c->time) != 0) {
        snprintf(time, sizeof time, "%" PRId64, c->time);
    }
    format_value(value, sizeof value, f, c->value);
    format_reason(reason, sizeof reason, c, cfg);
    // The unit, the reason and the ending bring their own leading space, so a part that is absent
    // leaves no gap: an integer without a unit going back to green ends in "-> green 3".
    int n = snprintf(dst, LIMIT_LINE_SIZE, "%s %s %s -> %s %s%s%s%s%s\n", time, f->name,
                     limit_state_name(c->from), limit_state_name(c->to), value, unit_gap(f),
                     f->unit, reason, made_whole(c->verdict));
    // snprintf returns the length the whole line would have had. For 300 the result is 255, the
    // characters that dst really holds before its terminator.
    return n < static_cast<int>(LIMIT_LINE_SIZE) ? n : static_cast<int32_t>(LIMIT_LINE_SIZE - 1);
}

// A time the host cannot convert is null; so are the unit of a field without
// one, and the limit and threshold of a change back to green.
void limit_change_fields(out_record *rec, const limit_change *c, const limits_config *cfg,
                         limit_change_texts *texts) {
    const beacon_field *f = field_of(cfg, c);
    // The record starts empty and gets the same ten members in the same order for every change;
    // what does not apply is added as null, not left out.
    rec->count = 0;
    bool known = format_iso_utc(texts->time, c->time) == 0;
    add_text(rec, "time", known ? texts->time : nullptr);
    add_radio_text(rec, "callsign", c->callsign);
    add_text(rec, "field", f->name);
    add_value(rec, "value", f, c->value);
    add_text(rec, "unit", f->unit[0] != '\0' ? f->unit : nullptr);
    add_text(rec, "from", limit_state_name(c->from));
    add_text(rec, "to", limit_state_name(c->to));
    add_text(rec, "limit", reason_name(c->reason));
    const field_limits *fl = &cfg->fields[static_cast<size_t>(c->limit)];
    // The threshold is written in the kind of its source: a bound that refers to another field in
    // that field's kind, a plain bound as a real, and a reason from BOUND_COUNT up in the judged
    // field's kind. The range is tested before bounds is indexed, as such a reason has no entry
    // there.
    if (c->reason == LIMIT_REASON_NONE) {
        add_null(rec, "threshold");
    } else if (c->reason >= 0 && c->reason < BOUND_COUNT && fl->bounds[c->reason].ref_field >= 0) {
        add_value(rec, "threshold",
                  &BEACON_FIELDS[static_cast<size_t>(fl->bounds[c->reason].ref_field)],
                  c->threshold);
    } else if (c->reason < BOUND_COUNT) {
        add_real(rec, "threshold", c->threshold);
    } else {
        add_value(rec, "threshold", f, c->threshold);
    }
    add_text(rec, "verdict", verdict_name(c->verdict));
}

void format_field_states(std::string *dst, const limits_judge *j, const char *callsign) {
    // Clearing comes first, so that an unknown callsign leaves dst empty and not with the text of
    // an earlier call.
    dst->clear();
    auto track = j->tracks.find(callsign);
    if (track == j->tracks.end()) {
        return;
    }
    for (size_t i = 0; i < track->second.fields.size(); i++) {
        // Entry i of a track belongs to entry i of the configuration's fields; the name below is
        // right only while both keep the same order.
        limit_state s = track->second.fields[i].shown;
        if (s == limit_state::green) {
            continue;
        }
        if (!dst->empty()) {
            dst->push_back(';');
        }
        dst->append(BEACON_FIELDS[static_cast<size_t>(j->cfg->fields[i].field)].name);
        dst->push_back('=');
        dst->append(limit_state_name(s));
    }
}
