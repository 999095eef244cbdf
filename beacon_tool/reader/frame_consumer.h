// What the capture reader tells the command that reads with it, and nothing
// more: the one way frames leave the reader. A command is a consumer, a
// table of operations with its own record; the reader calls them in capture
// order and knows no command, so a new command adds a table, not a branch in
// the reader.
//
// The reader calls, for each read of the capture, on_frame for every frame
// that the read completed, then on_progress; on_idle where the capture holds
// nothing more for now; on_rotate when a followed capture was replaced by a
// new file or written anew in its file; and finish once, at the end. Every
// operation returns 0 to go on, or the exit status that ends the run, its
// message printed.
#pragma once

#include <cstdint>

#include "records/records.h"

struct capture_state;

// One frame the finder delivered.
struct capture_frame {
    // The frame as delivered (repaired, when found says so) and its length,
    // opening through closing flag; null when the frame comes from the
    // archive, which keeps only its decoded record.
    const uint8_t *bytes;
    int32_t length;
    int64_t offset;  // of its opening flag in the capture
    // The repairing finder's record of the frame, decoded already; null for
    // a frame as received, which a consumer decodes when it needs to
    // (decoded_frame).
    const found_frame *found;
    int32_t received_length;  // of the run as it was received (repair_find.received_length)
};

// One read of the capture, after its frames were handed on.
struct capture_progress {
    const capture_state *cap;
    const uint8_t *bytes;  // what was read
    int64_t size;
    int64_t discarded;  // bytes the finder took out since the last read that belong to no frame
};

// Where the capture holds nothing more for now: at_end, at its end as it
// stands (a sheet is redrawn there); waiting, when it is followed and more
// is waited for, or a new file under its name is about to be read.
enum class capture_idle { at_end, waiting };

struct frame_consumer_ops {
    int32_t (*on_frame)(void *self, const capture_frame *frame);
    int32_t (*on_progress)(void *self, const capture_progress *progress);
    int32_t (*on_idle)(void *self, capture_idle why);
    // The old capture's last frame was handed on; the new one (another file,
    // or the same file written anew) is read from its start.
    int32_t (*on_rotate)(void *self);
    // The read ended with status; cap is null when no capture was read (the
    // frames came from the archive, or the run failed before reading).
    // Returns the status to leave with.
    int32_t (*finish)(void *self, const capture_state *cap, int32_t status);
};

struct frame_consumer {
    const frame_consumer_ops *ops;
    void *self;
};

// True when the read of progress reached what the capture holds for now: the
// end of a file as it stands, or a read from a pipe that did not fill the
// block. Asks the system about the file, so only a consumer that needs it
// asks.
bool caught_up(const capture_progress *progress);

// The frame's record: the finder's, or the frame as received decoded into
// scratch.
const found_frame *decoded_frame(const capture_frame *frame, found_frame *scratch);

// Operations for a consumer that has nothing to do there.
int32_t ignore_progress(void *self, const capture_progress *progress);
int32_t ignore_idle(void *self, capture_idle why);
int32_t ignore_rotation(void *self);
