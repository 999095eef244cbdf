// The beacon log: appends a beacon's entry (its row, behind the header block
// every twentieth row) to a text file so that the file only ever holds whole
// lines, whatever happens to this writer or beside it: an entry is one
// write under an exclusive lock, a failed write is taken back, a row torn
// by a killed writer is closed with a newline first, and the capture the
// rows come from is never written. The decoder's own log, "beacon.txt"
// with the global beaconCount as its row count, is kept here too.
//
// One entry costs five system calls, which is the floor for these
// promises: open, flock, fstat, write, close (docs/performance.md says what
// each buys and why none can go). The log is not held open between
// entries, so another program may move, truncate or remove it at any time;
// every promise is checked again on the file as the open finds it.
//
// The decoder calls keep_beacon_log_off, and decoder_log_beacon through
// beacon_decode; append_beacon is the step under decoder_log_beacon, which
// the tests call on logs of their own. beacon_tool writes no beacon log.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>

#include "beacon_text.h"

// A beacon log: the file its rows are appended to, the rows written since
// its last header block, the clock that stamps each row with its logging
// time, and the input that the log must never be. Set path,
// rows_since_header, the clock and the input; the rest starts zeroed.
struct beacon_log {
    const char *path;
    int32_t rows_since_header;  // 0 to 19; a row written at 0 gets the header block first
    bool fixed_clock;           // stamp every row with fixed_time, not the system time
    time_t fixed_time;
    // The logging time last converted, kept so that a second is converted once.
    time_t stamped;
    char stamp[BEACON_TIME_CHARS + 1];
    // fstat of the input the rows come from (the capture): a log that is
    // this regular file, under any name, is refused. Zeroed for none.
    struct stat input;
    // The file as the last entry left it, its size then: found so, it ends
    // in a newline without a look at its last byte.
    struct stat ended;
};

// A header block heads at most this many rows.
inline constexpr int32_t BEACON_ROWS_PER_HEADER = 20;

// Results of append_beacon.
inline constexpr int32_t BEACON_LOGGED = 0;
inline constexpr int32_t BEACON_LOG_OPEN_FAILED = -1;   // the file cannot be opened
inline constexpr int32_t BEACON_LOG_WRITE_FAILED = -2;  // writing or closing it failed
inline constexpr int32_t BEACON_TOO_SHORT = -3;         // shorter than BEACON_MIN_PAYLOAD
inline constexpr int32_t BEACON_LOG_IS_INPUT = -4;      // the file is the log's input

// Appends one row for the beacon to the log's file, preceded by the header
// block when rows_since_header is 0, with one open, one write and one close,
// so the entry is complete in the file when the call returns, or not there at
// all when the write fails (what a failed write left is cut off again, so the
// file holds whole lines only). Prints nothing.
// Only a regular file (created when missing) or a character device such as
// /dev/null is written; the open never waits, so a FIFO, a directory or a
// block device fails as BEACON_LOG_OPEN_FAILED, and the log's input under
// any name as BEACON_LOG_IS_INPUT. A regular file is locked (flock,
// exclusive) while it is written, so that writers that lock it too append
// whole entries, and a failed write takes back only its own bytes. One that
// does not end in a newline (a row torn by a killed writer) gets one first,
// so the torn row stays a line of its own; nothing already there is removed.
// On BEACON_LOGGED the count advances, back to 0 after the twentieth row; on
// any failure it keeps its value. A short payload is not read.
int32_t append_beacon(beacon_log *log, const uint8_t *payload, int32_t len);

// The decoder's log: "beacon.txt" in the working directory, on the system
// clock, with beaconCount as its row count. Appends one row for the beacon
// (append_beacon); when the file cannot be opened, or a write or the close
// fails, it prints "Could not open beacon.txt" or "Could not write
// beacon.txt" and beaconCount keeps its value. A payload shorter than
// BEACON_MIN_PAYLOAD is not read and not logged. A "beacon.txt" that is the
// capture set by keep_beacon_log_off gets "Could not open beacon.txt" too,
// and the first time in a run a line on standard error that says why.
void decoder_log_beacon(const uint8_t *payload, int32_t len);

// Tells the decoder's log the capture it must never write to: capture is
// fstat of the opened capture, name its name for the message.
void keep_beacon_log_off(const struct stat *capture, const char *name);
