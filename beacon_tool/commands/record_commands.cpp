// frames, telemetry and kiss: a record, a beacon's record or a KISS frame
// written for each frame, as it completes.
#include <cerrno>

#include "commands/command_ops.h"
#include "records/influx.h"

namespace {

// Writes a record of the command. Returns 0, or the runtime status with the
// message printed.
int32_t put_record(command_run *run, const out_record *rec) {
    return write_record(run->out, run->format, rec) != 0 ? runtime_error(run->name, errno) : 0;
}

int32_t frames_on_frame(void *self, const capture_frame *frame) {
    auto *run = static_cast<command_run *>(self);
    const found_frame *f = decoded_frame(frame, &run->found);
    run->frames_seen++;
    out_record rec;
    frame_fields(&rec, f);
    return put_record(run, &rec);
}

// Only a frame that holds telemetry gives a record; the line protocol feed
// picks its beacons itself.
int32_t telemetry_on_frame(void *self, const capture_frame *frame) {
    auto *run = static_cast<command_run *>(self);
    const found_frame *f = decoded_frame(frame, &run->found);
    run->frames_seen++;
    if (!holds_telemetry(f)) {
        return 0;
    }
    if (run->format == out_format::influx) {
        return write_influx_beacon(run->out, f, run->station) != 0 ? runtime_error(run->name, errno)
                                                                   : 0;
    }
    out_record rec;
    telemetry_view view;
    telemetry_fields(&rec, f, &view);
    if (run->judge != nullptr) {
        judge_for_record(run, f);
        add_text_map(&rec, "limits", run->limit_states.c_str());
    }
    return put_record(run, &rec);
}

// The KISS data frame of a frame whose check sequence matches; other frames
// give none. A frame as received needs no decoding for it.
int32_t kiss_on_frame(void *self, const capture_frame *frame) {
    auto *run = static_cast<command_run *>(self);
    uint8_t kiss[KISS_FRAME_MAX];
    int32_t n = kiss_encode(kiss, frame->bytes, frame->length);
    bool failed =
        (n > 0 && fwrite(kiss, 1, static_cast<size_t>(n), run->out) != static_cast<size_t>(n)) ||
        ferror(run->out);
    return failed ? runtime_error(run->name, errno) : 0;
}

int32_t report_finish(void *self, const capture_state *cap, int32_t status) {
    return tell_if_no_frame(static_cast<command_run *>(self), cap, status);
}

int32_t kiss_finish(void *, const capture_state *, int32_t status) {
    return status;
}

}  // namespace

const frame_consumer_ops FRAMES_OPS = {
    .on_frame = frames_on_frame,
    .on_progress = flush_records,
    .on_idle = ignore_idle,
    .on_rotate = ignore_rotation,
    .finish = report_finish,
};

const frame_consumer_ops TELEMETRY_OPS = {
    .on_frame = telemetry_on_frame,
    .on_progress = flush_records,
    .on_idle = ignore_idle,
    .on_rotate = ignore_rotation,
    .finish = report_finish,
};

const frame_consumer_ops KISS_OPS = {
    .on_frame = kiss_on_frame,
    .on_progress = flush_records,
    .on_idle = ignore_idle,
    .on_rotate = ignore_rotation,
    .finish = kiss_finish,
};
