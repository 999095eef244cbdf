// The telemetry archive on a PostgreSQL server, for a network of stations
// that upload their passes to one place; see archive_store.h for what every
// store promises, and docs/archive.md for a network's setup.
//
// Invariants:
// - One connection per open store, speaking UTF-8. The archive's tables
//   stand in the connection's current schema, with the schema and queries of
//   the SQLite store (store_shared.h), their types mapped (INTEGER to
//   BIGINT, BLOB to BYTEA, ids as identity columns) and the schema version
//   in a table of its own, beacon_archive_schema (one row).
// - Every value reaches the server as a bound parameter of PQexecParams, or
//   as a field of a COPY data stream (escaped as COPY's text format says),
//   never as text of a statement.
// - A capture's receptions that cannot be stored already stream into a
//   temporary staging table through one COPY while the capture is decoded;
//   a flush ends the COPY and merges the staged rows in one round trip:
//   INSERT ... SELECT ... ON CONFLICT DO NOTHING into frames, beacons and
//   receptions. Every other operation flushes first.
// - A transaction that adds frames holds the archive's advisory lock
//   (FRAMES_LOCK) from its first merge to its end: two uploads that meet the
//   same content never wait on each other's rows in two orders, so they
//   never deadlock, and one that finds another's capture sees it committed.
// - A run that waits for a lost server (store_wait_for_server) keeps a
//   journal of its write transaction: every statement, COPY row and merge
//   since BEGIN. When the connection breaks, it connects again with a
//   growing pause (1 s, doubling to 60 s) and replays the journal in a new
//   transaction, then goes on; every step of the journal is idempotent (new
//   captures take their id before they are inserted, the rest conflicts do
//   nothing), so a commit whose answer was lost replays harmlessly. A
//   transaction that took frame ids from the server (a reception that may
//   be stored already) cannot be replayed and fails as without waiting.
// - Only this file includes libpq's header.
#include "archive/pg_store.h"

#include <libpq-fe.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

#include "archive/store_shared.h"
#include "ax25.h"
#include "cli/waits.h"
#include "records/writers.h"
#include "textfmt.h"

namespace {

// The advisory lock of a transaction that adds frames ("BCNA").
constexpr int64_t FRAMES_LOCK = 0x42434E41;
// The tables and the view of an archive; the first is the schema version's.
constexpr const char *OUR_OBJECTS[] = {
    "beacon_archive_schema", "captures", "frames", "receptions", "beacons", "beacon_receptions"};
// Type OIDs of the parameters bound.
constexpr Oid INT8_OID = 20;
constexpr Oid TEXT_OID = 25;
constexpr Oid FLOAT8_OID = 701;
constexpr Oid BYTEA_OID = 17;

// Every session's setting: no notices (a staging table that stands already).
const std::string QUIET_SQL = "SET client_min_messages = warning;";

// One step of a write transaction, for replaying it (see the top).
enum class step_kind : uint8_t { statement, copy, merge };

struct pg_store {
    PGconn *conn;
    char *error;  // the archive's error text, STORE_ERROR_SIZE bytes
    frame_hasher frames;
    bool copying;         // the staging COPY is open
    bool staging;         // the staging table stands (made when first needed)
    int64_t staged;       // rows staged since the last flush
    bool locked;          // this transaction holds FRAMES_LOCK
    int64_t new_frames;   // frame contents added since the last flush was asked for
    int64_t version;      // the schema version of the archive open
    int32_t may_combine;  // the user may rewrite what other stations sent: 1, 0, -1 not asked yet
    PGresult *selection;  // the beacons selected, and the next row to hand
    int selection_row;
    // Waiting for a lost server: how long (0: not at all), and the journal.
    int64_t wait_ms;
    bool journaling;  // a write transaction with a journal is open
    bool replayable;  // and it took nothing from the server it cannot take again
    bool replaying;
    std::vector<struct journal_step> *journal;
};

// ---- Statements and their parameters.

// The values of a statement's parameters as libpq takes them: texts, and
// blobs in binary, each with its type.
struct pg_params {
    std::vector<std::string> data;
    std::vector<bool> null;
    std::vector<int> binary;
    std::vector<Oid> types;
};

// Reals in their shortest form that reads back to the same double.
std::string real_text(double v) {
    if (std::isnan(v)) {
        return "NaN";
    }
    if (std::isinf(v)) {
        return v > 0 ? "Infinity" : "-Infinity";
    }
    char text[REAL_TEXT_SIZE];
    return std::string(text, static_cast<size_t>(format_real(text, v)));
}

void add_value(pg_params *p, const sql_value &v) {
    std::string text;
    Oid type = 0;
    switch (v.kind) {
        case sql_kind::integer:
            text = std::to_string(v.integer);
            type = INT8_OID;
            break;
        case sql_kind::real:
            text = real_text(v.real);
            type = FLOAT8_OID;
            break;
        case sql_kind::text:
            text = v.text;
            type = TEXT_OID;
            break;
        case sql_kind::blob:
            text.assign(reinterpret_cast<const char *>(v.blob), static_cast<size_t>(v.length));
            type = BYTEA_OID;
            break;
        case sql_kind::null:
            break;
    }
    p->data.push_back(std::move(text));
    p->null.push_back(v.kind == sql_kind::null);
    p->binary.push_back(v.kind == sql_kind::blob ? 1 : 0);
    p->types.push_back(type);
}

void add_integer(pg_params *p, int64_t v) {
    add_value(p, {sql_kind::integer, v, 0, nullptr, nullptr, 0});
}

void add_text(pg_params *p, const char *v) {
    add_value(p, {sql_kind::text, 0, 0, v, nullptr, 0});
}

void add_blob(pg_params *p, const uint8_t *v, int32_t length) {
    add_value(p, {sql_kind::blob, 0, 0, nullptr, v, length});
}

struct journal_step {
    step_kind kind;
    std::string sql;
    pg_params params;
    bool has_params;
    std::string rows;  // of a COPY
};

// The store's SQL, written with ? and ?N parameters, in PostgreSQL's: $N
// (a bare ? numbered in turn), and "IS ?" as IS NOT DISTINCT FROM. Quoted
// names and literals are left as they are.
std::string pg_sql(const std::string &sql) {
    std::string out;
    int next = 1;
    char quote = 0;
    for (size_t i = 0; i < sql.size(); i++) {
        char c = sql[i];
        if (quote != 0 || c == '\'' || c == '"') {
            quote = quote == 0 ? c : (c == quote ? 0 : quote);
            out += c;
            continue;
        }
        if (c != '?') {
            out += c;
            continue;
        }
        if (out.size() >= 4 && out.compare(out.size() - 4, 4, " IS ") == 0) {
            out += "NOT DISTINCT FROM ";
        }
        out += '$';
        if (i + 1 < sql.size() && sql[i + 1] >= '0' && sql[i + 1] <= '9') {
            continue;
        }
        out += std::to_string(next++);
    }
    return out;
}

// The server's message in one line, for the store's error.
int32_t failed_with(pg_store *s, const char *message) {
    std::string text = message != nullptr && message[0] != '\0' ? message : "the server failed";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    for (char &c : text) {
        c = c == '\n' || c == '\t' ? ' ' : c;
    }
    snprintf(s->error, STORE_ERROR_SIZE, "%s", text.c_str());
    return STORE_FAILED;
}

int32_t refused(pg_store *s, int32_t code, const char *why) {
    snprintf(s->error, STORE_ERROR_SIZE, "%s", why);
    return code;
}

bool recover(pg_store *s);

// Runs one statement with its parameters (none: p null): the result when it
// succeeded, else null with the server's message kept.
PGresult *run_once(pg_store *s, const std::string &sql, const pg_params *p) {
    std::vector<const char *> values;
    std::vector<int> lengths;
    int n = p != nullptr ? static_cast<int>(p->data.size()) : 0;
    for (int i = 0; i < n; i++) {
        values.push_back(p->null[static_cast<size_t>(i)] ? nullptr
                                                         : p->data[static_cast<size_t>(i)].data());
        lengths.push_back(static_cast<int>(p->data[static_cast<size_t>(i)].size()));
    }
    // Without parameters, a text may hold several statements (a schema).
    PGresult *res = p == nullptr ? PQexec(s->conn, sql.c_str())
                                 : PQexecParams(s->conn, pg_sql(sql).c_str(), n, p->types.data(),
                                                values.data(), lengths.data(), p->binary.data(), 0);
    ExecStatusType status = PQresultStatus(res);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        return res;
    }
    failed_with(s, res != nullptr ? PQresultErrorMessage(res) : PQerrorMessage(s->conn));
    PQclear(res);
    return nullptr;
}

// True while the step may be kept for a replay.
bool journaled(const pg_store *s) {
    return s->journaling && !s->replaying;
}

// run_once, and when the server went away within a transaction that waits
// for it, again once it is back and the transaction replayed. Each statement
// of such a transaction goes into its journal.
PGresult *run(pg_store *s, const std::string &sql, const pg_params *p) {
    PGresult *res = run_once(s, sql, p);
    if (res == nullptr && recover(s)) {
        res = run_once(s, sql, p);
    }
    if (res != nullptr && journaled(s)) {
        s->journal->push_back(
            {step_kind::statement, sql, p != nullptr ? *p : pg_params{}, p != nullptr, {}});
    }
    return res;
}

// Runs a statement whose result is not needed.
int32_t exec(pg_store *s, const std::string &sql, const pg_params *p = nullptr) {
    PGresult *res = run(s, sql, p);
    PQclear(res);
    return res != nullptr ? STORE_OK : STORE_FAILED;
}

// One integer that a statement answers in its first column and row (0 when
// it answers no row; a boolean as 1 or 0).
int32_t query_integer(pg_store *s, const std::string &sql, const pg_params *p, int64_t *value) {
    PGresult *res = run(s, sql, p);
    if (res == nullptr) {
        return STORE_FAILED;
    }
    *value = 0;
    if (PQntuples(res) > 0 && !PQgetisnull(res, 0, 0)) {
        const char *v = PQgetvalue(res, 0, 0);
        *value = v[0] == 't' ? 1 : v[0] == 'f' ? 0 : strtoll(v, nullptr, 10);
    }
    PQclear(res);
    return STORE_OK;
}

// ---- Values read back, as text: untrusted, like every value of a store.

int64_t integer_at(const PGresult *res, int row, int col) {
    return strtoll(PQgetvalue(res, row, col), nullptr, 10);
}

bool true_at(const PGresult *res, int row, int col) {
    return PQgetvalue(res, row, col)[0] == 't';
}

// The bytes of a bytea in its hex text form ("\x0a1b..."), at most cap of
// them; -1 when the value is NULL or not in that form.
int32_t bytes_at(const PGresult *res, int row, int col, uint8_t *dst, int32_t cap) {
    if (PQgetisnull(res, row, col)) {
        return -1;
    }
    const char *hex = PQgetvalue(res, row, col);
    if (hex[0] != '\\' || hex[1] != 'x') {
        return -1;
    }
    int32_t n = 0;
    for (const char *p = hex + 2; p[0] != '\0' && p[1] != '\0'; p += 2) {
        char pair[3] = {p[0], p[1], '\0'};
        if (n == cap) {
            return -1;
        }
        dst[n++] = static_cast<uint8_t>(strtoul(pair, nullptr, 16));
    }
    return n;
}

const unsigned char *text_at(const PGresult *res, int row, int col) {
    return PQgetisnull(res, row, col)
               ? nullptr
               : reinterpret_cast<const unsigned char *>(PQgetvalue(res, row, col));
}

int32_t damaged(pg_store *s, const char *what) {
    snprintf(s->error, STORE_ERROR_SIZE, "damaged archive: %s", what);
    return STORE_FAILED;
}

// ---- The schema: SQLite's text with PostgreSQL's types.

std::string pg_schema(const std::string &sql) {
    constexpr const char *TYPES[][2] = {
        {"frame_id INTEGER PRIMARY KEY", "frame_id BIGINT PRIMARY KEY"},
        {"id INTEGER PRIMARY KEY", "id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"},
        {" INTEGER", " BIGINT"},
        {" BLOB", " BYTEA"},
    };
    std::string out = sql;
    for (const auto &type : TYPES) {
        for (size_t at = out.find(type[0]); at != std::string::npos;
             at = out.find(type[0], at + strlen(type[1]))) {
            out.replace(at, strlen(type[0]), type[1]);
        }
    }
    return out;
}

// The archive of a version as a new one holds it, with its version row.
std::string full_schema(int64_t version) {
    return pg_schema(schema_sql(version, true)) +
           "CREATE TABLE beacon_archive_schema (version BIGINT NOT NULL, catalog TEXT);";
}

// OUR_OBJECTS as an SQL array literal of names (program text, no user's).
std::string our_objects_array() {
    std::string names = "ARRAY[";
    for (const char *name : OUR_OBJECTS) {
        names += std::string(names.size() > 6 ? ", '" : "'") + name + "'";
    }
    return names + "]";
}

// Every fact of our objects in a schema, as text: each column (name, place,
// type, NOT NULL, identity), each index and each constraint as the server
// writes them, with the schema's name (or pg_temp, which stands for the
// session's temporary schema) taken out.
std::string schema_facts_sql() {
    std::string ours = our_objects_array();
    return "WITH cls AS (SELECT c.oid, c.relname, c.relnamespace AS ns, n.nspname"
           " FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
           " WHERE c.relname = ANY (" +
           ours +
           ") AND c.relkind IN ('r', 'v')),"
           " facts AS ("
           " SELECT cls.ns, true AS col, cls.relname || ' column ' || a.attnum || ' ' || a.attname"
           "  || ' ' || format_type(a.atttypid, a.atttypmod) || ' ' || a.attnotnull || ' '"
           "  || a.attidentity::text AS fact"
           " FROM cls JOIN pg_attribute a ON a.attrelid = cls.oid"
           " WHERE a.attnum > 0 AND NOT a.attisdropped"
           " UNION ALL SELECT cls.ns, false, cls.relname || ' index ' || i.relname || ' '"
           "  || replace(replace(pg_get_indexdef(x.indexrelid), cls.nspname || '.', ''), "
           "'pg_temp.', '')"
           " FROM cls JOIN pg_index x ON x.indrelid = cls.oid JOIN pg_class i ON i.oid = "
           "x.indexrelid"
           " UNION ALL SELECT cls.ns, false, cls.relname || ' constraint ' || k.conname || ' '"
           "  || replace(replace(pg_get_constraintdef(k.oid), cls.nspname || '.', ''), 'pg_temp.', "
           "'')"
           " FROM cls JOIN pg_constraint k ON k.conrelid = cls.oid)";
}

// True when the current schema (named by schema) holds our objects of the
// version exactly: each table's and the view's columns, and every index and
// constraint of a new archive of that version, built in this session's
// temporary schema and thrown away. Indexes of the user's own may stand
// beside ours. *difference: the first fact that differs, for the message.
int32_t schema_matches(pg_store *s, const char *schema, int64_t version, bool *matches,
                       std::string *difference) {
    *matches = false;
    if (exec(s, "SAVEPOINT beacon_model; SET LOCAL search_path = pg_temp") != STORE_OK ||
        exec(s, full_schema(version)) != STORE_OK) {
        return STORE_FAILED;
    }
    std::string sql = schema_facts_sql() +
                      ", target AS (SELECT oid FROM pg_namespace WHERE nspname = ?)"
                      " (SELECT 'missing: ' || fact FROM facts WHERE ns = pg_my_temp_schema()"
                      " EXCEPT SELECT 'missing: ' || fact FROM facts, target WHERE ns = target.oid)"
                      " UNION ALL (SELECT 'not ours: ' || fact FROM facts, target"
                      " WHERE col AND ns = target.oid EXCEPT SELECT 'not ours: ' || fact"
                      " FROM facts WHERE ns = pg_my_temp_schema()) ORDER BY 1 LIMIT 1";
    pg_params p;
    add_text(&p, schema);
    PGresult *res = run(s, sql, &p);
    if (res != nullptr && PQntuples(res) > 0) {
        *difference = PQgetvalue(res, 0, 0);
    }
    bool found = res != nullptr && PQntuples(res) == 0;
    PQclear(res);
    if (exec(s, "ROLLBACK TO SAVEPOINT beacon_model") != STORE_OK) {
        return STORE_FAILED;
    }
    *matches = found;
    return res != nullptr ? STORE_OK : STORE_FAILED;
}

// The digest of the facts of our objects in the current schema
// (schema_facts_sql). The archive keeps the one its schema had when it was
// made or upgraded, in beacon_archive_schema.catalog: an open that finds the
// same digest knows the schema without building a model of it, in a tenth
// of the time; any other digest (the user's own index, a server whose
// catalog writes a definition otherwise) is settled by the model.
std::string catalog_digest_sql() {
    return schema_facts_sql() +
           " SELECT md5(string_agg(fact, ',' ORDER BY fact)) FROM facts WHERE ns ="
           " (SELECT oid FROM pg_namespace WHERE nspname = current_schema())";
}

// The archive's version and whether the catalog digest it keeps is the one
// its schema has now.
const std::string &version_sql() {
    static const std::string SQL =
        "SELECT version, catalog, (" + catalog_digest_sql() + ") FROM beacon_archive_schema";
    return SQL;
}

// From a result of version_sql(): *version (0 when there is no version row),
// and true when the schema is the one the archive's digest names.
bool known_version(const PGresult *res, int64_t *version) {
    bool one = PQntuples(res) == 1 && !PQgetisnull(res, 0, 0);
    *version = one ? integer_at(res, 0, 0) : 0;
    return one && !PQgetisnull(res, 0, 1) && !PQgetisnull(res, 0, 2) &&
           strcmp(PQgetvalue(res, 0, 1), PQgetvalue(res, 0, 2)) == 0;
}

constexpr char NOT_OURS[] = "a PostgreSQL database whose tables are not a beacon archive";

// Settles what the current schema holds, within the open transaction: none
// of our objects (*version 0), an archive of ours (*version its schema
// version), or refused: our names without exactly our schema, or a newer
// version.
int32_t recognise(pg_store *s, int64_t *version) {
    *version = 0;
    std::string sql =
        "SELECT current_schema(), COUNT(*) FILTER (WHERE c.relname = 'beacon_archive_schema'),"
        " COUNT(c.oid) FROM pg_namespace n LEFT JOIN pg_class c ON c.relnamespace = n.oid"
        " AND c.relname = ANY (" +
        our_objects_array() + ") WHERE n.nspname = current_schema() GROUP BY n.nspname";
    PGresult *res = run(s, sql, nullptr);
    if (res == nullptr) {
        return STORE_FAILED;
    }
    if (PQntuples(res) == 0) {
        PQclear(res);
        return refused(s, STORE_FAILED, "no schema to keep the archive in (see search_path)");
    }
    std::string schema = PQgetvalue(res, 0, 0);
    bool has_version = integer_at(res, 0, 1) > 0;
    int64_t objects = integer_at(res, 0, 2);
    PQclear(res);
    if (objects == 0) {
        return STORE_OK;
    }
    if (!has_version) {
        return refused(s, STORE_NOT_ARCHIVE, NOT_OURS);
    }
    res = run(s, version_sql(), nullptr);
    if (res == nullptr) {
        return STORE_FAILED;
    }
    bool known = known_version(res, version);
    PQclear(res);
    if (known && *version == STORE_SCHEMA_VERSION) {
        return STORE_OK;
    }
    if (*version > STORE_SCHEMA_VERSION) {
        return refused(s, STORE_NEWER_SCHEMA,
                       "written by a newer version of beacon_tool (schema version too new)");
    }
    bool matches = false;
    std::string difference;
    if (*version >= 1 &&
        schema_matches(s, schema.c_str(), *version, &matches, &difference) != STORE_OK) {
        return STORE_FAILED;
    }
    if (!matches) {
        snprintf(s->error, STORE_ERROR_SIZE, "%s (%s)", NOT_OURS, difference.c_str());
        return STORE_NOT_ARCHIVE;
    }
    return STORE_OK;
}

void rollback_now(pg_store *s);

// The session's quiet setting and, where the current schema holds an archive
// of this version that its digest names, that archive, in one round trip:
// what nearly every open finds. The statements run as one; when the version
// table is not found, neither took effect.
bool known_current(pg_store *s, int64_t *version) {
    static const std::string SQL = QUIET_SQL + version_sql();
    PGresult *res = PQexec(s->conn, SQL.c_str());
    bool known = PQresultStatus(res) == PGRES_TUPLES_OK && known_version(res, version) &&
                 *version == STORE_SCHEMA_VERSION;
    PQclear(res);
    return known;
}

// recognise in a transaction of its own, which leaves nothing behind;
// known_current first.
int32_t recognise_now(pg_store *s, int64_t *version) {
    if (known_current(s, version)) {
        return STORE_OK;
    }
    if (exec(s, QUIET_SQL + "BEGIN") != STORE_OK) {
        return STORE_FAILED;
    }
    int32_t r = recognise(s, version);
    rollback_now(s);
    return r;
}

// Brings the archive to this version in one transaction: the schema into a
// schema that holds none of ours, or the migration steps from its version
// on, and the version row. Two runs that start together settle it once:
// the second waits for the lock and recognises again what the first made.
int32_t upgrade(pg_store *s) {
    pg_params lock;
    add_integer(&lock, FRAMES_LOCK);
    int64_t version = 0;
    int32_t r = exec(s, "BEGIN");
    r = r == STORE_OK ? exec(s, "SELECT pg_advisory_xact_lock(?)", &lock) : r;
    r = r == STORE_OK ? recognise(s, &version) : r;
    if (r == STORE_OK && version < STORE_SCHEMA_VERSION) {
        std::string sql;
        if (version == 0) {
            sql =
                full_schema(STORE_SCHEMA_VERSION) + "INSERT INTO beacon_archive_schema VALUES (0)";
        } else {
            for (int64_t v = version; v < STORE_SCHEMA_VERSION; v++) {
                sql += pg_schema(migration_sql(v, true));
            }
        }
        pg_params p;
        add_integer(&p, STORE_SCHEMA_VERSION);
        r = exec(s, sql);
        r = r == STORE_OK ? exec(s, "UPDATE beacon_archive_schema SET version = ?", &p) : r;
        r = r == STORE_OK ? exec(s, "UPDATE beacon_archive_schema SET catalog = (" +
                                        catalog_digest_sql() + ")")
                          : r;
    }
    if (r != STORE_OK) {
        rollback_now(s);
        return r;
    }
    return exec(s, "COMMIT");
}

// ---- The staging of a capture's receptions.

// The staging table's columns that a COPY fills: a reception's, its frame's
// content (NULL where it has none) and, for a beacon, its row.
std::string staging_columns() {
    std::string columns =
        "seq, capture_id, \"offset\", length, verdict, repaired_bits, repair_rejected, received,"
        " digest, callsign, payload, trailer, command_id, frame_verdict, has_beacon, ";
    columns += TIME_SECONDS_COLUMN;
    for (const beacon_field &field : BEACON_FIELDS) {
        columns += ", \"";
        columns += field.name;
        columns += "\"";
    }
    return columns;
}

// The beacon columns of the staging table as a SELECT of content c names them.
std::string beacon_columns(const char *prefix) {
    std::string columns = std::string(prefix) + TIME_SECONDS_COLUMN;
    for (const beacon_field &field : BEACON_FIELDS) {
        columns += std::string(", ") + prefix + "\"" + field.name + "\"";
    }
    return columns;
}

// A temporary table of this session, emptied by each merge. It is made
// when a capture first stages a reception, so that a run which finds its
// captures stored never makes it; made within a transaction that rolls back,
// it is gone with it, and is made again (IF NOT EXISTS: also by a replay,
// which makes it before it begins).
int32_t create_staging(pg_store *s) {
    s->staging =
        exec(s,
             "CREATE TEMPORARY TABLE IF NOT EXISTS beacon_staging (seq BIGINT, capture_id BIGINT,"
             " \"offset\" BIGINT, length BIGINT, verdict TEXT, repaired_bits TEXT,"
             " repair_rejected TEXT, received BYTEA, digest BYTEA, callsign TEXT,"
             " payload BYTEA, trailer BYTEA, command_id BIGINT, frame_verdict TEXT,"
             " has_beacon BOOLEAN, LIKE beacons);"
             "ALTER TABLE pg_temp.beacon_staging ALTER frame_id DROP NOT NULL, ALTER " +
                 std::string(TIME_SECONDS_COLUMN) + " DROP NOT NULL") == STORE_OK;
    return s->staging ? STORE_OK : STORE_FAILED;
}

// Appends a value to a row of COPY's text format: fields apart by tabs,
// \N for NULL, a backslash before each backslash and control character
// that the format reads, bytea in its hex form.
// A blob as COPY's text format takes a bytea: \\x and its bytes in hex.
void copy_hex(std::string *row, const uint8_t *blob, int32_t length) {
    size_t at = row->size();
    row->resize(at + 3 + 2 * static_cast<size_t>(length));
    char *p = row->data() + at;
    memcpy(p, "\\\\x", 3);
    p += 3;
    for (int32_t i = 0; i < length; i++) {
        p = textfmt::put_hex_lower(p, blob[i]);
    }
}

void copy_field(std::string *row, const sql_value &v) {
    if (!row->empty() && row->back() != '\n') {
        *row += '\t';
    }
    switch (v.kind) {
        case sql_kind::null:
            *row += "\\N";
            return;
        case sql_kind::integer:
            *row += std::to_string(v.integer);
            return;
        case sql_kind::real:
            *row += real_text(v.real);
            return;
        case sql_kind::blob:
            copy_hex(row, v.blob, v.length);
            return;
        case sql_kind::text:
            break;
    }
    for (const char *p = v.text; *p != '\0'; p++) {
        switch (*p) {
            case '\\':
                *row += "\\\\";
                break;
            case '\t':
                *row += "\\t";
                break;
            case '\n':
                *row += "\\n";
                break;
            case '\r':
                *row += "\\r";
                break;
            default:
                *row += *p;
        }
    }
}

sql_value integer_of(int64_t v) {
    return {sql_kind::integer, v, 0, nullptr, nullptr, 0};
}

sql_value text_of(const char *v) {
    return v != nullptr ? sql_value{sql_kind::text, 0, 0, v, nullptr, 0} : sql_value{};
}

sql_value blob_of(const uint8_t *v, int32_t length) {
    return {sql_kind::blob, 0, 0, nullptr, v, length};
}

// Sends rows of a COPY that is open.
int32_t put_copy_rows(pg_store *s, const std::string &rows) {
    if (PQputCopyData(s->conn, rows.data(), static_cast<int>(rows.size())) != 1) {
        return failed_with(s, PQerrorMessage(s->conn));
    }
    return STORE_OK;
}

// put_copy_rows, kept in the journal, and sent again once a lost server is back.
int32_t put_copy_row(pg_store *s, const std::string &row) {
    int32_t r = put_copy_rows(s, row);
    if (r != STORE_OK && recover(s)) {
        r = put_copy_rows(s, row);
    }
    if (r == STORE_OK && journaled(s)) {
        s->journal->back().rows += row;
    }
    return r;
}

// Opens a COPY (a statement COPY ... FROM STDIN), for rows put_copy_rows sends.
int32_t start_copy_once(pg_store *s, const std::string &sql) {
    PGresult *res = PQexec(s->conn, sql.c_str());
    bool ok = PQresultStatus(res) == PGRES_COPY_IN;
    if (!ok) {
        failed_with(s, PQerrorMessage(s->conn));
    }
    PQclear(res);
    return ok ? STORE_OK : STORE_FAILED;
}

// Opens a COPY into table (columns), for rows put_copy_row sends.
int32_t start_copy(pg_store *s, const std::string &table_columns) {
    std::string sql = "COPY " + table_columns + " FROM STDIN";
    int32_t r = start_copy_once(s, sql);
    if (r != STORE_OK && recover(s)) {
        r = start_copy_once(s, sql);
    }
    if (r == STORE_OK && journaled(s)) {
        s->journal->push_back({step_kind::copy, sql, {}, false, {}});
    }
    return r;
}

// Ends the COPY that is open: its rows stored (cancel: thrown away).
int32_t end_copy(pg_store *s, const char *cancel) {
    int32_t r = PQputCopyEnd(s->conn, cancel) == 1 ? STORE_OK : STORE_FAILED;
    if (r != STORE_OK) {
        failed_with(s, PQerrorMessage(s->conn));
    }
    for (PGresult *res = PQgetResult(s->conn); res != nullptr; res = PQgetResult(s->conn)) {
        if (PQresultStatus(res) != PGRES_COMMAND_OK && r == STORE_OK && cancel == nullptr) {
            r = failed_with(s, PQresultErrorMessage(res));
        }
        PQclear(res);
    }
    return r;
}

// Stages one reception that is new to its capture: its content's digest
// and, for a beacon, its row.
int32_t stage_reception(pg_store *s, int64_t capture_id, const found_frame *f, const uint8_t *raw,
                        int32_t raw_length) {
    if (!s->copying) {
        if ((!s->staging && create_staging(s) != STORE_OK) ||
            start_copy(s, "pg_temp.beacon_staging (" + staging_columns() + ")") != STORE_OK) {
            return STORE_FAILED;
        }
        s->copying = true;
    }
    bool has_frame = f->verdict == frame_verdict::ok || f->verdict == frame_verdict::repaired;
    bool beacon = has_frame && holds_telemetry(f);
    uint8_t digest[SHA256_DIGEST_LENGTH];
    if (has_frame && !frame_digest(&s->frames, f, digest)) {
        return refused(s, STORE_FAILED, "SHA-256 failed");
    }
    char bits[REPAIRED_BITS_TEXT];
    if (f->with_repair) {
        repaired_bits_text(bits, sizeof bits, f);
    }
    char callsign[RADIO_TEXT_UTF8];
    utf8_of_latin1(callsign, f->callsign);
    uint8_t trailer[2] = {f->content.rssi, f->content.hferr};
    const sql_value reception[] = {
        integer_of(s->staged),
        integer_of(capture_id),
        integer_of(f->offset),
        integer_of(f->length),
        text_of(verdict_name(f->verdict)),
        text_of(f->with_repair ? bits : nullptr),
        text_of(f->repair_rejected),
        f->verdict != frame_verdict::ok ? blob_of(raw, raw_length) : sql_value{},
        has_frame ? blob_of(digest, SHA256_DIGEST_LENGTH) : sql_value{},
        text_of(has_frame ? callsign : nullptr),
        has_frame ? blob_of(f->content.payload, f->content.payload_len) : sql_value{},
        has_frame ? blob_of(trailer, 2) : sql_value{},
        has_frame && f->content.payload_len >= 2 ? integer_of(read_command_id(f->content.payload))
                                                 : sql_value{},
        text_of(has_frame ? verdict_name(f->verdict) : nullptr),
        text_of(beacon ? "t" : "f"),
    };
    std::string row;
    for (const sql_value &v : reception) {
        copy_field(&row, v);
    }
    sql_value values[BEACON_ROW_VALUES] = {};
    beacon_texts texts;
    if (beacon) {
        beacon_values(values, 0, f->content.payload, &texts);
    }
    for (int32_t i = 1; i < BEACON_ROW_VALUES; i++) {
        copy_field(&row, values[i]);
    }
    row += '\n';
    s->staged++;
    return put_copy_row(s, row);
}

// Takes the archive's lock for adding frames, once per transaction.
int32_t lock_frames(pg_store *s) {
    if (s->locked) {
        return STORE_OK;
    }
    pg_params p;
    add_integer(&p, FRAMES_LOCK);
    s->locked = exec(s, "SELECT pg_advisory_xact_lock(?)", &p) == STORE_OK;
    return s->locked ? STORE_OK : STORE_FAILED;
}

// The merge of the staged rows, in one round trip: each new content once
// (as `ok` when a reception passed as received), in the order received, with
// its beacon row; a stored content confirmed `ok`; then every reception with
// its frame. The result with rows counts the new contents. The staging
// table has no statistics, so the planner takes its contents for a few
// hundred rows and would sort the wide beacon rows for a merge join; hash
// joins, which need no sort, are asked for instead.
std::string merge_sql() {
    return "SET LOCAL enable_mergejoin = off;"
           "WITH content AS (SELECT digest, MIN(seq) AS seq, bool_or(frame_verdict = 'ok') AS "
           "any_ok"
           " FROM pg_temp.beacon_staging WHERE digest IS NOT NULL GROUP BY digest),"
           " added AS (INSERT INTO frames (digest, callsign, payload, trailer, command_id, verdict)"
           " SELECT s.digest, s.callsign, s.payload, s.trailer, s.command_id,"
           " CASE WHEN c.any_ok THEN 'ok' ELSE 'repaired' END"
           " FROM content c JOIN pg_temp.beacon_staging s ON s.seq = c.seq ORDER BY c.seq"
           " ON CONFLICT (digest) DO NOTHING RETURNING id, digest),"
           " confirmed AS (UPDATE frames f SET verdict = 'ok' FROM content c"
           " WHERE f.digest = c.digest AND c.any_ok AND f.verdict <> 'ok'),"
           " beacon_rows AS (INSERT INTO beacons (frame_id, " +
           beacon_columns("") + ") SELECT a.id, " + beacon_columns("s.") +
           " FROM added a JOIN content c ON c.digest = a.digest"
           " JOIN pg_temp.beacon_staging s ON s.seq = c.seq WHERE s.has_beacon)"
           " SELECT COUNT(*) FROM added;"
           "INSERT INTO receptions (capture_id, \"offset\", length, verdict, repaired_bits,"
           " repair_rejected, frame_id, received) SELECT s.capture_id, s.\"offset\", s.length,"
           " s.verdict, s.repaired_bits, s.repair_rejected, f.id, s.received"
           " FROM pg_temp.beacon_staging s LEFT JOIN frames f ON f.digest = s.digest ORDER BY s.seq"
           " ON CONFLICT (capture_id, \"offset\") DO NOTHING;"
           "RESET enable_mergejoin;"
           "TRUNCATE pg_temp.beacon_staging";
}

// Merges the staged rows (see merge_sql), counting the new contents unless
// this is a replay, which stores again what the server lost.
int32_t merge(pg_store *s) {
    static const std::string MERGE = merge_sql();
    if (PQsendQuery(s->conn, MERGE.c_str()) != 1) {
        return failed_with(s, PQerrorMessage(s->conn));
    }
    int32_t r = STORE_OK;
    for (PGresult *res = PQgetResult(s->conn); res != nullptr; res = PQgetResult(s->conn)) {
        ExecStatusType status = PQresultStatus(res);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && r == STORE_OK) {
            r = failed_with(s, PQresultErrorMessage(res));
        } else if (status == PGRES_TUPLES_OK && !s->replaying) {
            s->new_frames += integer_at(res, 0, 0);
        }
        PQclear(res);
    }
    return r;
}

// Sends the staged receptions and merges them; a lost server is waited for
// as run waits for it.
int32_t flush(pg_store *s) {
    if (!s->copying) {
        return STORE_OK;
    }
    int32_t r = end_copy(s, nullptr);
    if (r != STORE_OK && recover(s)) {
        r = end_copy(s, nullptr);
    }
    s->copying = false;
    s->staged = 0;
    if (r != STORE_OK || lock_frames(s) != STORE_OK) {
        return STORE_FAILED;
    }
    r = merge(s);
    if (r != STORE_OK && recover(s)) {
        r = merge(s);
    }
    if (r == STORE_OK && journaled(s)) {
        s->journal->push_back({step_kind::merge, {}, {}, false, {}});
    }
    return r;
}

// ---- Waiting for a lost server.

// The settings of a session: UTF-8 texts (asked for as it connects, so
// set here only where the URI said otherwise); a writer's, when it connects
// again, also no notices and the staging table.
int32_t set_up_session(pg_store *s, bool writer) {
    if (strcmp(pg_encoding_to_char(PQclientEncoding(s->conn)), "UTF8") != 0 &&
        PQsetClientEncoding(s->conn, "UTF8") != 0) {
        return failed_with(s, PQerrorMessage(s->conn));
    }
    if (!writer) {
        return STORE_OK;
    }
    PQclear(PQexec(s->conn, QUIET_SQL.c_str()));
    return create_staging(s);
}

// The transaction the server lost, begun again and replayed step by step;
// a COPY that is open stays open for its next rows.
int32_t replay(pg_store *s) {
    s->replaying = true;
    int32_t r = set_up_session(s, true);
    r = r == STORE_OK ? exec(s, "BEGIN") : r;
    for (size_t i = 0; r == STORE_OK && i < s->journal->size(); i++) {
        const journal_step &step = (*s->journal)[i];
        bool open = s->copying && i + 1 == s->journal->size();
        switch (step.kind) {
            case step_kind::statement:
                r = exec(s, step.sql, step.has_params ? &step.params : nullptr);
                break;
            case step_kind::copy:
                r = start_copy_once(s, step.sql);
                r = r == STORE_OK ? put_copy_rows(s, step.rows) : r;
                r = r == STORE_OK && !open ? end_copy(s, nullptr) : r;
                break;
            case step_kind::merge:
                r = merge(s);
                break;
        }
    }
    s->replaying = false;
    return r;
}

// When the server went away within a transaction that waits for it: tries
// to connect again after 1 s, then after pauses doubling to 60 s, until
// wait_ms have passed or the run is stopped; true once the transaction is
// replayed. Otherwise the error says how long the server was waited for.
bool recover(pg_store *s) {
    if (s->wait_ms <= 0 || !s->journaling || !s->replayable || s->replaying ||
        PQstatus(s->conn) != CONNECTION_BAD) {
        return false;
    }
    int64_t deadline = monotonic_ms() + s->wait_ms;
    for (int64_t pause = 1000;; pause = pause * 2 < 60000 ? pause * 2 : 60000) {
        int64_t left = deadline - monotonic_ms();
        if (left <= 0 || stop_requested()) {
            break;
        }
        pause_ms(pause < left ? pause : left);
        PQreset(s->conn);
        if (PQstatus(s->conn) == CONNECTION_OK && replay(s) == STORE_OK) {
            return true;
        }
    }
    snprintf(s->error, STORE_ERROR_SIZE,
             "the server went away and was not back within %lld s; nothing of the capture since"
             " its last commit is stored",
             static_cast<long long>(s->wait_ms / 1000));
    return false;
}

// ---- A reception that may be stored already: one at a time, as the
// SQLite store takes them.

int32_t reception_stored(pg_store *s, int64_t capture_id, int64_t offset, stored_as *as) {
    pg_params p;
    add_integer(&p, capture_id);
    add_integer(&p, offset);
    PGresult *res = run(s,
                        "SELECT repaired_bits IS NULL, verdict FROM receptions"
                        " WHERE capture_id = ? AND \"offset\" = ?",
                        &p);
    if (res == nullptr) {
        return STORE_FAILED;
    }
    *as = stored_as::none;
    if (PQntuples(res) > 0) {
        *as = stored_standing(true_at(res, 0, 0), PQgetvalue(res, 0, 1));
    }
    PQclear(res);
    return STORE_OK;
}

// Stores a frame's content once (see the SQLite store's put_frame).
int32_t put_frame(pg_store *s, const found_frame *f, int64_t *id, bool *is_new) {
    uint8_t digest[SHA256_DIGEST_LENGTH];
    if (!frame_digest(&s->frames, f, digest)) {
        return refused(s, STORE_FAILED, "SHA-256 failed");
    }
    if (lock_frames(s) != STORE_OK) {
        return STORE_FAILED;
    }
    s->replayable = false;  // the frame ids it takes would differ in a replay
    const char *verdict = f->verdict == frame_verdict::ok || f->verdict == frame_verdict::combined
                              ? verdict_name(f->verdict)
                              : "repaired";
    uint8_t trailer[2] = {f->content.rssi, f->content.hferr};
    char callsign[RADIO_TEXT_UTF8];
    utf8_of_latin1(callsign, f->callsign);
    pg_params p;
    add_blob(&p, digest, SHA256_DIGEST_LENGTH);
    add_text(&p, callsign);
    add_blob(&p, f->content.payload, f->content.payload_len);
    add_blob(&p, trailer, 2);
    add_value(&p, f->content.payload_len >= 2 ? integer_of(read_command_id(f->content.payload))
                                              : sql_value{});
    add_text(&p, verdict);
    PGresult *res =
        run(s,
            "INSERT INTO frames (digest, callsign, payload, trailer, command_id, verdict)"
            " VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (digest) DO NOTHING RETURNING id",
            &p);
    if (res == nullptr) {
        return STORE_FAILED;
    }
    *is_new = PQntuples(res) > 0;
    *id = *is_new ? integer_at(res, 0, 0) : 0;
    PQclear(res);
    if (*is_new) {
        return STORE_OK;
    }
    pg_params q;
    add_blob(&q, digest, SHA256_DIGEST_LENGTH);
    add_text(&q, verdict);
    // ok over combined over repaired
    res = run(s,
              "UPDATE frames SET verdict = CASE WHEN ?2 = 'ok' OR (?2 = 'combined'"
              " AND verdict = 'repaired') THEN ?2 ELSE verdict END"
              " WHERE digest = ?1 RETURNING id",
              &q);
    if (res == nullptr) {
        return STORE_FAILED;
    }
    bool found = PQntuples(res) > 0;
    *id = found ? integer_at(res, 0, 0) : 0;
    PQclear(res);
    return found ? STORE_OK : refused(s, STORE_FAILED, "a frame stored a moment ago is missing");
}

// The row of a beacon as parameters, in the order of add_beacon_sql.
void add_beacon_values(pg_params *p, int64_t frame_id, const uint8_t *payload) {
    sql_value values[BEACON_ROW_VALUES];
    beacon_texts texts;
    beacon_values(values, frame_id, payload, &texts);
    for (const sql_value &v : values) {
        add_value(p, v);
    }
}

int32_t add_beacon(pg_store *s, int64_t frame_id, const uint8_t *payload) {
    pg_params p;
    add_beacon_values(&p, frame_id, payload);
    static const std::string SQL = add_beacon_sql();
    return exec(s, SQL, &p);
}

// A reception's row, added, or its repair written over a reception stored
// without --repair.
int32_t write_reception(pg_store *s, int64_t capture_id, const found_frame *f, int64_t frame_id,
                        const uint8_t *raw, int32_t raw_length, bool repairs) {
    char bits[REPAIRED_BITS_TEXT];
    if (f->with_repair) {
        repaired_bits_text(bits, sizeof bits, f);
    }
    pg_params p;
    add_integer(&p, f->length);
    add_text(&p, verdict_name(f->verdict));
    add_value(&p, text_of(f->with_repair ? bits : nullptr));
    add_value(&p, text_of(f->repair_rejected));
    add_value(&p, frame_id > 0 ? integer_of(frame_id) : sql_value{});
    add_integer(&p, capture_id);
    add_integer(&p, f->offset);
    if (repairs) {
        return exec(s,
                    "UPDATE receptions SET length = ?, verdict = ?, repaired_bits = ?,"
                    " repair_rejected = ?, frame_id = ? WHERE capture_id = ? AND \"offset\" = ?",
                    &p);
    }
    add_value(&p, f->verdict != frame_verdict::ok ? blob_of(raw, raw_length) : sql_value{});
    return exec(s,
                "INSERT INTO receptions (length, verdict, repaired_bits, repair_rejected,"
                " frame_id, capture_id, \"offset\", received) VALUES (?, ?, ?, ?, ?, ?, ?, ?)"
                " ON CONFLICT (capture_id, \"offset\") DO NOTHING",
                &p);
}

int32_t add_stored_reception(pg_store *s, int64_t capture_id, const found_frame *f,
                             const uint8_t *raw, int32_t raw_length, reception_outcome *out) {
    stored_as as = stored_as::none;
    if (reception_stored(s, capture_id, f->offset, &as) != STORE_OK) {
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
    return write_reception(s, capture_id, f, frame_id, raw, raw_length, repairs);
}

// ---- Opening and transactions.

void clear_selection(pg_store *s) {
    PQclear(s->selection);
    s->selection = nullptr;
    s->selection_row = 0;
}

void rollback_now(pg_store *s) {
    if (s->copying) {
        end_copy(s, "rolled back");
        s->copying = false;
    }
    s->staged = 0;
    s->locked = false;
    s->journaling = false;
    s->staging = false;
    if (PQtransactionStatus(s->conn) != PQTRANS_IDLE) {
        PQclear(PQexec(s->conn, "ROLLBACK"));
    }
}

// Connects as the URI says; a password comes from libpq's usual places
// (PGPASSWORD, ~/.pgpass), as store_available asks.
// A server that vanished without a word (a host gone from the network) is
// noticed within about a minute: a connection attempt gives up after 10 s and
// an idle connection is probed after 30 s, unless the URI says otherwise.
int32_t pg_connect(pg_store *s, const char *uri) {
    const char *const keys[] = {"connect_timeout",
                                "keepalives_idle",
                                "keepalives_interval",
                                "keepalives_count",
                                "client_encoding",
                                "dbname",
                                nullptr};
    const char *const values[] = {"10", "30", "10", "3", "UTF8", uri, nullptr};
    s->conn = PQconnectdbParams(keys, values, 1);
    if (s->conn == nullptr) {
        return refused(s, STORE_FAILED, "out of memory");
    }
    if (PQstatus(s->conn) != CONNECTION_OK) {
        return failed_with(s, PQerrorMessage(s->conn));
    }
    if (set_up_session(s, false) != STORE_OK) {
        return STORE_FAILED;
    }
    s->journal = new (std::nothrow) std::vector<journal_step>;
    if (s->journal == nullptr) {
        return refused(s, STORE_FAILED, "out of memory");
    }
    return frame_hasher_start(&s->frames) ? STORE_OK
                                          : refused(s, STORE_FAILED, "SHA-256 is not available");
}

// Combining drops other stations' marks and lets go of combined frames: a
// user who may delete no frame (a station's role, docs/archive.md) leaves it
// to the owner, whose --redecode combines every capture. Asked once, when a
// run first combines.
int32_t check_may_combine(pg_store *s) {
    if (s->may_combine >= 0) {
        return STORE_OK;
    }
    int64_t may = 0;
    int32_t r = query_integer(s,
                              "SELECT has_table_privilege('frames', 'DELETE')"
                              " AND has_table_privilege('beacons', 'DELETE')",
                              nullptr, &may);
    s->may_combine = r == STORE_OK ? (may != 0 ? 1 : 0) : -1;
    return r;
}

int32_t pg_open(pg_store *s, const char *uri) {
    int64_t version = 0;
    int32_t r = pg_connect(s, uri);
    r = r == STORE_OK ? recognise_now(s, &version) : r;
    if (r == STORE_OK && version < STORE_SCHEMA_VERSION) {
        r = upgrade(s);
    }
    s->version = STORE_SCHEMA_VERSION;
    s->may_combine = -1;
    return r;
}

// A reader never writes: its session is read-only once the archive is known.
int32_t pg_open_read(pg_store *s, const char *uri) {
    int64_t version = 0;
    int32_t r = pg_connect(s, uri);
    r = r == STORE_OK ? recognise_now(s, &version) : r;
    if (r == STORE_OK && version == 0) {
        return refused(s, STORE_NOT_ARCHIVE, "an empty database, not a beacon archive");
    }
    s->version = version;
    return r == STORE_OK ? exec(s, "SET default_transaction_read_only = on") : r;
}

void pg_close(pg_store *s) {
    clear_selection(s);
    if (s->conn != nullptr) {
        rollback_now(s);
        PQfinish(s->conn);
        s->conn = nullptr;
    }
    delete s->journal;
    s->journal = nullptr;
    frame_hasher_end(&s->frames);
}

// A write transaction; one that waits for a lost server keeps a journal.
int32_t pg_begin(pg_store *s) {
    s->locked = false;
    s->journal->clear();
    s->journaling = s->wait_ms > 0;
    s->replayable = true;
    PGresult *res = run_once(s, "BEGIN", nullptr);
    int32_t r = res != nullptr ? STORE_OK : STORE_FAILED;
    PQclear(res);
    if (r != STORE_OK && recover(s)) {
        r = STORE_OK;  // the replay of an empty journal began the transaction
    }
    s->journaling = r == STORE_OK && s->journaling;
    return r;
}

int32_t pg_begin_read(pg_store *s) {
    return exec(s, "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
}

int32_t pg_commit(pg_store *s) {
    int32_t r = flush(s);
    if (r == STORE_OK) {
        PGresult *res = run_once(s, "COMMIT", nullptr);
        if (res == nullptr && recover(s)) {
            res = run_once(s, "COMMIT", nullptr);
        }
        r = res != nullptr ? STORE_OK : STORE_FAILED;
        PQclear(res);
    }
    s->locked = false;
    s->journaling = false;
    s->staging = s->staging && r == STORE_OK;
    return r;
}

// How long a write transaction waits for a server that went away.
int32_t pg_wait_for_server(pg_store *s, int64_t ms) {
    s->wait_ms = ms;
    return STORE_OK;
}

void pg_rollback(pg_store *s) {
    rollback_now(s);
}

// ---- The operations; each sends what is staged first.

int32_t pg_find_capture_by_hash(pg_store *s, const char *sha256, int64_t size,
                                stored_capture *found) {
    *found = {};
    pg_params p;
    add_text(&p, sha256);
    add_integer(&p, size);
    PGresult *res = flush(s) == STORE_OK
                        ? run(s,
                              "SELECT id, name, station FROM captures WHERE sha256 = ? AND size = ?"
                              " ORDER BY id LIMIT 1",
                              &p)
                        : nullptr;
    if (res == nullptr) {
        return STORE_FAILED;
    }
    if (PQntuples(res) > 0) {
        found->id = integer_at(res, 0, 0);
        snprintf(found->name, sizeof found->name, "%s", PQgetvalue(res, 0, 1));
        snprintf(found->station, sizeof found->station, "%s", PQgetvalue(res, 0, 2));
    }
    PQclear(res);
    return STORE_OK;
}

int32_t pg_holds_capture_of_size(pg_store *s, int64_t size, bool *holds) {
    pg_params p;
    add_integer(&p, size);
    int64_t v = 0;
    int32_t r =
        flush(s) == STORE_OK
            ? query_integer(s, "SELECT EXISTS (SELECT 1 FROM captures WHERE size = ?)", &p, &v)
            : STORE_FAILED;
    *holds = v != 0;
    return r;
}

int32_t pg_captures_by_name(pg_store *s, const char *name, const char *station, capture_row *rows,
                            int32_t cap, int32_t *count) {
    *count = 0;
    pg_params p;
    add_text(&p, station);
    add_text(&p, name);
    add_integer(&p, cap);
    PGresult *res = flush(s) == STORE_OK
                        ? run(s,
                              "SELECT id, sha256, size FROM captures WHERE station = ? AND name = ?"
                              " ORDER BY id DESC LIMIT ?",
                              &p)
                        : nullptr;
    if (res == nullptr) {
        return STORE_FAILED;
    }
    for (int i = 0; i < PQntuples(res) && *count < cap; i++) {
        capture_row *row = &rows[(*count)++];
        row->id = integer_at(res, i, 0);
        snprintf(row->sha256, sizeof row->sha256, "%s", PQgetvalue(res, i, 1));
        row->size = integer_at(res, i, 2);
    }
    PQclear(res);
    return STORE_OK;
}

// The insert of a new capture with the id it took, which a replay may meet
// stored already.
std::string capture_with_id_sql() {
    std::string sql = add_capture_sql();
    sql.replace(sql.find("(name"), 1, "(id, ");
    sql.replace(sql.find("VALUES ("), 8, "VALUES (?, ");
    return sql + " ON CONFLICT (id) DO NOTHING";
}

int32_t pg_put_capture(pg_store *s, capture_row *row) {
    char now[ISO_TIME_SIZE];
    format_iso_utc(now, time(nullptr));
    bool update = row->id > 0;
    pg_params p;
    if (!update) {
        add_text(&p, row->name);
        add_text(&p, row->station);
    }
    add_text(&p, row->sha256);
    add_integer(&p, row->size);
    add_text(&p, now);
    sql_value figures[SUMMARY_VALUES_MAX];
    int32_t n = 0;
    summary_texts texts;
    summary_values(figures, &n, &row->summary, &texts);
    for (int32_t i = 0; i < n; i++) {
        add_value(&p, figures[i]);
    }
    if (update) {
        add_integer(&p, row->id);
        static const std::string UPDATE = update_capture_sql();
        return flush(s) == STORE_OK ? exec(s, UPDATE, &p) : STORE_FAILED;
    }
    // The id is taken first, so that a replay inserts the same row again.
    int64_t id = 0;
    if (flush(s) != STORE_OK ||
        query_integer(s, "SELECT nextval(pg_get_serial_sequence('captures', 'id'))", nullptr,
                      &id) != STORE_OK) {
        return STORE_FAILED;
    }
    pg_params with_id;
    add_integer(&with_id, id);
    for (size_t i = 0; i < p.data.size(); i++) {
        with_id.data.push_back(p.data[i]);
        with_id.null.push_back(p.null[i]);
        with_id.binary.push_back(p.binary[i]);
        with_id.types.push_back(p.types[i]);
    }
    static const std::string ADD = capture_with_id_sql();
    if (exec(s, ADD, &with_id) != STORE_OK) {
        return STORE_FAILED;
    }
    row->id = id;
    return STORE_OK;
}

int32_t pg_add_reception(pg_store *s, int64_t capture_id, const found_frame *f, const uint8_t *raw,
                         int32_t raw_length, bool may_be_stored, reception_outcome *out) {
    *out = {};
    if (may_be_stored) {
        return flush(s) == STORE_OK ? add_stored_reception(s, capture_id, f, raw, raw_length, out)
                                    : STORE_FAILED;
    }
    out->added = true;
    out->has_frame = f->verdict == frame_verdict::ok || f->verdict == frame_verdict::repaired;
    return stage_reception(s, capture_id, f, raw, raw_length);
}

int32_t pg_flush(pg_store *s, int64_t *new_frames) {
    int32_t r = flush(s);
    *new_frames = s->new_frames;
    s->new_frames = 0;
    return r;
}

int32_t pg_lacks_repair(pg_store *s, int64_t capture_id, bool *lacks) {
    pg_params p;
    add_integer(&p, capture_id);
    int64_t v = 0;
    int32_t r = flush(s) == STORE_OK
                    ? query_integer(s,
                                    "SELECT EXISTS (SELECT 1 FROM receptions WHERE capture_id = ?"
                                    " AND repaired_bits IS NULL)",
                                    &p, &v)
                    : STORE_FAILED;
    *lacks = v != 0;
    return r;
}

// The beacons table rebuilt from the frames, its rows sent in one COPY.
int32_t pg_redecode(pg_store *s, int64_t *count) {
    *count = 0;
    pg_params p;
    add_integer(&p, BEACON_COMMAND_ID);
    if (flush(s) != STORE_OK || lock_frames(s) != STORE_OK ||
        exec(s, "DELETE FROM beacons") != STORE_OK) {
        return STORE_FAILED;
    }
    PGresult *res = run(s, "SELECT id, payload FROM frames WHERE command_id = ? ORDER BY id", &p);
    if (res == nullptr) {
        return STORE_FAILED;
    }
    int32_t r = start_copy(s, "beacons (" + beacon_columns("").insert(0, "frame_id, ") + ")");
    for (int i = 0; r == STORE_OK && i < PQntuples(res); i++) {
        uint8_t payload[AX25_MAX_PAYLOAD];
        int32_t len = bytes_at(res, i, 1, payload, AX25_MAX_PAYLOAD);
        if (len < 0 || !is_complete_beacon(payload, len)) {
            continue;
        }
        sql_value values[BEACON_ROW_VALUES];
        beacon_texts texts;
        beacon_values(values, integer_at(res, i, 0), payload, &texts);
        std::string row;
        for (const sql_value &v : values) {
            copy_field(&row, v);
        }
        r = put_copy_row(s, row + "\n");
        *count += r == STORE_OK ? 1 : 0;
    }
    PQclear(res);
    return end_copy(s, r == STORE_OK ? nullptr : "failed") == STORE_OK ? r : STORE_FAILED;
}

// The rows of a query over one capture (bound as its only parameter).
PGresult *capture_rows(pg_store *s, const char *columns, int64_t capture_id) {
    pg_params p;
    add_integer(&p, capture_id);
    return run(s, capture_receptions_sql(columns), &p);
}

int32_t plan_repairs(pg_store *s, int64_t capture_id, repair_planner *planner) {
    PGresult *res = capture_rows(s, REPAIR_READ_COLUMNS, capture_id);
    if (res == nullptr) {
        return STORE_FAILED;
    }
    planner_start(planner);
    int32_t r = STORE_OK;
    for (int i = 0; r == STORE_OK && i < PQntuples(res); i++) {
        uint8_t received[AX25_FRAME_BUFFER_SIZE];
        uint8_t payload[AX25_MAX_PAYLOAD];
        int32_t received_length = bytes_at(res, i, 2, received, sizeof received);
        planned_reception p = {
            .offset = integer_at(res, i, 0),
            .unrepaired = true_at(res, i, 1),
            .received = received_length >= 0 ? received : nullptr,
            .received_length = received_length,
            .callsign = text_at(res, i, 3),
            .payload = payload,
            .payload_length = bytes_at(res, i, 4, payload, sizeof payload),
        };
        if (p.callsign != nullptr && p.payload_length < 0) {
            r = damaged(s, "a frame's payload is missing");
            break;
        }
        r = plan_reception(planner, &p, s->error);
    }
    PQclear(res);
    return r;
}

// Reads one reception's summary columns (SUMMARY_READ_COLUMNS, the station
// sixth, whether it is counted seventh) into the summary.
int32_t summarise_row(pg_store *s, const PGresult *res, int i, pass_summary *out,
                      std::vector<heard_beacon> *heard) {
    uint8_t payload[AX25_MAX_PAYLOAD];
    uint8_t trailer[8];
    summarised_reception r = {};
    r.verdict = PQgetvalue(res, i, 0);
    r.rejected = !PQgetisnull(res, i, 1);
    r.callsign = text_at(res, i, 2);
    r.payload = payload;
    r.payload_length = bytes_at(res, i, 3, payload, sizeof payload);
    r.trailer = trailer;
    r.trailer_length = bytes_at(res, i, 4, trailer, sizeof trailer);
    r.station = heard != nullptr && !PQgetisnull(res, i, 5) ? PQgetvalue(res, i, 5) : nullptr;
    r.counted = PQnfields(res) < 7 || integer_at(res, i, 6) != 0;
    frame_verdict verdict = frame_verdict::crc_mismatch;
    bool passed = verdict_of(r.verdict, &verdict) && frame_delivered(verdict);
    if (passed && (r.callsign == nullptr || r.payload_length < 0 || r.trailer_length < 0)) {
        return damaged(s, "a reception that passed its check has no frame");
    }
    return summarise_stored(out, heard, &r, s->error);
}

// A capture's figures counted again from its receptions (see the SQLite store).
int32_t summarise_capture_again(pg_store *s, int64_t capture_id) {
    PGresult *res = capture_rows(s, SUMMARY_READ_COLUMNS, capture_id);
    if (res == nullptr) {
        return STORE_FAILED;
    }
    pass_summary summary;
    summary_begin(&summary);
    int32_t r = STORE_OK;
    for (int i = 0; r == STORE_OK && i < PQntuples(res); i++) {
        r = summarise_row(s, res, i, &summary, nullptr);
    }
    PQclear(res);
    pg_params id;
    add_integer(&id, capture_id);
    if (r != STORE_OK || query_integer(s, "SELECT bytes_discarded FROM captures WHERE id = ?", &id,
                                       &summary.bytes_discarded) != STORE_OK) {
        return STORE_FAILED;
    }
    sql_value figures[SUMMARY_VALUES_MAX];
    int32_t n = 0;
    summary_texts texts;
    summary_values(figures, &n, &summary, &texts);
    pg_params p;
    for (int32_t i = 0; i < n; i++) {
        add_value(&p, figures[i]);
    }
    add_integer(&p, capture_id);
    return exec(s, update_figures_sql(), &p);
}

int32_t pg_redecode_repair(pg_store *s, int64_t *repaired, int64_t *rejected) {
    *repaired = *rejected = 0;
    PGresult *res = flush(s) == STORE_OK ? run(s,
                                               "SELECT DISTINCT capture_id FROM receptions"
                                               " WHERE repaired_bits IS NULL ORDER BY 1",
                                               nullptr)
                                         : nullptr;
    if (res == nullptr) {
        return STORE_FAILED;
    }
    std::vector<int64_t> captures;
    for (int i = 0; i < PQntuples(res); i++) {
        captures.push_back(integer_at(res, i, 0));
    }
    PQclear(res);
    for (int64_t id : captures) {
        repair_planner planner;
        if (plan_repairs(s, id, &planner) != STORE_OK) {
            return STORE_FAILED;
        }
        for (const repair_to_apply &a : planner.plan) {
            found_frame f;
            repaired_frame(&a, &f);
            reception_outcome out;
            if (add_stored_reception(s, id, &f, a.received.data(),
                                     static_cast<int32_t>(a.received.size()), &out) != STORE_OK) {
                return STORE_FAILED;
            }
            *(a.rejected == nullptr ? repaired : rejected) += 1;
        }
        pg_params p;
        add_integer(&p, id);
        if (exec(s,
                 "UPDATE receptions SET repaired_bits = '[]' WHERE capture_id = ?"
                 " AND repaired_bits IS NULL",
                 &p) != STORE_OK ||
            summarise_capture_again(s, id) != STORE_OK) {
            return STORE_FAILED;
        }
    }
    return STORE_OK;
}

// Holds a beacon frame's row to what its payload decodes to.
int32_t verify_beacon(pg_store *s, verify_report *v, int64_t id, const uint8_t *payload) {
    pg_params p;
    add_beacon_values(&p, id, payload);
    static const std::string MATCHES = beacon_matches_sql();
    int64_t matching = 0;
    int64_t rows = 0;
    pg_params frame;
    add_integer(&frame, id);
    if (query_integer(s, MATCHES, &p, &matching) != STORE_OK ||
        (matching == 0 && query_integer(s, "SELECT COUNT(*) FROM beacons WHERE frame_id = ?",
                                        &frame, &rows) != STORE_OK)) {
        return STORE_FAILED;
    }
    count_beacon_check(v, id, matching, rows);
    return STORE_OK;
}

int32_t pg_verify(pg_store *s, FILE *report, const char *prefix, int64_t *mismatches) {
    verify_report v = {report, prefix, 0, 0};
    PGresult *res =
        flush(s) == STORE_OK
            ? run(s, "SELECT id, digest, callsign, payload, trailer FROM frames ORDER BY id",
                  nullptr)
            : nullptr;
    int32_t r = res != nullptr ? STORE_OK : STORE_FAILED;
    for (int i = 0; r == STORE_OK && i < PQntuples(res); i++) {
        uint8_t digest[64];
        uint8_t payload[AX25_MAX_PAYLOAD + 1];
        uint8_t trailer[8];
        int64_t id = integer_at(res, i, 0);
        int32_t digest_length = bytes_at(res, i, 1, digest, sizeof digest);
        int32_t payload_length = bytes_at(res, i, 3, payload, sizeof payload);
        int32_t trailer_length = bytes_at(res, i, 4, trailer, sizeof trailer);
        if (digest_length < 0 || payload_length < 0 || trailer_length < 0 ||
            PQgetisnull(res, i, 2)) {
            r = damaged(s, "a frame's column holds NULL or no bytes");
            break;
        }
        found_frame f;
        int32_t beacon =
            check_stored_frame(&v, &s->frames, id, digest, digest_length, text_at(res, i, 2),
                               payload, payload_length, trailer, trailer_length, &f);
        if (beacon == STORE_FAILED) {
            r = refused(s, STORE_FAILED, "SHA-256 failed");
        } else if (beacon == 1) {
            r = verify_beacon(s, &v, id, f.content.payload);
        }
    }
    PQclear(res);
    int64_t rows = 0;
    if (r == STORE_OK &&
        (r = query_integer(s, "SELECT COUNT(*) FROM beacons", nullptr, &rows)) == STORE_OK) {
        count_orphan_rows(&v, rows);
    }
    *mismatches = v.mismatches;
    return r;
}

// A window's parameters: its ends and stations, each typed, so that a
// statement may leave the ends unused.
void window_params(pg_params *p, const store_window *w) {
    add_integer(p, w->from);
    add_integer(p, w->to);
    for (int32_t i = 0; i < w->station_count; i++) {
        add_text(p, w->stations[i]);
    }
}

int32_t pg_select_beacons(pg_store *s, const store_window *w) {
    clear_selection(s);
    pg_params p;
    window_params(&p, w);
    s->selection = flush(s) == STORE_OK
                       ? run(s, select_beacons_sql(s->version, w->station_count), &p)
                       : nullptr;
    return s->selection != nullptr ? STORE_OK : STORE_FAILED;
}

// Counts the rows of one query of the window, each as summarise_row does.
int32_t summarise_rows(pg_store *s, const std::string &sql, const pg_params *p, pass_summary *out,
                       std::vector<heard_beacon> *heard) {
    PGresult *res = run(s, sql, p);
    int32_t r = res != nullptr ? STORE_OK : STORE_FAILED;
    for (int i = 0; r == STORE_OK && i < PQntuples(res); i++) {
        r = summarise_row(s, res, i, out, heard);
    }
    PQclear(res);
    return r;
}

int32_t pg_summarise(pg_store *s, const store_window *w, pass_summary *out,
                     std::vector<heard_beacon> *heard) {
    summary_begin(out);
    pg_params p;
    window_params(&p, w);
    std::string receptions = window_receptions_sql(w);
    int32_t r = flush(s) == STORE_OK ? summarise_rows(s, summary_rows_sql(w), &p, out, heard)
                                     : STORE_FAILED;
    if (r == STORE_OK && s->version >= 3) {
        r = summarise_rows(s, combined_rows_sql(w), &p, out, heard);
    }
    if (r != STORE_OK) {
        return r;
    }
    PGresult *res = run(s,
                        "SELECT COALESCE(SUM(c.size), 0), COALESCE(SUM(c.bytes_discarded), 0)"
                        " FROM captures c WHERE c.id IN (SELECT r.capture_id" +
                            receptions + ")",
                        &p);
    if (res == nullptr) {
        return STORE_FAILED;
    }
    out->bytes = integer_at(res, 0, 0);
    out->bytes_discarded = integer_at(res, 0, 1);
    PQclear(res);
    return STORE_OK;
}

int32_t pg_count_failed(pg_store *s, const store_window *w, int64_t *n) {
    pg_params p;
    window_params(&p, w);
    return flush(s) == STORE_OK
               ? query_integer(s,
                               "SELECT COUNT(*)" + window_receptions_sql(w) +
                                   " AND r.verdict IN ('crc_mismatch', 'bad_length')",
                               &p, n)
               : STORE_FAILED;
}

int32_t pg_read_captures(pg_store *s, std::vector<capture_copy> *out) {
    PGresult *res = flush(s) == STORE_OK ? run(s, READ_CAPTURES_SQL, nullptr) : nullptr;
    if (res == nullptr) {
        return STORE_FAILED;
    }
    for (int i = 0; i < PQntuples(res); i++) {
        capture_copy c = {};
        c.id = integer_at(res, i, 0);
        c.name = PQgetvalue(res, i, 1);
        c.station = PQgetvalue(res, i, 2);
        snprintf(c.sha256, sizeof c.sha256, "%s", PQgetvalue(res, i, 3));
        c.size = integer_at(res, i, 4);
        c.bytes_discarded = integer_at(res, i, 5);
        out->push_back(std::move(c));
    }
    PQclear(res);
    return STORE_OK;
}

// Room for the blobs of a row of COPY_READ_COLUMNS.
struct row_bytes {
    uint8_t received[AX25_FRAME_BUFFER_SIZE];
    uint8_t payload[AX25_MAX_PAYLOAD];
    uint8_t trailer[8];
};

// The reception of row i of COPY_READ_COLUMNS; it points into res and bytes.
copied_reception copied_row(const PGresult *res, int i, row_bytes *bytes) {
    int32_t received_length = bytes_at(res, i, 5, bytes->received, sizeof bytes->received);
    int32_t payload_length = bytes_at(res, i, 7, bytes->payload, sizeof bytes->payload);
    return {
        .offset = integer_at(res, i, 0),
        .length = static_cast<int32_t>(integer_at(res, i, 1)),
        .verdict = PQgetvalue(res, i, 2),
        .repaired_bits = reinterpret_cast<const char *>(text_at(res, i, 3)),
        .repair_rejected = reinterpret_cast<const char *>(text_at(res, i, 4)),
        .received = received_length >= 0 ? bytes->received : nullptr,
        .received_length = received_length,
        .callsign = text_at(res, i, 6),
        .payload = payload_length >= 0 ? bytes->payload : nullptr,
        .payload_length = payload_length,
        .trailer = bytes->trailer,
        .trailer_length = bytes_at(res, i, 8, bytes->trailer, sizeof bytes->trailer),
    };
}

int32_t pg_read_receptions(pg_store *s, int64_t capture_id, std::vector<reception_copy> *out) {
    PGresult *res = flush(s) == STORE_OK ? capture_rows(s, COPY_READ_COLUMNS, capture_id) : nullptr;
    int32_t r = res != nullptr ? STORE_OK : STORE_FAILED;
    for (int i = 0; r == STORE_OK && i < PQntuples(res); i++) {
        row_bytes bytes;
        copied_reception c = copied_row(res, i, &bytes);
        out->emplace_back();
        r = reception_copy_of(&c, &out->back(), s->error);
    }
    PQclear(res);
    return r;
}

// The record of a stored beacon: its content as the frame decoder gave it.
int32_t pg_next_beacon(pg_store *s, found_frame *f) {
    if (s->selection == nullptr || s->selection_row >= PQntuples(s->selection)) {
        return 0;
    }
    const PGresult *res = s->selection;
    int i = s->selection_row++;
    memset(f, 0, sizeof *f);
    latin1_of_utf8(f->callsign, sizeof f->callsign, text_at(res, i, 0));
    int32_t len = bytes_at(res, i, 1, f->content.payload, AX25_MAX_PAYLOAD);
    uint8_t trailer[2];
    if (len < 0 || PQgetisnull(res, i, 4)) {
        return damaged(s, "a beacon's frame is incomplete");
    }
    f->content.payload_len = len;
    if (bytes_at(res, i, 2, trailer, sizeof trailer) == 2) {
        f->content.rssi = trailer[0];
        f->content.hferr = trailer[1];
    }
    if (!verdict_of(PQgetvalue(res, i, 3), &f->verdict) || !frame_delivered(f->verdict)) {
        f->verdict = frame_verdict::repaired;
    }
    f->offset = integer_at(res, i, 4);
    return 1;
}

// ---- Combining (the queries in store_shared.h; see the SQLite store).

// Runs sql with one integer bound as ?1, collecting the first column of its
// rows into *ids (when not null).
int32_t run_with_id(pg_store *s, const char *sql, int64_t id, std::vector<int64_t> *ids) {
    pg_params p;
    add_integer(&p, id);
    PGresult *res = run(s, sql, &p);
    if (res == nullptr) {
        return STORE_FAILED;
    }
    for (int i = 0; ids != nullptr && i < PQntuples(res); i++) {
        ids->push_back(integer_at(res, i, 0));
    }
    PQclear(res);
    return STORE_OK;
}

// A capture's id and sha256 as row i of res holds them.
void take_capture(const PGresult *res, int i, combining_capture *c) {
    c->id = integer_at(res, i, 0);
    snprintf(c->sha256, sizeof c->sha256, "%s", PQgetvalue(res, i, 1));
}

// The members of the group of capture_id, without their receptions.
int32_t group_members(pg_store *s, int64_t capture_id, int32_t cap,
                      std::vector<combining_capture> *group) {
    pg_params p;
    add_integer(&p, capture_id);
    PGresult *res = run(s, "SELECT id, sha256 FROM captures WHERE id = ?", &p);
    if (res == nullptr || PQntuples(res) != 1) {
        PQclear(res);
        return res == nullptr
                   ? STORE_FAILED
                   : refused(s, STORE_FAILED, "a capture stored a moment ago is missing");
    }
    combining_capture c = {};
    take_capture(res, 0, &c);
    PQclear(res);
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
    pg_params q;
    add_integer(&q, capture_id);
    add_integer(&q, from);
    add_integer(&q, to);
    add_integer(&q, GROUP_SCAN);
    res = run(s, OVERLAPPING_CAPTURES_SQL, &q);
    if (res == nullptr) {
        return STORE_FAILED;
    }
    for (int i = 0; i < PQntuples(res) && static_cast<int32_t>(group->size()) < cap; i++) {
        take_capture(res, i, &c);
        group->push_back(c);
    }
    PQclear(res);
    return STORE_OK;
}

// The receptions of one capture of the group, by offset.
int32_t group_receptions(pg_store *s, combining_capture *c) {
    PGresult *res = capture_rows(s, COPY_READ_COLUMNS, c->id);
    if (res == nullptr) {
        return STORE_FAILED;
    }
    int32_t r = STORE_OK;
    for (int i = 0; r == STORE_OK && i < PQntuples(res); i++) {
        row_bytes bytes;
        copied_reception row = copied_row(res, i, &bytes);
        r = take_combining_row(&row, &c->receptions, s->error);
    }
    PQclear(res);
    return r;
}

int32_t pg_combining_group(pg_store *s, int64_t capture_id, int32_t cap,
                           std::vector<combining_capture> *group) {
    group->clear();
    if (flush(s) != STORE_OK || check_may_combine(s) != STORE_OK) {
        return STORE_FAILED;
    }
    if (s->may_combine == 0) {
        return STORE_OK;
    }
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

// Stores one combined frame and marks its copies.
int32_t add_combined(pg_store *s, const combined_frame *c) {
    int64_t id = 0;
    bool is_new = false;
    if (put_frame(s, &c->frame, &id, &is_new) != STORE_OK ||
        (is_new && holds_telemetry(&c->frame) &&
         add_beacon(s, id, c->frame.content.payload) != STORE_OK)) {
        return STORE_FAILED;
    }
    for (const combined_copy &copy : c->copies) {
        pg_params p;
        add_integer(&p, id);
        add_text(&p, copy.bits.c_str());
        add_integer(&p, copy.capture_id);
        add_integer(&p, copy.offset);
        if (exec(s, MARK_COPY_SQL, &p) != STORE_OK) {
            return STORE_FAILED;
        }
    }
    return STORE_OK;
}

int32_t pg_put_combined(pg_store *s, const int64_t *capture_ids, int32_t n,
                        const std::vector<combined_frame> *frames) {
    std::vector<int64_t> named;
    if (flush(s) != STORE_OK) {
        return STORE_FAILED;
    }
    for (int32_t i = 0; i < n; i++) {
        if (run_with_id(s, NAMED_BY_CAPTURE_SQL, capture_ids[i], &named) != STORE_OK ||
            run_with_id(s, DROP_MARKS_SQL, capture_ids[i], nullptr) != STORE_OK) {
            return STORE_FAILED;
        }
    }
    for (const char *sql : LET_GO_SQL) {
        for (int64_t id : named) {
            if (run_with_id(s, sql, id, nullptr) != STORE_OK) {
                return STORE_FAILED;
            }
        }
    }
    for (const combined_frame &c : *frames) {
        if (add_combined(s, &c) != STORE_OK) {
            return STORE_FAILED;
        }
    }
    return STORE_OK;
}

}  // namespace

const store_ops PG_STORE = {
    .open = open_state<pg_store, pg_open>,
    .open_read = open_state<pg_store, pg_open_read>,
    .close = close_state<pg_store, pg_close>,
    .begin = on_state<pg_begin>::call,
    .begin_read = on_state<pg_begin_read>::call,
    .commit = on_state<pg_commit>::call,
    .rollback = on_state<pg_rollback>::call,
    .find_capture_by_hash = on_state<pg_find_capture_by_hash>::call,
    .holds_capture_of_size = on_state<pg_holds_capture_of_size>::call,
    .captures_by_name = on_state<pg_captures_by_name>::call,
    .put_capture = on_state<pg_put_capture>::call,
    .add_reception = on_state<pg_add_reception>::call,
    .flush = on_state<pg_flush>::call,
    .lacks_repair = on_state<pg_lacks_repair>::call,
    .redecode = on_state<pg_redecode>::call,
    .redecode_repair = on_state<pg_redecode_repair>::call,
    .verify = on_state<pg_verify>::call,
    .select_beacons = on_state<pg_select_beacons>::call,
    .summarise = on_state<pg_summarise>::call,
    .count_failed = on_state<pg_count_failed>::call,
    .next_beacon = on_state<pg_next_beacon>::call,
    .combining_group = on_state<pg_combining_group>::call,
    .put_combined = on_state<pg_put_combined>::call,
    .read_captures = on_state<pg_read_captures>::call,
    .read_receptions = on_state<pg_read_receptions>::call,
    .wait_for_server = on_state<pg_wait_for_server>::call,
};
