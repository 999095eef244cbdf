// plot: every frame counted on the sheet and each beacon kept for it; the
// sheet redrawn whenever a followed capture is caught up on, and drawn at
// the end.
#include "commands/command_ops.h"

namespace {

// Hands a frame to the sheet, a beacon with its decoded record.
int32_t plot_on_frame(void *self, const capture_frame *frame) {
    auto *run = static_cast<command_run *>(self);
    const found_frame *f = decoded_frame(frame, &run->found);
    run->frames_seen++;
    beacon_record beacon;
    bool is_beacon = holds_telemetry(f);
    if (is_beacon) {
        fill_beacon_record(&beacon, f->content.payload);
    }
    plot_frame sheet_frame = {f->offset,   f->verdict,         is_beacon ? &beacon : nullptr,
                              f->callsign, f->content.payload, f->content.payload_len};
    plot_add_frame(run->sheet, &sheet_frame);
    return 0;
}

// A sheet is redrawn when the capture holds nothing more for now, not for
// every block of a capture being caught up on.
int32_t plot_on_progress(void *self, const capture_progress *progress) {
    auto *run = static_cast<command_run *>(self);
    return caught_up(progress) && plot_redraw(run->sheet) != EXIT_OK ? EXIT_RUNTIME : 0;
}

int32_t plot_on_idle(void *self, capture_idle why) {
    auto *run = static_cast<command_run *>(self);
    return why == capture_idle::at_end && plot_redraw(run->sheet) != EXIT_OK ? EXIT_RUNTIME : 0;
}

int32_t plot_on_finish(void *self, const capture_state *, int32_t status) {
    return plot_finish(static_cast<command_run *>(self)->sheet, status);
}

}  // namespace

const frame_consumer_ops PLOT_OPS = {
    .on_frame = plot_on_frame,
    .on_progress = plot_on_progress,
    .on_idle = plot_on_idle,
    .on_rotate = ignore_rotation,
    .finish = plot_on_finish,
};
