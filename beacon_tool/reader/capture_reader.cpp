// beacon_tool's capture reader and its follower; see capture_reader.h.
#include "reader/capture_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ax25.h"
#include "cli/command_line.h"

namespace {

static_assert(READ_BLOCK + AX25_FRAME_BUFFER_SIZE <= RING_SIZE);
// The usage of --follow names the quiet time of a rotated capture: 3 s.
static_assert(ROTATION_QUIET_MS == 3000);
// Pause between looks at a capture that has not grown, in follow mode.
constexpr int64_t FOLLOW_POLL_MS = 50;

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
    fprintf(stderr, "beacon_tool: %s: the capture shrank while being read\n", cap->name);
    return EXIT_RUNTIME;
}

int64_t mtime_ns(const struct stat *st) {
    return static_cast<int64_t>(st->st_mtim.tv_sec) * 1000000000 + st->st_mtim.tv_nsec;
}

// Keeps the last TAIL_CHECK bytes read, to find the file rewritten later.
void remember_tail(capture_state *cap, const uint8_t *bytes, int32_t n) {
    if (n >= TAIL_CHECK) {
        std::memcpy(cap->tail, bytes + n - TAIL_CHECK, TAIL_CHECK);
        cap->tail_length = TAIL_CHECK;
        return;
    }
    int32_t keep = std::min(cap->tail_length, TAIL_CHECK - n);
    std::memmove(cap->tail, cap->tail + cap->tail_length - keep, static_cast<size_t>(keep));
    std::memcpy(cap->tail + keep, bytes, static_cast<size_t>(n));
    cap->tail_length = keep + n;
}

// True when the file still holds, where they were read, the last bytes read.
bool tail_unchanged(const capture_state *cap) {
    uint8_t now[TAIL_CHECK];
    int64_t at = cap->start + cap->read - cap->tail_length;
    ssize_t n = pread(cap->fd, now, static_cast<size_t>(cap->tail_length), at);
    return n == cap->tail_length && std::memcmp(now, cap->tail, static_cast<size_t>(n)) == 0;
}

// True when the followed file is no longer the capture that was read: it
// shrank (truncated, perhaps written anew), or it changed since the last look
// (grew, or was written to) and the last bytes read are no longer in it. The
// bytes are compared only when the size or the time of the last change moved,
// so an idle follower reads nothing. A rewrite that leaves those last bytes
// as they were is taken as the same capture.
bool capture_rewritten(capture_state *cap) {
    struct stat st;
    if (fstat(cap->fd, &st) != 0) {
        return false;
    }
    if (st.st_size < cap->start + cap->read || st.st_size < cap->size_at_open) {
        return true;
    }
    if (st.st_size == cap->checked_size && mtime_ns(&st) == cap->checked_mtime_ns) {
        return false;
    }
    cap->checked_size = st.st_size;
    cap->checked_mtime_ns = mtime_ns(&st);
    return !tail_unchanged(cap);
}

// True when another regular file than the open one now stands under the
// capture's name: the receiver rotated its capture.
bool name_replaced(const capture_state *cap) {
    struct stat named, open_file;
    return stat(cap->path, &named) == 0 && S_ISREG(named.st_mode) &&
           fstat(cap->fd, &open_file) == 0 &&
           (named.st_dev != open_file.st_dev || named.st_ino != open_file.st_ino);
}

// Starts the next capture on fd, the new file of a rotation or the file
// written anew, read from its start with offsets from 0 again and judged by
// its own beacons alone, as when it is read on its own. A partial frame
// left at the end of the old capture can never be completed and is dropped.
int32_t next_capture(capture_reader *reader, ring_buffer *rb, const frame_consumer *consumer,
                     int fd) {
    capture_state *cap = &reader->cap;
    begin_capture(cap, fd, cap->name, cap->path, true);
    remove_garbage(rb, bytes_in_buffer(rb));
    reader->pass = {};
    return consumer->ops->on_rotate(consumer->self);
}

// Leaves the old file of a rotation for the new one.
int32_t switch_to_new_file(capture_reader *reader, ring_buffer *rb,
                           const frame_consumer *consumer) {
    capture_state *cap = &reader->cap;
    fprintf(stderr, "beacon_tool: %s: replaced by a new file; following it from its start\n",
            cap->path);
    int fd = cap->next_fd;
    close(cap->fd);
    return next_capture(reader, rb, consumer, fd);
}

// Reads the file written anew under the capture from its start.
int32_t read_again(capture_reader *reader, ring_buffer *rb, const frame_consumer *consumer) {
    capture_state *cap = &reader->cap;
    fprintf(stderr,
            "beacon_tool: %s: truncated or written anew; following it from its start as a new "
            "capture\n",
            cap->name);
    if (lseek(cap->fd, 0, SEEK_SET) != 0) {
        return runtime_error(cap->name, errno);
    }
    return next_capture(reader, rb, consumer, cap->fd);
}

// Follows the name across a rotation, at the end of the open file. A new
// file under the name is opened as soon as it is seen, so that none of it
// is lost, but the old one is still read, as the writer may not have
// finished it: until it has been quiet for ROTATION_QUIET_MS or a stop is
// requested. Only then is the new file read, so that every frame of the old
// file is reported, with its offsets, before any of the new one.
// Returns -1 to pause before reading on, 0 to read on at once, or the exit
// status of a failure.
int32_t follow_rotation(capture_reader *reader, ring_buffer *rb, const frame_consumer *consumer) {
    capture_state *cap = &reader->cap;
    if (cap->path == nullptr) {
        return -1;
    }
    if (cap->next_fd < 0) {
        if (name_replaced(cap)) {
            cap->next_fd = open(cap->path, O_RDONLY | O_CLOEXEC);  // -1: gone again, look later
            cap->last_growth_ms = monotonic_ms();
        }
        return cap->next_fd >= 0 ? 0 : -1;  // the old file is read once more at once
    }
    if (!stop_requested() && monotonic_ms() - cap->last_growth_ms < ROTATION_QUIET_MS) {
        return -1;
    }
    return switch_to_new_file(reader, rb, consumer);
}

// The followed file, when it was written anew, is read again from its
// start. Returns -1 when it was not, else what read_again returns.
int32_t reread_if_rewritten(capture_reader *reader, ring_buffer *rb,
                            const frame_consumer *consumer) {
    bool rotating = reader->cap.next_fd >= 0;  // the old file is read out as it is
    return !rotating && capture_rewritten(&reader->cap) ? read_again(reader, rb, consumer) : -1;
}

// At the end of what the capture holds for now: the consumer is told; a
// cut capture read once is reported; a followed one is read again when it
// was written anew, then followed on, across a rotation, or waited for. The
// last look for a rewrite comes right before the next read.
// Returns KEEP_GOING to read on, EXIT_OK when the capture is done, or the
// exit status of a failure.
int32_t at_capture_end(capture_reader *reader, ring_buffer *rb, const frame_consumer *consumer) {
    capture_state *cap = &reader->cap;
    const frame_consumer_ops *ops = consumer->ops;
    if (int32_t failed = ops->on_idle(consumer->self, capture_idle::at_end); failed != 0) {
        return failed;
    }
    if (!cap->follow) {
        return capture_shrank(cap) ? report_shrinking(cap) : EXIT_OK;
    }
    if (int32_t again = reread_if_rewritten(reader, rb, consumer); again >= 0) {
        return again != 0 ? again : -1;
    }
    if (stop_requested() && cap->next_fd < 0) {
        return EXIT_OK;
    }
    if (int32_t failed = ops->on_idle(consumer->self, capture_idle::waiting); failed != 0) {
        return failed;
    }
    int32_t rotated = follow_rotation(reader, rb, consumer);
    if (rotated >= 0) {
        return rotated != 0 ? rotated : KEEP_GOING;
    }
    pause_ms(FOLLOW_POLL_MS);
    int32_t again = reread_if_rewritten(reader, rb, consumer);
    return again > 0 ? again : KEEP_GOING;
}

// Reads the capture until it ends, a stop or a failure. Returns the exit status.
int32_t read_capture(capture_reader *reader, ring_buffer *rb, const frame_consumer *consumer) {
    capture_state *cap = &reader->cap;
    while (cap->follow || !stop_requested()) {
        ssize_t n = read(cap->fd, reader->scratch.block, sizeof reader->scratch.block);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return runtime_error(cap->name, errno);
        }
        if (n == 0) {
            if (int32_t done = at_capture_end(reader, rb, consumer); done != KEEP_GOING) {
                return done;
            }
            continue;
        }
        cap->read += n;
        remember_tail(cap, reader->scratch.block, static_cast<int32_t>(n));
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
            .tail = {},
            .tail_length = 0,
            .checked_size = start >= 0 ? st.st_size : -1,
            .checked_mtime_ns = start >= 0 ? mtime_ns(&st) : 0,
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
        pause_ms(FOLLOW_POLL_MS);
        if (stop_requested()) {
            errno = 0;
            return -1;
        }
        int fd = open_capture(path);
        if (fd >= 0 || errno != ENOENT) {
            return fd;
        }
    }
}
