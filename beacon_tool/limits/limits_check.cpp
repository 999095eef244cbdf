// The check command; see limits_check.h.
#include "limits/limits_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/archive_store.h"
#include "ax25.h"
#include "buffers.h"
#include "limits/limit_report.h"
#include "limits/limits_file.h"
#include "limits/limits_judge.h"
#include "records/records.h"
#include "repair_finder.h"
#include "stdstreams.h"

namespace {

// One beacon that passed its check, as it will be judged.
struct check_beacon {
    int64_t time;
    std::string callsign;
    std::vector<uint8_t> payload;
    bool repaired;
};

// Reads of a capture, and the ring they go through: a read and what the
// finder leaves behind (less than a frame buffer) always fit.
constexpr int32_t CHECK_READ = 32 * 1024;
constexpr int32_t CHECK_RING = 64 * 1024;
static_assert(CHECK_READ + AX25_FRAME_BUFFER_SIZE <= CHECK_RING);

// Keeps f when it is a beacon that passed its check.
void keep_beacon(std::vector<check_beacon> *out, const found_frame *f) {
    bool passed = f->verdict == frame_verdict::ok || f->verdict == frame_verdict::repaired;
    if (!passed || !holds_telemetry(f)) {
        return;
    }
    beacon_record rec;
    fill_beacon_record(&rec, f->content.payload);
    out->push_back(
        {rec.current_time, f->callsign,
         std::vector<uint8_t>(f->content.payload, f->content.payload + f->content.payload_len),
         f->verdict == frame_verdict::repaired});
}

// Takes every complete frame out of the ring and keeps its beacon.
void take_frames(ring_buffer *rb, bool repair, repair_finder *finder, pass_memory *pass,
                 std::vector<check_beacon> *out) {
    static uint8_t frame[AX25_FRAME_BUFFER_SIZE];
    static found_frame f;
    for (;;) {
        if (repair) {
            repair_find found;
            if (find_frame_for_repair(finder, pass, rb, frame, &f.content, &found) == 0) {
                return;
            }
            take_repaired_frame(&f, &found, 0);
        } else {
            int32_t length = 0;
            int32_t discarded = 0;
            find_ax25_frame(rb, frame, &length, &discarded, nullptr);
            if (length == 0 && discarded == 0) {
                return;
            }
            if (length == 0) {
                continue;
            }
            decode_found_frame(&f, frame, length, 0);
        }
        keep_beacon(out, &f);
    }
}

// Reads one capture ("-": standard input) to its end and keeps its beacons.
// Returns 0, or the errno of a failure.
int read_capture_beacons(const char *path, bool repair, std::vector<check_beacon> *out) {
    bool from_stdin = std::strcmp(path, "-") == 0;
    int fd = from_stdin ? STDIN_FILENO : open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    ring_buffer *rb = create_ring_buffer(CHECK_RING);
    if (rb == nullptr) {
        return ENOMEM;
    }
    repair_finder finder = {};
    pass_memory pass = {};
    static uint8_t block[CHECK_READ];
    int error = 0;
    for (;;) {
        ssize_t n = read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            break;
        }
        buf_write(rb, block, static_cast<int32_t>(n));
        take_frames(rb, repair, &finder, &pass, out);
    }
    destroy_ring_buffer(rb);
    if (!from_stdin) {
        close(fd);
    }
    return error;
}

// The archive's beacons in the window, in CurrentTime order. Returns 0 or -1
// (the message printed).
int32_t read_archive_beacons(const tool_options *opt, std::vector<check_beacon> *out) {
    archive_store store;
    if (store_open_read(&store, opt->db) != STORE_OK) {
        fprintf(stderr, "beacon_tool: %s: %s\n", opt->db, store_error(&store));
        return -1;
    }
    store_window w = archive_window(opt);
    int32_t r = store_select_beacons(&store, &w) == STORE_OK ? 1 : -1;
    found_frame f;
    while (r == 1 && (r = store_next_beacon(&store, &f)) == 1) {
        keep_beacon(out, &f);
    }
    if (r < 0) {
        fprintf(stderr, "beacon_tool: %s: %s\n", opt->db, store_error(&store));
    }
    store_close(&store);
    return r < 0 ? -1 : 0;
}

// Every beacon of the input, in CurrentTime order (beacons of one time in
// the order they came). Returns 0 or -1 (the message printed).
int32_t gather_beacons(const tool_options *opt, std::vector<check_beacon> *out) {
    if (opt->db != nullptr) {
        return read_archive_beacons(opt, out);
    }
    for (const char *path : opt->captures) {
        if (int error = read_capture_beacons(path, opt->repair, out); error != 0) {
            fprintf(stderr, "beacon_tool: %s: %s\n",
                    std::strcmp(path, "-") == 0 ? STDIN_NAME : path, std::strerror(error));
            return -1;
        }
    }
    std::stable_sort(out->begin(), out->end(),
                     [](const check_beacon &a, const check_beacon &b) { return a.time < b.time; });
    return 0;
}

// True when path names the same file as an input of the check: the output
// must never overwrite what the user gave.
bool is_an_input(const tool_options *opt, const struct stat *output) {
    std::vector<const char *> inputs(opt->captures);
    inputs.push_back(opt->limits);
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

// Opens -o FILE, or takes standard output. Returns null with the message
// printed when it cannot, or when it is one of the inputs.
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

// Judges the beacons in order and writes every change. Returns 0, or -1
// when the output failed.
int32_t judge_all(limits_judge *judge, const std::vector<check_beacon> &beacons, FILE *out,
                  bool text) {
    std::vector<limit_change> changes;
    for (const check_beacon &b : beacons) {
        beacon_record rec;
        fill_beacon_record(&rec, b.payload.data());
        judged_beacon jb = {&rec, b.callsign.c_str(), b.payload.data(),
                            static_cast<int32_t>(b.payload.size()), b.repaired};
        judge_beacon(judge, &jb, &changes);
        for (const limit_change &c : changes) {
            if (write_change(out, text, &c, judge->cfg) != 0) {
                return -1;
            }
        }
    }
    return 0;
}

// The worst state as an exit status, and a line that says what was judged.
int32_t verdict_of(const limits_judge *judge) {
    if (judge->judged == 0) {
        fprintf(stderr, "beacon_tool: no beacon to judge\n");
        return CHECK_UNKNOWN;
    }
    fprintf(stderr,
            "beacon_tool: %lld beacons judged, %lld copies of them left out, worst state %s\n",
            static_cast<long long>(judge->judged), static_cast<long long>(judge->duplicates),
            limit_state_name(judge->worst));
    return static_cast<int32_t>(judge->worst);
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

// The limits file is read before any capture, so a wrong key costs no reading.
int32_t run_check(const tool_options *opt) {
    limits_config cfg;
    char error[LIMITS_ERROR_SIZE];
    if (read_limits_file(&cfg, opt->limits, error) != 0) {
        fprintf(stderr, "beacon_tool: %s\n", error);
        return CHECK_UNKNOWN;
    }
    std::vector<check_beacon> beacons;
    if (gather_beacons(opt, &beacons) != 0) {
        return CHECK_UNKNOWN;
    }
    FILE *out = open_check_output(opt);
    if (out == nullptr) {
        return CHECK_UNKNOWN;
    }
    limits_judge judge;
    judge_begin(&judge, &cfg);
    int32_t written = judge_all(&judge, beacons, out, opt->text) == 0 ? CHECK_GREEN : CHECK_UNKNOWN;
    if (close_check_output(out, opt, written) != CHECK_GREEN) {
        return CHECK_UNKNOWN;
    }
    return verdict_of(&judge);
}
