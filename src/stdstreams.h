// What both programs do first, before they open any file: make sure that the
// standard streams stand on descriptors of their own, and that a write which
// fails reports an error instead of killing the process. And the one way
// they write to a descriptor themselves, the decoder's console and log.
//
// Both programs call open_missing, ignore_write_signals and
// same_regular_file; the decoder's console and beacon log call write_all.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>

namespace stdstreams {

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed. A
// program started with one of them closed would otherwise open its next file
// there: a capture on descriptor 1 would receive the console report, a log on
// descriptor 2 the error messages. Returns 0, or -1 when /dev/null cannot be
// opened in the place of a closed descriptor.
inline int32_t open_missing(void) {
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor is taken, and every lower one is open.
        int opened = open("/dev/null", O_RDWR);
        if (opened != fd) {
            if (opened >= 0) {
                close(opened);
            }
            return -1;
        }
    }
    return 0;
}

// A reader that left the pipe (SIGPIPE) or a file size limit (SIGXFSZ) would
// end the process in the middle of a pass; ignored, they make the write fail
// with EPIPE or EFBIG, and the program finishes what it can and says so.
inline void ignore_write_signals(void) {
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

// Writes all n bytes to fd, resuming after partial writes and
// interruptions. False when a write fails; errno then says why, or is EIO
// for a write that took nothing. *done, when given, counts the bytes that
// were written.
inline bool write_all(int fd, const char *p, size_t n, size_t *done = nullptr) {
    size_t ignored = 0;
    size_t *count = done != nullptr ? done : &ignored;
    *count = 0;
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            if (w == 0) {
                errno = EIO;
            }
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
        *count += static_cast<size_t>(w);
    }
    return true;
}

// True when both are the same regular file: an output that is the capture,
// under any name. A device such as /dev/null may well stand on both sides.
inline bool same_regular_file(const struct stat *a, const struct stat *b) {
    return S_ISREG(a->st_mode) && S_ISREG(b->st_mode) && a->st_dev == b->st_dev &&
           a->st_ino == b->st_ino;
}

}  // namespace stdstreams
