// beacon_tool's capture reader and its follower; see capture_reader.h.
#include "reader/capture_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>

#include "ax25.h"
#include "cli/command_line.h"

namespace {

static_assert(READ_BLOCK + AX25_FRAME_BUFFER_SIZE <= RING_SIZE);
// The usage of --follow names the quiet time of a rotated capture: 3 s.
static_assert(ROTATION_QUIET_MS == 3000);
// Pause between looks at a capture that has not grown, in follow mode.
constexpr long FOLLOW_POLL_NS = 50L * 1000 * 1000;

// Set by SIGINT and SIGTERM in follow mode; the read loop ends at the next
// look. At file scope because a signal handler reaches nothing else: the
// one piece of state outside the run's records.
volatile sig_atomic_t stop_requested = 0;

// Only sets the flag: nothing else is safe inside a signal handler.
void request_stop(int) {
    stop_requested = 1;
}

// drain_ring with the link layer's finder: frames as received, which the
// consumer decodes if it needs their record.
int32_t drain_plain(capture_reader *reader, ring_buffer *rb, const frame_consumer *consumer) {
    capture_state *cap = &reader->cap;
    for (;;) {
        int32_t length = 0;
        int32_t discarded = 0;
        find_ax25_frame(rb, reader->scratch.frame, &length, &discarded, nullptr);
        cap->consumed += discarded;
        cap->discarded += discarded;
        if (length > 0) {
            capture_frame frame = {.bytes = reader->scratch.frame,
                                   .length = length,
                                   .offset = cap->consumed,
                                   .found = nullptr,
                                   .received_length = length};
            if (int32_t failed = consumer->ops->on_frame(consumer->self, &frame); failed != 0) {
                return failed;
            }
            cap->consumed += length;
        } else if (discarded == 0) {
            return 0;
        }
    }
}

// drain_ring with the repairing finder, which decodes each frame itself.
int32_t drain_repairing(capture_reader *reader, ring_buffer *rb, const frame_consumer *consumer) {
    capture_state *cap = &reader->cap;
    found_frame *f = &reader->scratch.found;
    for (;;) {
        repair_find found;
        int32_t taken = find_frame_for_repair(&cap->finder, &reader->pass, rb,
                                              reader->scratch.frame, &f->content, &found);
        cap->consumed += found.late_flag + found.discarded;
        cap->discarded += found.discarded;
        if (taken == 0) {
            return 0;
        }
        take_repaired_frame(f, &found, cap->consumed);
        capture_frame frame = {.bytes = reader->scratch.frame,
                               .length = f->length,
                               .offset = cap->consumed,
                               .found = f,
                               .received_length = found.received_length};
        if (int32_t failed = consumer->ops->on_frame(consumer->self, &frame); failed != 0) {
            return failed;
        }
        cap->consumed += found.removed;
    }
}

}  // namespace

int32_t drain_ring(capture_reader *reader, ring_buffer *rb, const frame_consumer *consumer) {
    return reader->repair ? drain_repairing(reader, rb, consumer)
                          : drain_plain(reader, rb, consumer);
}

bool caught_up(const capture_progress *progress) {
    struct stat st;
    if (fstat(progress->cap->fd, &st) == 0 && S_ISREG(st.st_mode)) {
        return progress->cap->read >= st.st_size;
    }
    return progress->size < READ_BLOCK;
}

const found_frame *decoded_frame(const capture_frame *frame, found_frame *scratch) {
    if (frame->found != nullptr) {
        return frame->found;
    }
    decode_found_frame(scratch, frame->bytes, frame->length, frame->offset);
    return scratch;
}

int32_t ignore_progress(void *, const capture_progress *) {
    return 0;
}

int32_t ignore_idle(void *, capture_idle) {
    return 0;
}

int32_t ignore_rotation(void *) {
    return 0;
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

// At the end of what the capture holds for now: the consumer is told; a
// cut capture is reported; a followed one is then followed on, across a
// rotation, or waited for.
// Returns KEEP_GOING to read on, EXIT_OK when the capture is done, or the
// exit status of a failure.
int32_t at_capture_end(capture_state *cap, ring_buffer *rb, const frame_consumer *consumer) {
    const frame_consumer_ops *ops = consumer->ops;
    if (int32_t failed = ops->on_idle(consumer->self, capture_idle::at_end); failed != 0) {
        return failed;
    }
    if (capture_shrank(cap)) {
        return report_shrinking(cap);
    }
    if (!cap->follow || (stop_requested && cap->next_fd < 0)) {
        return EXIT_OK;
    }
    if (int32_t failed = ops->on_idle(consumer->self, capture_idle::waiting); failed != 0) {
        return failed;
    }
    bool rotating = cap->next_fd >= 0;
    if (!follow_rotation(cap, rb)) {
        pause_follow();
    } else if (rotating && cap->next_fd < 0) {
        int32_t failed = ops->on_rotate(consumer->self);
        return failed != 0 ? failed : KEEP_GOING;
    }
    return KEEP_GOING;
}

// Reads the capture until it ends, a stop or a failure. Returns the exit status.
int32_t read_capture(capture_reader *reader, ring_buffer *rb, const frame_consumer *consumer) {
    capture_state *cap = &reader->cap;
    while (cap->follow || !stop_requested) {
        ssize_t n = read(cap->fd, reader->scratch.block, sizeof reader->scratch.block);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return runtime_error(cap->name, errno);
        }
        if (n == 0) {
            if (int32_t done = at_capture_end(cap, rb, consumer); done != KEEP_GOING) {
                return done;
            }
            continue;
        }
        cap->read += n;
        if (cap->next_fd >= 0) {
            cap->last_growth_ms = monotonic_ms();
        }
        buf_write(rb, reader->scratch.block, static_cast<int32_t>(n));
        int64_t discarded_before = cap->discarded;
        if (int32_t failed = drain_ring(reader, rb, consumer); failed != 0) {
            return failed;
        }
        capture_progress progress = {.cap = cap,
                                     .bytes = reader->scratch.block,
                                     .size = n,
                                     .discarded = cap->discarded - discarded_before};
        if (int32_t failed = consumer->ops->on_progress(consumer->self, &progress); failed != 0) {
            return failed;
        }
    }
    return EXIT_OK;
}

}  // namespace

void begin_capture(capture_state *cap, int fd, const char *name, const char *path, bool follow) {
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    int64_t start = regular ? lseek(fd, 0, SEEK_CUR) : -1;
    *cap = {.fd = fd,
            .name = name,
            .follow = follow && regular,
            .read = 0,
            .consumed = 0,
            .discarded = 0,
            .path = path,
            .start = start,
            .size_at_open = start >= 0 ? st.st_size : -1,
            .next_fd = -1,
            .last_growth_ms = 0,
            .finder = {}};
}

void end_capture(capture_state *cap) {
    if (cap->path != nullptr) {
        close(cap->fd);
    }
    if (cap->next_fd >= 0) {
        close(cap->next_fd);
    }
}

int32_t run_capture(capture_reader *reader, ring_buffer *rb, const frame_consumer *consumer) {
    int32_t status = read_capture(reader, rb, consumer);
    return consumer->ops->finish(consumer->self, &reader->cap, status);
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
