// The telemetry archive: one SQLite file that keeps every frame each station
// heard, so that questions spanning the mission (battery trends, who heard
// what) have one place to ask. Raw content is the truth: `frames` keeps each
// distinct frame once (callsign, payload, trailer), `receptions` each time a
// capture held one (with the bytes as received when its check failed),
// `captures` each capture archived, and `beacons` the telemetry decoded from
// the frames, which can always be derived again.
//
// Every text reaches SQLite as a bound parameter; the schema and queries keep
// to standard SQL types and statements, and what is SQLite's own (pragmas,
// conflict handling) stands together in archive_store.cpp.
#pragma once

#include <cstdint>

#include "records/records.h"
#include "summary/pass_summary.h"

struct sqlite3;
struct sqlite3_stmt;
struct evp_md_st;
struct evp_md_ctx_st;

// Results of the store's functions.
inline constexpr int32_t STORE_OK = 0;
inline constexpr int32_t STORE_FAILED = -1;        // SQLite failed; store_error says why
inline constexpr int32_t STORE_NOT_ARCHIVE = -2;   // the file holds no archive of ours
inline constexpr int32_t STORE_NEWER_SCHEMA = -3;  // written by a newer schema version

// The schema version this code writes, kept in PRAGMA user_version.
inline constexpr int32_t STORE_SCHEMA_VERSION = 1;

// Lower-case hex of a SHA-256 digest, terminated.
inline constexpr int32_t SHA256_HEX_SIZE = 65;

enum store_statement : int32_t {
    ST_FIND_CAPTURE_BY_HASH,
    ST_FIND_CAPTURE_BY_NAME,
    ST_ADD_CAPTURE,
    ST_UPDATE_CAPTURE,
    ST_ADD_FRAME,
    ST_FIND_FRAME,
    ST_CONFIRM_FRAME,
    ST_ADD_RECEPTION,
    ST_FIND_RECEPTION,
    ST_ADD_BEACON,
    ST_SELECT_BEACONS,
    ST_COUNT
};

struct archive_store {
    sqlite3 *db;
    sqlite3_stmt *statements[ST_COUNT];
    evp_md_st *sha256;            // fetched once: a fetch per frame costs a lock and allocations
    evp_md_ctx_st *frame_digest;  // reused for every frame's digest
    char error[256];              // the last failure, for messages
    bool busy;                    // the last open failed because another run held a lock
    int64_t lock_deadline_ms;     // when the current wait for a lock ends (monotonic clock)
};

// A capture as the archive keeps it.
struct capture_row {
    int64_t id;  // 0 before it is stored
    const char *name;
    const char *station;
    char sha256[SHA256_HEX_SIZE];  // of the bytes archived
    int64_t size;                  // bytes archived
    // How the pass went over all its bytes archived: the figures of
    // `beacon_tool summary`, under its names (bytes is size).
    pass_summary summary;
};

// What one frame found in a capture added to the archive.
struct reception_outcome {
    bool added;       // the reception is new: not archived from this capture before
    bool new_frame;   // its content was new to the archive
    bool new_beacon;  // and it was a beacon
    bool has_frame;   // it gave a frame (ok or repaired)
};

// Opens the archive at path, creating it and its schema when the file does
// not exist or is empty. Refuses, untouched, a file that is no SQLite
// database, a database of someone else's (tables but no version of ours) and
// one written by a newer schema. STORE_OK, or a refusal with store_error set.
int32_t store_open(archive_store *s, const char *path);
// Opens an existing archive for reading only; never creates one.
int32_t store_open_read(archive_store *s, const char *path);
void store_close(archive_store *s);
const char *store_error(const archive_store *s);

// A write transaction that waits for another writer's to end rather than
// fail half-way: up to ten minutes, or until a stop (SIGINT, SIGTERM); then
// it fails, saying that another run holds the archive. Opening waits alike.
int32_t store_begin(archive_store *s);
int32_t store_commit(archive_store *s);
void store_rollback(archive_store *s);

// The capture of this station whose bytes were exactly these (same hash and
// size): its id, or 0 when there is none.
int32_t store_find_capture_by_hash(archive_store *s, const char *station, const char *sha256,
                                   int64_t size, int64_t *id);
// The capture archived last under this name and station, to be checked as
// the start of a capture that grew: row->id 0 when there is none.
int32_t store_find_capture_by_name(archive_store *s, const char *name, const char *station,
                                   capture_row *row);
// Stores a new capture (row->id set) or updates a stored one's size, hash,
// time archived and figures.
int32_t store_put_capture(archive_store *s, capture_row *row);

// Stores one frame that a capture held: the reception at its offset, unless
// the capture's reception there is stored already (looked up only when
// may_be_stored: an offset inside what an earlier run archived); the frame's content when
// it passed its check (as received or repaired) and is new; a beacon's
// telemetry with it. raw is the frame as received (flags and stuffing
// included), kept when its check failed as received.
int32_t store_add_reception(archive_store *s, int64_t capture_id, const found_frame *f,
                            const uint8_t *raw, int32_t raw_length, bool may_be_stored,
                            reception_outcome *out);

// Rebuilds `beacons` from `frames`, for a decoding that changed. *count: rows.
int32_t store_redecode(archive_store *s, int64_t *count);

// Beacons whose CurrentTime lies in [from, to], ordered by it (then by frame),
// each as the found_frame its telemetry record comes from: offset of its first
// reception, best verdict, callsign and payload.
int32_t store_select_beacons(archive_store *s, int64_t from, int64_t to);
// The next beacon of the selection: 1 and *f filled, 0 at the end, or STORE_FAILED.
int32_t store_next_beacon(archive_store *s, found_frame *f);
