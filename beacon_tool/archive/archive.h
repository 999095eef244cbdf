// beacon_tool archive: captures decoded exactly as `frames` and `telemetry`
// decode them, fed into the SQLite archive (archive_store.h), one
// transaction per capture (at least one a second when following), and
// beacons read back from it for `telemetry --db` and `plot --db`.
//
// A capture is known again by its bytes: the same station's capture with the
// same SHA-256 and size is archived already; a stored capture of the same
// station and name whose bytes begin the new one grew, and only the frames
// beyond what it held are added.
#pragma once

#include <cstdint>
#include <ctime>

#include "archive/archive_store.h"
#include "cli/command_line.h"
#include "commands/frame_output.h"
#include "records/records.h"

struct evp_md_ctx_st;

// One capture being archived: the archive, the capture's row, what the run
// has added, and the hash of the bytes read.
struct archive_run {
    archive_store *store;
    capture_row row;
    int64_t known_size;  // bytes that an earlier run archived of this capture
    evp_md_ctx_st *hash;
    int64_t hashed;  // bytes hashed: the capture's bytes read
    bool follow;
    time_t committed;  // when the last transaction ended, in follow mode
    // Added by this run: receptions, new frame contents, beacons among the
    // receptions that gave a frame, and receptions whose content was known.
    int64_t added;
    int64_t new_frames;
    int64_t beacons;
    int64_t duplicates;
    bool failed;           // the archive failed; its message has been printed
    stored_capture known;  // the capture that stored these bytes already, if one did
};

// Archives one decoded frame; raw is the frame as the finder delivered it.
// Returns 0, or -1 when the archive failed (the message is printed).
int32_t archive_frame(archive_run *run, const found_frame *f, const uint8_t *raw,
                      int32_t raw_length);

// The bytes just read from the capture, for its hash.
void archive_bytes(archive_run *run, const uint8_t *bytes, int64_t n);

// In follow mode, commits what has been added when a second has passed since
// the last commit or the capture holds nothing more for now. Returns 0 or -1.
int32_t archive_progress(archive_run *run, bool caught_up);

// In follow mode, a new file stands under the capture's name: the old
// capture is finished and the new one starts as a capture of its own.
// Returns 0 or -1.
int32_t archive_rotated(archive_run *run);

// The `archive` command: every capture of the command line, or --redecode.
// Returns the exit status.
int32_t run_archive(const tool_options *opt);

// Refuses, before anything opens it, an archive to read that is no regular
// file (a FIFO would block the open): what `archive` refuses. Returns -1 to
// go on, or the exit status with the message printed.
int32_t refuse_archive_to_read(const tool_options *opt);

// `telemetry --db` and `plot --db`: the archive's beacons in the window,
// ordered by CurrentTime, written as the command writes a capture's. Returns
// the exit status.
int32_t archive_records(const tool_options *opt, const record_sink *sink);
