// The telemetry archive, so that questions spanning the mission (battery
// trends, who heard what) have one place to ask. Raw content is the truth:
// `frames` keeps each distinct frame once (callsign, payload, trailer),
// `receptions` each time a capture held one (with the bytes as received when
// its check failed), `captures` each capture archived, and `beacons` the
// telemetry decoded from the frames, which can always be derived again.
//
// This is the one interface of every store that keeps an archive: the free
// functions below dispatch through the store's table of operations, and
// nothing above them knows which store it talks to. Which store a --db value
// opens is decided in archive_store.cpp alone; a file is kept by the SQLite
// store (sqlite_store.h). Every text reaches a store as a bound parameter;
// the schema and queries keep to standard SQL types and statements.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "records/records.h"
#include "summary/pass_summary.h"
#include "summary/summary_passes.h"

// Results of the store's functions.
inline constexpr int32_t STORE_OK = 0;
inline constexpr int32_t STORE_FAILED = -1;        // the store failed; store_error says why
inline constexpr int32_t STORE_NOT_ARCHIVE = -2;   // the file holds no archive of ours
inline constexpr int32_t STORE_NEWER_SCHEMA = -3;  // written by a newer schema version
inline constexpr int32_t STORE_UNAVAILABLE = -4;   // this build has no store for that --db

// Bytes of the text that says why the store failed, terminator included.
inline constexpr size_t STORE_ERROR_SIZE = 256;

// The schema version this code writes, kept in PRAGMA user_version. An
// archive of an older version is upgraded by a writer, step by step; readers
// read it as it is.
inline constexpr int32_t STORE_SCHEMA_VERSION = 3;
// PRAGMA application_id of every archive from schema version 2 on ("BCNA"):
// what tells an archive from another program's SQLite file before anything
// is written. Version 1 archives carry none and are known by their schema.
inline constexpr int32_t STORE_APPLICATION_ID = 0x42434E41;

// Lower-case hex of a SHA-256 digest, terminated.
inline constexpr int32_t SHA256_HEX_SIZE = 65;

struct archive_store;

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

// What one frame found in a capture added to the archive. Whether its
// content was new to the archive is told by store_flush, as a store may
// send receptions in batches.
struct reception_outcome {
    bool added;      // the reception is new: not archived from this capture before
    bool has_frame;  // it gave a frame (ok or repaired)
};

// The store a --db value names: where begins with postgresql:// or
// postgres:// (a server's connection URI) or is a file, kept by the SQLite
// store. STORE_OK when this build has that store and where holds no
// password; otherwise STORE_UNAVAILABLE with the reason in why (cap bytes).
int32_t store_available(const char *where, char *why, size_t cap);
// True when where names a file (the SQLite store), not a server.
bool store_is_file(const char *where);
// where as messages show it: as given, with any password in it replaced by
// "***", so that a message never shows a secret.
std::string store_shown_name(const char *where);

// Opens the archive at path, creating it and its schema when the file does
// not exist or is empty, and upgrading an archive of an older schema version.
// An existing file is first looked at through a read-only connection that
// creates no file beside it: one that is no SQLite database, a database of
// someone else's (another application id, or not exactly our schema) and one
// written by a newer schema are refused byte for byte untouched. The
// connection runs SQLite's defensive mode with triggers off and the schema
// untrusted, so nothing planted in the file runs. STORE_OK, or a refusal with
// store_error set (and nothing to close).
int32_t store_open(archive_store *s, const char *path);
// Opens an existing archive for reading only: never creates, upgrades or
// writes one, needs read permission only, and leaves no file beside it.
int32_t store_open_read(archive_store *s, const char *path);
void store_close(archive_store *s);
const char *store_error(const archive_store *s);

// A write transaction that waits for another writer's to end rather than
// fail half-way: up to ten minutes, or until a stop (SIGINT, SIGTERM); then
// it fails, saying that another run holds the archive. Opening waits alike.
int32_t store_begin(archive_store *s);
int32_t store_commit(archive_store *s);
// A read transaction: one state of the archive for a run of queries. Ended
// by store_rollback.
int32_t store_begin_read(archive_store *s);
void store_rollback(archive_store *s);

// A stored capture as a message names it.
struct stored_capture {
    int64_t id;  // 0: none
    char name[1024];
    char station[256];
};

// The capture, of any station and under any name, whose bytes were exactly
// these (same hash and size): the first one stored, or found->id 0. Two
// stations never record the same bytes, so these bytes are archived already.
int32_t store_find_capture_by_hash(archive_store *s, const char *sha256, int64_t size,
                                   stored_capture *found);
// True when some stored capture, of any station and under any name, is
// exactly size bytes long: only then may a file of that size be archived
// already, and be worth hashing whole before it is decoded.
int32_t store_holds_capture_of_size(archive_store *s, int64_t size, bool *holds);
// The captures archived under this name and station, newest first, at most
// cap of them, each to be checked as the start of a capture that grew: id,
// sha256 and size of each. *count: how many.
int32_t store_captures_by_name(archive_store *s, const char *name, const char *station,
                               capture_row *rows, int32_t cap, int32_t *count);
// Stores a new capture (row->id set) or updates a stored one's size, hash,
// time archived and figures.
int32_t store_put_capture(archive_store *s, capture_row *row);

// Stores one frame that a capture held: the reception at its offset, unless
// the capture's reception there is stored already (looked up only when
// may_be_stored: an offset inside what an earlier run archived); the frame's content when
// it passed its check (as received or repaired) and is new; a beacon's
// telemetry with it. A reception stored without --repair that a decoding
// with --repair gives (f->with_repair) takes the repair's verdict, bits and
// frame: repairs can be added later; out->added says the frame is new to the
// capture. raw is the frame as received (flags and stuffing
// included), kept when its check failed as received.
int32_t store_add_reception(archive_store *s, int64_t capture_id, const found_frame *f,
                            const uint8_t *raw, int32_t raw_length, bool may_be_stored,
                            reception_outcome *out);

// Sends what the store holds back of the receptions added since the last
// flush (a server store sends them in batches; every other operation and the
// commit send them first), and counts the frame contents among them that
// were new to the archive: *new_frames, reset by each call.
int32_t store_flush(archive_store *s, int64_t *new_frames);

// True when the capture was archived without --repair: a reception of it
// has no repaired_bits.
int32_t store_lacks_repair(archive_store *s, int64_t capture_id, bool *lacks);

// Rebuilds `beacons` from `frames`, for a decoding that changed. *count: rows.
int32_t store_redecode(archive_store *s, int64_t *count);

// Applies the repair of this build to the failed receptions stored without
// --repair, each judged against the beacons before it in its capture as a
// decoding of that capture with --repair judges it; every reception of those
// captures then stands as stored with --repair, so a second call finds
// nothing to do. *repaired: repairs kept; *rejected: repairs the pass refused.
int32_t store_redecode_repair(archive_store *s, int64_t *repaired, int64_t *rejected);

// Holds every stored frame to its digest and every beacon row to its frame's
// decoding by this build: a frame whose digest is not that of its content, a
// beacon frame whose row is missing or holds other values, a row of no
// beacon frame. Each mismatch is a line on report, after prefix;
// *mismatches counts them.
int32_t store_verify(archive_store *s, FILE *report, const char *prefix, int64_t *mismatches);

// What a reader asks the archive about: beacons whose CurrentTime lies in
// [from, to] (whole: the range is open at both ends), heard by any of the
// stations (none: by any station).
struct store_window {
    int64_t from;
    int64_t to;
    bool whole;
    const char *const *stations;
    int32_t station_count;
};

// The window's beacons, ordered by CurrentTime (then by frame), each as the
// found_frame its telemetry record comes from: offset of its first reception
// (at the stations asked for), best verdict, callsign and payload.
int32_t store_select_beacons(archive_store *s, const store_window *w);
// The figures of `beacon_tool summary` over the window's receptions: those
// of its beacons by their time, and the others (frames that are no beacon,
// failed frames, which have no time of their own) with their capture when
// that capture has a beacon in the window. bytes and bytes_discarded are the
// sums over those captures. heard, unless null, receives each reception's
// beacon that passed its check with the station of its capture.
int32_t store_summarise(archive_store *s, const store_window *w, pass_summary *out,
                        std::vector<heard_beacon> *heard);
// Receptions in the window that failed their check (crc_mismatch,
// bad_length): as store_summarise counts them.
int32_t store_count_failed(archive_store *s, const store_window *w, int64_t *n);
// The next beacon of the selection: 1 and *f filled, 0 at the end, or STORE_FAILED.
int32_t store_next_beacon(archive_store *s, found_frame *f);

// A reception as the combining reads it back: where it lies in its capture,
// its verdict, the frame as received (failed and repaired ones; empty for
// ok), the wire bit a repair flipped back (else -1), and for ok and repaired
// ones the content of its frame.
struct stored_reception {
    int64_t offset;
    frame_verdict verdict;
    int32_t repaired_bit;
    std::vector<uint8_t> received;
    char callsign[7];  // trailing blanks removed
    std::vector<uint8_t> payload;
    uint8_t trailer[2];
};

// A capture whose receptions may hold copies of the same frames as another's.
struct combining_capture {
    int64_t id;
    char sha256[SHA256_HEX_SIZE];
    std::vector<stored_reception> receptions;  // by offset; none rejected on length
};

// The captures whose failed receptions are tried together with those of
// capture_id: it, and the captures that received a beacon whose clock lies
// between the first and last clock of the beacons it received (those far
// off, as a sheet judges them, left out; the first 100,000 receptions of
// such beacons looked at), at most cap in all (the others taken in the
// order of their sha256); each with its
// receptions (none when it is alone: there is nothing to combine). A
// capture that received no beacon is alone. The group comes
// ordered by sha256 (then id): an order that does not depend on when each
// was archived. It is empty when the store's user may not rewrite what other
// stations sent (a station's role on a server): combining is the owner's.
int32_t store_combining_group(archive_store *s, int64_t capture_id, int32_t cap,
                              std::vector<combining_capture> *group);

// A copy that helped combine a frame, and the wire bit positions of it that
// the frame overrules, in the text form of repaired_bits ("[12,345]").
struct combined_copy {
    int64_t capture_id;
    int64_t offset;
    std::string bits;
};

// A frame combined from copies: its content (verdict combined) and copies.
struct combined_frame {
    found_frame frame;
    std::vector<combined_copy> copies;
};

// Replaces what combining gave for the receptions of the n captures: their
// marks are dropped, and so are the combined frames that no reception refers
// to any more (with their beacon rows; one that a repair also gave becomes
// `repaired` again); then each frame is stored (as `combined`, unless its
// content was received whole: ok stays ok; a beacon's row with a new frame)
// and its copies marked.
int32_t store_put_combined(archive_store *s, const int64_t *capture_ids, int32_t n,
                           const std::vector<combined_frame> *frames);
// A stored capture as copying an archive reads it: its id, name, station,
// hash, size and bytes discarded between its frames.
struct capture_copy {
    int64_t id;
    std::string name;
    std::string station;
    char sha256[SHA256_HEX_SIZE];
    int64_t size;
    int64_t bytes_discarded;
};
// A stored reception as the decoding gave it: its frame (repair_rejected
// pointing into rejected) and, where its check failed as received, its run.
struct reception_copy {
    found_frame frame;
    std::vector<uint8_t> received;
    std::string rejected;
};
// Every stored capture, in the order stored.
int32_t store_read_captures(archive_store *s, std::vector<capture_copy> *out);
// A capture's receptions in the order received.
int32_t store_read_receptions(archive_store *s, int64_t capture_id,
                              std::vector<reception_copy> *out);

// How long a write transaction waits for a server that went away before it
// fails (0, the default: not at all); a server store connects again with a
// growing pause and goes on where the transaction stood. A file never goes
// away.
int32_t store_wait_for_server(archive_store *s, int64_t ms);

// The operations of one store, one for each function above, which calls it
// with the same arguments: what a store promises is said there.
struct store_ops {
    int32_t (*open)(archive_store *s, const char *where);
    int32_t (*open_read)(archive_store *s, const char *where);
    // Frees what the store holds; called after a failed open as well.
    void (*close)(archive_store *s);
    int32_t (*begin)(archive_store *s);
    int32_t (*begin_read)(archive_store *s);
    int32_t (*commit)(archive_store *s);
    void (*rollback)(archive_store *s);
    int32_t (*find_capture_by_hash)(archive_store *s, const char *sha256, int64_t size,
                                    stored_capture *found);
    int32_t (*holds_capture_of_size)(archive_store *s, int64_t size, bool *holds);
    int32_t (*captures_by_name)(archive_store *s, const char *name, const char *station,
                                capture_row *rows, int32_t cap, int32_t *count);
    int32_t (*put_capture)(archive_store *s, capture_row *row);
    int32_t (*add_reception)(archive_store *s, int64_t capture_id, const found_frame *f,
                             const uint8_t *raw, int32_t raw_length, bool may_be_stored,
                             reception_outcome *out);
    int32_t (*flush)(archive_store *s, int64_t *new_frames);
    int32_t (*lacks_repair)(archive_store *s, int64_t capture_id, bool *lacks);
    int32_t (*redecode)(archive_store *s, int64_t *count);
    int32_t (*redecode_repair)(archive_store *s, int64_t *repaired, int64_t *rejected);
    int32_t (*verify)(archive_store *s, FILE *report, const char *prefix, int64_t *mismatches);
    int32_t (*select_beacons)(archive_store *s, const store_window *w);
    int32_t (*summarise)(archive_store *s, const store_window *w, pass_summary *out,
                         std::vector<heard_beacon> *heard);
    int32_t (*count_failed)(archive_store *s, const store_window *w, int64_t *n);
    int32_t (*next_beacon)(archive_store *s, found_frame *f);
    int32_t (*combining_group)(archive_store *s, int64_t capture_id, int32_t cap,
                               std::vector<combining_capture> *group);
    int32_t (*put_combined)(archive_store *s, const int64_t *capture_ids, int32_t n,
                            const std::vector<combined_frame> *frames);
    int32_t (*read_captures)(archive_store *s, std::vector<capture_copy> *out);
    int32_t (*read_receptions)(archive_store *s, int64_t capture_id,
                               std::vector<reception_copy> *out);
    int32_t (*wait_for_server)(archive_store *s, int64_t ms);
};

// An open archive: what every store has, and the store's own state.
struct archive_store {
    const store_ops *ops;
    void *self;                    // the store's own state, null once closed
    char error[STORE_ERROR_SIZE];  // the last failure, for messages
};
