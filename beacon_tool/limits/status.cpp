// The status command; see status.h.
#include "limits/status.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "limits/limits_check.h"
#include "limits/limits_file.h"
#include "limits/limits_judge.h"
#include "records/records.h"
#include "records/writers.h"

namespace {

// What status tells of one callsign.
struct callsign_status {
    const check_beacon *latest;
    int64_t beacons;  // distinct or not: every copy that passed its check
    int64_t reboots;  // rises of the boot count between consecutive beacons
    bool has_boots;
    int64_t boots;
};

// Goes through the beacons in CurrentTime order: each callsign's latest
// beacon and reboots, and with a judge the states of its fields.
std::map<std::string, callsign_status> follow_beacons(const std::vector<check_beacon> &beacons,
                                                      limits_judge *judge) {
    std::map<std::string, callsign_status> by_callsign;
    std::vector<limit_change> changes;
    for (const check_beacon &b : beacons) {
        beacon_record rec;
        fill_beacon_record(&rec, b.payload.data());
        callsign_status &s = by_callsign[b.callsign];
        s.latest = &b;
        s.beacons++;
        if (s.has_boots && rec.boots > s.boots) {
            s.reboots++;
        }
        s.has_boots = true;
        s.boots = rec.boots;
        if (judge != nullptr) {
            judged_beacon jb = {&rec, b.callsign.c_str(), b.payload.data(),
                                static_cast<int32_t>(b.payload.size()), b.repaired};
            judge_beacon(judge, &jb, &changes);
        }
    }
    return by_callsign;
}

// The state of field i of BEACON_FIELDS for callsign: null when no limits
// judge it.
const char *state_of(const limits_judge *judge, const std::string &callsign, int32_t i) {
    if (judge == nullptr) {
        return nullptr;
    }
    auto track = judge->tracks.find(callsign);
    for (size_t k = 0; k < judge->cfg->fields.size(); k++) {
        if (judge->cfg->fields[k].field == i) {
            return track == judge->tracks.end() ? limit_state_name(limit_state::green)
                                                : limit_state_name(track->second.fields[k].shown);
        }
    }
    return nullptr;
}

// Writes the value of one converted field as the status text shows it.
void print_value(FILE *out, const out_field *v) {
    switch (v->kind) {
        case field_kind::integer:
            fprintf(out, "%" PRId64, v->integer);
            return;
        case field_kind::real:
            fprintf(out, "%.3f", v->real);
            return;
        case field_kind::boolean:
            fputs(v->boolean ? "true" : "false", out);
            return;
        case field_kind::text:
            write_csv_radio_text(out, v->text != nullptr ? v->text : "-");
            return;
        default:
            fputs("-", out);
    }
}

// The age of a beacon made at t, in whole seconds to now.
int64_t age_of(int64_t t, int64_t now) {
    return now - t;
}

// One callsign's screen as text.
void print_text(FILE *out, const std::string &callsign, const callsign_status &s, int64_t now,
                const limits_judge *judge) {
    telemetry_view view;
    fill_beacon_record(&view.beacon, s.latest->payload.data());
    char time[ISO_TIME_SIZE];
    format_iso_utc(time, s.latest->time);
    int64_t age = age_of(s.latest->time, now);
    fprintf(out, "%s  latest beacon %s, %" PRId64 " s ago%s\n", callsign.c_str(), time, age,
            s.latest->repaired ? " repaired" : "");
    fprintf(out, "boots %u, uptime %" PRId32 " s, reboots seen %" PRId64 ", beacons %" PRId64 "\n",
            static_cast<unsigned>(view.beacon.boots), view.beacon.uptime, s.reboots, s.beacons);
    for (int32_t i = 0; i < BEACON_FIELD_COUNT; i++) {
        const beacon_field *f = &BEACON_FIELDS[static_cast<size_t>(i)];
        out_record one;
        one.count = 0;
        add_beacon_field(&one, &view, i);
        fprintf(out, "  %-26s ", f->name);
        print_value(out, &one.fields[0]);
        const char *state = state_of(judge, callsign, i);
        fprintf(out, "%s%s%s%s\n", f->unit[0] != '\0' ? " " : "", f->unit, state ? "  " : "",
                state ? state : "");
    }
}

// One callsign's status as records: one of the beacon, then one per field.
// Returns 0, or -1 when the output failed.
int32_t write_records(FILE *out, const std::string &callsign, const callsign_status &s, int64_t now,
                      const limits_judge *judge) {
    telemetry_view view;
    fill_beacon_record(&view.beacon, s.latest->payload.data());
    char time[ISO_TIME_SIZE];
    bool known = format_iso_utc(time, s.latest->time) == 0;
    out_record rec;
    rec.count = 0;
    add_radio_text(&rec, "callsign", callsign.c_str());
    add_text(&rec, "time", known ? time : nullptr);
    add_integer(&rec, "age_s", age_of(s.latest->time, now));
    add_integer(&rec, "boots", view.beacon.boots);
    add_integer(&rec, "uptime_s", view.beacon.uptime);
    add_integer(&rec, "reboots", s.reboots);
    add_integer(&rec, "beacons", s.beacons);
    add_text(&rec, "verdict", s.latest->repaired ? "repaired" : "ok");
    if (write_record(out, out_format::jsonl, &rec) != 0) {
        return -1;
    }
    for (int32_t i = 0; i < BEACON_FIELD_COUNT; i++) {
        const beacon_field *f = &BEACON_FIELDS[static_cast<size_t>(i)];
        out_record one;
        one.count = 0;
        add_beacon_field(&one, &view, i);
        rec.count = 0;
        add_radio_text(&rec, "callsign", callsign.c_str());
        add_text(&rec, "field", f->name);
        rec.fields[rec.count] = one.fields[0];
        rec.fields[rec.count++].name = "value";
        add_text(&rec, "unit", f->unit[0] != '\0' ? f->unit : nullptr);
        add_text(&rec, "state", state_of(judge, callsign, i));
        if (write_record(out, out_format::jsonl, &rec) != 0) {
            return -1;
        }
    }
    return 0;
}

}  // namespace

// The limits file is read first, so a wrong key costs no reading.
int32_t run_status(const tool_options *opt) {
    auto cfg = std::make_unique<limits_config>();
    if (load_limits(cfg.get(), opt->limits) != 0) {
        return EXIT_USAGE;
    }
    std::vector<check_beacon> beacons;
    if (int32_t status = gather_passed_beacons(opt, &beacons); status != EXIT_OK) {
        return status;
    }
    if (beacons.empty()) {
        fprintf(stderr, "beacon_tool: no beacon passed its check\n");
        return EXIT_RUNTIME;
    }
    auto judge = std::make_unique<limits_judge>();
    judge_begin(judge.get(), cfg.get());
    limits_judge *j = opt->limits != nullptr ? judge.get() : nullptr;
    std::map<std::string, callsign_status> by_callsign = follow_beacons(beacons, j);
    FILE *out = open_check_output(opt);
    if (out == nullptr) {
        return EXIT_RUNTIME;
    }
    int64_t now = opt->now != NO_NOW ? opt->now : static_cast<int64_t>(time(nullptr));
    int32_t failed = 0;
    for (const auto &[callsign, s] : by_callsign) {
        if (opt->text) {
            print_text(out, callsign, s, now, j);
        } else if (write_records(out, callsign, s, now, j) != 0) {
            failed = -1;
        }
    }
    bool ok = failed == 0 && fflush(out) == 0 && !ferror(out);
    int err = errno;
    if (out != stdout && fclose(out) != 0) {
        ok = false;
        err = errno;
    }
    return ok ? EXIT_OK : runtime_error(opt->output != nullptr ? opt->output : STDOUT_NAME, err);
}
