// The telemetry archive in SQLite; see archive_store.h.
#include "archive/archive_store.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "ax25.h"
#include "cli/waits.h"

namespace {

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
constexpr const char *SQLITE_SETUP[] = {
    "PRAGMA journal_mode = WAL",
    "PRAGMA synchronous = FULL",
    "PRAGMA foreign_keys = OFF",
    "PRAGMA cache_size = -32768",
};
// Pages of 16 KiB: a large capture's rows go out in a quarter of the writes
// that the default 4 KiB pages take. Takes effect when the file is created.
constexpr char SQLITE_PAGE_SIZE[] = "PRAGMA page_size = 16384";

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

void start_lock_wait(archive_store *s) {
    s->lock_deadline_ms = monotonic_ms() + LOCK_WAIT_MS;
}

bool may_wait_longer(const archive_store *s) {
    return !stop_requested() && monotonic_ms() < s->lock_deadline_ms;
}

// SQLite's busy handler: 1 to try again after a pause, 0 to give up.
int wait_for_lock(void *store, int) {
    if (!may_wait_longer(static_cast<const archive_store *>(store))) {
        return 0;
    }
    pause_ms(LOCK_RETRY_MS);
    return 1;
}

// The message of a wait for the lock that ended without it.
int32_t lock_wait_failed(archive_store *s) {
    if (stop_requested()) {
        snprintf(s->error, sizeof s->error,
                 "another run holds the archive; stopped while waiting for it");
    } else {
        snprintf(s->error, sizeof s->error,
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

// Binds the summary's figures from the i-th parameter on; returns the next one.
int bind_summary(sqlite3_stmt *st, int i, const pass_summary *summary, summary_texts *texts) {
    out_record rec;
    summary_fields(&rec, summary, "", texts);
    for (int32_t k = SUMMARY_SKIPPED; k < rec.count; k++, i++) {
        const out_field &field = rec.fields[k];
        switch (field.kind) {
            case field_kind::integer:
                sqlite3_bind_int64(st, i, field.integer);
                break;
            case field_kind::real:
                sqlite3_bind_double(st, i, field.real);
                break;
            case field_kind::text:
                sqlite3_bind_text(st, i, field.text, -1, SQLITE_STATIC);
                break;
            default:
                sqlite3_bind_null(st, i);
                break;
        }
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

// The statements a run uses, prepared once; ST_ADD_BEACON is built from the
// field table.
constexpr const char *STATEMENTS[ST_COUNT] = {
    "SELECT id FROM captures WHERE station = ? AND sha256 = ? AND size = ?",
    "SELECT id, sha256, size FROM captures WHERE station = ? AND name = ? "
    "ORDER BY id DESC",
    nullptr,
    nullptr,
    SQLITE_ADD_FRAME,
    "SELECT id, verdict FROM frames WHERE digest = ?",
    "UPDATE frames SET verdict = 'ok' WHERE id = ?",
    SQLITE_ADD_RECEPTION,
    "SELECT 1 FROM receptions WHERE capture_id = ? AND \"offset\" = ?",
    nullptr,
    "SELECT f.callsign, f.payload, f.trailer, f.verdict,"
    " (SELECT r.\"offset\" FROM receptions r WHERE r.id ="
    "  (SELECT MIN(q.id) FROM receptions q WHERE q.frame_id = f.id))"
    " FROM beacons b JOIN frames f ON f.id = b.frame_id"
    " WHERE b.cdh_current_time_s BETWEEN ? AND ?"
    " ORDER BY b.cdh_current_time_s, b.frame_id",
};

// Keeps SQLite's message for the caller.
int32_t failed(archive_store *s) {
    if ((sqlite3_extended_errcode(s->db) & 0xFF) == SQLITE_BUSY) {
        return lock_wait_failed(s);
    }
    snprintf(s->error, sizeof s->error, "%s", sqlite3_errmsg(s->db));
    return STORE_FAILED;
}

int32_t refused(archive_store *s, int32_t code, const char *why) {
    snprintf(s->error, sizeof s->error, "%s", why);
    return code;
}

int32_t exec(archive_store *s, const char *sql) {
    return sqlite3_exec(s->db, sql, nullptr, nullptr, nullptr) == SQLITE_OK ? STORE_OK : failed(s);
}

// One integer that a query answers; SQLITE_NOTADB and the like come back as failures.
int32_t query_integer(archive_store *s, const char *sql, int64_t *value) {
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
        auto b = static_cast<uint8_t>(*p);
        if (b < 0x80) {
            dst[n++] = static_cast<char>(b);
        } else {
            dst[n++] = static_cast<char>(0xC0 | (b >> 6));
            dst[n++] = static_cast<char>(0x80 | (b & 0x3F));
        }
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
bool frame_digest(archive_store *s, const found_frame *f, uint8_t digest[SHA256_DIGEST_LENGTH]) {
    uint8_t trailer[2] = {f->content.rssi, f->content.hferr};
    EVP_MD_CTX *ctx = s->frame_digest;
    return EVP_DigestInit_ex2(ctx, s->sha256, nullptr) == 1 &&
           EVP_DigestUpdate(ctx, f->callsign, strlen(f->callsign) + 1) == 1 &&
           EVP_DigestUpdate(ctx, trailer, sizeof trailer) == 1 &&
           EVP_DigestUpdate(ctx, f->content.payload, static_cast<size_t>(f->content.payload_len)) ==
               1 &&
           EVP_DigestFinal_ex(ctx, digest, nullptr) == 1;
}

// Runs a statement that returns no rows and resets it for the next use.
int32_t step_done(archive_store *s, sqlite3_stmt *st) {
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    return rc == SQLITE_DONE ? STORE_OK : failed(s);
}

// Binds a beacon field's value as its column keeps it; text is room for a
// text field's UTF-8 or a time's ISO text, which must outlive the step.
void bind_beacon_field(sqlite3_stmt *st, int i, const beacon_record *b, const beacon_field *field,
                       char *text) {
    switch (beacon_field_kind(field)) {
        case beacon_value_kind::text:
            bind_radio_text(st, i, text, beacon_field_text(b, field));
            return;
        case beacon_value_kind::flag:
        case beacon_value_kind::integer:
            sqlite3_bind_int64(st, i, beacon_field_integer(b, field));
            return;
        case beacon_value_kind::real:
            sqlite3_bind_double(st, i, beacon_field_real(b, field));
            return;
        case beacon_value_kind::time: {
            if (format_iso_utc(text, beacon_field_integer(b, field)) == 0) {
                sqlite3_bind_text(st, i, text, -1, SQLITE_STATIC);
            } else {
                sqlite3_bind_null(st, i);
            }
            return;
        }
    }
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

// Stores the telemetry of a frame's payload, a beacon that holds every field.
int32_t add_beacon(archive_store *s, int64_t frame_id, const uint8_t *payload) {
    beacon_record b;
    fill_beacon_record(&b, payload);
    sqlite3_stmt *st = s->statements[ST_ADD_BEACON];
    sqlite3_bind_int64(st, 1, frame_id);
    sqlite3_bind_int64(st, 2, beacon_field_integer(&b, current_time_field()));
    char texts[BEACON_FIELD_COUNT][RADIO_TEXT_UTF8];
    static_assert(RADIO_TEXT_UTF8 >= ISO_TIME_SIZE);
    for (int32_t i = 0; i < BEACON_FIELD_COUNT; i++) {
        bind_beacon_field(st, i + 3, &b, &BEACON_FIELDS[static_cast<size_t>(i)], texts[i]);
    }
    return step_done(s, st);
}

// Stores the content of a frame that passed its check, once: a content heard
// before keeps its row, which becomes `ok` when this reception passed as
// received. *id: the frame's row; *is_new: it was added now.
int32_t put_frame(archive_store *s, const found_frame *f, int64_t *id, bool *is_new) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    if (!frame_digest(s, f, digest)) {
        return refused(s, STORE_FAILED, "SHA-256 failed");
    }
    bool ok = f->result == AX25_FCS_OK;
    uint8_t trailer[2] = {f->content.rssi, f->content.hferr};
    sqlite3_stmt *st = s->statements[ST_ADD_FRAME];
    sqlite3_bind_blob(st, 1, digest, SHA256_DIGEST_LENGTH, SQLITE_STATIC);
    char callsign[RADIO_TEXT_UTF8];
    bind_radio_text(st, 2, callsign, f->callsign);
    sqlite3_bind_blob(st, 3, f->content.payload, f->content.payload_len, SQLITE_STATIC);
    sqlite3_bind_blob(st, 4, trailer, 2, SQLITE_STATIC);
    if (f->content.payload_len >= 2) {
        sqlite3_bind_int(st, 5, read_command_id(f->content.payload));
    }
    sqlite3_bind_text(st, 6, ok ? "ok" : "repaired", -1, SQLITE_STATIC);
    if (step_done(s, st) != STORE_OK) {
        return STORE_FAILED;
    }
    *is_new = sqlite3_changes(s->db) > 0;
    if (*is_new) {
        *id = sqlite3_last_insert_rowid(s->db);
        return STORE_OK;
    }
    st = s->statements[ST_FIND_FRAME];
    sqlite3_bind_blob(st, 1, digest, SHA256_DIGEST_LENGTH, SQLITE_STATIC);
    int rc = sqlite3_step(st);
    *id = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    bool was_ok = rc == SQLITE_ROW &&
                  strcmp(reinterpret_cast<const char *>(sqlite3_column_text(st, 1)), "ok") == 0;
    sqlite3_reset(st);
    if (rc != SQLITE_ROW) {
        return failed(s);
    }
    if (ok && !was_ok) {
        st = s->statements[ST_CONFIRM_FRAME];
        sqlite3_bind_int64(st, 1, *id);
        return step_done(s, st);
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

int32_t add_reception_row(archive_store *s, int64_t capture_id, const found_frame *f,
                          int64_t frame_id, const uint8_t *raw, int32_t raw_length) {
    sqlite3_stmt *st = s->statements[ST_ADD_RECEPTION];
    sqlite3_bind_int64(st, 1, capture_id);
    sqlite3_bind_int64(st, 2, f->offset);
    sqlite3_bind_int(st, 3, f->length);
    sqlite3_bind_text(st, 4, frame_verdict(f->result), -1, SQLITE_STATIC);
    char bits[64];
    if (f->with_repair) {
        repaired_bits_text(bits, sizeof bits, f);
        sqlite3_bind_text(st, 5, bits, -1, SQLITE_STATIC);
    }
    if (f->repair_rejected != nullptr) {
        sqlite3_bind_text(st, 6, f->repair_rejected, -1, SQLITE_STATIC);
    }
    if (frame_id > 0) {
        sqlite3_bind_int64(st, 7, frame_id);
    }
    if (f->result != AX25_FCS_OK) {
        sqlite3_bind_blob(st, 8, raw, raw_length, SQLITE_STATIC);
    }
    return step_done(s, st);
}

// True when the capture's reception at this offset is stored already.
int32_t reception_stored(archive_store *s, int64_t capture_id, int64_t offset, bool *stored) {
    sqlite3_stmt *st = s->statements[ST_FIND_RECEPTION];
    sqlite3_bind_int64(st, 1, capture_id);
    sqlite3_bind_int64(st, 2, offset);
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    *stored = rc == SQLITE_ROW;
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? STORE_OK : failed(s);
}

// Creates the schema in a file that holds none, under the write lock, so
// that two runs starting on a new file create it once.
int32_t create_schema(archive_store *s) {
    if (exec(s, SQLITE_BEGIN) != STORE_OK) {
        return STORE_FAILED;
    }
    int64_t version = 0;
    int32_t r = query_integer(s, "PRAGMA user_version", &version);
    if (r == STORE_OK && version == 0) {
        char captures[sizeof SCHEMA + 2048];
        snprintf(captures, sizeof captures, SCHEMA, summary_columns(true, "").c_str());
        std::string sql = std::string(captures) + beacons_schema() +
                          "PRAGMA user_version = " + std::to_string(STORE_SCHEMA_VERSION) + ";";
        r = exec(s, sql.c_str());
    }
    if (r != STORE_OK) {
        store_rollback(s);
        return r;
    }
    return exec(s, "COMMIT");
}

// Refuses what is not an archive of this or an older schema version. The
// version and the tables are read by two statements, so another run may
// create the schema between them: tables beside version 0 are taken as a
// foreign database only when the version, read again, is still 0 (the schema
// and its version are committed together).
int32_t check_version(archive_store *s, bool may_create) {
    int64_t version = 0;
    int64_t tables = 0;
    if (query_integer(s, "PRAGMA user_version", &version) != STORE_OK) {
        bool foreign = sqlite3_errcode(s->db) == SQLITE_NOTADB;
        return foreign ? refused(s, STORE_NOT_ARCHIVE, "not an SQLite database") : STORE_FAILED;
    }
    if (version > STORE_SCHEMA_VERSION) {
        return refused(s, STORE_NEWER_SCHEMA,
                       "written by a newer version of beacon_tool (schema version too new)");
    }
    if (version == 0) {
        if (query_integer(s, "SELECT COUNT(*) FROM sqlite_master", &tables) != STORE_OK) {
            return STORE_FAILED;
        }
        if (tables > 0) {
            if (query_integer(s, "PRAGMA user_version", &version) != STORE_OK) {
                return STORE_FAILED;
            }
            if (version == 0) {
                return refused(s, STORE_NOT_ARCHIVE,
                               "an SQLite database, but not a beacon archive");
            }
            return check_version(s, may_create);
        }
        if (!may_create) {
            return refused(s, STORE_NOT_ARCHIVE, "an empty database, not a beacon archive");
        }
    }
    return STORE_OK;
}

int32_t prepare_statements(archive_store *s) {
    std::string built[ST_COUNT];
    built[ST_ADD_BEACON] = add_beacon_sql();
    built[ST_ADD_CAPTURE] = add_capture_sql();
    built[ST_UPDATE_CAPTURE] = update_capture_sql();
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
int32_t start_frame_digests(archive_store *s) {
    s->sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    s->frame_digest = EVP_MD_CTX_new();
    if (s->sha256 == nullptr || s->frame_digest == nullptr) {
        return refused(s, STORE_FAILED, "SHA-256 is not available");
    }
    return STORE_OK;
}

int32_t open_once(archive_store *s, const char *path, int flags, bool may_create) {
    int64_t deadline_ms = s->lock_deadline_ms;
    *s = {};
    s->lock_deadline_ms = deadline_ms;
    if (sqlite3_open_v2(path, &s->db, flags, nullptr) != SQLITE_OK) {
        int32_t r = s->db != nullptr ? failed(s) : refused(s, STORE_FAILED, "out of memory");
        store_close(s);
        return r;
    }
    sqlite3_extended_result_codes(s->db, 1);
    sqlite3_busy_handler(s->db, wait_for_lock, s);
    int32_t r = check_version(s, may_create);
    if (r == STORE_OK && may_create) {
        r = exec(s, SQLITE_PAGE_SIZE);
    }
    for (const char *pragma : SQLITE_SETUP) {
        if (r == STORE_OK && may_create) {
            r = exec(s, pragma);
        }
    }
    int64_t version = 0;
    if (r == STORE_OK && may_create && query_integer(s, "PRAGMA user_version", &version) == 0 &&
        version == 0) {
        r = create_schema(s);
    }
    if (r == STORE_OK) {
        r = prepare_statements(s);
    }
    if (r == STORE_OK) {
        r = start_frame_digests(s);
    }
    if (r != STORE_OK) {
        s->busy = (sqlite3_errcode(s->db) & 0xFF) == SQLITE_BUSY;
        store_close(s);
    }
    return r;
}

// Opens the archive, waiting for other runs as a transaction does: the
// switch to WAL mode and the schema of a new archive take locks for which
// SQLite does not wait when another run holds them, so the open is tried
// again while the archive is busy, within one wait for the lock.
int32_t open_with(archive_store *s, const char *path, int flags, bool may_create) {
    configure_sqlite();
    start_lock_wait(s);
    int32_t r = STORE_FAILED;
    while ((r = open_once(s, path, flags, may_create)) != STORE_OK && s->busy &&
           may_wait_longer(s)) {
        pause_ms(LOCK_RETRY_MS);
    }
    return r;
}

}  // namespace

int32_t store_open(archive_store *s, const char *path) {
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        *s = {};
        return refused(s, STORE_NOT_ARCHIVE, "not a regular file");
    }
    return open_with(s, path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                     true);
}

int32_t store_open_read(archive_store *s, const char *path) {
    return open_with(s, path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, false);
}

void store_close(archive_store *s) {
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

const char *store_error(const archive_store *s) {
    return s->error;
}

int32_t store_begin(archive_store *s) {
    start_lock_wait(s);
    return exec(s, SQLITE_BEGIN);
}

int32_t store_commit(archive_store *s) {
    return exec(s, "COMMIT");
}

// A transaction that SQLite already rolled back (after a full disk) leaves
// nothing to roll back; that is no failure.
void store_rollback(archive_store *s) {
    if (sqlite3_get_autocommit(s->db) == 0) {
        sqlite3_exec(s->db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
}

int32_t store_find_capture_by_hash(archive_store *s, const char *station, const char *sha256,
                                   int64_t size, int64_t *id) {
    sqlite3_stmt *st = s->statements[ST_FIND_CAPTURE_BY_HASH];
    bind_text(st, 1, station);
    sqlite3_bind_text(st, 2, sha256, -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 3, size);
    int rc = sqlite3_step(st);
    *id = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    sqlite3_reset(st);
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? STORE_OK : failed(s);
}

int32_t store_find_capture_by_name(archive_store *s, const char *name, const char *station,
                                   capture_row *row) {
    sqlite3_stmt *st = s->statements[ST_FIND_CAPTURE_BY_NAME];
    bind_text(st, 1, station);
    bind_text(st, 2, name);
    int rc = sqlite3_step(st);
    row->id = 0;
    if (rc == SQLITE_ROW) {
        row->id = sqlite3_column_int64(st, 0);
        snprintf(row->sha256, sizeof row->sha256, "%s",
                 reinterpret_cast<const char *>(sqlite3_column_text(st, 1)));
        row->size = sqlite3_column_int64(st, 2);
    }
    sqlite3_reset(st);
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? STORE_OK : failed(s);
}

int32_t store_put_capture(archive_store *s, capture_row *row) {
    char now[ISO_TIME_SIZE];
    format_iso_utc(now, time(nullptr));
    bool update = row->id > 0;
    sqlite3_stmt *st = s->statements[update ? ST_UPDATE_CAPTURE : ST_ADD_CAPTURE];
    int i = 1;
    if (!update) {
        bind_text(st, i++, row->name);
        bind_text(st, i++, row->station);
    }
    sqlite3_bind_text(st, i++, row->sha256, -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, i++, row->size);
    sqlite3_bind_text(st, i++, now, -1, SQLITE_STATIC);
    summary_texts texts;
    i = bind_summary(st, i, &row->summary, &texts);
    if (update) {
        sqlite3_bind_int64(st, i, row->id);
    }
    if (step_done(s, st) != STORE_OK) {
        return STORE_FAILED;
    }
    if (!update) {
        row->id = sqlite3_last_insert_rowid(s->db);
    }
    return STORE_OK;
}

int32_t store_add_reception(archive_store *s, int64_t capture_id, const found_frame *f,
                            const uint8_t *raw, int32_t raw_length, bool may_be_stored,
                            reception_outcome *out) {
    *out = {};
    bool stored = false;
    if (may_be_stored && reception_stored(s, capture_id, f->offset, &stored) != STORE_OK) {
        return STORE_FAILED;
    }
    if (stored) {
        return STORE_OK;
    }
    out->added = true;
    int64_t frame_id = 0;
    out->has_frame = f->result == AX25_FCS_OK || f->result == FRAME_REPAIRED;
    if (out->has_frame && put_frame(s, f, &frame_id, &out->new_frame) != STORE_OK) {
        return STORE_FAILED;
    }
    if (out->new_frame && holds_telemetry(f)) {
        out->new_beacon = true;
        if (add_beacon(s, frame_id, f->content.payload) != STORE_OK) {
            return STORE_FAILED;
        }
    }
    return add_reception_row(s, capture_id, f, frame_id, raw, raw_length);
}

int32_t store_redecode(archive_store *s, int64_t *count) {
    *count = 0;
    if (exec(s, "DELETE FROM beacons") != STORE_OK) {
        return STORE_FAILED;
    }
    sqlite3_stmt *st = nullptr;
    const char *sql = "SELECT id, payload FROM frames WHERE command_id = ? ORDER BY id";
    if (sqlite3_prepare_v2(s->db, sql, -1, &st, nullptr) != SQLITE_OK) {
        return failed(s);
    }
    sqlite3_bind_int(st, 1, BEACON_COMMAND_ID);
    int rc;
    int32_t r = STORE_OK;
    while (r == STORE_OK && (rc = sqlite3_step(st)) == SQLITE_ROW) {
        auto payload = static_cast<const uint8_t *>(sqlite3_column_blob(st, 1));
        int len = sqlite3_column_bytes(st, 1);
        if (payload != nullptr && is_complete_beacon(payload, len)) {
            r = add_beacon(s, sqlite3_column_int64(st, 0), payload);
            *count += r == STORE_OK ? 1 : 0;
        }
    }
    if (r == STORE_OK && rc != SQLITE_DONE) {
        r = failed(s);
    }
    sqlite3_finalize(st);
    return r;
}

int32_t store_select_beacons(archive_store *s, int64_t from, int64_t to) {
    sqlite3_stmt *st = s->statements[ST_SELECT_BEACONS];
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, from);
    sqlite3_bind_int64(st, 2, to);
    return STORE_OK;
}

// The record of a stored beacon: its content as the frame decoder gave it.
int32_t store_next_beacon(archive_store *s, found_frame *f) {
    sqlite3_stmt *st = s->statements[ST_SELECT_BEACONS];
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) {
        return 0;
    }
    if (rc != SQLITE_ROW) {
        return failed(s);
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
    f->result = verdict != nullptr && strcmp(verdict, "ok") == 0 ? AX25_FCS_OK : FRAME_REPAIRED;
    f->offset = sqlite3_column_int64(st, 4);
    return 1;
}
