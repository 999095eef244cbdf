// The check command; see limits_check.h.
#include "limits/limits_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "limits/limit_report.h"
#include "limits/limits_file.h"
#include "limits/limits_judge.h"
#include "reader/capture_reader.h"
#include "records/records.h"
#include "stdstreams.h"

namespace {

// One run of check: the judge and where its changes go. Read once, the
// beacons of every input are gathered and judged at the end in CurrentTime
// order; followed, each is judged as it arrives and its changes flushed
// after the read that brought it.
struct check_run {
    const limits_config *cfg;
    limits_judge judge;
    FILE *out;
    bool text;
    bool follow;
    bool failed;                        // the output failed; its message is printed at the end
    std::vector<check_beacon> beacons;  // read once: every beacon so far
    std::vector<read_frame> frames;     // read once: every frame so far
    int32_t capture;                    // the index of the capture being read
    std::vector<limit_change> changes;  // scratch of the judge
    found_frame scratch;                // the frame as received, decoded
    // The stale-data alarm, when followed and the file asks for it: when the
    // last beacon passed its check (or the follow began), monotonic clock;
    // whether the alarm is raised.
    int64_t last_pass_ms;
    bool stale;
    limit_state stale_worst;  // red once the alarm was raised
};

// True when path names the same file as an input of the check: the output
// must never overwrite what the user gave.
bool is_an_input(const tool_options *opt, const struct stat *output) {
    std::vector<const char *> inputs(opt->captures);
    if (opt->limits != nullptr) {
        inputs.push_back(opt->limits);
    }
    if (opt->db != nullptr) {
        inputs.push_back(opt->db);
    }
    for (const char *input : inputs) {
        struct stat st;
        if (stat(input, &st) == 0 && stdstreams::same_regular_file(&st, output)) {
            return true;
        }
    }
    return false;
}

// Writes one change as text or as a record. Returns 0, or -1 when the
// stream failed.
int32_t write_change(FILE *out, bool text, const limit_change *c, const limits_config *cfg) {
    if (text) {
        char line[LIMIT_LINE_SIZE];
        format_limit_change(line, c, cfg);
        return fputs(line, out) < 0 ? -1 : 0;
    }
    out_record rec;
    limit_change_texts texts;
    limit_change_fields(&rec, c, cfg, &texts);
    return write_record(out, out_format::jsonl, &rec);
}

// Judges one beacon and writes the changes it causes. Returns 0, or -1
// when the output failed.
int32_t judge_one(check_run *run, const check_beacon *b) {
    beacon_record rec;
    fill_beacon_record(&rec, b->payload.data());
    judged_beacon jb = {&rec, b->callsign.c_str(), b->payload.data(),
                        static_cast<int32_t>(b->payload.size()), b->verdict};
    judge_beacon(&run->judge, &jb, &run->changes);
    for (const limit_change &c : run->changes) {
        if (write_change(run->out, run->text, &c, run->cfg) != 0) {
            return -1;
        }
    }
    return 0;
}

// The ground's clock as ISO 8601 UTC, for an alarm that no beacon dates.
void ground_time(char *dst) {
    if (format_iso_utc(dst, static_cast<int64_t>(time(nullptr))) != 0) {
        strcpy(dst, "-");
    }
}

// Writes a change of the stale-data alarm: raised (to red) after silent_s
// seconds without a beacon while bytes kept arriving, or cleared by a beacon
// after silent_s seconds. As text
//   2026-01-05T10:02:00Z stale green -> red 120 s (after_s = 120 s)
//   2026-01-05T10:04:05Z stale red -> green 245 s
// and as a record with the members of a field's change: field "stale",
// value the seconds without a beacon, unit "s", limit "after_s", threshold
// after_s, callsign and verdict null. Returns 0, or -1 when the output failed.
int32_t write_stale(check_run *run, bool raised, double silent_s) {
    char time[ISO_TIME_SIZE];
    ground_time(time);
    const char *from = raised ? "green" : "red";
    const char *to = raised ? "red" : "green";
    if (run->text) {
        char after[REAL_TEXT_SIZE];
        format_real(after, run->cfg->stale_after_s);
        int n = raised ? fprintf(run->out, "%s stale %s -> %s %.0f s (after_s = %s s)\n", time,
                                 from, to, silent_s, after)
                       : fprintf(run->out, "%s stale %s -> %s %.0f s\n", time, from, to, silent_s);
        return n < 0 ? -1 : 0;
    }
    out_record rec;
    rec.count = 0;
    add_text(&rec, "time", time[0] == '-' ? nullptr : time);
    add_null(&rec, "callsign");
    add_text(&rec, "field", "stale");
    add_real(&rec, "value", std::round(silent_s));
    add_text(&rec, "unit", "s");
    add_text(&rec, "from", from);
    add_text(&rec, "to", to);
    add_text(&rec, "limit", raised ? "after_s" : nullptr);
    if (raised) {
        add_real(&rec, "threshold", run->cfg->stale_after_s);
    } else {
        add_null(&rec, "threshold");
    }
    add_null(&rec, "verdict");
    return write_record(run->out, out_format::jsonl, &rec);
}

// Seconds since the last beacon passed its check.
double silent_seconds(const check_run *run) {
    return static_cast<double>(monotonic_ms() - run->last_pass_ms) / 1000.0;
}

// Keeps a beacon that passed its check: judged now when followed, else
// gathered for the end.
int32_t check_on_frame(void *self, const capture_frame *frame) {
    auto *run = static_cast<check_run *>(self);
    const found_frame *f = decoded_frame(frame, &run->scratch);
    bool passed = frame_delivered(f->verdict);
    bool repaired = f->verdict == frame_verdict::repaired;
    if (!run->follow) {
        run->frames.push_back({run->capture, !passed, repaired});
    }
    if (!passed || !holds_telemetry(f) || run->failed) {
        return 0;
    }
    beacon_record rec;
    fill_beacon_record(&rec, f->content.payload);
    check_beacon b = {
        rec.current_time, f->callsign,
        std::vector<uint8_t>(f->content.payload, f->content.payload + f->content.payload_len),
        f->verdict, static_cast<int64_t>(run->frames.size()) - 1};
    if (!run->follow) {
        run->beacons.push_back(std::move(b));
        return 0;
    }
    if (run->stale && write_stale(run, false, silent_seconds(run)) != 0) {
        run->failed = true;
    }
    run->stale = false;
    run->last_pass_ms = monotonic_ms();
    if (judge_one(run, &b) != 0) {
        run->failed = true;
    }
    return 0;
}

// Followed: bytes arrived; the alarm is raised when no beacon has passed for
// after_s, and what the read brought is flushed.
int32_t check_on_progress(void *self, const capture_progress *progress) {
    auto *run = static_cast<check_run *>(self);
    if (!run->follow || run->failed) {
        return 0;
    }
    bool watching = run->cfg->has_stale && progress->size > 0;
    if (watching && !run->stale && silent_seconds(run) >= run->cfg->stale_after_s) {
        run->stale = true;
        run->stale_worst = limit_state::red;
        if (write_stale(run, true, silent_seconds(run)) != 0) {
            run->failed = true;
        }
    }
    if (fflush(run->out) != 0) {
        run->failed = true;
    }
    return 0;
}

// The reader's status is the run's: a capture that could not be read ends
// the check. The next frames are the next capture's.
int32_t check_finish(void *self, const capture_state *, int32_t status) {
    static_cast<check_run *>(self)->capture++;
    return status;
}

const frame_consumer_ops CHECK_OPS = {
    .on_frame = check_on_frame,
    .on_progress = check_on_progress,
    .on_idle = ignore_idle,
    .on_rotate = ignore_rotation,
    .finish = check_finish,
};

// Reads one capture ("-": standard input) through the reader into the
// check, waiting for it to appear when it is followed. Returns the exit
// status of the read, its message printed.
int32_t read_capture_into(const char *path, const tool_options *opt,
                          const frame_consumer *consumer) {
    bool from_stdin = std::strcmp(path, "-") == 0;
    const char *name = from_stdin ? STDIN_NAME : path;
    int fd = open_capture(path);
    if (fd < 0 && errno == ENOENT && opt->follow && !from_stdin) {
        fd = await_capture(path);
    }
    if (fd < 0) {
        return errno == 0 ? EXIT_OK : runtime_error(name, errno);
    }
    ring_buffer *rb = create_ring_buffer(RING_SIZE);
    auto reader = std::make_unique<capture_reader>();
    reader->repair = opt->repair;
    begin_capture(&reader->cap, fd, name, from_stdin ? nullptr : path, opt->follow);
    int32_t status = rb == nullptr ? EXIT_RUNTIME : run_capture(reader.get(), rb, consumer);
    if (rb == nullptr) {
        fprintf(stderr, "beacon_tool: out of memory\n");
    }
    end_capture(&reader->cap);
    destroy_ring_buffer(rb);
    return status;
}

// Reads every input into the check: each capture in turn, or the archive's
// beacons in the window. Returns the exit status of the reading.
int32_t read_inputs(const tool_options *opt, const frame_consumer *consumer) {
    if (opt->db != nullptr) {
        archive_reading reading = {.summary = nullptr, .heard = nullptr, .sheet = nullptr};
        return archive_records(opt, consumer, &reading);
    }
    for (const char *path : opt->captures) {
        if (int32_t status = read_capture_into(path, opt, consumer); status != EXIT_OK) {
            return status;
        }
    }
    return EXIT_OK;
}

// Read once: judges the gathered beacons in CurrentTime order (beacons of
// one time in the order they came). Returns 0, or -1 when the output failed.
int32_t judge_gathered(check_run *run) {
    std::stable_sort(run->beacons.begin(), run->beacons.end(),
                     [](const check_beacon &a, const check_beacon &b) { return a.time < b.time; });
    for (const check_beacon &b : run->beacons) {
        if (judge_one(run, &b) != 0) {
            return -1;
        }
    }
    return 0;
}

// The worst state as an exit status, a raised stale-data alarm counted, and
// a line that says what was judged.
int32_t verdict_of(const limits_judge *judge, limit_state stale) {
    if (judge->judged == 0) {
        fprintf(stderr, "beacon_tool: no beacon to judge\n");
        return CHECK_UNKNOWN;
    }
    limit_state worst = std::max(judge->worst, stale);
    fprintf(stderr,
            "beacon_tool: %lld beacons judged, %lld copies of them left out, worst state %s%s\n",
            static_cast<long long>(judge->judged), static_cast<long long>(judge->duplicates),
            limit_state_name(worst), stale == limit_state::red ? " (stale data)" : "");
    return static_cast<int32_t>(worst);
}

// Flushes and closes the output; a failure leaves the verdict unknown, and
// status is kept otherwise.
int32_t close_check_output(FILE *out, const tool_options *opt, int32_t status) {
    bool ok = fflush(out) == 0 && !ferror(out);
    int error = errno;
    if (out != stdout && fclose(out) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        if (error != EPIPE) {
            fprintf(stderr, "beacon_tool: %s: %s\n",
                    opt->output != nullptr ? opt->output : STDOUT_NAME, std::strerror(error));
        }
        return CHECK_UNKNOWN;
    }
    return status;
}

}  // namespace

int32_t gather_passed_beacons(const tool_options *opt, std::vector<check_beacon> *beacons,
                              std::vector<read_frame> *frames) {
    auto run = std::make_unique<check_run>();
    const frame_consumer consumer = {.ops = &CHECK_OPS, .self = run.get()};
    int32_t status = read_inputs(opt, &consumer);
    std::stable_sort(run->beacons.begin(), run->beacons.end(),
                     [](const check_beacon &a, const check_beacon &b) { return a.time < b.time; });
    *beacons = std::move(run->beacons);
    if (frames != nullptr) {
        *frames = std::move(run->frames);
    }
    return status;
}

FILE *open_check_output(const tool_options *opt) {
    struct stat st;
    bool exists =
        opt->output != nullptr ? stat(opt->output, &st) == 0 : fstat(STDOUT_FILENO, &st) == 0;
    if (exists && is_an_input(opt, &st)) {
        fprintf(stderr, "beacon_tool: %s is an input of the check; the output must go elsewhere\n",
                opt->output != nullptr ? opt->output : STDOUT_NAME);
        return nullptr;
    }
    if (opt->output == nullptr) {
        return stdout;
    }
    FILE *out = fopen(opt->output, "wb");
    if (out == nullptr) {
        fprintf(stderr, "beacon_tool: %s: %s\n", opt->output, std::strerror(errno));
    }
    return out;
}

// The limits file is read before any capture, so a wrong key costs no
// reading; the output is opened before the first read, so that a follower's
// changes go out as they happen.
int32_t run_check(const tool_options *opt) {
    auto cfg = std::make_unique<limits_config>();
    if (load_limits(cfg.get(), opt->limits) != 0) {
        return CHECK_UNKNOWN;
    }
    if (opt->follow) {
        install_stop_handlers();
    }
    FILE *out = open_check_output(opt);
    if (out == nullptr) {
        return CHECK_UNKNOWN;
    }
    auto run = std::make_unique<check_run>();
    run->cfg = cfg.get();
    run->out = out;
    run->text = opt->text;
    run->follow = opt->follow;
    run->last_pass_ms = monotonic_ms();
    run->stale_worst = limit_state::green;
    judge_begin(&run->judge, cfg.get());
    const frame_consumer consumer = {.ops = &CHECK_OPS, .self = run.get()};
    int32_t read = read_inputs(opt, &consumer);
    bool written = !run->failed && (run->follow || judge_gathered(run.get()) == 0);
    int32_t status = close_check_output(out, opt, written ? CHECK_GREEN : CHECK_UNKNOWN);
    if (read != EXIT_OK || status != CHECK_GREEN) {
        return CHECK_UNKNOWN;
    }
    return verdict_of(&run->judge, run->stale_worst);
}
