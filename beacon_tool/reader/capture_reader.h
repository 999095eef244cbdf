// The capture reader: a capture read through the ring to the frame finder,
// once to its end, or followed like `tail -F` while the receiver still
// writes it, across a rotation of the file, until SIGINT or SIGTERM; with
// --repair through the repairing finder. What it finds goes to one consumer
// (frame_consumer.h), the command reading with it, which the reader does not
// know otherwise.
#pragma once

#include <cstdint>

#include "buffers.h"
#include "cli/waits.h"
#include "pass_check.h"
#include "reader/frame_consumer.h"
#include "records/records.h"
#include "repair_finder.h"

// The ring holds a whole read plus what the finder leaves behind (less than
// one frame buffer), so every read fits.
inline constexpr int32_t RING_SIZE = 64 * 1024;
// A read takes at most this much of the capture.
inline constexpr int32_t READ_BLOCK = 32 * 1024;
// The last bytes read of a followed file that are kept to find it rewritten:
// a capture written anew over the old one is found when these bytes changed.
inline constexpr int32_t TAIL_CHECK = 4096;

// The capture as it is read: its stream position counts the bytes that have
// entered the ring, and consumed the bytes that the finder has taken out.
struct capture_state {
    int fd;
    const char *name;
    bool follow;   // wait for more at the end of a regular file
    int64_t read;  // bytes read so far
    int64_t consumed;
    int64_t discarded;  // bytes taken out that belong to no frame
    const char *path;   // the name followed across rotations; null for standard input
    // A regular file's position and size when reading began (-1: no regular
    // file), so that its end is known to be the end it had then.
    int64_t start;
    int64_t size_at_open;
    // After a rotation: the new file under path, opened at once so that none
    // of it is lost, and read once the old one has been quiet for
    // ROTATION_QUIET_MS since last_growth_ms (monotonic clock); -1 for none.
    int next_fd;
    int64_t last_growth_ms;
    // Following: the last bytes read (up to TAIL_CHECK), and the file's size
    // and modification time when they were last found unchanged in it.
    uint8_t tail[TAIL_CHECK];
    int32_t tail_length;
    int64_t checked_size;
    int64_t checked_mtime_ns;
    repair_finder finder;  // with --repair, what the finder carries between reads
};

// The read loop's scratch space: the block read last, the frame taken out
// last and, with repair, its record.
struct reader_scratch {
    uint8_t block[READ_BLOCK];
    uint8_t frame[AX25_FRAME_BUFFER_SIZE];
    found_frame found;
};

// A read of one capture from the command line, across the files that a
// rotation puts under its name: the caller owns it, scratch included, so
// that two reads share nothing.
struct capture_reader {
    capture_state cap;  // the file being read
    bool repair;        // the repairing finder, which gives back frames one flipped bit ruined
    pass_memory pass;   // with repair: the beacons so far of the file being read
    reader_scratch scratch;
};

// How long the old file of a rotation is still read after its last growth:
// a writer that switches files on a signal may still be writing it.
inline constexpr int64_t ROTATION_QUIET_MS = 3000;

// Sets up cap for the capture open on fd: follow says whether to wait for
// more at the end of a regular file (a pipe's end is always its end).
void begin_capture(capture_state *cap, int fd, const char *name, const char *path, bool follow);

// Closes what cap holds open, standard input aside.
void end_capture(capture_state *cap);

// Takes every complete frame out of the ring and hands each to the consumer,
// asking the finder until it takes nothing more out; with repair the
// repairing finder, whose frames do not depend on how the capture was cut
// into reads. Returns 0, or the consumer's exit status when it failed.
int32_t drain_ring(capture_reader *reader, ring_buffer *rb, const frame_consumer *consumer);

// Reads the capture to its end (or, following, until a stop is requested),
// handing the findings to the consumer as they complete, and ends with its
// finish. A stop ends the read of a pipe at once; a followed file is first
// read to its current end, so that no frame already complete in it is lost,
// and so is a new file that has replaced it. A regular file that ends before
// the size it had when reading began, or before bytes already read, was cut
// by another program: read once, that is said on standard error after what
// was read is handed on, and the status is 1; followed, the file is a new
// capture (as is one whose last bytes read changed), read from its start as
// after a rotation, with a line on standard error. Every capture's repairs
// are judged by its own beacons only. Returns the exit status.
int32_t run_capture(capture_reader *reader, ring_buffer *rb, const frame_consumer *consumer);

// Opens the capture for reading; standard input for "-".
int open_capture(const char *path);

// In follow mode a capture that does not exist yet is waited for, as the
// receiver may not have started it: one line says so, then the name is tried
// once every poll interval. Returns the descriptor, or -1 when the name
// cannot be opened for another reason (errno says which) or a stop was
// requested first (errno 0).
int await_capture(const char *path);
