// Reading a capture through the ring to the frame finder: once to its end,
// or following it like `tail -F` while the receiver still writes it, across
// a rotation of the file, until SIGINT or SIGTERM.
#pragma once

#include <cstdint>

#include "buffers.h"
#include "frame_output.h"
#include "repair_finder.h"

// The ring holds a whole read plus what the finder leaves behind (less than
// one frame buffer), so every read fits.
inline constexpr int32_t RING_SIZE = 64 * 1024;

// The capture as it is read: its stream position counts the bytes that have
// entered the ring, and consumed the bytes that the finder has taken out.
struct capture_state {
    int fd;
    const char *name;
    bool follow;   // wait for more at the end of a regular file
    int64_t read;  // bytes read so far: the file position
    int64_t consumed;
    const char *path;      // the name followed across rotations; null for standard input
    bool replaced;         // a new file stands under path; the old one is read to its end first
    repair_finder finder;  // with --repair, what the finder carries between reads
};

// Takes every complete frame out of the ring and writes each, asking the
// finder until it takes nothing more out; with --repair the repairing finder,
// whose frames do not depend on how the capture was cut into reads. Returns
// 0, or -1 when the output failed.
int32_t drain_ring(ring_buffer *rb, capture_state *cap, const record_sink *sink);

// Reads the capture to its end (or, following, until a stop is requested),
// writing the findings as they complete. A stop ends the read of a pipe at
// once; a followed file is first read to its current end, so that no frame
// already complete in it is lost. Returns the exit status.
int32_t run_capture(capture_state *cap, const record_sink *sink, ring_buffer *rb);

// Opens the capture for reading; standard input for "-".
int open_capture(const char *path);

// In follow mode a capture that does not exist yet is waited for, as the
// receiver may not have started it: one line says so, then the name is tried
// once every poll interval. Returns the descriptor, or -1 when the name
// cannot be opened for another reason (errno says which) or a stop was
// requested first (errno 0).
int await_capture(const char *path);

// Follow mode waits at the end of a regular file only: the end of a pipe or
// terminal means the writer has finished.
bool is_regular(int fd);

// SIGINT and SIGTERM end a follow cleanly. No SA_RESTART: a read blocked on
// a pipe returns with EINTR so that the stop is seen at once.
void install_stop_handlers();
