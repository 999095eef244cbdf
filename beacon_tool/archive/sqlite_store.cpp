// The telemetry archive in SQLite, the store of an archive that is a file;
// see archive_store.h for what every store promises.
#include "archive/sqlite_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "archive/sha256.h"
#include "ax25.h"
#include "cli/waits.h"
#include "plot/plot_data.h"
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
    EVP_MD *sha256;            // fetched once: a fetch per frame costs a lock and allocations
    EVP_MD_CTX *frame_digest;  // reused for every frame's digest
    char *error;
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

// ---- The schema, in standard SQL types (BLOB is PostgreSQL's BYTEA).

constexpr char SCHEMA[] =
    "CREATE TABLE captures ("
    " id INTEGER PRIMARY KEY,"
    " name TEXT NOT NULL,"
    " station TEXT NOT NULL,"
    " sha256 TEXT NOT NULL,"
    " size BIGINT NOT NULL,"
    " archived_at TEXT NOT NULL%s);"
    "CREATE INDEX captures_by_content ON captures (station, sha256);"
    "CREATE INDEX captures_by_name ON captures (station, name);"
    "CREATE TABLE frames ("
    " id INTEGER PRIMARY KEY,"
    " digest BLOB NOT NULL UNIQUE,"
    " callsign TEXT NOT NULL,"
    " payload BLOB NOT NULL,"
    " trailer BLOB NOT NULL,"
    " command_id INTEGER,"
    " verdict TEXT NOT NULL CHECK (verdict IN ('ok', 'repaired')));"
    "CREATE TABLE receptions ("
    " id INTEGER PRIMARY KEY,"
    " capture_id INTEGER NOT NULL REFERENCES captures (id),"
    " \"offset\" BIGINT NOT NULL,"
    " length INTEGER NOT NULL,"
    " verdict TEXT NOT NULL,"
    " repaired_bits TEXT,"
    " repair_rejected TEXT,"
    " frame_id INTEGER REFERENCES frames (id),"
    " received BLOB,"
    " UNIQUE (capture_id, \"offset\"));"
    "CREATE INDEX receptions_by_frame ON receptions (frame_id);";

// The integer CurrentTime column beside the beacon's own fields.
constexpr char TIME_SECONDS_COLUMN[] = "cdh_current_time_s";

// The summary's figures as the captures table keeps them: every field of
// its record after the capture's name and bytes (which are name and size).
constexpr int32_t SUMMARY_SKIPPED = 2;

// A summary with a value in every field, whose record shows each field's kind.
void full_summary_fields(out_record *rec, summary_texts *texts) {
    pass_summary full;
    summary_begin(&full);
    full.beacons = 1;
    full.rssi_dbm.count = full.hferr_khz.count = 1;
    for (value_range &r : full.beacon_values) {
        r.count = 1;
    }
    summary_fields(rec, &full, "", texts);
}

// The column type of a summary field's kind.
const char *figure_type(field_kind kind) {
    switch (kind) {
        case field_kind::integer:
            return "BIGINT";
        case field_kind::real:
            return "DOUBLE PRECISION";
        default:
            return "TEXT";
    }
}

// The captures table's columns of the summary, each as ", \"name\" " and then
// its type (with_types) or after: for the schema, the insert and the update.
std::string summary_columns(bool with_types, const char *after) {
    out_record rec;
    summary_texts texts;
    full_summary_fields(&rec, &texts);
    std::string sql;
    for (int32_t i = SUMMARY_SKIPPED; i < rec.count; i++) {
        sql += ", \"";
        sql += rec.fields[i].name;
        sql += "\" ";
        sql += with_types ? figure_type(rec.fields[i].kind) : after;
    }
    return sql;
}

// The statements that write a capture's row, with a column per summary figure.
std::string add_capture_sql() {
    std::string columns = summary_columns(false, "");
    std::string values;
    for (size_t i = 0; i < columns.size(); i++) {
        values += columns[i] == ',' ? ", ?" : "";
    }
    return "INSERT INTO captures (name, station, sha256, size, archived_at" + columns +
           ") VALUES (?, ?, ?, ?, ?" + values + ")";
}

std::string update_capture_sql() {
    return "UPDATE captures SET sha256 = ?, size = ?, archived_at = ?" +
           summary_columns(false, "= ?") + " WHERE id = ?";
}

// Binds one figure of the summary as its column keeps it.
int bind_figure(sqlite3_stmt *st, int i, const out_field &field) {
    switch (field.kind) {
        case field_kind::integer:
            return sqlite3_bind_int64(st, i, field.integer);
        case field_kind::real:
            return sqlite3_bind_double(st, i, field.real);
        case field_kind::text:
            return sqlite3_bind_text(st, i, field.text, -1, SQLITE_STATIC);
        default:
            return sqlite3_bind_null(st, i);
    }
}

// Binds the summary's figures from the i-th parameter on; returns the next
// one. *bad: SQLITE_OK, or some bind's failure.
int bind_summary(sqlite3_stmt *st, int i, const pass_summary *summary, summary_texts *texts,
                 int *bad) {
    out_record rec;
    summary_fields(&rec, summary, "", texts);
    for (int32_t k = SUMMARY_SKIPPED; k < rec.count; k++, i++) {
        *bad |= bind_figure(st, i, rec.fields[k]);
    }
    return i;
}

// SQL type of a beacon field's column: reals as REAL, integers and flags as
// INTEGER, texts and the ISO time as TEXT.
const char *column_type(const beacon_field *field) {
    switch (beacon_field_kind(field)) {
        case beacon_value_kind::real:
            return "DOUBLE PRECISION";
        case beacon_value_kind::flag:
        case beacon_value_kind::integer:
            return "INTEGER";
        case beacon_value_kind::text:
        case beacon_value_kind::time:
            break;
    }
    return "TEXT";
}

// The beacons table: the frame it comes from, CurrentTime in seconds, then
// one column per telemetry field under the field's name.
std::string beacons_schema() {
    std::string sql = "CREATE TABLE beacons (frame_id INTEGER PRIMARY KEY REFERENCES frames (id), ";
    sql += TIME_SECONDS_COLUMN;
    sql += " BIGINT NOT NULL";
    for (const beacon_field &field : BEACON_FIELDS) {
        sql += ", \"";
        sql += field.name;
        sql += "\" ";
        sql += column_type(&field);
    }
    sql += ");CREATE INDEX beacons_by_time ON beacons (";
    sql += TIME_SECONDS_COLUMN;
    sql += ");";
    return sql;
}

std::string add_beacon_sql() {
    std::string sql = "INSERT INTO beacons (frame_id, ";
    sql += TIME_SECONDS_COLUMN;
    std::string values = "?, ?";
    for (const beacon_field &field : BEACON_FIELDS) {
        sql += ", \"";
        sql += field.name;
        sql += "\"";
        values += ", ?";
    }
    return sql + ") VALUES (" + values + ")";
}

// Counts the beacon rows that hold exactly the values bind_beacon binds:
// 1 when the frame's row is as this build decodes its payload.
std::string beacon_matches_sql() {
    std::string sql = "SELECT COUNT(*) FROM beacons WHERE frame_id IS ?1 AND ";
    sql += TIME_SECONDS_COLUMN;
    sql += " IS ?2";
    int i = 3;
    for (const beacon_field &field : BEACON_FIELDS) {
        sql += " AND \"";
        sql += field.name;
        sql += "\" IS ?" + std::to_string(i++);
    }
    return sql;
}

// The statements a run uses, prepared once; ST_ADD_BEACON is built from the
// field table, ST_SELECT_BEACONS for the archive's version.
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

// Texts from the radio are bytes; the archive keeps them as the UTF-8 of
// each byte taken as a Latin-1 character, which is valid text for every
// reader and gives the same string that a JSON record's \u00XX escapes give.
// dst holds twice the text's bytes and a terminator. Returns the length.
int32_t utf8_of_latin1(char *dst, const char *text) {
    int32_t n = 0;
    for (const char *p = text; *p != '\0'; p++) {
        n = static_cast<int32_t>(textfmt::put_utf8_of_latin1(dst + n, static_cast<uint8_t>(*p)) -
                                 dst);
    }
    dst[n] = '\0';
    return n;
}

// Room for the UTF-8 of the longest radio text, the 24-byte Sponsor.
constexpr int32_t RADIO_TEXT_UTF8 = 2 * 24 + 1;

// The bytes back from the archive's text; a character beyond Latin-1, which
// the tool never writes, becomes "?". Writes at most cap - 1 bytes and a terminator.
void latin1_of_utf8(char *dst, int32_t cap, const unsigned char *text) {
    int32_t n = 0;
    for (const unsigned char *p = text; p != nullptr && *p != '\0' && n < cap - 1;) {
        if (*p < 0x80) {
            dst[n++] = static_cast<char>(*p++);
            continue;
        }
        int lead = *p;
        uint32_t c = 0;
        int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
        c = static_cast<uint32_t>(lead & (0x3F >> more));
        p++;
        for (int k = 0; k < more && (*p & 0xC0) == 0x80; k++) {
            c = (c << 6) | (*p++ & 0x3F);
        }
        dst[n++] = c <= 0xFF ? static_cast<char>(c) : '?';
    }
    dst[n] = '\0';
}

// Binds a text from the command line; SQLite keeps its own copy.
int bind_text(sqlite3_stmt *st, int i, const char *text) {
    return sqlite3_bind_text(st, i, text, -1, SQLITE_TRANSIENT);
}

// Binds a text from the radio, converted into dst, which must outlive the step.
int bind_radio_text(sqlite3_stmt *st, int i, char *dst, const char *text) {
    return sqlite3_bind_text(st, i, dst, utf8_of_latin1(dst, text), SQLITE_STATIC);
}

// The SHA-256 of a frame's content: the callsign's bytes and a zero, the two
// trailer bytes, the payload. Frames of the same content have one digest
// whatever station heard them, and the index holds 32 bytes, not the payload.
// Uses the store's context, so that a frame costs no fetch and no allocation.
bool frame_digest(sqlite_store *s, const found_frame *f, uint8_t digest[SHA256_DIGEST_LENGTH]) {
    uint8_t trailer[2] = {f->content.rssi, f->content.hferr};
    EVP_MD_CTX *ctx = s->frame_digest;
    return sha256_start(ctx, s->sha256) &&
           EVP_DigestUpdate(ctx, f->callsign, strlen(f->callsign) + 1) == 1 &&
           EVP_DigestUpdate(ctx, trailer, sizeof trailer) == 1 &&
           EVP_DigestUpdate(ctx, f->content.payload, static_cast<size_t>(f->content.payload_len)) ==
               1 &&
           EVP_DigestFinal_ex(ctx, digest, nullptr) == 1;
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

// Binds a beacon field's value as its column keeps it; text is room for a
// text field's UTF-8 or a time's ISO text, which must outlive the step.
int bind_beacon_field(sqlite3_stmt *st, int i, const beacon_record *b, const beacon_field *field,
                      char *text) {
    switch (beacon_field_kind(field)) {
        case beacon_value_kind::text:
            return bind_radio_text(st, i, text, beacon_field_text(b, field));
        case beacon_value_kind::flag:
        case beacon_value_kind::integer:
            return sqlite3_bind_int64(st, i, beacon_field_integer(b, field));
        case beacon_value_kind::real:
            return sqlite3_bind_double(st, i, beacon_field_real(b, field));
        case beacon_value_kind::time:
            break;
    }
    if (format_iso_utc(text, beacon_field_integer(b, field)) == 0) {
        return sqlite3_bind_text(st, i, text, -1, SQLITE_STATIC);
    }
    return sqlite3_bind_null(st, i);
}

// The CurrentTime field of the table, for the integer column.
const beacon_field *current_time_field() {
    for (const beacon_field &field : BEACON_FIELDS) {
        if (beacon_field_kind(&field) == beacon_value_kind::time) {
            return &field;
        }
    }
    return nullptr;
}

// Room for the texts of a beacon's row while its statement runs.
using beacon_texts = char[BEACON_FIELD_COUNT][RADIO_TEXT_UTF8];
static_assert(RADIO_TEXT_UTF8 >= ISO_TIME_SIZE);

// Binds the row of a beacon, a payload that holds every field, in the order
// of the insert: frame, CurrentTime in seconds, each field. Returns the OR
// of the binds' results.
int bind_beacon(sqlite3_stmt *st, int64_t frame_id, const uint8_t *payload, beacon_texts *texts) {
    beacon_record b;
    fill_beacon_record(&b, payload);
    int bad = sqlite3_bind_int64(st, 1, frame_id);
    bad |= sqlite3_bind_int64(st, 2, beacon_field_integer(&b, current_time_field()));
    for (int32_t i = 0; i < BEACON_FIELD_COUNT; i++) {
        bad |=
            bind_beacon_field(st, i + 3, &b, &BEACON_FIELDS[static_cast<size_t>(i)], (*texts)[i]);
    }
    return bad;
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

// The verdicts a frame is stored with.
constexpr frame_verdict FRAME_VERDICTS[] = {frame_verdict::ok, frame_verdict::repaired,
                                            frame_verdict::combined};

// The verdicts a reception is stored with.
constexpr frame_verdict VERDICTS[] = {frame_verdict::ok, frame_verdict::repaired,
                                      frame_verdict::crc_mismatch, frame_verdict::bad_length,
                                      frame_verdict::combined};

// The verdict a reception is stored with, by its name; false when unknown.
bool verdict_by_name(const char *name, frame_verdict *v) {
    for (frame_verdict known : VERDICTS) {
        if (strcmp(name, verdict_name(known)) == 0) {
            *v = known;
            return true;
        }
    }
    return false;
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
        r = refused(s, STORE_FAILED, "damaged archive: a frame's verdict is unknown");
        for (frame_verdict v : FRAME_VERDICTS) {
            if (strcmp(verdict, verdict_name(v)) == 0) {
                *was = v;
                r = STORE_OK;
            }
        }
    }
    sqlite3_reset(st);
    return r;
}

// Stores the content of a frame that passed its check (or was combined),
// once: a content heard before keeps its row, whose verdict becomes this
// one's when it ranks higher. *id: the frame's row; *is_new: it was added now.
int32_t put_frame(sqlite_store *s, const found_frame *f, int64_t *id, bool *is_new) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    if (!frame_digest(s, f, digest)) {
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

// repaired_bits as a JSON array ("[1234]"), as the records write it.
void repaired_bits_text(char *dst, size_t cap, const found_frame *f) {
    size_t n = static_cast<size_t>(snprintf(dst, cap, "["));
    for (int32_t i = 0; i < f->repaired_count && n < cap; i++) {
        n += static_cast<size_t>(
            snprintf(dst + n, cap - n, "%s%d", i > 0 ? "," : "", f->repaired_bits[i]));
    }
    if (n < cap) {
        snprintf(dst + n, cap - n, "]");
    }
}

// Room for repaired_bits as text.
constexpr size_t REPAIRED_BITS_TEXT = 64;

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

// How the capture's reception at this offset stands: not stored; stored by
// a decoding without --repair, with a frame or without one (which a repair
// may give); or stored with --repair, for good.
enum class stored_as { none, unrepaired, unrepaired_failure, settled };

int32_t reception_stored(sqlite_store *s, int64_t capture_id, int64_t offset, stored_as *as) {
    sqlite3_stmt *st = s->statements[ST_FIND_RECEPTION];
    int bad = sqlite3_bind_int64(st, 1, capture_id);
    int rc = step_read(s, st, bad | sqlite3_bind_int64(st, 2, offset));
    *as = rc == SQLITE_ROW ? stored_as::settled : stored_as::none;
    int32_t r = rc == SQLITE_ROW || rc == SQLITE_DONE ? STORE_OK : STORE_FAILED;
    if (rc == SQLITE_ROW && !column_holds(s, st, 1, SQLITE_TEXT)) {
        r = STORE_FAILED;
    } else if (rc == SQLITE_ROW && sqlite3_column_int(st, 0) != 0) {
        auto verdict = reinterpret_cast<const char *>(sqlite3_column_text(st, 1));
        bool failed_check =
            strcmp(verdict, "crc_mismatch") == 0 || strcmp(verdict, "bad_length") == 0;
        *as = failed_check ? stored_as::unrepaired_failure : stored_as::unrepaired;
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

// Every reception of a beacon with its station and capture: questions per
// station without a join of three tables.
constexpr char BEACON_RECEPTIONS_VIEW[] =
    "CREATE VIEW beacon_receptions AS SELECT b.*, c.station AS station, c.name AS capture,"
    " r.\"offset\" AS \"offset\", r.verdict AS verdict"
    " FROM beacons b JOIN receptions r ON r.frame_id = b.frame_id"
    " JOIN captures c ON c.id = r.capture_id;";

// From version 3 on, frames may be combined from the failed copies of
// several stations: `frames` takes the verdict `combined` (its check
// constraint is one SQLite cannot alter, so the table is built anew under the
// same name, ids kept), each failed reception names the combined frame it
// helped give and the bits that frame overrules in it, and the view shows a
// combined frame's copies with their station and the verdict `combined`.
// legacy_alter_table keeps the other tables' references to `frames` as they
// are while it is renamed; the user's indexes and triggers on it are made
// again by upgrade(). Only the copies of combined frames are indexed by
// the frame: a capture of a million failed receptions adds no entry.
constexpr char COMBINED_FRAMES[] =
    "PRAGMA legacy_alter_table = ON;"
    "ALTER TABLE frames RENAME TO frames_v2;"
    "CREATE TABLE frames ("
    " id INTEGER PRIMARY KEY,"
    " digest BLOB NOT NULL UNIQUE,"
    " callsign TEXT NOT NULL,"
    " payload BLOB NOT NULL,"
    " trailer BLOB NOT NULL,"
    " command_id INTEGER,"
    " verdict TEXT NOT NULL CHECK (verdict IN ('ok', 'repaired', 'combined')));"
    "INSERT INTO frames SELECT * FROM frames_v2;"
    "DROP TABLE frames_v2;"
    "PRAGMA legacy_alter_table = OFF;"
    "ALTER TABLE receptions ADD COLUMN combined_frame_id INTEGER REFERENCES frames (id);"
    "ALTER TABLE receptions ADD COLUMN combined_bits TEXT;"
    "CREATE INDEX receptions_by_combined ON receptions (combined_frame_id)"
    " WHERE combined_frame_id IS NOT NULL;"
    "DROP VIEW beacon_receptions;"
    "CREATE VIEW beacon_receptions AS SELECT b.*, c.station AS station, c.name AS capture,"
    " r.\"offset\" AS \"offset\","
    " CASE WHEN r.frame_id = b.frame_id THEN r.verdict ELSE 'combined' END AS verdict"
    " FROM beacons b JOIN receptions r"
    " ON r.frame_id = b.frame_id OR r.combined_frame_id = b.frame_id"
    " JOIN captures c ON c.id = r.capture_id;";

// The step from each schema version to the next (index 0: from 1 to 2). An
// upgrade runs the steps from the archive's version on, oldest first, and
// then sets the application id and the version, all in one transaction.
constexpr const char *MIGRATIONS[] = {
    BEACON_RECEPTIONS_VIEW,
    COMBINED_FRAMES,
};
static_assert(std::size(MIGRATIONS) == STORE_SCHEMA_VERSION - 1);

// The whole schema of a version as a new archive of that version holds it:
// the tables and indexes of version 1, built from the summary's figures and
// the field table, and every later step.
std::string schema_sql(int64_t version) {
    char captures[sizeof SCHEMA + 2048];
    snprintf(captures, sizeof captures, SCHEMA, summary_columns(true, "").c_str());
    std::string sql = std::string(captures) + beacons_schema();
    for (int64_t v = 1; v < version; v++) {
        sql += MIGRATIONS[v - 1];
    }
    return sql;
}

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
            sql += MIGRATIONS[v - 1];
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

std::string select_beacons_sql(int64_t version, int32_t stations);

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
    s->sha256 = sha256_fetch();
    s->frame_digest = EVP_MD_CTX_new();
    if (s->sha256 == nullptr || s->frame_digest == nullptr) {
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
    EVP_MD_CTX_free(s->frame_digest);
    s->frame_digest = nullptr;
    EVP_MD_free(s->sha256);
    s->sha256 = nullptr;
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
    bool repairs =
        (as == stored_as::unrepaired || as == stored_as::unrepaired_failure) && f->with_repair;
    if (as != stored_as::none && !repairs) {
        return STORE_OK;
    }
    int64_t frame_id = 0;
    out->has_frame = f->verdict == frame_verdict::ok || f->verdict == frame_verdict::repaired;
    out->added = as == stored_as::none || (as == stored_as::unrepaired_failure && out->has_frame);
    if (out->has_frame && put_frame(s, f, &frame_id, &out->new_frame) != STORE_OK) {
        return STORE_FAILED;
    }
    if (out->new_frame && holds_telemetry(f)) {
        out->new_beacon = true;
        if (add_beacon(s, frame_id, f->content.payload) != STORE_OK) {
            return STORE_FAILED;
        }
    }
    if (repairs) {
        return repair_reception_row(s, capture_id, f, frame_id);
    }
    return add_reception_row(s, capture_id, f, frame_id, raw, raw_length);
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

// A failed reception stored without --repair that one flipped bit repairs:
// its place and its run as received, and why its pass rejects the repair
// (null: the repair is kept).
struct repair_to_apply {
    int64_t offset;
    std::vector<uint8_t> received;
    const char *rejected;
};

// Notes a reception's content in the capture's pass, as the repairing finder
// notes every frame it delivers.
void remember_content(pass_memory *pass, const char *callsign, const uint8_t *payload,
                      int32_t len) {
    if (is_complete_beacon(payload, len)) {
        remember_beacon(pass, callsign, payload, len);
    }
}

// Prepares the selection of columns of a capture's receptions (r) and their
// frames (f), in the order they were received; *bad: the bind's result.
int32_t select_receptions(sqlite_store *s, const char *columns, int64_t capture_id,
                          sqlite3_stmt **st, int *bad) {
    std::string sql = std::string("SELECT ") + columns +
                      " FROM receptions r LEFT JOIN frames f ON f.id = r.frame_id"
                      " WHERE r.capture_id = ? ORDER BY r.\"offset\"";
    if (sqlite3_prepare_v2(s->db, sql.c_str(), -1, st, nullptr) != SQLITE_OK) {
        return failed(s);
    }
    *bad = sqlite3_bind_int64(*st, 1, capture_id);
    return STORE_OK;
}

// Walks a capture's receptions in the order they were received, with the
// pass as the repairing finder builds it, and lists the repairs that the
// receptions stored without --repair are owed: each judged against the
// beacons before it, as a decoding of the capture with --repair judges it.
int32_t plan_repairs(sqlite_store *s, int64_t capture_id, std::vector<repair_to_apply> *plan) {
    sqlite3_stmt *st = nullptr;
    int bad = SQLITE_OK;
    if (select_receptions(
            s, "r.\"offset\", r.repaired_bits IS NULL, r.received, f.callsign, f.payload",
            capture_id, &st, &bad) != STORE_OK) {
        return STORE_FAILED;
    }
    auto pass = std::make_unique<pass_memory>();
    *pass = {};
    int rc = SQLITE_ROW;
    int32_t r = STORE_OK;
    while (r == STORE_OK && (rc = step_read(s, st, bad)) == SQLITE_ROW) {
        if (sqlite3_column_type(st, 3) != SQLITE_NULL) {
            if (!column_holds(s, st, 3, SQLITE_TEXT) || !column_holds(s, st, 4, SQLITE_BLOB)) {
                r = STORE_FAILED;
                break;
            }
            char callsign[7];
            latin1_of_utf8(callsign, sizeof callsign, sqlite3_column_text(st, 3));
            remember_content(pass.get(), callsign,
                             static_cast<const uint8_t *>(sqlite3_column_blob(st, 4)),
                             sqlite3_column_bytes(st, 4));
            continue;
        }
        if (!column_holds(s, st, 2, SQLITE_BLOB) ||
            sqlite3_column_bytes(st, 2) > AX25_FRAME_BUFFER_SIZE) {
            r = refused(s, STORE_FAILED, "damaged archive: a failed reception's run is missing");
            break;
        }
        auto run = static_cast<const uint8_t *>(sqlite3_column_blob(st, 2));
        int32_t length = sqlite3_column_bytes(st, 2);
        frame_content content;
        frame_content fixed;
        uint8_t repaired[AX25_FRAME_BUFFER_SIZE];
        int32_t repaired_length = length;
        int32_t bit = -1;
        bool failed_check =
            decode_frame_content(&content, run, length) == frame_verdict::crc_mismatch;
        if (sqlite3_column_int(st, 1) != 0 && failed_check &&
            repair_ax25_frame(repaired, &repaired_length, &bit, &fixed, run, length) ==
                REPAIR_DONE) {
            const char *rejected = pass_rejects(pass.get(), &fixed);
            plan->push_back({sqlite3_column_int64(st, 0), {run, run + length}, rejected});
            content = rejected == nullptr ? fixed : content;
        }
        char callsign[sizeof content.callsign + 1];
        textfmt::callsign_text(callsign, content.callsign);
        remember_content(pass.get(), callsign, content.payload, content.payload_len);
    }
    if (r == STORE_OK && rc != SQLITE_DONE) {
        r = STORE_FAILED;
    }
    sqlite3_finalize(st);
    return r;
}

// Stores one planned repair as a decoding with --repair stores it: a kept
// repair as a repaired reception with its frame (and beacon, when new), a
// rejected one as the failure it was, with the reason.
int32_t apply_repair(sqlite_store *s, int64_t capture_id, const repair_to_apply *a) {
    const uint8_t *run = a->received.data();
    auto length = static_cast<int32_t>(a->received.size());
    found_frame f;
    decode_found_frame(&f, run, length, a->offset);
    f.with_repair = true;
    f.repair_rejected = a->rejected;
    if (a->rejected == nullptr) {
        uint8_t repaired[AX25_FRAME_BUFFER_SIZE];
        repair_find found = {};
        found.verdict = frame_verdict::repaired;
        repair_ax25_frame(repaired, &found.length, &found.repaired_bit, &f.content, run, length);
        take_repaired_frame(&f, &found, a->offset);
    }
    reception_outcome out;
    return sqlite_store_add_reception(s, capture_id, &f, run, length, true, &out);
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

// What --verify counts while it reads the frames.
struct verify_state {
    sqlite3_stmt *match;  // beacon_matches_sql
    FILE *report;
    const char *prefix;
    int64_t mismatches;
    int64_t beacon_rows;  // rows of beacon frames found, matching or not
};

void mismatch(verify_state *v, int64_t frame_id, const char *what) {
    fprintf(v->report, "%s: frame %lld: %s\n", v->prefix, static_cast<long long>(frame_id), what);
    v->mismatches++;
}

// Holds a beacon frame's row to what its payload decodes to.
int32_t verify_beacon(sqlite_store *s, verify_state *v, int64_t id, const uint8_t *payload) {
    beacon_texts texts;
    int rc = step_read(s, v->match, bind_beacon(v->match, id, payload, &texts));
    int64_t matching = rc == SQLITE_ROW ? sqlite3_column_int64(v->match, 0) : 0;
    sqlite3_reset(v->match);
    if (rc != SQLITE_ROW) {
        return STORE_FAILED;
    }
    if (matching > 0) {
        v->beacon_rows++;
        return STORE_OK;
    }
    std::string exists = "SELECT COUNT(*) FROM beacons WHERE frame_id = " + std::to_string(id);
    int64_t rows = 0;
    if (query_integer(s, exists.c_str(), &rows) != STORE_OK) {
        return STORE_FAILED;
    }
    v->beacon_rows += rows;
    mismatch(v, id,
             rows > 0 ? "its beacon row holds other values than its payload decodes to"
                      : "its beacon row is missing");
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
    int len = sqlite3_column_bytes(st, 3);
    if (len > AX25_MAX_PAYLOAD || sqlite3_column_bytes(st, 4) != 2) {
        mismatch(v, id, "its payload or trailer has a length no frame has");
        return STORE_OK;
    }
    found_frame f = {};
    latin1_of_utf8(f.callsign, sizeof f.callsign, sqlite3_column_text(st, 2));
    f.content.payload_len = len;
    memcpy(f.content.payload, sqlite3_column_blob(st, 3), static_cast<size_t>(len));
    auto trailer = static_cast<const uint8_t *>(sqlite3_column_blob(st, 4));
    f.content.rssi = trailer[0];
    f.content.hferr = trailer[1];
    uint8_t digest[SHA256_DIGEST_LENGTH];
    if (!frame_digest(s, &f, digest)) {
        return refused(s, STORE_FAILED, "SHA-256 failed");
    }
    if (sqlite3_column_bytes(st, 1) != SHA256_DIGEST_LENGTH ||
        memcmp(sqlite3_column_blob(st, 1), digest, SHA256_DIGEST_LENGTH) != 0) {
        mismatch(v, id, "its digest is not that of its content");
    }
    bool beacon = len >= 2 && read_command_id(f.content.payload) == BEACON_COMMAND_ID &&
                  is_complete_beacon(f.content.payload, len);
    return beacon ? verify_beacon(s, v, id, f.content.payload) : STORE_OK;
}

int32_t sqlite_store_verify(sqlite_store *s, FILE *report, const char *prefix,
                            int64_t *mismatches) {
    verify_state v = {nullptr, report, prefix, 0, 0};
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
        (r = query_integer(s, "SELECT COUNT(*) FROM beacons", &rows)) == STORE_OK &&
        rows > v.beacon_rows) {
        fprintf(report, "%s: %lld beacon rows belong to no beacon frame\n", prefix,
                static_cast<long long>(rows - v.beacon_rows));
        v.mismatches++;
    }
    sqlite3_finalize(v.match);
    sqlite3_finalize(frames);
    *mismatches = v.mismatches;
    return r;
}

// "c.station IN (?3, ?4, ...)": the stations asked for, bound after the
// window's two ends.
std::string stations_in(int32_t count) {
    std::string sql = "c.station IN (";
    for (int32_t i = 0; i < count; i++) {
        sql += (i > 0 ? ", ?" : "?") + std::to_string(i + 3);
    }
    return sql + ")";
}

// The receptions q of frame f by column (frame_id; from version 3 on,
// combined_frame_id for its copies), at the stations asked for if any.
std::string receptions_of_frame(const char *column, int32_t stations) {
    std::string sql = " FROM receptions q";
    sql += stations > 0 ? " JOIN captures c ON c.id = q.capture_id" : "";
    sql += std::string(" WHERE q.") + column + " = f.id";
    return stations > 0 ? sql + " AND " + stations_in(stations) : sql;
}

std::string first_offset_sql(const char *column, int32_t stations) {
    return "(SELECT r.\"offset\" FROM receptions r WHERE r.id = (SELECT MIN(q.id)" +
           receptions_of_frame(column, stations) + "))";
}

// The window's beacons (heard at the stations asked for, if any) with the
// offset of their first reception there, or for a combined frame of its
// first copy.
std::string select_beacons_sql(int64_t version, int32_t stations) {
    bool copies = version >= 3;
    std::string offset = first_offset_sql("frame_id", stations);
    if (copies) {
        offset =
            "COALESCE(" + offset + ", " + first_offset_sql("combined_frame_id", stations) + ")";
    }
    std::string sql = "SELECT f.callsign, f.payload, f.trailer, f.verdict, " + offset +
                      " FROM beacons b JOIN frames f ON f.id = b.frame_id"
                      " WHERE b.cdh_current_time_s BETWEEN ?1 AND ?2";
    if (stations > 0) {
        sql += " AND (EXISTS (SELECT 1" + receptions_of_frame("frame_id", stations) + ")";
        if (copies) {
            sql +=
                " OR EXISTS (SELECT 1" + receptions_of_frame("combined_frame_id", stations) + ")";
        }
        sql += ")";
    }
    return sql + " ORDER BY b.cdh_current_time_s, b.frame_id";
}

// The receptions of a window, as r, with its capture c, its frame f and the
// frame's beacon b (NULL where there is none): a beacon's by its time, any
// other with its capture when that capture has a beacon in the window.
std::string window_receptions_sql(const store_window *w) {
    std::string sql =
        " FROM receptions r JOIN captures c ON c.id = r.capture_id"
        " LEFT JOIN frames f ON f.id = r.frame_id"
        " LEFT JOIN beacons b ON b.frame_id = r.frame_id WHERE 1";
    if (w->station_count > 0) {
        sql += " AND " + stations_in(w->station_count);
    }
    if (!w->whole) {
        sql +=
            " AND CASE WHEN b.frame_id IS NOT NULL THEN b.cdh_current_time_s BETWEEN ?1 AND ?2"
            " ELSE r.capture_id IN (SELECT q.capture_id FROM receptions q JOIN beacons p"
            " ON p.frame_id = q.frame_id WHERE p.cdh_current_time_s BETWEEN ?1 AND ?2) END";
    }
    return sql;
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

// Counts one reception (verdict, repair_rejected, callsign, payload,
// trailer, station) in the summary, as the capture's summary counted its
// frame, and keeps its beacon in heard unless that is null.
int32_t summarise_reception(sqlite_store *s, sqlite3_stmt *st, pass_summary *out,
                            std::vector<heard_beacon> *heard) {
    found_frame f = {};
    if (!column_holds(s, st, 0, SQLITE_TEXT)) {
        return STORE_FAILED;
    }
    if (!verdict_by_name(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)), &f.verdict)) {
        return refused(s, STORE_FAILED, "damaged archive: a reception's verdict is unknown");
    }
    f.repair_rejected = sqlite3_column_type(st, 1) == SQLITE_NULL ? nullptr : "rejected";
    bool passed = f.verdict == frame_verdict::ok || f.verdict == frame_verdict::repaired ||
                  f.verdict == frame_verdict::combined;
    if (passed && (!column_holds(s, st, 2, SQLITE_TEXT) || !column_holds(s, st, 3, SQLITE_BLOB) ||
                   !column_holds(s, st, 4, SQLITE_BLOB))) {
        return STORE_FAILED;
    }
    if (passed) {
        int len = sqlite3_column_bytes(st, 3);
        f.content.payload_len = len < AX25_MAX_PAYLOAD ? len : AX25_MAX_PAYLOAD;
        memcpy(f.content.payload, sqlite3_column_blob(st, 3),
               static_cast<size_t>(f.content.payload_len));
        auto trailer = static_cast<const uint8_t *>(sqlite3_column_blob(st, 4));
        bool two = sqlite3_column_bytes(st, 4) == 2;
        f.content.rssi = two ? trailer[0] : 0;
        f.content.hferr = two ? trailer[1] : 0;
        snprintf(f.callsign, sizeof f.callsign, "%s",
                 reinterpret_cast<const char *>(sqlite3_column_text(st, 2)));
    }
    summary_add_frame(out, &f);
    if (heard != nullptr && passed && f.verdict != frame_verdict::combined) {
        if (!column_holds(s, st, 5, SQLITE_TEXT)) {
            return STORE_FAILED;
        }
        keep_heard_beacon(heard, &f, reinterpret_cast<const char *>(sqlite3_column_text(st, 5)));
    }
    return STORE_OK;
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

// The frames combined from the window's receptions, each once, as the rows
// summarise_reception counts (a frame of several stations' copies is heard
// at none of them alone: its station is NULL).
std::string combined_in_window_sql(const store_window *w) {
    return "SELECT 'combined', NULL, k.callsign, k.payload, k.trailer, NULL"
           " FROM frames k WHERE k.verdict = 'combined' AND k.id IN"
           " (SELECT r.combined_frame_id" +
           window_receptions_sql(w) + ") ORDER BY k.id";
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
    std::string sql =
        "SELECT r.verdict, r.repair_rejected, f.callsign, f.payload, f.trailer, c.station" +
        window_receptions_sql(w) + " ORDER BY r.id";
    int32_t r = summarise_rows(s, sql, w, out, heard);
    if (r == STORE_OK && s->version >= 3) {
        r = summarise_rows(s, combined_in_window_sql(w), w, out, heard);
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
    f->verdict = frame_verdict::repaired;
    for (frame_verdict v : FRAME_VERDICTS) {
        f->verdict = strcmp(verdict, verdict_name(v)) == 0 ? v : f->verdict;
    }
    f->offset = sqlite3_column_int64(st, 4);
    return 1;
}

// A capture's figures counted again from its receptions in the order they
// were received, as a decoding counts its frames; its bytes and the bytes
// discarded between its frames stay as stored.
int32_t summarise_capture_again(sqlite_store *s, int64_t capture_id) {
    sqlite3_stmt *st = nullptr;
    int bad = SQLITE_OK;
    if (select_receptions(s, "r.verdict, r.repair_rejected, f.callsign, f.payload, f.trailer",
                          capture_id, &st, &bad) != STORE_OK) {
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
    std::string update =
        "UPDATE captures SET " + summary_columns(false, "= ?").substr(2) + " WHERE id = " + id;
    if (sqlite3_prepare_v2(s->db, update.c_str(), -1, &st, nullptr) != SQLITE_OK) {
        return failed(s);
    }
    summary_texts texts;
    bad = SQLITE_OK;
    bind_summary(st, 1, &summary, &texts, &bad);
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
        std::vector<repair_to_apply> plan;
        if (plan_repairs(s, id, &plan) != STORE_OK) {
            return STORE_FAILED;
        }
        for (const repair_to_apply &a : plan) {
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
// and the frames combined from them.

// The receptions of beacons a group's lookup looks at, at most: what keeps
// a capture whose clocks span years (a satellite's clock gone wrong, or a
// hostile capture) from costing a look at the whole archive.
constexpr int32_t GROUP_SCAN = 100000;

// The clocks of the beacons capture ?1 received.
constexpr char CAPTURE_CLOCKS[] =
    "SELECT b.cdh_current_time_s FROM receptions r JOIN beacons b ON b.frame_id = r.frame_id"
    " WHERE r.capture_id = ?1";

// The captures that received a beacon whose clock lies in [?2, ?3] (capture
// ?1 left out), among the first receptions of such beacons, by sha256.
constexpr char OVERLAPPING_CAPTURES[] =
    "SELECT DISTINCT c.id, c.sha256 FROM (SELECT r.capture_id FROM beacons b"
    " JOIN receptions r ON r.frame_id = b.frame_id"
    " WHERE b.cdh_current_time_s BETWEEN ?2 AND ?3 LIMIT ?4) AS heard"
    " JOIN captures c ON c.id = heard.capture_id WHERE c.id <> ?1 ORDER BY c.sha256, c.id";

int32_t run_with_id(sqlite_store *s, const char *sql, int64_t id, std::vector<int64_t> *ids);

// The span [*from, *to] of a capture's clocks, those far off (as a sheet
// judges them) left out; *any: false when it received no beacon.
int32_t clock_span(sqlite_store *s, int64_t capture_id, int64_t *from, int64_t *to, bool *any) {
    std::vector<int64_t> times;
    *any = false;
    if (run_with_id(s, CAPTURE_CLOCKS, capture_id, &times) != STORE_OK) {
        return STORE_FAILED;
    }
    int64_t lo = 0;
    int64_t hi = 0;
    usual_clocks(times, &lo, &hi);
    for (int64_t t : times) {
        if (t >= lo && t <= hi) {
            *from = *any ? std::min(*from, t) : t;
            *to = *any ? std::max(*to, t) : t;
            *any = true;
        }
    }
    return STORE_OK;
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
    int64_t from = 0;
    int64_t to = 0;
    bool any = false;
    if (clock_span(s, capture_id, &from, &to, &any) != STORE_OK) {
        return STORE_FAILED;
    }
    if (!any) {
        return STORE_OK;  // alone: no clock says which pass it belongs to
    }
    if (sqlite3_prepare_v2(s->db, OVERLAPPING_CAPTURES, -1, &st, nullptr) != SQLITE_OK) {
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

// One reception (verdict, repaired_bits, received, callsign, payload,
// trailer, offset, length) as the combining reads it; false on a damaged row (the
// store's error says why). A row rejected on length is left out.
bool take_reception(sqlite_store *s, sqlite3_stmt *st, std::vector<stored_reception> *out) {
    stored_reception r = {};
    if (!column_holds(s, st, 0, SQLITE_TEXT) || !column_holds(s, st, 6, SQLITE_INTEGER)) {
        return false;
    }
    if (!verdict_by_name(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)), &r.verdict)) {
        refused(s, STORE_FAILED, "damaged archive: a reception's verdict is unknown");
        return false;
    }
    if (r.verdict == frame_verdict::bad_length || r.verdict == frame_verdict::combined) {
        return true;
    }
    r.offset = sqlite3_column_int64(st, 6);
    r.repaired_bit = -1;
    bool has_frame = r.verdict == frame_verdict::ok || r.verdict == frame_verdict::repaired;
    if (r.verdict != frame_verdict::ok) {
        if (!column_holds(s, st, 2, SQLITE_BLOB) ||
            sqlite3_column_bytes(st, 2) > AX25_FRAME_BUFFER_SIZE) {
            refused(s, STORE_FAILED, "damaged archive: a failed reception's run is missing");
            return false;
        }
        auto run = static_cast<const uint8_t *>(sqlite3_column_blob(st, 2));
        // A repaired frame cut at a closing flag that a flipped bit hid is
        // shorter than its run: its copies are matched on the frame.
        int32_t length = std::min(sqlite3_column_bytes(st, 2), sqlite3_column_int(st, 7));
        r.received.assign(run, run + std::max(length, 0));
    }
    if (r.verdict == frame_verdict::repaired) {
        auto bits = reinterpret_cast<const char *>(sqlite3_column_text(st, 1));
        if (bits == nullptr || sscanf(bits, "[%d", &r.repaired_bit) != 1 || r.repaired_bit < 0 ||
            r.repaired_bit >= 8 * static_cast<int32_t>(r.received.size())) {
            refused(s, STORE_FAILED, "damaged archive: a repaired reception names no bit");
            return false;
        }
    }
    if (has_frame) {
        if (!column_holds(s, st, 3, SQLITE_TEXT) || !column_holds(s, st, 4, SQLITE_BLOB) ||
            !column_holds(s, st, 5, SQLITE_BLOB)) {
            return false;
        }
        if (sqlite3_column_bytes(st, 5) != 2 || sqlite3_column_bytes(st, 4) > AX25_MAX_PAYLOAD) {
            refused(s, STORE_FAILED, "damaged archive: a frame's content is malformed");
            return false;
        }
        latin1_of_utf8(r.callsign, sizeof r.callsign, sqlite3_column_text(st, 3));
        auto payload = static_cast<const uint8_t *>(sqlite3_column_blob(st, 4));
        r.payload.assign(payload, payload + sqlite3_column_bytes(st, 4));
        memcpy(r.trailer, sqlite3_column_blob(st, 5), 2);
    }
    out->push_back(std::move(r));
    return true;
}

// The receptions of one capture of the group, by offset.
int32_t group_receptions(sqlite_store *s, combining_capture *c) {
    sqlite3_stmt *st = nullptr;
    int bad = SQLITE_OK;
    if (select_receptions(s,
                          "r.verdict, r.repaired_bits, r.received, f.callsign, f.payload,"
                          " f.trailer, r.\"offset\", r.length",
                          c->id, &st, &bad) != STORE_OK) {
        return STORE_FAILED;
    }
    int rc = SQLITE_ROW;
    bool ok = true;
    while (ok && (rc = step_read(s, st, bad)) == SQLITE_ROW) {
        ok = take_reception(s, st, &c->receptions);
    }
    sqlite3_finalize(st);
    return ok && rc == SQLITE_DONE ? STORE_OK : STORE_FAILED;
}

int32_t sqlite_store_combining_group(sqlite_store *s, int64_t capture_id, int32_t cap,
                                     std::vector<combining_capture> *group) {
    group->clear();
    if (group_members(s, capture_id, cap, group) != STORE_OK) {
        return STORE_FAILED;
    }
    std::sort(group->begin(), group->end(),
              [](const combining_capture &a, const combining_capture &b) {
                  int order = strcmp(a.sha256, b.sha256);
                  return order != 0 ? order < 0 : a.id < b.id;
              });
    for (size_t i = 0; group->size() > 1 && i < group->size(); i++) {
        if (group_receptions(s, &(*group)[i]) != STORE_OK) {
            return STORE_FAILED;
        }
    }
    return STORE_OK;
}

// Runs sql with one integer bound, collecting the first column of its rows
// into *ids (when not null).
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

// Drops the marks of a capture's receptions, noting the frames they named.
int32_t drop_marks(sqlite_store *s, int64_t capture_id, std::vector<int64_t> *named) {
    if (run_with_id(s,
                    "SELECT DISTINCT combined_frame_id FROM receptions WHERE capture_id = ?"
                    " AND combined_frame_id IS NOT NULL",
                    capture_id, named) != STORE_OK) {
        return STORE_FAILED;
    }
    return run_with_id(s,
                       "UPDATE receptions SET combined_frame_id = NULL, combined_bits = NULL"
                       " WHERE capture_id = ? AND combined_frame_id IS NOT NULL",
                       capture_id, nullptr);
}

// What becomes of a combined frame that no copy names any more: a repair's
// frame is `repaired` again, any other goes with its beacon row. A frame
// some copy still names, or one received whole, stays.
// Each in parentheses, so that its literals running on over lines are not
// taken for a comma left out.
constexpr const char *LET_GO[] = {
    ("UPDATE frames SET verdict = 'repaired' WHERE id = ?1 AND verdict = 'combined'"
     " AND NOT EXISTS (SELECT 1 FROM receptions WHERE combined_frame_id = ?1)"
     " AND EXISTS (SELECT 1 FROM receptions WHERE frame_id = ?1)"),
    ("DELETE FROM beacons WHERE frame_id = ?1 AND EXISTS (SELECT 1 FROM frames"
     " WHERE id = ?1 AND verdict = 'combined')"
     " AND NOT EXISTS (SELECT 1 FROM receptions WHERE combined_frame_id = ?1)"),
    ("DELETE FROM frames WHERE id = ?1 AND verdict = 'combined'"
     " AND NOT EXISTS (SELECT 1 FROM receptions WHERE combined_frame_id = ?1)"),
};

// Lets go of each frame that the marks dropped named, each statement
// prepared once for all of them.
int32_t let_go_of(sqlite_store *s, const std::vector<int64_t> &named) {
    int32_t r = STORE_OK;
    for (const char *sql : LET_GO) {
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
        if (drop_marks(s, capture_ids[i], &named) != STORE_OK) {
            return STORE_FAILED;
        }
    }
    if (let_go_of(s, named) != STORE_OK) {
        return STORE_FAILED;
    }
    sqlite3_stmt *mark = nullptr;
    if (sqlite3_prepare_v2(s->db,
                           "UPDATE receptions SET combined_frame_id = ?, combined_bits = ?"
                           " WHERE capture_id = ? AND \"offset\" = ?",
                           -1, &mark, nullptr) != SQLITE_OK) {
        return failed(s);
    }
    int32_t r = STORE_OK;
    for (size_t i = 0; r == STORE_OK && i < frames->size(); i++) {
        r = add_combined(s, &(*frames)[i], mark);
    }
    sqlite3_finalize(mark);
    return r;
}

// ---- The store's operations on an archive_store: its state is made when it
// is opened and freed when it is closed.

// The state of a store being opened, or null when memory ran out.
sqlite_store *new_state(archive_store *a) {
    auto *s = new (std::nothrow) sqlite_store{};
    if (s == nullptr) {
        snprintf(a->error, sizeof a->error, "out of memory");
        return nullptr;
    }
    s->error = a->error;
    a->self = s;
    return s;
}

int32_t open_writing(archive_store *a, const char *path) {
    sqlite_store *s = new_state(a);
    return s != nullptr ? sqlite_store_open(s, path) : STORE_FAILED;
}

int32_t open_reading_only(archive_store *a, const char *path) {
    sqlite_store *s = new_state(a);
    return s != nullptr ? sqlite_store_open_read(s, path) : STORE_FAILED;
}

void close_store(archive_store *a) {
    auto *s = static_cast<sqlite_store *>(a->self);
    if (s != nullptr) {
        sqlite_store_close(s);
        delete s;
        a->self = nullptr;
    }
}

// An operation of the store called on the archive's state.
template <auto F>
struct on_state;
template <typename R, typename... A, R (*F)(sqlite_store *, A...)>
struct on_state<F> {
    static R call(archive_store *a, A... args) {
        return F(static_cast<sqlite_store *>(a->self), args...);
    }
};

}  // namespace

const store_ops SQLITE_STORE = {
    .open = open_writing,
    .open_read = open_reading_only,
    .close = close_store,
    .begin = on_state<sqlite_store_begin>::call,
    .begin_read = on_state<sqlite_store_begin_read>::call,
    .commit = on_state<sqlite_store_commit>::call,
    .rollback = on_state<sqlite_store_rollback>::call,
    .find_capture_by_hash = on_state<sqlite_store_find_capture_by_hash>::call,
    .holds_capture_of_size = on_state<sqlite_store_holds_capture_of_size>::call,
    .captures_by_name = on_state<sqlite_store_captures_by_name>::call,
    .put_capture = on_state<sqlite_store_put_capture>::call,
    .add_reception = on_state<sqlite_store_add_reception>::call,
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
};
