// The status command; see status.h.
#include "limits/status.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "limits/limit_report.h"
#include "limits/limits_check.h"
#include "limits/limits_file.h"
#include "limits/limits_judge.h"
#include "limits/prometheus.h"
#include "passes/passes.h"
#include "records/records.h"
#include "records/writers.h"

namespace {

// How the last pass of a callsign went.
struct last_pass {
    int64_t beacons;   // distinct beacons (times) received
    int64_t expected;  // beacons its span holds at the usual step
    int64_t frames;    // frames read while it lasted, whatever their check gave
    int64_t repaired;  // of those frames
    int64_t failed;    // of those frames: crc_mismatch or bad_length
};

// What status tells of one callsign.
struct callsign_status {
    const check_beacon *latest;
    int64_t beacons;  // distinct or not: every copy that passed its check
    int64_t reboots;  // rises of the boot count between consecutive beacons
    bool has_boots;
    int64_t boots;
    std::vector<const check_beacon *> heard;  // every beacon, in CurrentTime order
    last_pass pass;                           // worked out for the formats that tell it
};

// Everything one status tells, whatever its format.
struct status_report {
    std::map<std::string, callsign_status> by_callsign;
    int64_t now;
    const limits_judge *judge;  // null without a limits file
    const char *station;        // the one station the input names; null for none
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
        s.heard.push_back(&b);
        s.beacons++;
        if (s.has_boots && rec.boots > s.boots) {
            s.reboots++;
        }
        s.has_boots = true;
        s.boots = rec.boots;
        if (judge != nullptr) {
            judged_beacon jb = {&rec, b.callsign.c_str(), b.payload.data(),
                                static_cast<int32_t>(b.payload.size()), b.verdict};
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
            made_whole(s.latest->verdict));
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
    add_text(&rec, "verdict", verdict_name(s.latest->verdict));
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

// The frames read between the first and the last frame of the pass's
// beacons in each capture, counted into pass: a failed frame has no time of
// its own, but it stands among the beacons of its pass in its capture.
void count_capture_frames(last_pass *pass, std::span<const check_beacon *const> beacons,
                          const std::vector<read_frame> &frames) {
    std::map<int32_t, std::pair<int64_t, int64_t>> spans;  // per capture, first and last frame
    for (const check_beacon *b : beacons) {
        int32_t capture = frames[static_cast<size_t>(b->frame)].capture;
        auto [it, fresh] = spans.try_emplace(capture, b->frame, b->frame);
        it->second = {std::min(it->second.first, b->frame), std::max(it->second.second, b->frame)};
    }
    for (const auto &[capture, span] : spans) {
        for (int64_t k = span.first; k <= span.second; k++) {
            const read_frame &f = frames[static_cast<size_t>(k)];
            pass->frames++;
            pass->repaired += f.repaired ? 1 : 0;
            pass->failed += f.failed ? 1 : 0;
        }
    }
}

int32_t no_frame(void *, const capture_frame *) {
    return 0;
}
int32_t no_progress(void *, const capture_progress *) {
    return 0;
}
int32_t keep_status(void *, const capture_state *, int32_t status) {
    return status;
}
// The archive's pass figures come whole to the finish; no frame is handed on.
const frame_consumer_ops WINDOW_OPS = {
    .on_frame = no_frame,
    .on_progress = no_progress,
    .on_idle = ignore_idle,
    .on_rotate = ignore_rotation,
    .finish = keep_status,
};

// The archive's frames of the receptions from first to last, counted as
// summary --db --from --to counts them: failed frames, which have no time,
// with the capture they came in. Returns the exit status of the reading.
int32_t count_archive_frames(last_pass *pass, const tool_options *opt, int64_t first,
                             int64_t last) {
    tool_options window = *opt;
    window.from = first;
    window.to = last;
    auto figures = std::make_unique<pass_summary>();
    summary_begin(figures.get());
    archive_reading reading = {.summary = figures.get(), .heard = nullptr, .sheet = nullptr};
    const frame_consumer consumer = {.ops = &WINDOW_OPS, .self = nullptr};
    int32_t status = archive_records(&window, &consumer, &reading);
    pass->frames = figures->frames;
    pass->repaired = figures->repaired;
    pass->failed = figures->crc_mismatch + figures->bad_length;
    return status;
}

// Works out the last pass of a callsign (passes/passes.h) and its frames.
// Returns the exit status of the reading.
int32_t work_out_last_pass(callsign_status *s, const tool_options *opt,
                           const std::vector<read_frame> &frames) {
    std::vector<int64_t> times;
    for (const check_beacon *b : s->heard) {
        times.push_back(b->time);
    }
    std::vector<pass_span> spans;
    split_passes(&spans, times);
    const pass_span last = spans.back();
    int64_t first_time = times[last.first];
    int64_t last_time = times[last.end - 1];
    s->pass = {};
    for (size_t k = last.first; k < last.end; k++) {
        s->pass.beacons += k == last.first || times[k] != times[k - 1] ? 1 : 0;
    }
    s->pass.expected = expected_beacons(first_time, last_time, usual_step(times));
    if (opt->db != nullptr) {
        return count_archive_frames(&s->pass, opt, first_time, last_time);
    }
    std::span<const check_beacon *const> heard(s->heard);
    count_capture_frames(&s->pass, heard.subspan(last.first, last.end - last.first), frames);
    return EXIT_OK;
}

// The worst state of the callsign's limited fields now, as check's exit
// status numbers it: 0 green, 1 yellow, 2 red.
int64_t worst_state_now(const limits_judge *judge, const std::string &callsign) {
    auto track = judge->tracks.find(callsign);
    limit_state worst = limit_state::green;
    for (size_t k = 0; track != judge->tracks.end() && k < judge->cfg->fields.size(); k++) {
        worst = std::max(worst, track->second.fields[k].shown);
    }
    return static_cast<int64_t>(worst);
}

// The metrics of the exposition, in the order written. Every one is a gauge:
// the input a status reads changes from run to run, so no figure only grows.
enum metric_id : int32_t {
    AGE,
    PASS_BEACONS,
    PASS_EXPECTED,
    PASS_FRAMES,
    PASS_REPAIRED,
    PASS_FAILED,
    LIMIT_STATE,
    METRIC_COUNT
};
struct metric_entry {
    const char *name;
    const char *help;
};
constexpr metric_entry METRICS[METRIC_COUNT] = {
    {"beacon_latest_age_seconds",
     "Seconds from the CurrentTime of the latest beacon that passed its check to the ground's "
     "clock (or --now)."},
    {"beacon_last_pass_beacons", "Distinct beacons received in the last pass."},
    {"beacon_last_pass_expected_beacons",
     "Beacons the last pass held from its first to its last at the usual step between beacons."},
    {"beacon_last_pass_frames",
     "Frames read while the last pass lasted, whatever their check gave."},
    {"beacon_last_pass_repaired_frames", "Frames of the last pass repaired (one flipped bit)."},
    {"beacon_last_pass_failed_frames", "Frames of the last pass that failed their check."},
    {"beacon_limit_state",
     "Worst limit state of the fields now: 0 green, 1 yellow, 2 red (as check's exit status)."},
};

// The value of a metric for one callsign.
int64_t metric_value(metric_id id, const status_report *r, const std::string &callsign,
                     const callsign_status &s) {
    constexpr size_t PASS_FIGURES = 5;
    const std::array<int64_t, PASS_FIGURES> pass = {s.pass.beacons, s.pass.expected, s.pass.frames,
                                                    s.pass.repaired, s.pass.failed};
    switch (id) {
        case AGE:
            return age_of(s.latest->time, r->now);
        case LIMIT_STATE:
            return worst_state_now(r->judge, callsign);
        default:
            return pass[static_cast<size_t>(id - PASS_BEACONS)];
    }
}

// Every callsign as text. Returns 0, or -1 when the output failed.
int32_t write_text_report(FILE *out, const status_report *r) {
    for (const auto &[callsign, s] : r->by_callsign) {
        print_text(out, callsign, s, r->now, r->judge);
    }
    return 0;
}

// Every callsign as records. Returns 0, or -1 when the output failed.
int32_t write_jsonl_report(FILE *out, const status_report *r) {
    int32_t failed = 0;
    for (const auto &[callsign, s] : r->by_callsign) {
        if (write_records(out, callsign, s, r->now, r->judge) != 0) {
            failed = -1;
        }
    }
    return failed;
}

// Every metric as a family, its samples one per callsign; the limit state
// only with a limits file. No beacon leaves the families without samples.
int32_t write_prometheus_report(FILE *out, const status_report *r) {
    for (int32_t m = 0; m < METRIC_COUNT; m++) {
        auto id = static_cast<metric_id>(m);
        if (id == LIMIT_STATE && r->judge == nullptr) {
            continue;
        }
        write_prom_family(out, METRICS[m].name, METRICS[m].help, "gauge");
        for (const auto &[callsign, s] : r->by_callsign) {
            const prom_label labels[] = {{"callsign", callsign.c_str(), true},
                                         {"station", r->station, false}};
            write_prom_sample(out, METRICS[m].name, labels, 2, metric_value(id, r, callsign, s));
        }
    }
    return ferror(out) ? -1 : 0;
}

// The formats of status, by what --format picked.
enum class status_format : int32_t { text, jsonl, prometheus };
struct status_format_entry {
    int32_t (*write)(FILE *out, const status_report *r);
    bool tells_pass;       // needs the last pass's figures
    bool without_beacons;  // written when no beacon passed, the families empty
};
constexpr status_format_entry STATUS_FORMATS[] = {
    {write_text_report, false, false},
    {write_jsonl_report, false, false},
    {write_prometheus_report, true, true},
};

const status_format_entry *format_of(const tool_options *opt) {
    status_format f = opt->text                               ? status_format::text
                      : opt->format == out_format::prometheus ? status_format::prometheus
                                                              : status_format::jsonl;
    return &STATUS_FORMATS[static_cast<size_t>(f)];
}

// The one station the input names: an archive read for one --station.
const char *station_of(const tool_options *opt) {
    return opt->db != nullptr && opt->stations.size() == 1 ? opt->stations[0] : nullptr;
}

// Writes the report and closes the output. Returns the exit status.
int32_t write_report(const tool_options *opt, const status_format_entry *format,
                     const status_report *r) {
    FILE *out = open_check_output(opt);
    if (out == nullptr) {
        return EXIT_RUNTIME;
    }
    bool ok = format->write(out, r) == 0 && fflush(out) == 0 && !ferror(out);
    int err = errno;
    if (out != stdout && fclose(out) != 0) {
        ok = false;
        err = errno;
    }
    return ok ? EXIT_OK : runtime_error(opt->output != nullptr ? opt->output : STDOUT_NAME, err);
}

}  // namespace

// The limits file is read first, so a wrong key costs no reading.
int32_t run_status(const tool_options *opt) {
    auto cfg = std::make_unique<limits_config>();
    if (load_limits(cfg.get(), opt->limits) != 0) {
        return EXIT_USAGE;
    }
    const status_format_entry *format = format_of(opt);
    std::vector<check_beacon> beacons;
    std::vector<read_frame> frames;
    if (int32_t status = gather_passed_beacons(opt, &beacons, &frames); status != EXIT_OK) {
        return status;
    }
    if (beacons.empty() && !format->without_beacons) {
        fprintf(stderr, "beacon_tool: no beacon passed its check\n");
        return EXIT_RUNTIME;
    }
    auto judge = std::make_unique<limits_judge>();
    judge_begin(judge.get(), cfg.get());
    limits_judge *j = opt->limits != nullptr ? judge.get() : nullptr;
    status_report r;
    r.judge = j;
    r.by_callsign = follow_beacons(beacons, j);
    r.now = opt->now != NO_NOW ? opt->now : static_cast<int64_t>(time(nullptr));
    r.station = station_of(opt);
    for (auto &[callsign, s] : r.by_callsign) {
        int32_t status = format->tells_pass ? work_out_last_pass(&s, opt, frames) : EXIT_OK;
        if (status != EXIT_OK) {
            return status;
        }
    }
    int32_t status = write_report(opt, format, &r);
    if (status == EXIT_OK && beacons.empty()) {
        fprintf(stderr, "beacon_tool: no beacon passed its check\n");
        return EXIT_RUNTIME;
    }
    return status;
}
