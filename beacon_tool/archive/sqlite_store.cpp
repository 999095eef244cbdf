// The telemetry archive in SQLite, the store of an archive that is a file;
// see archive_store.h for what every store promises.
#include "archive/sqlite_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "archive/store_shared.h"
#include "ax25.h"
#include "cli/waits.h"
#include "repair.h"
#include "repair_finder.h"
#include "textfmt.h"

namespace {

// The statements a run uses, prepared when the archive is opened.
enum store_statement : int32_t {
    ST_FIND_CAPTURE_BY_HASH,
    ST_FIND_CAPTURE_BY_NAME,
    ST_FIND_CAPTURE_OF_SIZE,
    ST_ADD_CAPTURE,
    ST_UPDATE_CAPTURE,
    ST_ADD_FRAME,
    ST_FIND_FRAME,
    ST_CONFIRM_FRAME,
    ST_ADD_RECEPTION,
    ST_FIND_RECEPTION,
    ST_REPAIR_RECEPTION,
    ST_LACKS_REPAIR,
    ST_ADD_BEACON,
    ST_SELECT_BEACONS,
    ST_COUNT
};

// The SQLite store's own state, behind archive_store::self. error is the
// archive's error text (STORE_ERROR_SIZE bytes), where every failure is told.
struct sqlite_store {
    sqlite3 *db;
    sqlite3_stmt *statements[ST_COUNT];
    frame_hasher frames;  // reused for every frame's digest
    char *error;
    int64_t new_frames;        // frame contents added since the last flush
    int64_t version;           // the schema version of the archive open
    bool busy;                 // the last open failed because another run held a lock
    int64_t lock_deadline_ms;  // when the current wait for a lock ends (monotonic clock)
};

void sqlite_store_close(sqlite_store *s);
void sqlite_store_rollback(sqlite_store *s);

// ---- What is SQLite's own: the pragmas, the conflict handling of the two
// inserts that may meet a row already stored, and the wait for another
// writer. A server database would replace this block and keep the rest.

// WAL lets readers query while a run writes. A full sync at each commit keeps
// every committed capture through a power cut as well as a kill; with one
// commit per capture it costs one sync of the log, which the checkpoint that
// follows would make anyway. The references between the tables are ids the
// run has just inserted or looked up, and no row is ever deleted that
// another refers to, so SQLite's checks of them (a lookup per inserted row)
// are left off; the schema still declares them. 32 MiB of cache hold the
// content index of some million frames; a larger one only costs page faults.
// The log kept beside the archive (see set_up_writer) is emptied when the
// last writer closes, which a size limit of the journal asks for; while a run
// writes, a log grown past 64 MiB is cut back to that at its next reset.
constexpr const char *SQLITE_SETUP[] = {
    "PRAGMA journal_mode = WAL",  "PRAGMA journal_size_limit = 67108864",
    "PRAGMA synchronous = FULL",  "PRAGMA foreign_keys = OFF",
    "PRAGMA cache_size = -32768",
};
// Pages of 64 KiB, SQLite's largest: a large capture's rows go out in fewer
// writes, log frames and page splits; a first run of a 100 MB capture takes
// about a tenth less CPU than with 16 KiB pages. The price is the size of a
// small archive (some 700 KiB before its first reception) and 64 KiB
// written per page a follower's commit changes. Takes effect when the file
// is created; older archives keep their pages.
constexpr char SQLITE_PAGE_SIZE[] = "PRAGMA page_size = 65536";

// One thread uses the library, so it needs no locks and no count of the
// memory it hands out; set once, before its first use.
void configure_sqlite() {
    static bool configured = false;
    if (!configured) {
        sqlite3_config(SQLITE_CONFIG_SINGLETHREAD);
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        configured = true;
    }
}

// Takes the write lock at once, so that the reads a capture's checks make
// and its writes see one state of the archive.
constexpr char SQLITE_BEGIN[] = "BEGIN IMMEDIATE";
constexpr char SQLITE_ADD_FRAME[] =
    "INSERT INTO frames (digest, callsign, payload, trailer, command_id, verdict) "
    "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (digest) DO NOTHING";
constexpr char SQLITE_ADD_RECEPTION[] =
    "INSERT INTO receptions (capture_id, \"offset\", length, verdict, repaired_bits, "
    "repair_rejected, frame_id, received) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT (capture_id, \"offset\") DO NOTHING";

// ---- Waiting for another run's lock. A wait (SQLite's busy handler within
// a statement, or the retries of an open) ends LOCK_WAIT_MS after it began,
// or at once when the user stops the run (SIGINT, SIGTERM); the statement
// then fails with SQLITE_BUSY, reported as another run holding the archive.

// A second writer waits this long for the first one's transaction, which for
// a large capture lasts as long as its decoding.
constexpr int64_t LOCK_WAIT_MS = 10 * 60 * 1000;
// Pause between tries for the lock: short, as a follower's transactions are.
constexpr int64_t LOCK_RETRY_MS = 10;

void start_lock_wait(sqlite_store *s) {
    s->lock_deadline_ms = monotonic_ms() + LOCK_WAIT_MS;
}

bool may_wait_longer(const sqlite_store *s) {
    return !stop_requested() && monotonic_ms() < s->lock_deadline_ms;
}

// SQLite's busy handler: 1 to try again after a pause, 0 to give up.
int wait_for_lock(void *store, int) {
    if (!may_wait_longer(static_cast<const sqlite_store *>(store))) {
        return 0;
    }
    pause_ms(LOCK_RETRY_MS);
    return 1;
}

// The message of a wait for the lock that ended without it.
int32_t lock_wait_failed(sqlite_store *s) {
    if (stop_requested()) {
        snprintf(s->error, STORE_ERROR_SIZE,
                 "another run holds the archive; stopped while waiting for it");
    } else {
        snprintf(s->error, STORE_ERROR_SIZE,
                 "another run holds the archive; gave up after waiting %lld s for it",
                 static_cast<long long>(LOCK_WAIT_MS / 1000));
    }
    return STORE_FAILED;
}

// The statements a run uses, prepared once; those left null are built from
// the field table and the summary's figures.
constexpr const char *STATEMENTS[ST_COUNT] = {
    "SELECT id, name, station FROM captures WHERE sha256 = ? AND size = ? ORDER BY id",
    "SELECT id, sha256, size FROM captures WHERE station = ? AND name = ? "
    "ORDER BY id DESC",
    "SELECT EXISTS (SELECT 1 FROM captures WHERE size = ?)",
    nullptr,
    nullptr,
    SQLITE_ADD_FRAME,
    "SELECT id, verdict FROM frames WHERE digest = ?",
    "UPDATE frames SET verdict = ? WHERE id = ?",
    SQLITE_ADD_RECEPTION,
    "SELECT repaired_bits IS NULL, verdict FROM receptions WHERE capture_id = ? AND \"offset\" = ?",
    "UPDATE receptions SET length = ?, verdict = ?, repaired_bits = ?, repair_rejected = ?,"
    " frame_id = ? WHERE capture_id = ? AND \"offset\" = ?",
    "SELECT EXISTS (SELECT 1 FROM receptions WHERE capture_id = ? AND repaired_bits IS NULL)",
    nullptr,
    nullptr,
};

// Keeps SQLite's message for the caller.
int32_t failed(sqlite_store *s) {
    if ((sqlite3_extended_errcode(s->db) & 0xFF) == SQLITE_BUSY) {
        return lock_wait_failed(s);
    }
    snprintf(s->error, STORE_ERROR_SIZE, "%s", sqlite3_errmsg(s->db));
    return STORE_FAILED;
}

int32_t refused(sqlite_store *s, int32_t code, const char *why) {
    snprintf(s->error, STORE_ERROR_SIZE, "%s", why);
    return code;
}

int32_t exec(sqlite_store *s, const char *sql) {
    return sqlite3_exec(s->db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? STORE_OK : failed(s);
}

// One integer that a query answers; SQLITE_NOTADB and the like come back as failures.
int32_t query_integer(sqlite_store *s, const char *sql, int64_t *value) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(s->db, sql, -1, &st, nullptr) != SQLITE_OK) {
        return failed(s);
    }
    int rc = sqlite3_step(st);
    *value = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_finalize(st);
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? STORE_OK : failed(s);
}

// Binds a text from the command line; SQLite keeps its own copy.
int bind_text(sqlite3_stmt *st, int i, const char *text) {
    return sqlite3_bind_text(st, i, text, -1, SQLITE_TRANSIENT);
}

// Binds a text from the radio, converted into dst, which must outlive the step.
int bind_radio_text(sqlite3_stmt *st, int i, char *dst, const char *text) {
    return sqlite3_bind_text(st, i, dst, utf8_of_latin1(dst, text), SQLITE_STATIC);
}

// Runs a statement that returns no rows, unless one of its binds failed
// (bad, the OR of their results, is not SQLITE_OK: a value too big, or no
// memory), and resets it for the next use with its values still bound: for
// a statement whose every parameter is bound anew each time.
int32_t step_rebound(sqlite_store *s, sqlite3_stmt *st, int bad) {
    int rc = bad == SQLITE_OK ? sqlite3_step(st) : SQLITE_ERROR;
    int32_t r = rc == SQLITE_DONE ? STORE_OK : failed(s);
    sqlite3_reset(st);
    return r;
}

// As step_rebound, its parameters left NULL for the next use, for a
// statement that binds some of them only now and then.
int32_t step_done(sqlite_store *s, sqlite3_stmt *st, int bad) {
    int32_t r = step_rebound(s, st, bad);
    sqlite3_clear_bindings(st);
    return r;
}

// Steps a statement that reads, unless one of its binds failed: SQLITE_ROW,
// SQLITE_DONE, or the failure, kept for the message.
int step_read(sqlite_store *s, sqlite3_stmt *st, int bad) {
    int rc = bad == SQLITE_OK ? sqlite3_step(st) : SQLITE_ERROR;
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        failed(s);
    }
    return rc;
}

// What a column holds, by SQLite's storage class, for messages.
const char *storage_class(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "an integer";
        case SQLITE_FLOAT:
            return "a real";
        case SQLITE_TEXT:
            return "a text";
        case SQLITE_BLOB:
            return "a blob";
        default:
            return "NULL";
    }
}

// Values read back are untrusted: the file may have been changed behind the
// tool's back. True when column i of the row holds the storage class the
// schema gives it; otherwise the store's error says which column holds what.
bool column_holds(sqlite_store *s, sqlite3_stmt *st, int i, int type) {
    int have = sqlite3_column_type(st, i);
    if (have == type) {
        return true;
    }
    snprintf(s->error, STORE_ERROR_SIZE, "damaged archive: %s holds %s where %s belongs",
             sqlite3_column_name(st, i), storage_class(have), storage_class(type));
    return false;
}

// Binds one value of a row as its column keeps it; the value's text or blob
// must outlive the step.
int bind_value(sqlite3_stmt *st, int i, const sql_value &v) {
    switch (v.kind) {
        case sql_kind::integer:
            return sqlite3_bind_int64(st, i, v.integer);
        case sql_kind::real:
            return sqlite3_bind_double(st, i, v.real);
        case sql_kind::text:
            return sqlite3_bind_text(st, i, v.text, -1, SQLITE_STATIC);
        case sql_kind::blob:
            return sqlite3_bind_blob(st, i, v.blob, v.length, SQLITE_STATIC);
        case sql_kind::null:
            break;
    }
    return sqlite3_bind_null(st, i);
}

// Binds values from the i-th parameter on; returns the OR of the binds' results.
int bind_values(sqlite3_stmt *st, int i, const sql_value *values, int32_t count) {
    int bad = SQLITE_OK;
    for (int32_t k = 0; k < count; k++) {
        bad |= bind_value(st, i + k, values[k]);
    }
    return bad;
}

// Binds the row of a beacon, a payload that holds every field, in the order
// of the insert. Returns the OR of the binds' results.
int bind_beacon(sqlite3_stmt *st, int64_t frame_id, const uint8_t *payload, beacon_texts *texts) {
    sql_value values[BEACON_ROW_VALUES];
    beacon_values(values, frame_id, payload, texts);
    return bind_values(st, 1, values, BEACON_ROW_VALUES);
}

// Binds the summary's figures from the i-th parameter on; returns the next
// one. *bad: SQLITE_OK, or some bind's failure.
int bind_summary(sqlite3_stmt *st, int i, const pass_summary *summary, summary_texts *texts,
                 int *bad) {
    sql_value values[SUMMARY_VALUES_MAX];
    int32_t count = 0;
    summary_values(values, &count, summary, texts);
    *bad |= bind_values(st, i, values, count);
    return i + count;
}

// Stores the telemetry of a frame's payload, a beacon that holds every field.
// bind_beacon binds every parameter, so they need no clearing between rows
// (with some eighty of them, the clearing cost more than a bind).
int32_t add_beacon(sqlite_store *s, int64_t frame_id, const uint8_t *payload) {
    beacon_texts texts;
    sqlite3_stmt *st = s->statements[ST_ADD_BEACON];
    return step_rebound(s, st, bind_beacon(st, frame_id, payload, &texts));
}

// How a frame's verdict ranks: a frame stored once keeps the best verdict
// any of its receptions gives it, ok over combined over repaired.
int32_t verdict_rank(frame_verdict v) {
    switch (v) {
        case frame_verdict::ok:
            return 3;
        case frame_verdict::combined:
            return 2;
        default:
            return 1;
    }
}

// The stored frame of this digest, which the caller has just met: its id,
// and its verdict: `ok`, `repaired` or `combined`.
int32_t find_frame(sqlite_store *s, const uint8_t *digest, int64_t *id, frame_verdict *was) {
    sqlite3_stmt *st = s->statements[ST_FIND_FRAME];
    int rc =
        step_read(s, st, sqlite3_bind_blob(st, 1, digest, SHA256_DIGEST_LENGTH, SQLITE_STATIC));
    int32_t r = STORE_FAILED;
    if (rc == SQLITE_DONE) {
        refused(s, STORE_FAILED, "a frame stored a moment ago is missing");
    } else if (rc == SQLITE_ROW && column_holds(s, st, 1, SQLITE_TEXT)) {
        *id = sqlite3_column_int64(st, 0);
        auto verdict = reinterpret_cast<const char *>(sqlite3_column_text(st, 1));
        r = verdict_of(verdict, was) && frame_delivered(*was)
                ? STORE_OK
                : refused(s, STORE_FAILED, "damaged archive: a frame's verdict is unknown");
    }
    sqlite3_reset(st);
    return r;
}

// Stores the content of a frame that passed its check (or was combined),
// once: a content heard before keeps its row, whose verdict becomes this
// one's when it ranks higher. *id: the frame's row; *is_new: it was added now.
int32_t put_frame(sqlite_store *s, const found_frame *f, int64_t *id, bool *is_new) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    if (!frame_digest(&s->frames, f, digest)) {
        return refused(s, STORE_FAILED, "SHA-256 failed");
    }
    frame_verdict verdict = f->verdict == frame_verdict::ok || f->verdict == frame_verdict::combined
                                ? f->verdict
                                : frame_verdict::repaired;
    uint8_t trailer[2] = {f->content.rssi, f->content.hferr};
    sqlite3_stmt *st = s->statements[ST_ADD_FRAME];
    int bad = sqlite3_bind_blob(st, 1, digest, SHA256_DIGEST_LENGTH, SQLITE_STATIC);
    char callsign[RADIO_TEXT_UTF8];
    bad |= bind_radio_text(st, 2, callsign, f->callsign);
    bad |= sqlite3_bind_blob(st, 3, f->content.payload, f->content.payload_len, SQLITE_STATIC);
    bad |= sqlite3_bind_blob(st, 4, trailer, 2, SQLITE_STATIC);
    if (f->content.payload_len >= 2) {
        bad |= sqlite3_bind_int(st, 5, read_command_id(f->content.payload));
    }
    bad |= sqlite3_bind_text(st, 6, verdict_name(verdict), -1, SQLITE_STATIC);
    if (step_done(s, st, bad) != STORE_OK) {
        return STORE_FAILED;
    }
    *is_new = sqlite3_changes(s->db) > 0;
    if (*is_new) {
        *id = sqlite3_last_insert_rowid(s->db);
        return STORE_OK;
    }
    frame_verdict was = frame_verdict::ok;
    if (find_frame(s, digest, id, &was) != STORE_OK) {
        return STORE_FAILED;
    }
    if (verdict_rank(verdict) > verdict_rank(was)) {
        st = s->statements[ST_CONFIRM_FRAME];
        int bad = sqlite3_bind_text(st, 1, verdict_name(verdict), -1, SQLITE_STATIC);
        return step_done(s, st, bad | sqlite3_bind_int64(st, 2, *id));
    }
    return STORE_OK;
}

// Binds a reception's length, verdict, repaired_bits (with --repair; bits
// holds its text), repair_rejected and frame (NULL where there is none),
// from the i-th parameter on. Returns the OR of the binds' results.
int bind_outcome(sqlite3_stmt *st, int i, const found_frame *f, int64_t frame_id, char *bits) {
    int bad = sqlite3_bind_int(st, i, f->length);
    bad |= sqlite3_bind_text(st, i + 1, verdict_name(f->verdict), -1, SQLITE_STATIC);
    if (f->with_repair) {
        repaired_bits_text(bits, REPAIRED_BITS_TEXT, f);
        bad |= sqlite3_bind_text(st, i + 2, bits, -1, SQLITE_STATIC);
    }
    if (f->repair_rejected != nullptr) {
        bad |= sqlite3_bind_text(st, i + 3, f->repair_rejected, -1, SQLITE_STATIC);
    }
    if (frame_id > 0) {
        bad |= sqlite3_bind_int64(st, i + 4, frame_id);
    }
    return bad;
}

int32_t add_reception_row(sqlite_store *s, int64_t capture_id, const found_frame *f,
                          int64_t frame_id, const uint8_t *raw, int32_t raw_length) {
    sqlite3_stmt *st = s->statements[ST_ADD_RECEPTION];
    int bad = sqlite3_bind_int64(st, 1, capture_id);
    bad |= sqlite3_bind_int64(st, 2, f->offset);
    char bits[REPAIRED_BITS_TEXT];
    bad |= bind_outcome(st, 3, f, frame_id, bits);
    if (f->verdict != frame_verdict::ok) {
        bad |= sqlite3_bind_blob(st, 8, raw, raw_length, SQLITE_STATIC);
    }
    return step_done(s, st, bad);
}

int32_t reception_stored(sqlite_store *s, int64_t capture_id, int64_t offset, stored_as *as) {
    sqlite3_stmt *st = s->statements[ST_FIND_RECEPTION];
    int bad = sqlite3_bind_int64(st, 1, capture_id);
    int rc = step_read(s, st, bad | sqlite3_bind_int64(st, 2, offset));
    *as = rc == SQLITE_ROW ? stored_as::settled : stored_as::none;
    int32_t r = rc == SQLITE_ROW || rc == SQLITE_DONE ? STORE_OK : STORE_FAILED;
    if (rc == SQLITE_ROW && !column_holds(s, st, 1, SQLITE_TEXT)) {
        r = STORE_FAILED;
    } else if (rc == SQLITE_ROW) {
        *as = stored_standing(sqlite3_column_int(st, 0) != 0,
                              reinterpret_cast<const char *>(sqlite3_column_text(st, 1)));
    }
    sqlite3_reset(st);
    return r;
}

// A reception stored without --repair, now decoded with it: its verdict,
// length, repair and frame as the repair gives them.
int32_t repair_reception_row(sqlite_store *s, int64_t capture_id, const found_frame *f,
                             int64_t frame_id) {
    sqlite3_stmt *st = s->statements[ST_REPAIR_RECEPTION];
    char bits[REPAIRED_BITS_TEXT];
    int bad = bind_outcome(st, 1, f, frame_id, bits);
    bad |= sqlite3_bind_int64(st, 6, capture_id);
    return step_done(s, st, bad | sqlite3_bind_int64(st, 7, f->offset));
}

// ---- Which file is ours, and its upgrades.

// The closing of an upgrade or a creation: the id and the version reached.
std::string mark_sql() {
    return "PRAGMA application_id = " + std::to_string(STORE_APPLICATION_ID) +
           "; PRAGMA user_version = " + std::to_string(STORE_SCHEMA_VERSION) + ";";
}

constexpr char NOT_OURS[] = "an SQLite database, but not a beacon archive";

// True when the database holds every object of the version's schema exactly:
// each table, index and view with the same text, as a new archive of that
// version (built in memory) holds it. Objects of the user's own (views,
// indexes) may stand beside them.
int32_t schema_matches(sqlite_store *s, int64_t version, bool *matches) {
    *matches = false;
    sqlite3 *model = nullptr;
    sqlite3_stmt *want = nullptr;
    sqlite3_stmt *have = nullptr;
    std::string sql = schema_sql(version);
    bool ok = sqlite3_open_v2(":memory:", &model, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
              sqlite3_exec(model, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK &&
              sqlite3_prepare_v2(model,
                                 "SELECT type, name, tbl_name, sql FROM sqlite_master"
                                 " WHERE sql IS NOT NULL",
                                 -1, &want, nullptr) == SQLITE_OK;
    if (ok && sqlite3_prepare_v2(s->db,
                                 "SELECT 1 FROM sqlite_master WHERE type = ? AND name = ?"
                                 " AND tbl_name = ? AND sql = ?",
                                 -1, &have, nullptr) != SQLITE_OK) {
        ok = false;
        failed(s);
    }
    int rc = SQLITE_ROW;
    *matches = ok;
    while (ok && *matches && (rc = sqlite3_step(want)) == SQLITE_ROW) {
        for (int i = 0; i < 4 && ok; i++) {
            ok = sqlite3_bind_value(have, i + 1, sqlite3_column_value(want, i)) == SQLITE_OK;
        }
        int found = ok ? sqlite3_step(have) : SQLITE_MISUSE;
        ok = found == SQLITE_ROW || found == SQLITE_DONE;
        *matches = found == SQLITE_ROW;
        sqlite3_reset(have);
    }
    ok = ok && (rc == SQLITE_DONE || !*matches);
    if (!ok && s->error[0] == '\0') {
        refused(s, STORE_FAILED, have != nullptr ? sqlite3_errmsg(s->db) : "out of memory");
    }
    sqlite3_finalize(have);
    sqlite3_finalize(want);
    sqlite3_close(model);
    return ok ? STORE_OK : STORE_FAILED;
}

// Settles what the database is, in one read of it: empty (*version 0), an
// archive of ours (*version its schema version), or refused. An archive
// carries our application id from version 2 on; version 1 has none and is
// known by its exact schema.
int32_t recognise(sqlite_store *s, int64_t *version) {
    int64_t id = 0;
    int64_t objects = 0;
    if (query_integer(s, "PRAGMA user_version", version) != STORE_OK) {
        bool foreign = (sqlite3_errcode(s->db) & 0xFF) == SQLITE_NOTADB;
        return foreign ? refused(s, STORE_NOT_ARCHIVE, "not an SQLite database") : STORE_FAILED;
    }
    if (query_integer(s, "PRAGMA application_id", &id) != STORE_OK ||
        query_integer(s, "SELECT COUNT(*) FROM sqlite_master", &objects) != STORE_OK) {
        return STORE_FAILED;
    }
    if (*version == 0 && id == 0 && objects == 0) {
        return STORE_OK;
    }
    if (*version > STORE_SCHEMA_VERSION && (id == 0 || id == STORE_APPLICATION_ID)) {
        return refused(s, STORE_NEWER_SCHEMA,
                       "written by a newer version of beacon_tool (schema version too new)");
    }
    bool known = id == STORE_APPLICATION_ID ? *version >= 2 : id == 0 && *version == 1;
    bool matches = false;
    if (known && schema_matches(s, *version, &matches) != STORE_OK) {
        return STORE_FAILED;
    }
    return matches ? STORE_OK : refused(s, STORE_NOT_ARCHIVE, NOT_OURS);
}

// recognise in a read transaction of its own, so that its reads see one state
// of the file while another run may be creating or upgrading the archive.
int32_t recognise_now(sqlite_store *s, int64_t *version) {
    if (exec(s, "BEGIN") != STORE_OK) {
        return STORE_FAILED;
    }
    int32_t r = recognise(s, version);
    if (r == STORE_OK) {
        return exec(s, "COMMIT");
    }
    sqlite_store_rollback(s);
    return r;
}

// The statements of the user's own indexes and triggers on `frames`, which
// the step to version 3 drops with the table it builds anew (the schema has
// none of its own but the index of its digests, which has no statement).
int32_t user_objects_on_frames(sqlite_store *s, std::string *sql) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(s->db,
                           "SELECT sql FROM sqlite_master WHERE tbl_name = 'frames'"
                           " AND type IN ('index', 'trigger') AND sql IS NOT NULL",
                           -1, &st, nullptr) != SQLITE_OK) {
        return failed(s);
    }
    int rc = SQLITE_ROW;
    while ((rc = step_read(s, st, SQLITE_OK)) == SQLITE_ROW) {
        *sql += reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
        *sql += ";";
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE ? STORE_OK : STORE_FAILED;
}

// Brings the archive to this version under the write lock: the schema into a
// file that holds none, or the migration steps from its version on. Two runs
// that start together settle it once; what the second sees is read again
// inside its transaction.
int32_t upgrade(sqlite_store *s) {
    if (exec(s, SQLITE_BEGIN) != STORE_OK) {
        return STORE_FAILED;
    }
    int64_t version = 0;
    int32_t r = recognise(s, &version);
    std::string sql;
    if (r == STORE_OK && version < STORE_SCHEMA_VERSION) {
        sql = version == 0 ? schema_sql(STORE_SCHEMA_VERSION) : std::string();
        for (int64_t v = version > 0 ? version : STORE_SCHEMA_VERSION; v < STORE_SCHEMA_VERSION;
             v++) {
            sql += migration_sql(v);
        }
        if (version > 0 && version < 3) {
            r = user_objects_on_frames(s, &sql);
        }
        r = r == STORE_OK ? exec(s, (sql + mark_sql()).c_str()) : r;
    }
    if (r != STORE_OK) {
        sqlite_store_rollback(s);
        return r;
    }
    return exec(s, "COMMIT");
}

int32_t prepare_statements(sqlite_store *s) {
    std::string built[ST_COUNT];
    built[ST_ADD_BEACON] = add_beacon_sql();
    built[ST_ADD_CAPTURE] = add_capture_sql();
    built[ST_UPDATE_CAPTURE] = update_capture_sql();
    built[ST_SELECT_BEACONS] = select_beacons_sql(s->version, 0);
    for (int32_t i = 0; i < ST_COUNT; i++) {
        const char *sql = STATEMENTS[i] != nullptr ? STATEMENTS[i] : built[i].c_str();
        if (sqlite3_prepare_v3(s->db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s->statements[i],
                               nullptr) != SQLITE_OK) {
            return failed(s);
        }
    }
    return STORE_OK;
}

// The SHA-256 implementation and the context that every frame's digest uses.
int32_t start_frame_digests(sqlite_store *s) {
    if (!frame_hasher_start(&s->frames)) {
        return refused(s, STORE_FAILED, "SHA-256 is not available");
    }
    return STORE_OK;
}

// The settings of every connection: nothing stored in the file runs as
// code (no trigger fires, no function of the schema is trusted, the
// schema cannot be written as data), and a lock held by another run is
// waited for, within the run's one wait for the lock.
int32_t harden(sqlite_store *s) {
    sqlite3_extended_result_codes(s->db, 1);
    bool ok = sqlite3_db_config(s->db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr) == SQLITE_OK &&
              sqlite3_db_config(s->db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr) == SQLITE_OK &&
              sqlite3_db_config(s->db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr) == SQLITE_OK &&
              sqlite3_busy_handler(s->db, wait_for_lock, s) == SQLITE_OK;
    return ok ? STORE_OK : failed(s);
}

// The first bytes of every SQLite database, and where its header keeps the
// journal mode (2 for WAL in both bytes).
constexpr char SQLITE_MAGIC[] = "SQLite format 3";
constexpr int32_t SQLITE_HEADER_SIZE = 100;
constexpr int32_t WAL_MODE_BYTE = 18;

// Reads the database header without SQLite: a file that is none is refused
// before any library opens it. *wal: the file is in WAL mode.
int32_t read_header(sqlite_store *s, const char *path, bool *wal) {
    uint8_t header[SQLITE_HEADER_SIZE];
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? pread(fd, header, sizeof header, 0) : -1;
    int error = errno;
    if (fd >= 0) {
        close(fd);
    }
    if (n < 0) {
        return refused(s, STORE_FAILED, strerror(error));
    }
    if (n == 0) {
        return refused(s, STORE_NOT_ARCHIVE, "an empty database, not a beacon archive");
    }
    if (n < SQLITE_HEADER_SIZE || memcmp(header, SQLITE_MAGIC, sizeof SQLITE_MAGIC) != 0) {
        return refused(s, STORE_NOT_ARCHIVE, "not an SQLite database");
    }
    *wal = header[WAL_MODE_BYTE] == 2;
    return STORE_OK;
}

// The URI of a file for sqlite3_open_v2, its name escaped where a URI
// would read it otherwise.
std::string file_uri(const char *path, const char *query) {
    std::string uri = path[0] == '/' ? "file://" : "file:";
    for (const char *p = path; *p != '\0'; p++) {
        char c = *p;
        if (c == '%' || c == '?' || c == '#') {
            char escaped[4];
            snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned char>(c));
            uri += escaped;
        } else {
            uri += c;
        }
    }
    return uri + "?" + query;
}

// A connection that only reads and creates no file beside the database. A
// WAL database needs its log and index files beside it; when the log is not
// there, no connection has the file open (the last one to close removed it),
// and the file alone is the database: it is read as immutable, which needs
// neither. The race that remains: a writer that opens it while this one reads.
int32_t open_reading(sqlite_store *s, const char *path) {
    bool wal = false;
    if (int32_t r = read_header(s, path, &wal); r != STORE_OK) {
        return r;
    }
    bool log_missing = wal && access((std::string(path) + "-wal").c_str(), F_OK) != 0;
    std::string uri = file_uri(path, log_missing ? "immutable=1" : "mode=ro");
    int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(uri.c_str(), &s->db, flags, nullptr) != SQLITE_OK) {
        return s->db != nullptr ? failed(s) : refused(s, STORE_FAILED, "out of memory");
    }
    return STORE_OK;
}

// A writer keeps the log and index files beside the archive when it closes
// (the log emptied), so that a reader who may not create files finds them.
// WAL lets readers query while a run writes; see SQLITE_SETUP.
int32_t set_up_writer(sqlite_store *s, int64_t version) {
    int persist = 1;
    if (version == 0 && exec(s, SQLITE_PAGE_SIZE) != STORE_OK) {
        return STORE_FAILED;
    }
    if (sqlite3_file_control(s->db, "main", SQLITE_FCNTL_PERSIST_WAL, &persist) != SQLITE_OK) {
        return refused(s, STORE_FAILED, "cannot keep the write-ahead log");
    }
    for (const char *pragma : SQLITE_SETUP) {
        if (exec(s, pragma) != STORE_OK) {
            return STORE_FAILED;
        }
    }
    return STORE_OK;
}

// Who opens the archive: a reader (an archive of ours, never written), the
// look a writer takes first (an archive of ours, or a database still empty,
// which another run may be creating), or the writer.
enum class opener { reader, look, writer };

int32_t open_once(sqlite_store *s, const char *path, int flags, opener who) {
    bool writer = who == opener::writer;
    int64_t deadline_ms = s->lock_deadline_ms;
    char *error = s->error;
    *s = {};
    s->lock_deadline_ms = deadline_ms;
    s->error = error;
    error[0] = '\0';
    int32_t r = STORE_OK;
    if (writer && sqlite3_open_v2(path, &s->db, flags, nullptr) != SQLITE_OK) {
        r = s->db != nullptr ? failed(s) : refused(s, STORE_FAILED, "out of memory");
    } else if (!writer) {
        r = open_reading(s, path);
    }
    int64_t version = 0;
    if (r == STORE_OK) {
        r = harden(s);
    }
    if (r == STORE_OK) {
        r = recognise_now(s, &version);
    }
    if (r == STORE_OK && who == opener::reader && version == 0) {
        r = refused(s, STORE_NOT_ARCHIVE, "an empty database, not a beacon archive");
    }
    if (r == STORE_OK && writer) {
        r = set_up_writer(s, version);
    }
    if (r == STORE_OK && writer && version < STORE_SCHEMA_VERSION) {
        r = upgrade(s);
        version = STORE_SCHEMA_VERSION;
    }
    s->version = version;
    // The look only recognises the file: an empty one has no tables for the
    // statements, and another run may be creating them this moment.
    if (r == STORE_OK && who != opener::look) {
        r = prepare_statements(s);
        r = r == STORE_OK ? start_frame_digests(s) : r;
    }
    if (r != STORE_OK) {
        s->busy = s->db != nullptr && (sqlite3_errcode(s->db) & 0xFF) == SQLITE_BUSY;
        sqlite_store_close(s);
    }
    return r;
}

// Opens the archive, waiting for other runs as a transaction does: the
// switch to WAL mode and the schema of a new archive take locks for which
// SQLite does not wait when another run holds them, so the open is tried
// again while the archive is busy, within one wait for the lock.
int32_t open_with(sqlite_store *s, const char *path, int flags, opener who) {
    configure_sqlite();
    start_lock_wait(s);
    int32_t r = STORE_FAILED;
    while ((r = open_once(s, path, flags, who)) != STORE_OK && s->busy && may_wait_longer(s)) {
        pause_ms(LOCK_RETRY_MS);
    }
    return r;
}

// Refuses, before SQLite opens it, what is no regular file: a FIFO or a
// device would block an open or be written to.
bool regular_or_missing(sqlite_store *s, const char *path, struct stat *st, bool *exists) {
    *exists = stat(path, st) == 0;
    if (*exists && !S_ISREG(st->st_mode)) {
        refused(s, STORE_NOT_ARCHIVE, "not a regular file");
        return false;
    }
    return true;
}

// An existing file is recognised through a reading connection first, which
// writes nothing; only an archive of ours is opened for writing.
int32_t sqlite_store_open(sqlite_store *s, const char *path) {
    struct stat st;
    bool exists = false;
    if (!regular_or_missing(s, path, &st, &exists)) {
        return STORE_NOT_ARCHIVE;
    }
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    if (exists && st.st_size > 0) {
        int32_t r = open_with(s, path, 0, opener::look);
        if (r != STORE_OK) {
            return r;
        }
        sqlite_store_close(s);
    } else {
        flags |= SQLITE_OPEN_CREATE;
    }
    return open_with(s, path, flags, opener::writer);
}

int32_t sqlite_store_open_read(sqlite_store *s, const char *path) {
    struct stat st;
    bool exists = false;
    if (!regular_or_missing(s, path, &st, &exists)) {
        return STORE_NOT_ARCHIVE;
    }
    return open_with(s, path, 0, opener::reader);
}

void sqlite_store_close(sqlite_store *s) {
    for (sqlite3_stmt *&st : s->statements) {
        sqlite3_finalize(st);
        st = nullptr;
    }
    sqlite3_close(s->db);
    s->db = nullptr;
    frame_hasher_end(&s->frames);
}

int32_t sqlite_store_begin(sqlite_store *s) {
    start_lock_wait(s);
    return exec(s, SQLITE_BEGIN);
}

int32_t sqlite_store_begin_read(sqlite_store *s) {
    start_lock_wait(s);
    return exec(s, "BEGIN");
}

int32_t sqlite_store_commit(sqlite_store *s) {
    return exec(s, "COMMIT");
}

// A transaction that SQLite already rolled back (after a full disk) leaves
// nothing to roll back; that is no failure.
void sqlite_store_rollback(sqlite_store *s) {
    if (sqlite3_get_autocommit(s->db) == 0) {
        sqlite3_exec(s->db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

int32_t sqlite_store_find_capture_by_hash(sqlite_store *s, const char *sha256, int64_t size,
                                          stored_capture *found) {
    sqlite3_stmt *st = s->statements[ST_FIND_CAPTURE_BY_HASH];
    int bad = sqlite3_bind_text(st, 1, sha256, -1, SQLITE_STATIC);
    int rc = step_read(s, st, bad | sqlite3_bind_int64(st, 2, size));
    *found = {};
    int32_t r = rc == SQLITE_ROW || rc == SQLITE_DONE ? STORE_OK : STORE_FAILED;
    if (rc == SQLITE_ROW && column_holds(s, st, 1, SQLITE_TEXT) &&
        column_holds(s, st, 2, SQLITE_TEXT)) {
        found->id = sqlite3_column_int64(st, 0);
        snprintf(found->name, sizeof found->name, "%s", sqlite3_column_text(st, 1));
        snprintf(found->station, sizeof found->station, "%s", sqlite3_column_text(st, 2));
    } else if (rc == SQLITE_ROW) {
        r = STORE_FAILED;
    }
    sqlite3_reset(st);
    return r;
}

int32_t sqlite_store_holds_capture_of_size(sqlite_store *s, int64_t size, bool *holds) {
    sqlite3_stmt *st = s->statements[ST_FIND_CAPTURE_OF_SIZE];
    int rc = step_read(s, st, sqlite3_bind_int64(st, 1, size));
    *holds = rc == SQLITE_ROW && sqlite3_column_int(st, 0) != 0;
    sqlite3_reset(st);
    return rc == SQLITE_ROW ? STORE_OK : STORE_FAILED;
}

int32_t sqlite_store_captures_by_name(sqlite_store *s, const char *name, const char *station,
                                      capture_row *rows, int32_t cap, int32_t *count) {
    sqlite3_stmt *st = s->statements[ST_FIND_CAPTURE_BY_NAME];
    int bad = bind_text(st, 1, station) | bind_text(st, 2, name);
    int rc = SQLITE_DONE;
    *count = 0;
    int32_t r = STORE_OK;
    while (r == STORE_OK && *count < cap && (rc = step_read(s, st, bad)) == SQLITE_ROW) {
        if (!column_holds(s, st, 1, SQLITE_TEXT) || !column_holds(s, st, 2, SQLITE_INTEGER)) {
            r = STORE_FAILED;
            break;
        }
        capture_row *row = &rows[(*count)++];
        row->id = sqlite3_column_int64(st, 0);
        snprintf(row->sha256, sizeof row->sha256, "%s",
                 reinterpret_cast<const char *>(sqlite3_column_text(st, 1)));
        row->size = sqlite3_column_int64(st, 2);
    }
    r = r == STORE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE ? STORE_FAILED : r;
    sqlite3_reset(st);
    return r;
}

int32_t sqlite_store_put_capture(sqlite_store *s, capture_row *row) {
    char now[ISO_TIME_SIZE];
    format_iso_utc(now, time(nullptr));
    bool update = row->id > 0;
    sqlite3_stmt *st = s->statements[update ? ST_UPDATE_CAPTURE : ST_ADD_CAPTURE];
    int i = 1;
    int bad = SQLITE_OK;
    if (!update) {
        bad |= bind_text(st, i++, row->name);
        bad |= bind_text(st, i++, row->station);
    }
    bad |= sqlite3_bind_text(st, i++, row->sha256, -1, SQLITE_STATIC);
    bad |= sqlite3_bind_int64(st, i++, row->size);
    bad |= sqlite3_bind_text(st, i++, now, -1, SQLITE_STATIC);
    summary_texts texts;
    i = bind_summary(st, i, &row->summary, &texts, &bad);
    if (update) {
        bad |= sqlite3_bind_int64(st, i, row->id);
    }
    if (step_done(s, st, bad) != STORE_OK) {
        return STORE_FAILED;
    }
    if (!update) {
        row->id = sqlite3_last_insert_rowid(s->db);
    }
    return STORE_OK;
}

int32_t sqlite_store_add_reception(sqlite_store *s, int64_t capture_id, const found_frame *f,
                                   const uint8_t *raw, int32_t raw_length, bool may_be_stored,
                                   reception_outcome *out) {
    *out = {};
    stored_as as = stored_as::none;
    if (may_be_stored && reception_stored(s, capture_id, f->offset, &as) != STORE_OK) {
        return STORE_FAILED;
    }
    bool repairs = false;
    if (!to_store(as, f, &repairs, out)) {
        return STORE_OK;
    }
    int64_t frame_id = 0;
    bool new_frame = false;
    if (out->has_frame && put_frame(s, f, &frame_id, &new_frame) != STORE_OK) {
        return STORE_FAILED;
    }
    s->new_frames += new_frame && out->added;
    if (new_frame && holds_telemetry(f) &&
        add_beacon(s, frame_id, f->content.payload) != STORE_OK) {
        return STORE_FAILED;
    }
    if (repairs) {
        return repair_reception_row(s, capture_id, f, frame_id);
    }
    return add_reception_row(s, capture_id, f, frame_id, raw, raw_length);
}

// Every reception is stored at once; the flush only tells the count.
int32_t sqlite_store_flush(sqlite_store *s, int64_t *new_frames) {
    *new_frames = s->new_frames;
    s->new_frames = 0;
    return STORE_OK;
}

int32_t sqlite_store_lacks_repair(sqlite_store *s, int64_t capture_id, bool *lacks) {
    sqlite3_stmt *st = s->statements[ST_LACKS_REPAIR];
    int rc = step_read(s, st, sqlite3_bind_int64(st, 1, capture_id));
    *lacks = rc == SQLITE_ROW && sqlite3_column_int(st, 0) != 0;
    sqlite3_reset(st);
    return rc == SQLITE_ROW ? STORE_OK : STORE_FAILED;
}

int32_t sqlite_store_redecode(sqlite_store *s, int64_t *count) {
    *count = 0;
    if (exec(s, "DELETE FROM beacons") != STORE_OK) {
        return STORE_FAILED;
    }
    sqlite3_stmt *st = nullptr;
    const char *sql = "SELECT id, payload FROM frames WHERE command_id = ? ORDER BY id";
    if (sqlite3_prepare_v2(s->db, sql, -1, &st, nullptr) != SQLITE_OK) {
        return failed(s);
    }
    int bad = sqlite3_bind_int(st, 1, BEACON_COMMAND_ID);
    int rc = SQLITE_ROW;
    int32_t r = STORE_OK;
    while (r == STORE_OK && (rc = step_read(s, st, bad)) == SQLITE_ROW) {
        if (!column_holds(s, st, 1, SQLITE_BLOB)) {
            r = STORE_FAILED;
            break;
        }
        auto payload = static_cast<const uint8_t *>(sqlite3_column_blob(st, 1));
        int len = sqlite3_column_bytes(st, 1);
        if (is_complete_beacon(payload, len)) {
            r = add_beacon(s, sqlite3_column_int64(st, 0), payload);
            *count += r == STORE_OK ? 1 : 0;
        }
    }
    if (r == STORE_OK && rc != SQLITE_DONE) {
        r = STORE_FAILED;
    }
    sqlite3_finalize(st);
    return r;
}

// Prepares the selection of columns of a capture's receptions (r) and their
// frames (f), in the order they were received; *bad: the bind's result.
int32_t select_receptions(sqlite_store *s, const char *columns, int64_t capture_id,
                          sqlite3_stmt **st, int *bad) {
    std::string sql = capture_receptions_sql(columns);
    if (sqlite3_prepare_v2(s->db, sql.c_str(), -1, st, nullptr) != SQLITE_OK) {
        return failed(s);
    }
    *bad = sqlite3_bind_int64(*st, 1, capture_id);
    return STORE_OK;
}

// A blob column's bytes, null when it holds NULL (SQLite gives a null
// pointer for an empty blob too).
const uint8_t *blob_or_null(sqlite3_stmt *st, int i) {
    static const uint8_t EMPTY[1] = {0};
    if (sqlite3_column_type(st, i) != SQLITE_BLOB) {
        return nullptr;
    }
    auto bytes = static_cast<const uint8_t *>(sqlite3_column_blob(st, i));
    return bytes != nullptr ? bytes : EMPTY;
}

// Lists the repairs that a capture's receptions stored without --repair are
// owed (see plan_reception).
int32_t plan_repairs(sqlite_store *s, int64_t capture_id, repair_planner *planner) {
    sqlite3_stmt *st = nullptr;
    int bad = SQLITE_OK;
    if (select_receptions(s, REPAIR_READ_COLUMNS, capture_id, &st, &bad) != STORE_OK) {
        return STORE_FAILED;
    }
    planner_start(planner);
    int rc = SQLITE_ROW;
    int32_t r = STORE_OK;
    while (r == STORE_OK && (rc = step_read(s, st, bad)) == SQLITE_ROW) {
        bool has_frame = sqlite3_column_type(st, 3) != SQLITE_NULL;
        if (has_frame &&
            (!column_holds(s, st, 3, SQLITE_TEXT) || !column_holds(s, st, 4, SQLITE_BLOB))) {
            r = STORE_FAILED;
            break;
        }
        planned_reception p = {
            .offset = sqlite3_column_int64(st, 0),
            .unrepaired = sqlite3_column_int(st, 1) != 0,
            .received = blob_or_null(st, 2),
            .received_length = sqlite3_column_bytes(st, 2),
            .callsign = has_frame ? sqlite3_column_text(st, 3) : nullptr,
            .payload = has_frame ? blob_or_null(st, 4) : nullptr,
            .payload_length = sqlite3_column_bytes(st, 4),
        };
        r = plan_reception(planner, &p, s->error);
    }
    if (r == STORE_OK && rc != SQLITE_DONE) {
        r = STORE_FAILED;
    }
    sqlite3_finalize(st);
    return r;
}

// Stores one planned repair as a decoding with --repair stores it.
int32_t apply_repair(sqlite_store *s, int64_t capture_id, const repair_to_apply *a) {
    found_frame f;
    repaired_frame(a, &f);
    reception_outcome out;
    return sqlite_store_add_reception(s, capture_id, &f, a->received.data(),
                                      static_cast<int32_t>(a->received.size()), true, &out);
}

// The captures that hold receptions stored without --repair.
int32_t captures_lacking_repair(sqlite_store *s, std::vector<int64_t> *ids) {
    const char *sql =
        "SELECT DISTINCT capture_id FROM receptions WHERE repaired_bits IS NULL ORDER BY 1";
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(s->db, sql, -1, &st, nullptr) != SQLITE_OK) {
        return failed(s);
    }
    int rc = SQLITE_ROW;
    while ((rc = step_read(s, st, SQLITE_OK)) == SQLITE_ROW) {
        ids->push_back(sqlite3_column_int64(st, 0));
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE ? STORE_OK : STORE_FAILED;
}

// What is left of a capture stored without --repair once its repairs are
// applied (receptions that passed as received, failures no flip repairs)
// stands as a decoding with --repair stores it: no bits repaired.
int32_t settle_capture(sqlite_store *s, int64_t capture_id) {
    std::string sql = "UPDATE receptions SET repaired_bits = '[]' WHERE capture_id = " +
                      std::to_string(capture_id) + " AND repaired_bits IS NULL";
    return exec(s, sql.c_str());
}

// What --verify counts while it reads the frames, and the statement that
// holds a beacon frame's row to its payload (beacon_matches_sql).
struct verify_state {
    sqlite3_stmt *match;
    verify_report counts;
};

// Holds a beacon frame's row to what its payload decodes to.
int32_t verify_beacon(sqlite_store *s, verify_state *v, int64_t id, const uint8_t *payload) {
    beacon_texts texts;
    int rc = step_read(s, v->match, bind_beacon(v->match, id, payload, &texts));
    int64_t matching = rc == SQLITE_ROW ? sqlite3_column_int64(v->match, 0) : 0;
    sqlite3_reset(v->match);
    if (rc != SQLITE_ROW) {
        return STORE_FAILED;
    }
    int64_t rows = 0;
    std::string exists = "SELECT COUNT(*) FROM beacons WHERE frame_id = " + std::to_string(id);
    if (matching == 0 && query_integer(s, exists.c_str(), &rows) != STORE_OK) {
        return STORE_FAILED;
    }
    count_beacon_check(&v->counts, id, matching, rows);
    return STORE_OK;
}

// Holds one frame (id, digest, callsign, payload, trailer) to its digest,
// and a beacon's to its row.
int32_t verify_frame(sqlite_store *s, verify_state *v, sqlite3_stmt *st) {
    constexpr int TYPES[] = {SQLITE_INTEGER, SQLITE_BLOB, SQLITE_TEXT, SQLITE_BLOB, SQLITE_BLOB};
    for (int i = 0; i < static_cast<int>(std::size(TYPES)); i++) {
        if (!column_holds(s, st, i, TYPES[i])) {
            return STORE_FAILED;
        }
    }
    int64_t id = sqlite3_column_int64(st, 0);
    found_frame f;
    int32_t beacon = check_stored_frame(
        &v->counts, &s->frames, id, static_cast<const uint8_t *>(sqlite3_column_blob(st, 1)),
        sqlite3_column_bytes(st, 1), sqlite3_column_text(st, 2),
        static_cast<const uint8_t *>(sqlite3_column_blob(st, 3)), sqlite3_column_bytes(st, 3),
        static_cast<const uint8_t *>(sqlite3_column_blob(st, 4)), sqlite3_column_bytes(st, 4), &f);
    if (beacon == STORE_FAILED) {
        return refused(s, STORE_FAILED, "SHA-256 failed");
    }
    return beacon == 1 ? verify_beacon(s, v, id, f.content.payload) : STORE_OK;
}

int32_t sqlite_store_verify(sqlite_store *s, FILE *report, const char *prefix,
                            int64_t *mismatches) {
    verify_state v = {nullptr, {report, prefix, 0, 0}};
    sqlite3_stmt *frames = nullptr;
    std::string match = beacon_matches_sql();
    int32_t r = STORE_OK;
    if (sqlite3_prepare_v2(s->db, "SELECT id, digest, callsign, payload, trailer FROM frames", -1,
                           &frames, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(s->db, match.c_str(), -1, &v.match, nullptr) != SQLITE_OK) {
        r = failed(s);
    }
    int rc = SQLITE_DONE;
    while (r == STORE_OK && (rc = step_read(s, frames, SQLITE_OK)) == SQLITE_ROW) {
        r = verify_frame(s, &v, frames);
    }
    r = r == STORE_OK && rc != SQLITE_DONE ? STORE_FAILED : r;
    int64_t rows = 0;
    if (r == STORE_OK &&
        (r = query_integer(s, "SELECT COUNT(*) FROM beacons", &rows)) == STORE_OK) {
        count_orphan_rows(&v.counts, rows);
    }
    sqlite3_finalize(v.match);
    sqlite3_finalize(frames);
    *mismatches = v.counts.mismatches;
    return r;
}

// Prepares a window's statement and binds its ends and stations, as far as
// the statement names them.
int32_t prepare_window(sqlite_store *s, const std::string &sql, const store_window *w,
                       sqlite3_stmt **st) {
    if (sqlite3_prepare_v2(s->db, sql.c_str(), -1, st, nullptr) != SQLITE_OK) {
        return failed(s);
    }
    int bad = SQLITE_OK;
    if (sqlite3_bind_parameter_count(*st) >= 2) {
        bad |= sqlite3_bind_int64(*st, 1, w->from) | sqlite3_bind_int64(*st, 2, w->to);
    }
    for (int32_t i = 0; i < w->station_count; i++) {
        bad |= bind_text(*st, i + 3, w->stations[i]);
    }
    return bad == SQLITE_OK ? STORE_OK : failed(s);
}

// Counts one reception (SUMMARY_READ_COLUMNS, the station read only for
// heard, and whether it is counted) in the summary; see summarise_stored.
int32_t summarise_reception(sqlite_store *s, sqlite3_stmt *st, pass_summary *out,
                            std::vector<heard_beacon> *heard) {
    if (!column_holds(s, st, 0, SQLITE_TEXT)) {
        return STORE_FAILED;
    }
    summarised_reception r = {};
    r.verdict = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
    r.rejected = sqlite3_column_type(st, 1) != SQLITE_NULL;
    r.counted = sqlite3_column_count(st) < 7 || sqlite3_column_int(st, 6) != 0;
    frame_verdict verdict = frame_verdict::crc_mismatch;
    if (verdict_of(r.verdict, &verdict) && frame_delivered(verdict)) {
        if (!column_holds(s, st, 2, SQLITE_TEXT) || !column_holds(s, st, 3, SQLITE_BLOB) ||
            !column_holds(s, st, 4, SQLITE_BLOB) ||
            (heard != nullptr && !column_holds(s, st, 5, SQLITE_TEXT))) {
            return STORE_FAILED;
        }
        r.callsign = sqlite3_column_text(st, 2);
        r.payload = static_cast<const uint8_t *>(sqlite3_column_blob(st, 3));
        r.payload_length = sqlite3_column_bytes(st, 3);
        r.trailer = static_cast<const uint8_t *>(sqlite3_column_blob(st, 4));
        r.trailer_length = sqlite3_column_bytes(st, 4);
        r.station =
            heard != nullptr ? reinterpret_cast<const char *>(sqlite3_column_text(st, 5)) : nullptr;
    }
    return summarise_stored(out, heard, &r, s->error);
}

// The bytes and the bytes discarded of the window's captures.
int32_t summarise_captures(sqlite_store *s, const store_window *w, pass_summary *out) {
    std::string sql =
        "SELECT COALESCE(SUM(c.size), 0), COALESCE(SUM(c.bytes_discarded), 0)"
        " FROM captures c WHERE c.id IN (SELECT r.capture_id" +
        window_receptions_sql(w) + ")";
    sqlite3_stmt *st = nullptr;
    int32_t r = prepare_window(s, sql, w, &st);
    int rc = r == STORE_OK ? step_read(s, st, SQLITE_OK) : SQLITE_ERROR;
    if (rc == SQLITE_ROW) {
        out->bytes = sqlite3_column_int64(st, 0);
        out->bytes_discarded = sqlite3_column_int64(st, 1);
    }
    sqlite3_finalize(st);
    return rc == SQLITE_ROW ? STORE_OK : STORE_FAILED;
}

int32_t sqlite_store_select_beacons(sqlite_store *s, const store_window *w) {
    sqlite3_stmt *st = s->statements[ST_SELECT_BEACONS];
    if (w->station_count > 0) {
        sqlite3_finalize(st);
        s->statements[ST_SELECT_BEACONS] = nullptr;
        return prepare_window(s, select_beacons_sql(s->version, w->station_count), w,
                              &s->statements[ST_SELECT_BEACONS]);
    }
    sqlite3_reset(st);
    if ((sqlite3_bind_int64(st, 1, w->from) | sqlite3_bind_int64(st, 2, w->to)) != SQLITE_OK) {
        return failed(s);
    }
    return STORE_OK;
}

// Counts the rows of one query of the window, each as summarise_reception does.
int32_t summarise_rows(sqlite_store *s, const std::string &sql, const store_window *w,
                       pass_summary *out, std::vector<heard_beacon> *heard) {
    sqlite3_stmt *st = nullptr;
    int32_t r = prepare_window(s, sql, w, &st);
    int rc = SQLITE_DONE;
    while (r == STORE_OK && (rc = step_read(s, st, SQLITE_OK)) == SQLITE_ROW) {
        r = summarise_reception(s, st, out, heard);
    }
    r = r == STORE_OK && rc != SQLITE_DONE ? STORE_FAILED : r;
    sqlite3_finalize(st);
    return r;
}

int32_t sqlite_store_summarise(sqlite_store *s, const store_window *w, pass_summary *out,
                               std::vector<heard_beacon> *heard) {
    summary_begin(out);
    int32_t r = summarise_rows(s, summary_rows_sql(w), w, out, heard);
    if (r == STORE_OK && s->version >= 3) {
        r = summarise_rows(s, combined_rows_sql(w), w, out, heard);
    }
    return r == STORE_OK ? summarise_captures(s, w, out) : r;
}

int32_t sqlite_store_count_failed(sqlite_store *s, const store_window *w, int64_t *n) {
    std::string sql = "SELECT COUNT(*)" + window_receptions_sql(w) +
                      " AND r.verdict IN ('crc_mismatch', 'bad_length')";
    sqlite3_stmt *st = nullptr;
    int32_t r = prepare_window(s, sql, w, &st);
    int rc = r == STORE_OK ? step_read(s, st, SQLITE_OK) : SQLITE_ERROR;
    *n = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_finalize(st);
    return rc == SQLITE_ROW ? STORE_OK : STORE_FAILED;
}

// The record of a stored beacon: its content as the frame decoder gave it.
int32_t sqlite_store_next_beacon(sqlite_store *s, found_frame *f) {
    sqlite3_stmt *st = s->statements[ST_SELECT_BEACONS];
    int rc = step_read(s, st, SQLITE_OK);
    if (rc != SQLITE_ROW) {
        return rc == SQLITE_DONE ? 0 : STORE_FAILED;
    }
    constexpr int TYPES[] = {SQLITE_TEXT, SQLITE_BLOB, SQLITE_BLOB, SQLITE_TEXT, SQLITE_INTEGER};
    for (int i = 0; i < static_cast<int>(std::size(TYPES)); i++) {
        if (!column_holds(s, st, i, TYPES[i])) {
            return STORE_FAILED;
        }
    }
    memset(f, 0, sizeof *f);
    latin1_of_utf8(f->callsign, sizeof f->callsign, sqlite3_column_text(st, 0));
    int len = sqlite3_column_bytes(st, 1);
    f->content.payload_len = len < AX25_MAX_PAYLOAD ? len : AX25_MAX_PAYLOAD;
    if (f->content.payload_len > 0) {
        memcpy(f->content.payload, sqlite3_column_blob(st, 1),
               static_cast<size_t>(f->content.payload_len));
    }
    auto trailer = static_cast<const uint8_t *>(sqlite3_column_blob(st, 2));
    if (trailer != nullptr && sqlite3_column_bytes(st, 2) == 2) {
        f->content.rssi = trailer[0];
        f->content.hferr = trailer[1];
    }
    auto verdict = reinterpret_cast<const char *>(sqlite3_column_text(st, 3));
    if (!verdict_of(verdict, &f->verdict) || !frame_delivered(f->verdict)) {
        f->verdict = frame_verdict::repaired;
    }
    f->offset = sqlite3_column_int64(st, 4);
    return 1;
}

int32_t sqlite_store_read_captures(sqlite_store *s, std::vector<capture_copy> *out) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(s->db, READ_CAPTURES_SQL, -1, &st, nullptr) != SQLITE_OK) {
        return failed(s);
    }
    int rc = SQLITE_ROW;
    int32_t r = STORE_OK;
    while (r == STORE_OK && (rc = step_read(s, st, SQLITE_OK)) == SQLITE_ROW) {
        if (!column_holds(s, st, 1, SQLITE_TEXT) || !column_holds(s, st, 2, SQLITE_TEXT) ||
            !column_holds(s, st, 3, SQLITE_TEXT)) {
            r = STORE_FAILED;
            break;
        }
        capture_copy c = {};
        c.id = sqlite3_column_int64(st, 0);
        c.name = reinterpret_cast<const char *>(sqlite3_column_text(st, 1));
        c.station = reinterpret_cast<const char *>(sqlite3_column_text(st, 2));
        snprintf(c.sha256, sizeof c.sha256, "%s", sqlite3_column_text(st, 3));
        c.size = sqlite3_column_int64(st, 4);
        c.bytes_discarded = sqlite3_column_int64(st, 5);
        out->push_back(std::move(c));
    }
    sqlite3_finalize(st);
    return r == STORE_OK && rc != SQLITE_DONE ? STORE_FAILED : r;
}

// A text column's characters, null when it holds none.
const char *text_or_null(sqlite3_stmt *st, int i) {
    return sqlite3_column_type(st, i) == SQLITE_TEXT
               ? reinterpret_cast<const char *>(sqlite3_column_text(st, i))
               : nullptr;
}

// The reception of st's row of COPY_READ_COLUMNS; it points into the row.
copied_reception copied_row(sqlite3_stmt *st) {
    return {
        .offset = sqlite3_column_int64(st, 0),
        .length = sqlite3_column_int(st, 1),
        .verdict = text_or_null(st, 2),
        .repaired_bits = text_or_null(st, 3),
        .repair_rejected = text_or_null(st, 4),
        .received = blob_or_null(st, 5),
        .received_length = sqlite3_column_bytes(st, 5),
        .callsign = reinterpret_cast<const unsigned char *>(text_or_null(st, 6)),
        .payload = blob_or_null(st, 7),
        .payload_length = sqlite3_column_bytes(st, 7),
        .trailer = blob_or_null(st, 8),
        .trailer_length = sqlite3_column_bytes(st, 8),
    };
}

int32_t sqlite_store_read_receptions(sqlite_store *s, int64_t capture_id,
                                     std::vector<reception_copy> *out) {
    sqlite3_stmt *st = nullptr;
    int bad = SQLITE_OK;
    if (select_receptions(s, COPY_READ_COLUMNS, capture_id, &st, &bad) != STORE_OK) {
        return STORE_FAILED;
    }
    int rc = SQLITE_ROW;
    int32_t r = STORE_OK;
    while (r == STORE_OK && (rc = step_read(s, st, bad)) == SQLITE_ROW) {
        if (!column_holds(s, st, 2, SQLITE_TEXT)) {
            r = STORE_FAILED;
            break;
        }
        copied_reception c = copied_row(st);
        out->emplace_back();
        r = reception_copy_of(&c, &out->back(), s->error);
    }
    sqlite3_finalize(st);
    return r == STORE_OK && rc != SQLITE_DONE ? STORE_FAILED : r;
}

// A file never goes away: nothing to wait for.
int32_t sqlite_store_wait_for_server(sqlite_store *, int64_t) {
    return STORE_OK;
}

// A capture's figures counted again from its receptions in the order they
// were received, as a decoding counts its frames; its bytes and the bytes
// discarded between its frames stay as stored.
int32_t summarise_capture_again(sqlite_store *s, int64_t capture_id) {
    sqlite3_stmt *st = nullptr;
    int bad = SQLITE_OK;
    if (select_receptions(s, SUMMARY_READ_COLUMNS, capture_id, &st, &bad) != STORE_OK) {
        return STORE_FAILED;
    }
    pass_summary summary;
    summary_begin(&summary);
    int rc = SQLITE_ROW;
    int32_t r = STORE_OK;
    while (r == STORE_OK && (rc = step_read(s, st, bad)) == SQLITE_ROW) {
        r = summarise_reception(s, st, &summary, nullptr);
    }
    sqlite3_finalize(st);
    std::string id = std::to_string(capture_id);
    std::string discarded = "SELECT bytes_discarded FROM captures WHERE id = " + id;
    if (r != STORE_OK || rc != SQLITE_DONE ||
        query_integer(s, discarded.c_str(), &summary.bytes_discarded) != STORE_OK) {
        return STORE_FAILED;
    }
    std::string update = update_figures_sql();
    if (sqlite3_prepare_v2(s->db, update.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        return failed(s);
    }
    summary_texts texts;
    bad = SQLITE_OK;
    int i = bind_summary(st, 1, &summary, &texts, &bad);
    bad |= sqlite3_bind_int64(st, i, capture_id);
    r = step_done(s, st, bad);
    sqlite3_finalize(st);
    return r;
}

int32_t sqlite_store_redecode_repair(sqlite_store *s, int64_t *repaired, int64_t *rejected) {
    *repaired = *rejected = 0;
    std::vector<int64_t> captures;
    if (captures_lacking_repair(s, &captures) != STORE_OK) {
        return STORE_FAILED;
    }
    for (int64_t id : captures) {
        repair_planner planner;
        if (plan_repairs(s, id, &planner) != STORE_OK) {
            return STORE_FAILED;
        }
        for (const repair_to_apply &a : planner.plan) {
            if (apply_repair(s, id, &a) != STORE_OK) {
                return STORE_FAILED;
            }
            *(a.rejected == nullptr ? repaired : rejected) += 1;
        }
        if (settle_capture(s, id) != STORE_OK || summarise_capture_again(s, id) != STORE_OK) {
            return STORE_FAILED;
        }
    }
    return STORE_OK;
}

// ---- Combining: the group of captures whose copies are tried together,
// and the frames combined from them (the queries in store_shared.h).

// Runs sql with one integer bound as ?1, collecting the first column of its
// rows into *ids (when not null).
int32_t run_with_id(sqlite_store *s, const char *sql, int64_t id, std::vector<int64_t> *ids) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(s->db, sql, -1, &st, nullptr) != SQLITE_OK) {
        return failed(s);
    }
    int bad = sqlite3_bind_int64(st, 1, id);
    int rc = SQLITE_ROW;
    while ((rc = step_read(s, st, bad)) == SQLITE_ROW) {
        if (ids != nullptr) {
            ids->push_back(sqlite3_column_int64(st, 0));
        }
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE ? STORE_OK : STORE_FAILED;
}

// A capture's id and sha256 as the row of st holds them.
bool take_capture(sqlite_store *s, sqlite3_stmt *st, combining_capture *c) {
    if (!column_holds(s, st, 1, SQLITE_TEXT)) {
        return false;
    }
    c->id = sqlite3_column_int64(st, 0);
    snprintf(c->sha256, sizeof c->sha256, "%s",
             reinterpret_cast<const char *>(sqlite3_column_text(st, 1)));
    return true;
}

// The members of the group of capture_id, without their receptions.
int32_t group_members(sqlite_store *s, int64_t capture_id, int32_t cap,
                      std::vector<combining_capture> *group) {
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(s->db, "SELECT id, sha256 FROM captures WHERE id = ?", -1, &st,
                           nullptr) != SQLITE_OK) {
        return failed(s);
    }
    int rc = step_read(s, st, sqlite3_bind_int64(st, 1, capture_id));
    combining_capture c = {};
    bool ok = rc == SQLITE_ROW && take_capture(s, st, &c);
    sqlite3_finalize(st);
    if (!ok) {
        return rc == SQLITE_DONE
                   ? refused(s, STORE_FAILED, "a capture stored a moment ago is missing")
                   : STORE_FAILED;
    }
    group->push_back(c);
    std::vector<int64_t> times;
    int64_t from = 0;
    int64_t to = 0;
    if (run_with_id(s, CAPTURE_CLOCKS_SQL, capture_id, &times) != STORE_OK) {
        return STORE_FAILED;
    }
    if (!usual_clock_span(times, &from, &to)) {
        return STORE_OK;  // alone: no clock says which pass it belongs to
    }
    if (sqlite3_prepare_v2(s->db, OVERLAPPING_CAPTURES_SQL, -1, &st, nullptr) != SQLITE_OK) {
        return failed(s);
    }
    int bad = sqlite3_bind_int64(st, 1, capture_id) | sqlite3_bind_int64(st, 2, from);
    bad |= sqlite3_bind_int64(st, 3, to) | sqlite3_bind_int(st, 4, GROUP_SCAN);
    while (ok && static_cast<int32_t>(group->size()) < cap &&
           (rc = step_read(s, st, bad)) == SQLITE_ROW) {
        ok = take_capture(s, st, &c);
        group->push_back(c);
    }
    sqlite3_finalize(st);
    return ok && (rc == SQLITE_ROW || rc == SQLITE_DONE) ? STORE_OK : STORE_FAILED;
}

// The receptions of one capture of the group, by offset.
int32_t group_receptions(sqlite_store *s, combining_capture *c) {
    sqlite3_stmt *st = nullptr;
    int bad = SQLITE_OK;
    if (select_receptions(s, COPY_READ_COLUMNS, c->id, &st, &bad) != STORE_OK) {
        return STORE_FAILED;
    }
    int rc = SQLITE_ROW;
    int32_t r = STORE_OK;
    while (r == STORE_OK && (rc = step_read(s, st, bad)) == SQLITE_ROW) {
        copied_reception row = copied_row(st);
        r = take_combining_row(&row, &c->receptions, s->error);
    }
    sqlite3_finalize(st);
    return r == STORE_OK && rc == SQLITE_DONE ? STORE_OK : STORE_FAILED;
}

int32_t sqlite_store_combining_group(sqlite_store *s, int64_t capture_id, int32_t cap,
                                     std::vector<combining_capture> *group) {
    group->clear();
    if (group_members(s, capture_id, cap, group) != STORE_OK) {
        return STORE_FAILED;
    }
    order_group(group);
    for (size_t i = 0; group->size() > 1 && i < group->size(); i++) {
        if (group_receptions(s, &(*group)[i]) != STORE_OK) {
            return STORE_FAILED;
        }
    }
    return STORE_OK;
}

// Lets go of each frame that the marks dropped named, each statement
// prepared once for all of them.
int32_t let_go_of(sqlite_store *s, const std::vector<int64_t> &named) {
    int32_t r = STORE_OK;
    for (const char *sql : LET_GO_SQL) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(s->db, sql, -1, &st, nullptr) != SQLITE_OK) {
            return failed(s);
        }
        for (size_t i = 0; r == STORE_OK && i < named.size(); i++) {
            r = step_rebound(s, st, sqlite3_bind_int64(st, 1, named[i]));
        }
        sqlite3_finalize(st);
    }
    return r;
}

// Stores one combined frame and marks its copies.
int32_t add_combined(sqlite_store *s, const combined_frame *c, sqlite3_stmt *mark) {
    int64_t id = 0;
    bool is_new = false;
    if (put_frame(s, &c->frame, &id, &is_new) != STORE_OK ||
        (is_new && holds_telemetry(&c->frame) &&
         add_beacon(s, id, c->frame.content.payload) != STORE_OK)) {
        return STORE_FAILED;
    }
    for (const combined_copy &copy : c->copies) {
        int bad = sqlite3_bind_int64(mark, 1, id);
        bad |= sqlite3_bind_text(mark, 2, copy.bits.c_str(), -1, SQLITE_STATIC);
        bad |= sqlite3_bind_int64(mark, 3, copy.capture_id);
        bad |= sqlite3_bind_int64(mark, 4, copy.offset);
        if (step_rebound(s, mark, bad) != STORE_OK) {
            return STORE_FAILED;
        }
    }
    return STORE_OK;
}

int32_t sqlite_store_put_combined(sqlite_store *s, const int64_t *capture_ids, int32_t n,
                                  const std::vector<combined_frame> *frames) {
    std::vector<int64_t> named;
    for (int32_t i = 0; i < n; i++) {
        if (run_with_id(s, NAMED_BY_CAPTURE_SQL, capture_ids[i], &named) != STORE_OK ||
            run_with_id(s, DROP_MARKS_SQL, capture_ids[i], nullptr) != STORE_OK) {
            return STORE_FAILED;
        }
    }
    if (let_go_of(s, named) != STORE_OK) {
        return STORE_FAILED;
    }
    sqlite3_stmt *mark = nullptr;
    if (sqlite3_prepare_v2(s->db, MARK_COPY_SQL, -1, &mark, nullptr) != SQLITE_OK) {
        return failed(s);
    }
    int32_t r = STORE_OK;
    for (size_t i = 0; r == STORE_OK && i < frames->size(); i++) {
        r = add_combined(s, &(*frames)[i], mark);
    }
    sqlite3_finalize(mark);
    return r;
}

}  // namespace

const store_ops SQLITE_STORE = {
    .open = open_state<sqlite_store, sqlite_store_open>,
    .open_read = open_state<sqlite_store, sqlite_store_open_read>,
    .close = close_state<sqlite_store, sqlite_store_close>,
    .begin = on_state<sqlite_store_begin>::call,
    .begin_read = on_state<sqlite_store_begin_read>::call,
    .commit = on_state<sqlite_store_commit>::call,
    .rollback = on_state<sqlite_store_rollback>::call,
    .find_capture_by_hash = on_state<sqlite_store_find_capture_by_hash>::call,
    .holds_capture_of_size = on_state<sqlite_store_holds_capture_of_size>::call,
    .captures_by_name = on_state<sqlite_store_captures_by_name>::call,
    .put_capture = on_state<sqlite_store_put_capture>::call,
    .add_reception = on_state<sqlite_store_add_reception>::call,
    .flush = on_state<sqlite_store_flush>::call,
    .lacks_repair = on_state<sqlite_store_lacks_repair>::call,
    .redecode = on_state<sqlite_store_redecode>::call,
    .redecode_repair = on_state<sqlite_store_redecode_repair>::call,
    .verify = on_state<sqlite_store_verify>::call,
    .select_beacons = on_state<sqlite_store_select_beacons>::call,
    .summarise = on_state<sqlite_store_summarise>::call,
    .count_failed = on_state<sqlite_store_count_failed>::call,
    .next_beacon = on_state<sqlite_store_next_beacon>::call,
    .combining_group = on_state<sqlite_store_combining_group>::call,
    .put_combined = on_state<sqlite_store_put_combined>::call,
    .read_captures = on_state<sqlite_store_read_captures>::call,
    .read_receptions = on_state<sqlite_store_read_receptions>::call,
    .wait_for_server = on_state<sqlite_store_wait_for_server>::call,
};
