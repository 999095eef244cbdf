// The beacon log; see beacon_log.h.
#include "beacon_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <ctime>

#include "stdstreams.h"

namespace {

// The logging time of a row: the log's clock as format_beacon_time gives
// it, converted again only when the second has changed.
const char *logging_time(beacon_log *log) {
    time_t now = log->fixed_clock ? log->fixed_time : std::time(nullptr);
    if (now != log->stamped || log->stamp[0] == '\0') {
        format_beacon_time(log->stamp, now);
        log->stamped = now;
    }
    return log->stamp;
}

// Opens the log for appending without waiting, so a log never hangs the
// run: a FIFO without a reader fails at once, and one with a reader is
// refused by its type once open. A terminal named as the log never becomes
// the controlling one. -1 when it cannot be opened.
int open_log(const char *path) {
    return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
}

// Locks the opened log for the rest of the entry and looks at it then: no
// writer that locks it too appends between here and the close. Waits for
// the lock; a file system without locks is written unlocked.
bool lock_log(int fd, struct stat *st) {
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    return fstat(fd, st) == 0;
}

// What the opened log may be: a regular file other than the input, or a
// character device (/dev/null discards the rows, a terminal or a printer
// shows them), whose writes may wait again, as writes to a device do.
int32_t check_log(int fd, const struct stat *input, const struct stat *st) {
    if (stdstreams::same_regular_file(st, input)) {
        return BEACON_LOG_IS_INPUT;
    }
    if (S_ISREG(st->st_mode)) {
        return BEACON_LOGGED;
    }
    if (!S_ISCHR(st->st_mode)) {
        return BEACON_LOG_OPEN_FAILED;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl != -1) {
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    return BEACON_LOGGED;
}

// The last byte of the regular file st, the log opened at path, or '\n'
// when it cannot be read: the log is open for appending only, so the file
// is opened once more for reading, and read only when that is still st.
char last_byte(const char *path, const struct stat *st) {
    char last = '\n';
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat again;
    if (fd >= 0 && fstat(fd, &again) == 0 && stdstreams::same_regular_file(st, &again) &&
        pread(fd, &last, 1, st->st_size - 1) != 1) {
        last = '\n';
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return last;
}

// True when the regular file st does not end in a newline: a row torn by a
// writer that was killed, which must stay a line of its own. A file as this
// log's last entry left it ends in one and is not read again.
bool lacks_final_newline(const beacon_log *log, const struct stat *st) {
    if (st->st_size == 0 ||
        (stdstreams::same_regular_file(st, &log->ended) && st->st_size == log->ended.st_size)) {
        return false;
    }
    return last_byte(log->path, st) != '\n';
}

// Takes back the bytes of an entry whose write failed, so that the log only
// ever holds whole lines and the next entry does not glue onto a torn one:
// the file is cut to size, its length before them, when they are still its
// last bytes; bytes another writer appended behind them are never cut.
// Cutting a file shorter needs no room, so this holds on a full disk and
// under a file size limit. False when the torn line stays.
bool take_back(int fd, off_t size, size_t written) {
    struct stat st;
    if (written == 0) {
        return true;
    }
    return fstat(fd, &st) == 0 && st.st_size == size + static_cast<off_t>(written) &&
           ::ftruncate(fd, size) == 0;
}

// Appends text to the locked regular file st, behind a newline where its
// last line lacks one; a failed write is taken back, the newline kept.
bool append_locked(beacon_log *log, int fd, const struct stat *st, const char *text, size_t n) {
    off_t size = st->st_size;
    if (lacks_final_newline(log, st)) {
        if (!stdstreams::write_all(fd, "\n", 1)) {
            return false;
        }
        size += 1;
    }
    size_t written = 0;
    if (!stdstreams::write_all(fd, text, n, &written)) {
        take_back(fd, size, written);
        return false;
    }
    log->ended = *st;
    log->ended.st_size = size + static_cast<off_t>(n);
    return true;
}

// Appends text to the log with one open, one write and one close, so the
// entry is complete in the file when the call returns, or not there at all
// when the write fails (a full disk, a file size limit).
int32_t append_to_log(beacon_log *log, const char *text, size_t n) {
    int fd = open_log(log->path);
    if (fd < 0) {
        return BEACON_LOG_OPEN_FAILED;
    }
    struct stat st;
    int32_t status = lock_log(fd, &st) ? check_log(fd, &log->input, &st) : BEACON_LOG_OPEN_FAILED;
    if (status == BEACON_LOGGED) {
        bool whole = S_ISREG(st.st_mode) ? append_locked(log, fd, &st, text, n)
                                         : stdstreams::write_all(fd, text, n);
        status = whole ? BEACON_LOGGED : BEACON_LOG_WRITE_FAILED;
    }
    bool closed = ::close(fd) == 0;
    return status == BEACON_LOGGED && !closed ? BEACON_LOG_WRITE_FAILED : status;
}

}  // namespace

// The header block and the row are built in memory and handed to the file
// in one write. The count advances only when both reached the file.
int32_t append_beacon(beacon_log *log, const uint8_t *payload, int32_t len) {
    if (len < BEACON_MIN_PAYLOAD) {
        return BEACON_TOO_SHORT;
    }
    beacon_record rec;
    fill_beacon_record(&rec, payload);

    char entry[BEACON_HEADER_SIZE + BEACON_ROW_MAX];
    char *row = log->rows_since_header == 0
                    ? entry + format_beacon_header(entry, BEACON_HEADER_SIZE)
                    : entry;
    int32_t row_len = format_beacon_row(row, BEACON_ROW_MAX, &rec, logging_time(log));
    int32_t status = row_len < 0
                         ? BEACON_LOG_WRITE_FAILED
                         : append_to_log(log, entry, static_cast<size_t>(row - entry + row_len));
    if (status == BEACON_LOGGED) {
        int32_t rows = log->rows_since_header + 1;
        log->rows_since_header = rows == BEACON_ROWS_PER_HEADER ? 0 : rows;
    }
    return status;
}

// The decoder's log lives for the run; beaconCount stays the count that
// others read and set, so it is handed in and taken back on every call.
static beacon_log decoder_log = {.path = "beacon.txt",
                                 .rows_since_header = 0,
                                 .fixed_clock = false,
                                 .fixed_time = 0,
                                 .stamped = 0,
                                 .stamp = {},
                                 .input = {},
                                 .ended = {}};
// The capture's name for the message about a log that is the capture, and
// whether that message was printed in this run.
static const char *decoder_input_name = "";
static bool decoder_input_reported = false;

void keep_beacon_log_off(const struct stat *capture, const char *name) {
    decoder_log.input = *capture;
    decoder_input_name = name;
}

// Says once per run why beacons are missing from a log that is the capture.
static void report_log_is_input(void) {
    if (!decoder_input_reported) {
        decoder_input_reported = true;
        std::fprintf(stderr, "beacon_decoder: %s is the capture %s itself; no beacon logged\n",
                     decoder_log.path, decoder_input_name);
    }
}

void decoder_log_beacon(const uint8_t *payload, int32_t len) {
    decoder_log.rows_since_header = beaconCount;
    int32_t status = append_beacon(&decoder_log, payload, len);
    beaconCount = decoder_log.rows_since_header;
    if (status == BEACON_LOG_OPEN_FAILED || status == BEACON_LOG_IS_INPUT) {
        std::printf("Could not open beacon.txt\n");
    } else if (status == BEACON_LOG_WRITE_FAILED) {
        std::printf("Could not write beacon.txt\n");
    }
    if (status == BEACON_LOG_IS_INPUT) {
        report_log_is_input();
    }
}