// The beacons' figures of a summary; see summary_passes.h.
#include "summary/summary_passes.h"

#include <algorithm>
#include <cinttypes>
#include <map>
#include <utility>

#include "passes/passes.h"

namespace {

constexpr int NAME_WIDTH = 19;  // as the summary's own text

// The names of the latest values, NAME_last, built once.
constexpr size_t LAST_NAME_SIZE = 32;
// The array is a function static, filled on the first call and kept until the program ends. That
// lifetime matters because passes_fields hands these names to add_real, and a field keeps only a
// pointer to its name.
const std::array<std::array<char, LAST_NAME_SIZE>, SUMMARY_BEACON_VALUES.size()> &last_names() {
    static const auto names = [] {
        std::array<std::array<char, LAST_NAME_SIZE>, SUMMARY_BEACON_VALUES.size()> n{};
        for (size_t i = 0; i < n.size(); i++) {
            snprintf(n[i].data(), LAST_NAME_SIZE, "%s_last", SUMMARY_BEACON_VALUES[i]->name);
        }
        return n;
    }();
    return names;
}

// The index in BEACON_FIELDS of a field.
int32_t field_index(const beacon_field *f) {
    // The subtraction is defined only for a pointer into BEACON_FIELDS itself, not for one to a
    // copy of a field.
    return static_cast<int32_t>(f - BEACON_FIELDS.data());
}

// Judges every beacon once in CurrentTime order (beacons of one time in the
// order they came) and counts, per callsign and limited field, the distinct
// beacons in yellow and in red and the worst state reached.
void judge_all(summary_passes *out, const std::vector<heard_beacon> &beacons, limits_judge *judge) {
    // Pointers are sorted instead of the beacons, so the caller's vector keeps its order of
    // arrival here. The stable sort then leaves beacons of equal time in that order.
    std::vector<const heard_beacon *> by_time;
    for (const heard_beacon &b : beacons) {
        by_time.push_back(&b);
    }
    std::stable_sort(
        by_time.begin(), by_time.end(),
        [](const heard_beacon *a, const heard_beacon *b) { return a->time < b->time; });
    const limits_config *cfg = judge->cfg;
    std::map<std::pair<std::string, size_t>, field_health> counts;
    std::vector<limit_change> changes;
    for (const heard_beacon *b : by_time) {
        beacon_record rec;
        fill_beacon_record(&rec, b->payload.data());
        judged_beacon jb = {&rec, b->callsign.c_str(), b->payload.data(),
                            static_cast<int32_t>(b->payload.size()), b->verdict};
        // A beacon with any other result adds nothing to the counts, which keeps them to distinct
        // beacons when several stations heard the same one. The lookup below throws if the
        // callsign has no track, so it has to come after this call.
        if (judge_beacon(judge, &jb, &changes) != 1) {
            continue;
        }
        const callsign_track &track = judge->tracks.at(b->callsign);
        for (size_t k = 0; k < cfg->fields.size(); k++) {
            // The state counted is the one the track shows after this beacon, read back from the
            // judge; k indexes the configured limits and the track's fields alike.
            limit_state s = track.fields[k].shown;
            field_health &h = counts[{b->callsign, k}];
            // std::max goes by the order of the enumerators, so a worse state must have the larger
            // value. Shown states of green, yellow, red, yellow give worst red, yellow 2 and red
            // 1.
            h.worst = std::max(h.worst, s);
            h.yellow += s == limit_state::yellow ? 1 : 0;
            h.red += s == limit_state::red ? 1 : 0;
        }
    }
    // The map yields its entries by callsign, then by index of the limit, which fixes the order of
    // the report. Entries that stayed green are dropped, so an empty health list after judging
    // means that nothing left green.
    for (auto &[key, h] : counts) {
        if (h.worst != limit_state::green) {
            h.callsign = key.first;
            h.limit = static_cast<int32_t>(key.second);
            out->health.push_back(h);
        }
    }
}

// The passes of one callsign: split from the times of its beacons at
// every station, sorted, with the usual step between them.
struct callsign_passes {
    // One entry per beacon and station, so a time heard by two stations stands here twice.
    std::vector<int64_t> times;
    // Each span is a half-open range of indexes into times: its last beacon is times[end - 1].
    std::vector<pass_span> spans;
    int64_t step;
};

// The latest beacon of one callsign at one station, and what that station
// heard of each of the callsign's passes: the beacons first up to end,
// sorted by time.
void summarise_station(summary_passes *out, const heard_beacon *first, const heard_beacon *end,
                       const callsign_passes *passes) {
    std::vector<int64_t> heard;
    callsign_figures c = {first->station, first->callsign, 0, 0, {}};
    for (const heard_beacon *b = first; b != end; b++) {
        beacon_record rec;
        fill_beacon_record(&rec, b->payload.data());
        // Compared before boots is overwritten below, and the first beacon has no predecessor to
        // compare with. A rise counts once however large it is: boots of 5, 5, 8, 8 give one
        // reboot.
        c.reboots += b != first && rec.boots > c.boots ? 1 : 0;
        c.boots = rec.boots;
        for (size_t i = 0; i < SUMMARY_BEACON_VALUES.size(); i++) {
            // Overwritten by each beacon in turn; as they come sorted by time, the latest one's
            // values remain.
            c.last[i] = judged_value(&rec, field_index(SUMMARY_BEACON_VALUES[i]));
        }
        // With the times in order, a repeated one can only equal the last entry, so heard ends up
        // sorted and without duplicates, as the binary searches below need.
        if (heard.empty() || heard.back() != b->time) {
            heard.push_back(b->time);
        }
    }
    out->callsigns.push_back(c);
    int64_t step = passes->step;
    // The spans come from all stations together, so every station gets a row for every pass of the
    // callsign, with 0 received where it heard nothing.
    for (const pass_span &s : passes->spans) {
        int64_t from = passes->times[s.first];
        int64_t to = passes->times[s.end - 1];
        // Both ends of the pass count. With heard times 100, 160, 220, 400 and a pass from 100 to
        // 220, the bounds are at indexes 3 and 0, so 3 were received.
        auto received = std::upper_bound(heard.begin(), heard.end(), to) -
                        std::lower_bound(heard.begin(), heard.end(), from);
        out->passes.push_back(
            {c.station, c.callsign, from, to, step, expected_beacons(from, to, step), received});
    }
}

// The passes of one callsign and what each station heard of them: the
// beacons first up to end, sorted by station and time.
void summarise_callsign(summary_passes *out, const heard_beacon *first, const heard_beacon *end) {
    callsign_passes passes;
    for (const heard_beacon *b = first; b != end; b++) {
        passes.times.push_back(b->time);
    }
    // The beacons come sorted by station first, so the times of several stations must be merged
    // into one order before the step and the passes are taken from them.
    std::sort(passes.times.begin(), passes.times.end());
    passes.step = usual_step(passes.times);
    split_passes(&passes.spans, passes.times);
    for (const heard_beacon *b = first; b != end;) {
        // The search starts at b, which matches its own station, so next lies beyond b and the
        // loop advances.
        const heard_beacon *next =
            std::find_if(b, end, [&](const heard_beacon &x) { return x.station != b->station; });
        summarise_station(out, b, next, &passes);
        b = next;
    }
}

// "Q9ZXW", or "Q9ZXW at north" for an archive's station.
std::string heard_where(const std::string &callsign, const std::string &station) {
    return station.empty() ? callsign : callsign + " at " + station;
}

// Adds the station, null for a capture's own.
void add_station(out_record *rec, const std::string &station) {
    add_radio_text(rec, "station", station.empty() ? nullptr : station.c_str());
}

}  // namespace

// Frames that were not delivered or hold no telemetry are skipped. The payload is copied into the
// entry, so the frame's buffer need not outlive the call; judging and summarising decode that copy
// again later.
void keep_heard_beacon(std::vector<heard_beacon> *heard, const found_frame *f,
                       const char *station) {
    if (!frame_delivered(f->verdict) || !holds_telemetry(f)) {
        return;
    }
    beacon_record rec;
    fill_beacon_record(&rec, f->content.payload);
    heard->push_back(
        {station, f->callsign, rec.current_time,
         std::vector<uint8_t>(f->content.payload, f->content.payload + f->content.payload_len),
         f->verdict});
}

void summarise_passes(summary_passes *out, std::vector<heard_beacon> *beacons,
                      limits_judge *judge) {
    *out = {};
    // Judging comes before the sort below, because judge_all relies on the order of arrival for
    // beacons of equal time. Without a judge, limits stays null, which the writers take as not
    // judged. Otherwise it points at the judge's configuration, which must outlive the summary.
    if (judge != nullptr) {
        out->limits = judge->cfg;
        judge_all(out, *beacons, judge);
    }
    // This reorders the caller's vector. The grouping by callsign here and by station in
    // summarise_callsign finds runs of neighbours, so it works only on this order.
    std::stable_sort(beacons->begin(), beacons->end(),
                     [](const heard_beacon &a, const heard_beacon &b) {
                         return std::tie(a.callsign, a.station, a.time) <
                                std::tie(b.callsign, b.station, b.time);
                     });
    const heard_beacon *all = beacons->data();
    const heard_beacon *end = all + beacons->size();
    for (const heard_beacon *b = all; b != end;) {
        const heard_beacon *next =
            std::find_if(b, end, [&](const heard_beacon &x) { return x.callsign != b->callsign; });
        summarise_callsign(out, b, next);
        b = next;
    }
}

// The fields added to rec point into records, and the rows there point at texts in records and in
// p. Both must stay alive and unchanged until rec is written.
void passes_fields(out_record *rec, const summary_passes *p, passes_records *records) {
    records->passes.assign(p->passes.size(), out_record{});
    // Two texts per pass, the first time at 2 * i and the last at 2 * i + 1: pass 3 uses 6 and 7.
    // All are allocated before a pointer is taken, since growing the vector later would leave the
    // rows pointing at freed memory.
    records->times.assign(2 * p->passes.size(), {});
    for (size_t i = 0; i < p->passes.size(); i++) {
        const pass_figures &f = p->passes[i];
        out_record *r = &records->passes[i];
        char *first = records->times[2 * i].data();
        char *last = records->times[2 * i + 1].data();
        add_station(r, f.station);
        add_radio_text(r, "callsign", f.callsign.c_str());
        add_text(r, "first_time", format_iso_utc(first, f.first_time) == 0 ? first : nullptr);
        add_text(r, "last_time", format_iso_utc(last, f.last_time) == 0 ? last : nullptr);
        add_integer(r, "step_s", f.step_s);
        add_integer(r, "expected", f.expected);
        add_integer(r, "received", f.received);
    }
    records->callsigns.assign(p->callsigns.size(), out_record{});
    for (size_t i = 0; i < p->callsigns.size(); i++) {
        const callsign_figures &c = p->callsigns[i];
        out_record *r = &records->callsigns[i];
        add_station(r, c.station);
        add_radio_text(r, "callsign", c.callsign.c_str());
        add_integer(r, "boots", c.boots);
        add_integer(r, "reboots", c.reboots);
        for (size_t k = 0; k < c.last.size(); k++) {
            add_real(r, last_names()[k].data(), c.last[k]);
        }
    }
    add_record_list(rec, "passes", records->passes.data(),
                    static_cast<int32_t>(records->passes.size()));
    add_record_list(rec, "callsigns", records->callsigns.data(),
                    static_cast<int32_t>(records->callsigns.size()));
    // Without a judge the record has no "limits" field at all; after judging with nothing out of
    // green it has an empty list.
    if (p->limits == nullptr) {
        return;
    }
    records->health.assign(p->health.size(), out_record{});
    for (size_t i = 0; i < p->health.size(); i++) {
        const field_health &h = p->health[i];
        out_record *r = &records->health[i];
        add_radio_text(r, "callsign", h.callsign.c_str());
        // Two steps: h.limit picks the configured limit, whose field is the index into
        // BEACON_FIELDS.
        add_text(r, "field",
                 BEACON_FIELDS[static_cast<size_t>(p->limits->fields[h.limit].field)].name);
        add_text(r, "worst", limit_state_name(h.worst));
        add_integer(r, "yellow", h.yellow);
        add_integer(r, "red", h.red);
    }
    add_record_list(rec, "limits", records->health.data(),
                    static_cast<int32_t>(records->health.size()));
}

int32_t write_passes_text(FILE *out, const summary_passes *p) {
    for (const pass_figures &f : p->passes) {
        char first[ISO_TIME_SIZE];
        char last[ISO_TIME_SIZE];
        format_iso_utc(first, f.first_time);
        format_iso_utc(last, f.last_time);
        fprintf(out, "%-*s%s %s to %s, %" PRId64 " of %" PRId64 " beacons\n", NAME_WIDTH, "pass",
                heard_where(f.callsign, f.station).c_str(), first, last, f.received, f.expected);
    }
    for (const callsign_figures &c : p->callsigns) {
        std::string where = heard_where(c.callsign, c.station);
        fprintf(out, "%-*s%s %" PRId64 ", reboots seen %" PRId64 "\n", NAME_WIDTH, "boots",
                where.c_str(), c.boots, c.reboots);
        for (size_t k = 0; k < c.last.size(); k++) {
            fprintf(out, "%-*s%s %g\n", NAME_WIDTH, last_names()[k].data(), where.c_str(),
                    c.last[k]);
        }
    }
    // Printed only when limits were judged; without a judge the text says nothing of them.
    if (p->limits != nullptr && p->health.empty()) {
        fprintf(out, "%-*sall green\n", NAME_WIDTH, "limits");
    }
    // The loop reads p->limits without a check: health is filled only by judge_all, and
    // summarise_passes sets limits before calling it.
    for (const field_health &h : p->health) {
        fprintf(out, "%-*s%s %s worst %s: %" PRId64 " yellow, %" PRId64 " red\n", NAME_WIDTH,
                "limits", h.callsign.c_str(),
                BEACON_FIELDS[static_cast<size_t>(p->limits->fields[h.limit].field)].name,
                limit_state_name(h.worst), h.yellow, h.red);
    }
    // The stream's error indicator stays set once a write fails, so one check at the end covers
    // every line above.
    return ferror(out) ? -1 : 0;
}
