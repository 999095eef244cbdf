// beacon_tool archive: captures decoded exactly as `frames` and `telemetry`
// decode them, fed into the archive (archive_store.h), one
// transaction per capture (when following, one for what came in each second
// or so, and none while waiting for more), and
// beacons read back from it for `telemetry --db` and `plot --db`.
//
// A capture is known again by its bytes: the same station's capture with the
// same SHA-256 and size is archived already; a stored capture of the same
// station and name whose bytes begin the new one grew, and only the frames
// beyond what it held are added.
#pragma once

#include <cstdint>

#include "archive/archive_store.h"
#include "cli/command_line.h"
#include "reader/frame_consumer.h"
#include "records/records.h"

struct evp_md_st;
struct evp_md_ctx_st;

// One capture being archived: the archive, the capture's row, what the run
// has added, and the hash of the bytes read. The archive reads the capture
// as a consumer of the capture reader like the other commands.
struct archive_run {
    archive_store *store;
    const char *db;  // the archive's name, for messages
    capture_row row;
    int64_t known_size;  // bytes that an earlier run archived of this capture
    evp_md_st *sha256;   // fetched once for the capture's hashes
    evp_md_ctx_st *hash;
    int64_t hashed;  // bytes hashed: the capture's bytes read
    bool follow;
    // Following: whether a transaction is open, and when the last one was
    // committed (monotonic clock) with how many bytes of the capture.
    bool in_transaction;
    int64_t committed_ms;
    int64_t committed_bytes;
    // Added by this run: receptions, new frame contents (counted at each
    // commit), beacons among the receptions that gave a frame, and
    // receptions that gave a frame.
    int64_t added;
    int64_t new_frames;
    int64_t beacons;
    int64_t passed;
    bool failed;           // the archive failed; its message is printed when the read ends
    found_frame found;     // the frame as received, decoded
    stored_capture known;  // the capture that stored these bytes already, if one did
    // Whether the capture's failed receptions are combined with other
    // stations' copies (not while following), and the frames that gave.
    bool combine;
    int64_t combined;
};

// The `archive` command: every capture of the command line, or --redecode.
// Returns the exit status.
int32_t run_archive(const tool_options *opt);

// Refuses, before anything opens it, an archive to read that is no regular
// file (a FIFO would block the open), or a store this build does not have:
// what `archive` refuses. Returns
// KEEP_GOING, or the exit status with the message printed.
int32_t refuse_archive_to_read(const tool_options *opt);

struct plot_sheet;

// What a command reads from the archive besides its beacons.
struct archive_reading {
    pass_summary *summary;  // summary --db: the figures of the window, instead of beacons
    std::vector<heard_beacon> *heard;  // summary --db: and the window's beacons, by station
    plot_sheet *sheet;                 // plot --db: its title counts the window's failed receptions
};

// `telemetry --db`, `plot --db` and `summary --db`: the archive's beacons
// in the window, ordered by CurrentTime, handed to the command's consumer
// as a capture's frames are (or, for a summary, the window's figures
// gathered into reading->summary), and its finish told that no capture was
// read. Returns the exit status.
int32_t archive_records(const tool_options *opt, const frame_consumer *consumer,
                        const archive_reading *reading);

// The part of the archive the command line asks about: --from, --to and
// every --station.
store_window archive_window(const tool_options *opt);
