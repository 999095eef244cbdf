// beacon_tool's capture reader and its follower; see capture_reader.h.
#include "reader/capture_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "archive/archive.h"
#include "ax25.h"

namespace {

constexpr int32_t READ_BLOCK = 32 * 1024;
static_assert(READ_BLOCK + AX25_FRAME_BUFFER_SIZE <= RING_SIZE);
// Pause between looks at a capture that has not grown, in follow mode.
constexpr long FOLLOW_POLL_NS = 50L * 1000 * 1000;

// Set by SIGINT and SIGTERM in follow mode; the read loop ends at the next look.
volatile sig_atomic_t stop_requested = 0;

// Only sets the flag: nothing else is safe inside a signal handler.
void request_stop(int) {
    stop_requested = 1;
}

// A summary counts the bytes that belong to no frame.
void count_discarded(const record_sink *sink, int32_t n) {
    if (sink->summary != nullptr) {
        summary_add_discarded(sink->summary, n);
    }
}

// drain_ring with the link layer's finder: frames as received.
int32_t drain_plain(ring_buffer *rb, capture_state *cap, const record_sink *sink) {
    static uint8_t frame[AX25_FRAME_BUFFER_SIZE];
    for (;;) {
        int32_t length = 0;
        int32_t discarded = 0;
        find_ax25_frame(rb, frame, &length, &discarded, nullptr);
        cap->consumed += discarded;
        count_discarded(sink, discarded);
        if (length > 0) {
            if (emit_frame(sink, frame, length, cap->consumed) != 0) {
                return -1;
            }
            cap->consumed += length;
        } else if (discarded == 0) {
            return 0;
        }
    }
}

// drain_ring with the repairing finder, which decodes each frame itself.
int32_t drain_repairing(ring_buffer *rb, capture_state *cap, const record_sink *sink) {
    static uint8_t frame[AX25_FRAME_BUFFER_SIZE];
    static found_frame f;
    for (;;) {
        repair_find found;
        int32_t taken =
            find_frame_for_repair(&cap->finder, sink->pass, rb, frame, &f.content, &found);
        cap->consumed += found.late_flag + found.discarded;
        count_discarded(sink, found.discarded);
        if (taken == 0) {
            return 0;
        }
        take_repaired_frame(&f, &found, cap->consumed);
        if (emit_found_frame(sink, frame, &f, found.received_length) != 0) {
            return -1;
        }
        cap->consumed += found.removed;
    }
}

}  // namespace

int32_t drain_ring(ring_buffer *rb, capture_state *cap, const record_sink *sink) {
    return sink->repair ? drain_repairing(rb, cap, sink) : drain_plain(rb, cap, sink);
}

namespace {

// One poll interval of follow mode; a stop signal cuts it short.
void pause_follow() {
    struct timespec pause = {0, FOLLOW_POLL_NS};
    nanosleep(&pause, nullptr);
}

// Milliseconds of the monotonic clock, which no change of the date moves.
int64_t monotonic_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// True when the open file now ends before bytes already read or before the
// size it had when reading began: another program cut it, so the bytes the
// offsets count are gone and the report cannot be whole.
bool capture_shrank(const capture_state *cap) {
    struct stat st;
    return cap->start >= 0 && fstat(cap->fd, &st) == 0 &&
           (st.st_size < cap->start + cap->read || st.st_size < cap->size_at_open);
}

// Says that the capture shrank; the caller ends with status 1.
int32_t report_shrinking(const capture_state *cap) {
    fprintf(stderr, "beacon_tool: %s: the capture shrank while being %s\n", cap->name,
            cap->follow ? "followed" : "read");
    return EXIT_RUNTIME;
}

// True when another regular file than the open one now stands under the
// capture's name: the receiver rotated its capture.
bool name_replaced(const capture_state *cap) {
    struct stat named, open_file;
    return stat(cap->path, &named) == 0 && S_ISREG(named.st_mode) &&
           fstat(cap->fd, &open_file) == 0 &&
           (named.st_dev != open_file.st_dev || named.st_ino != open_file.st_ino);
}

// Leaves the old file of a rotation for the new one, read from its start
// with offsets from 0 again. A partial frame left at the end of the old
// file can never be completed and is dropped.
void switch_to_new_file(capture_state *cap, ring_buffer *rb) {
    fprintf(stderr, "beacon_tool: %s: replaced by a new file; following it from its start\n",
            cap->path);
    int fd = cap->next_fd;
    close(cap->fd);
    begin_capture(cap, fd, cap->name, cap->path, true);
    remove_garbage(rb, bytes_in_buffer(rb));
}

// Follows the name across a rotation, at the end of the open file. A new
// file under the name is opened as soon as it is seen, so that none of it
// is lost, but the old one is still read, as the writer may not have
// finished it: until it has been quiet for ROTATION_QUIET_MS or a stop is
// requested. Only then is the new file read, so that every frame of the old
// file is reported, with its offsets, before any of the new one. True when
// the caller is to read on at once.
bool follow_rotation(capture_state *cap, ring_buffer *rb) {
    if (cap->path == nullptr) {
        return false;
    }
    if (cap->next_fd < 0) {
        if (name_replaced(cap)) {
            cap->next_fd = open(cap->path, O_RDONLY | O_CLOEXEC);  // -1: gone again, look later
            cap->last_growth_ms = monotonic_ms();
        }
        return cap->next_fd >= 0;  // the old file is read once more at once
    }
    if (!stop_requested && monotonic_ms() - cap->last_growth_ms < ROTATION_QUIET_MS) {
        return false;
    }
    switch_to_new_file(cap, rb);
    return true;
}

// True when the capture holds nothing more to read for now: the end of a
// file as it stands, or a read from a pipe that did not fill the block. A
// sheet is redrawn then, not for every block of a capture being caught up on.
bool caught_up(const capture_state *cap, ssize_t n) {
    struct stat st;
    if (fstat(cap->fd, &st) == 0 && S_ISREG(st.st_mode)) {
        return cap->read >= st.st_size;
    }
    return n < READ_BLOCK;
}

// At the end of what the capture holds for now: a sheet is redrawn; a cut
// capture is reported; a followed one is then followed on, across a
// rotation, or waited for.
// Returns -1 to read on, 0 when the capture is done, or the exit status of
// a failure.
int32_t at_capture_end(capture_state *cap, const record_sink *sink, ring_buffer *rb) {
    if (sink->sheet != nullptr && plot_redraw(sink->sheet) != EXIT_OK) {
        return EXIT_RUNTIME;
    }
    if (capture_shrank(cap)) {
        return report_shrinking(cap);
    }
    if (!cap->follow || (stop_requested && cap->next_fd < 0)) {
        return EXIT_OK;
    }
    if (sink->archive != nullptr && archive_progress(sink->archive, true) != 0) {
        return EXIT_RUNTIME;
    }
    bool rotating = cap->next_fd >= 0;
    if (!follow_rotation(cap, rb)) {
        pause_follow();
    } else if (rotating && cap->next_fd < 0 && sink->archive != nullptr &&
               archive_rotated(sink->archive) != 0) {
        return EXIT_RUNTIME;  // the archive goes on with the new file as a capture of its own
    }
    return -1;
}

}  // namespace

void begin_capture(capture_state *cap, int fd, const char *name, const char *path, bool follow) {
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    int64_t start = regular ? lseek(fd, 0, SEEK_CUR) : -1;
    *cap = {fd, name, follow && regular, 0, 0, path, start, start >= 0 ? st.st_size : -1, -1,
            0,  {}};
}

void end_capture(capture_state *cap) {
    if (cap->path != nullptr) {
        close(cap->fd);
    }
    if (cap->next_fd >= 0) {
        close(cap->next_fd);
    }
}

int32_t run_capture(capture_state *cap, const record_sink *sink, ring_buffer *rb) {
    static uint8_t block[READ_BLOCK];
    while (cap->follow || !stop_requested) {
        ssize_t n = read(cap->fd, block, sizeof block);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return runtime_error(cap->name, errno);
        }
        if (n == 0) {
            if (int32_t done = at_capture_end(cap, sink, rb); done >= 0) {
                return done;
            }
            continue;
        }
        cap->read += n;
        if (sink->archive != nullptr) {
            archive_bytes(sink->archive, block, n);
        }
        if (cap->next_fd >= 0) {
            cap->last_growth_ms = monotonic_ms();
        }
        buf_write(rb, block, static_cast<int32_t>(n));
        if (drain_ring(rb, cap, sink) != 0 || fflush(sink->out) != 0) {
            return output_failed(sink);
        }
        if (sink->sheet != nullptr && caught_up(cap, n) && plot_redraw(sink->sheet) != EXIT_OK) {
            return EXIT_RUNTIME;
        }
        if (sink->archive != nullptr && archive_progress(sink->archive, caught_up(cap, n)) != 0) {
            return EXIT_RUNTIME;
        }
    }
    return EXIT_OK;
}

int open_capture(const char *path) {
    if (strcmp(path, "-") == 0) {
        return STDIN_FILENO;
    }
    return open(path, O_RDONLY | O_CLOEXEC);
}

int await_capture(const char *path) {
    fprintf(stderr, "beacon_tool: %s: waiting for the capture to appear\n", path);
    for (;;) {
        pause_follow();
        if (stop_requested) {
            errno = 0;
            return -1;
        }
        int fd = open_capture(path);
        if (fd >= 0 || errno != ENOENT) {
            return fd;
        }
    }
}

void install_stop_handlers() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = request_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}
