// summary: the figures of the pass gathered frame by frame, written once
// the capture is read.
#include <cerrno>

#include "commands/command_ops.h"

namespace {

int32_t summary_on_frame(void *self, const capture_frame *frame) {
    auto *run = static_cast<command_run *>(self);
    run->frames_seen++;
    const found_frame *f = decoded_frame(frame, &run->found);
    summary_add_frame(&run->summary, f);
    keep_heard_beacon(&run->heard, f, "");
    return 0;
}

int32_t summary_on_progress(void *self, const capture_progress *progress) {
    summary_add_discarded(&static_cast<command_run *>(self)->summary, progress->discarded);
    return 0;
}

// Writes the summary of the pass, as text or as one JSON object: the
// figures of its frames, then those of its beacons' passes. Returns 0, or -1
// when the output stream has failed.
int32_t write_summary(command_run *run, const char *capture) {
    summary_passes passes;
    summarise_passes(&passes, &run->heard, run->judge);
    out_record rec;
    summary_texts texts;
    summary_fields(&rec, &run->summary, capture, &texts);
    if (run->text) {
        return write_summary_text(run->out, &rec) != 0 ? -1 : write_passes_text(run->out, &passes);
    }
    passes_records records;
    passes_fields(&rec, &passes, &records);
    return write_record(run->out, out_format::jsonl, &rec);
}

// The summary is written whatever the read's status: it says how far the
// read came.
int32_t summary_finish(void *self, const capture_state *cap, int32_t status) {
    auto *run = static_cast<command_run *>(self);
    if (cap == nullptr) {
        // The archive's window: its figures gathered, when they could be.
        bool gathered = status == EXIT_OK && run->archive_name != nullptr;
        if (gathered && write_summary(run, run->archive_name) != 0) {
            status = runtime_error(run->name, errno);
        }
        return status;
    }
    run->summary.bytes = cap->read;
    if (write_summary(run, cap->name) != 0 && status == EXIT_OK) {
        status = runtime_error(run->name, errno);
    }
    return tell_if_no_frame(run, cap, status);
}

}  // namespace

const frame_consumer_ops SUMMARY_OPS = {
    .on_frame = summary_on_frame,
    .on_progress = summary_on_progress,
    .on_idle = ignore_idle,
    .on_rotate = ignore_rotation,
    .finish = summary_finish,
};
