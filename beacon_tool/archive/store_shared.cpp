// What both stores of the archive share; see store_shared.h.
#include "archive/store_shared.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "archive/sha256.h"
#include "ax25.h"
#include "passes/passes.h"
#include "repair.h"
#include "repair_finder.h"
#include "textfmt.h"

namespace {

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

// The summary's figures as the captures table keeps them: every field of
// its record after the capture's name and bytes (which are name and size).
constexpr int32_t SUMMARY_SKIPPED = 2;

// A summary with a value in every field, whose record shows each field's kind.
void full_summary_fields(out_record *rec, summary_texts *texts) {
    // The counts are set to one so that figures which depend on a count come out with a value.
    // figure_type gives TEXT to whatever is neither integer nor real, so a new figure that needs
    // data before it has a value must get some here too.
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
    // The kinds left to the default become TEXT, which includes a figure that has no value in the
    // record.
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
    // The order of the columns is that of summary_fields, and summary_values walks the same record
    // from the same start, so names and bound values stay in step. With "= ?" as after, two fields
    // x and y give `, "x" = ?, "y" = ?`, leading comma included.
    std::string sql;
    for (int32_t i = SUMMARY_SKIPPED; i < rec.count; i++) {
        sql += ", \"";
        sql += rec.fields[i].name;
        sql += "\" ";
        sql += with_types ? figure_type(rec.fields[i].kind) : after;
    }
    return sql;
}

// SQL type of a beacon field's column: reals as REAL, integers and flags as
// INTEGER, texts and the ISO time as TEXT.
const char *column_type(const beacon_field *field) {
    // The time kind leaves the switch together with text: its column holds the ISO text, while the
    // seconds have an integer column of their own in beacons_schema. SQLite gives a column
    // declared DOUBLE PRECISION its REAL affinity.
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
    // With frame_id as primary key a frame has at most one beacon row, however many receptions it
    // has. The column order (frame, seconds, then BEACON_FIELDS in table order) is also that of
    // add_beacon_sql, beacon_matches_sql and beacon_values; change them together.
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

// Every reception of a beacon with its station and capture: questions per
// station without a join of three tables.
constexpr char BEACON_RECEPTIONS_VIEW[] =
    "CREATE VIEW beacon_receptions AS SELECT b.*, c.station AS station, c.name AS capture,"
    " r.\"offset\" AS \"offset\", r.verdict AS verdict"
    " FROM beacons b JOIN receptions r ON r.frame_id = b.frame_id"
    " JOIN captures c ON c.id = r.capture_id;";

// The view from version 3 on: a combined frame's copies are shown with
// their station and the verdict `combined`.
#define COMBINED_VIEW                                                                       \
    "DROP VIEW beacon_receptions;"                                                          \
    "CREATE VIEW beacon_receptions AS SELECT b.*, c.station AS station, c.name AS capture," \
    " r.\"offset\" AS \"offset\","                                                          \
    " CASE WHEN r.frame_id = b.frame_id THEN r.verdict ELSE 'combined' END AS verdict"      \
    " FROM beacons b JOIN receptions r"                                                     \
    " ON r.frame_id = b.frame_id OR r.combined_frame_id = b.frame_id"                       \
    " JOIN captures c ON c.id = r.capture_id;"

// Each failed reception names the combined frame it helped give and the bits
// that frame overrules in it. Only the copies of combined frames are indexed
// by the frame: a capture of a million failed receptions adds no entry.
#define COMBINED_COPIES                                                                   \
    "ALTER TABLE receptions ADD COLUMN combined_frame_id INTEGER REFERENCES frames (id);" \
    "ALTER TABLE receptions ADD COLUMN combined_bits TEXT;"                               \
    "CREATE INDEX receptions_by_combined ON receptions (combined_frame_id)"               \
    " WHERE combined_frame_id IS NOT NULL;"

// From version 3 on, frames may be combined from the failed copies of
// several stations, and `frames` takes the verdict `combined`. Its check
// constraint is one SQLite cannot alter, so SQLite builds the table anew
// under the same name, ids kept; legacy_alter_table keeps the other tables'
// references to `frames` as they are while it is renamed, and the user's
// indexes and triggers on it are made again by the SQLite store's upgrade.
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
    "PRAGMA legacy_alter_table = OFF;" COMBINED_COPIES COMBINED_VIEW;
// The same step on a server, which alters the constraint in place.
constexpr char COMBINED_FRAMES_SERVER[] =
    "ALTER TABLE frames DROP CONSTRAINT frames_verdict_check;"
    "ALTER TABLE frames ADD CONSTRAINT frames_verdict_check"
    " CHECK (verdict IN ('ok', 'repaired', 'combined'));" COMBINED_COPIES COMBINED_VIEW;
#undef COMBINED_COPIES
#undef COMBINED_VIEW

// The step from each schema version to the next (index 0: from 1 to 2), in
// SQLite's words and in a server's.
struct migration {
    // Each text may hold several statements separated by semicolons, so it has to be run as a
    // script and not prepared as one statement.
    const char *sqlite;
    const char *server;
};
// New steps go at the end: the index is the version a step starts from, less one, and a step that
// moved would be applied to the wrong archives.
constexpr migration MIGRATIONS[] = {
    {BEACON_RECEPTIONS_VIEW, BEACON_RECEPTIONS_VIEW},
    {COMBINED_FRAMES, COMBINED_FRAMES_SERVER},
};
// Two steps lead to version 3. Raising STORE_SCHEMA_VERSION without adding its step, or the
// reverse, stops the build here.
static_assert(std::size(MIGRATIONS) == STORE_SCHEMA_VERSION - 1);

// "c.station IN (?3, ?4, ...)": the stations asked for, bound after the
// window's two ends.
std::string stations_in(int32_t count) {
    // A count of 2 gives "c.station IN (?3, ?4)". Because the parameters are numbered, the same
    // text can stand in several subqueries of one statement and each station is bound once.
    // Callers leave the condition out when no station is asked for, since the list would be empty.
    std::string sql = "c.station IN (";
    for (int32_t i = 0; i < count; i++) {
        sql += (i > 0 ? ", ?" : "?") + std::to_string(i + 3);
    }
    return sql + ")";
}

// The CurrentTime field of the table, for the integer column.
const beacon_field *current_time_field() {
    // The first field of the time kind is taken. beacon_values uses the result without a test, so
    // BEACON_FIELDS has to keep such a field.
    for (const beacon_field &field : BEACON_FIELDS) {
        if (beacon_field_kind(&field) == beacon_value_kind::time) {
            return &field;
        }
    }
    return nullptr;
}

sql_value integer_value(int64_t v) {
    return {sql_kind::integer, v, 0, nullptr, nullptr, 0};
}

// The value keeps the pointer and not a copy, so the text must stay in place until the statement
// has used it. This is why callers of beacon_values and summary_values supply the room for the
// texts.
sql_value text_value(const char *text) {
    return {sql_kind::text, 0, 0, text, nullptr, 0};
}

// A beacon field's value as its column keeps it; text is room for a text
// field's UTF-8 or a time's ISO text.
sql_value beacon_field_value(const beacon_record *b, const beacon_field *field, char *text) {
    // The text, flag, integer and real kinds return from the switch; a time goes on to the
    // formatting below it.
    switch (beacon_field_kind(field)) {
        case beacon_value_kind::text:
            utf8_of_latin1(text, beacon_field_text(b, field));
            return text_value(text);
        case beacon_value_kind::flag:
        case beacon_value_kind::integer:
            return integer_value(beacon_field_integer(b, field));
        case beacon_value_kind::real:
            return {sql_kind::real, 0, beacon_field_real(b, field), nullptr, nullptr, 0};
        case beacon_value_kind::time:
            break;
    }
    // A time that cannot be written as ISO text gives an empty value instead of failing the row.
    // Its seconds are still kept, since beacon_values stores them separately.
    if (format_iso_utc(text, beacon_field_integer(b, field)) == 0) {
        return text_value(text);
    }
    return {};
}
// One buffer serves both a text field and an ISO time, so the room for a text must be enough for a
// time as well.
static_assert(RADIO_TEXT_UTF8 >= ISO_TIME_SIZE);

// Notes a reception's content in the capture's pass, as the repairing finder
// notes every frame it delivers.
void remember_content(pass_memory *pass, const char *callsign, const uint8_t *payload,
                      int32_t len) {
    // A payload that is not a complete beacon leaves the pass memory as it was, so callers may
    // pass whatever content they have decoded.
    if (is_complete_beacon(payload, len)) {
        remember_beacon(pass, callsign, payload, len);
    }
}

// A reason longer than the caller's buffer is cut to STORE_ERROR_SIZE. The fixed return value lets
// a caller report and leave in one statement.
int32_t failure(char *error, const char *why) {
    snprintf(error, STORE_ERROR_SIZE, "%s", why);
    return STORE_FAILED;
}

}  // namespace

// A null or unknown name gives false and leaves *verdict untouched; callers here treat that as a
// damaged archive. A new verdict that is to be stored must be added to the list, or its rows can
// no longer be read.
bool verdict_of(const char *name, frame_verdict *verdict) {
    // The verdicts a reception or a frame is stored with.
    constexpr frame_verdict VERDICTS[] = {frame_verdict::ok, frame_verdict::repaired,
                                          frame_verdict::crc_mismatch, frame_verdict::bad_length,
                                          frame_verdict::combined};
    for (frame_verdict v : VERDICTS) {
        if (name != nullptr && strcmp(name, verdict_name(v)) == 0) {
            *verdict = v;
            return true;
        }
    }
    return false;
}

// A new archive is built as version 1 and then taken through the same steps as an old one: for
// version 3 the loop adds the steps from 1 to 2 and from 2 to 3. So the version 1 tables above
// must stay as they are, and later changes belong in MIGRATIONS.
std::string schema_sql(int64_t version, bool server) {
    // The 2048 bytes are the room for the summary's columns, which replace the %s in SCHEMA.
    // snprintf cuts what does not fit, so the room has to grow with the summary. SCHEMA is a
    // format string: a literal percent sign in it would have to be doubled.
    char captures[sizeof SCHEMA + 2048];
    snprintf(captures, sizeof captures, SCHEMA, summary_columns(true, "").c_str());
    std::string sql = std::string(captures) + beacons_schema();
    for (int64_t v = 1; v < version; v++) {
        sql += migration_sql(v, server);
    }
    return sql;
}

// Here v is the version the step starts from, from 1 to STORE_SCHEMA_VERSION - 1; it is not
// checked. For v = 2 the entry at index 1 is taken.
const char *migration_sql(int64_t v, bool server) {
    return server ? MIGRATIONS[v - 1].server : MIGRATIONS[v - 1].sqlite;
}

// Bind name, station, sha256, size and archived_at first, then the figures as summary_values gives
// them.
std::string add_capture_sql() {
    std::string columns = summary_columns(false, "");
    std::string values;
    for (size_t i = 0; i < columns.size(); i++) {
        // Each column starts with one comma, so counting commas counts the placeholders needed.
        // This holds as long as no field name contains a comma.
        values += columns[i] == ',' ? ", ?" : "";
    }
    return "INSERT INTO captures (name, station, sha256, size, archived_at" + columns +
           ") VALUES (?, ?, ?, ?, ?" + values + ")";
}

// The parameters are sha256, size, archived_at, the figures, and the capture's id last. Name and
// station are left as they were.
std::string update_capture_sql() {
    return "UPDATE captures SET sha256 = ?, size = ?, archived_at = ?" +
           summary_columns(false, "= ?") + " WHERE id = ?";
}

std::string update_figures_sql() {
    // substr(2) drops the comma and space before the first column, which would be a syntax error
    // directly after SET.
    return "UPDATE captures SET " + summary_columns(false, "= ?").substr(2) + " WHERE id = ?";
}

// The placeholders follow the order in which beacon_values fills its array: the frame's id, the
// seconds, then one for each field.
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

// Parameter ?n takes element n - 1 of the array from beacon_values. In SQLite, IS treats two NULLs
// as equal; with = a field without a value would make the condition NULL and a correct row would
// not be counted. The count is 0 or 1, since frame_id is the primary key.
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

namespace {

// The receptions q of frame f by column (frame_id; from version 3 on,
// combined_frame_id for its copies), at the stations asked for if any.
std::string receptions_of_frame(const char *column, int32_t stations) {
    // The text starts at FROM, so that callers can select an offset, an id or just 1 from it. It
    // refers to f.id of the enclosing query and works only inside a statement that names frames f.
    // The captures are joined only when a station has to be tested.
    std::string sql = " FROM receptions q";
    sql += stations > 0 ? " JOIN captures c ON c.id = q.capture_id" : "";
    sql += std::string(" WHERE q.") + column + " = f.id";
    return stations > 0 ? sql + " AND " + stations_in(stations) : sql;
}

// The offset is that of the reception with the lowest id, not the lowest offset. Without a
// matching reception MIN gives NULL, no row has that id, and the whole expression is NULL, which
// select_beacons_sql relies on.
std::string first_offset_sql(const char *column, int32_t stations) {
    return "(SELECT r.\"offset\" FROM receptions r WHERE r.id = (SELECT MIN(q.id)" +
           receptions_of_frame(column, stations) + "))";
}

}  // namespace

std::string select_beacons_sql(int64_t version, int32_t stations) {
    // Before version 3 receptions has no combined_frame_id column, so a statement naming it would
    // fail on an older archive.
    bool copies = version >= 3;
    std::string offset = first_offset_sql("frame_id", stations);
    if (copies) {
        // A frame's own reception comes first. A frame with none, as one combined from failed
        // copies, takes the offset of its first copy.
        offset =
            "COALESCE(" + offset + ", " + first_offset_sql("combined_frame_id", stations) + ")";
    }
    std::string sql = "SELECT f.callsign, f.payload, f.trailer, f.verdict, " + offset +
                      " FROM beacons b JOIN frames f ON f.id = b.frame_id"
                      " WHERE b.cdh_current_time_s BETWEEN ?1 AND ?2";
    // EXISTS and not a join keeps one row for each beacon: a frame heard five times at the chosen
    // stations still appears once.
    if (stations > 0) {
        sql += " AND (EXISTS (SELECT 1" + receptions_of_frame("frame_id", stations) + ")";
        if (copies) {
            sql +=
                " OR EXISTS (SELECT 1" + receptions_of_frame("combined_frame_id", stations) + ")";
        }
        sql += ")";
    }
    // The frame's id settles the order of beacons with equal times, so repeated queries give the
    // same order.
    return sql + " ORDER BY b.cdh_current_time_s, b.frame_id";
}

std::string window_receptions_sql(const store_window *w) {
    // The left joins keep receptions without a frame and frames without a beacon row. WHERE 1 = 1
    // lets each further condition begin with AND, including the one that combined_rows_sql
    // appends; nothing that closes the WHERE may be added here.
    std::string sql =
        " FROM receptions r JOIN captures c ON c.id = r.capture_id"
        " LEFT JOIN frames f ON f.id = r.frame_id"
        " LEFT JOIN beacons b ON b.frame_id = r.frame_id WHERE 1 = 1";
    if (w->station_count > 0) {
        sql += " AND " + stations_in(w->station_count);
    }
    // A beacon is judged by its own time, and anything else by whether its capture holds a beacon
    // in the window. With the window 100 to 200 and a capture with beacons at 150 and 300 and one
    // failed reception, the beacon at 150 and the failed reception are kept. For a whole window ?1
    // and ?2 do not occur, yet the stations still start at ?3.
    if (!w->whole) {
        sql +=
            " AND CASE WHEN b.frame_id IS NOT NULL THEN b.cdh_current_time_s BETWEEN ?1 AND ?2"
            " ELSE r.capture_id IN (SELECT q.capture_id FROM receptions q JOIN beacons p"
            " ON p.frame_id = q.frame_id WHERE p.cdh_current_time_s BETWEEN ?1 AND ?2) END";
    }
    return sql;
}

// The constant 1 stands where combined_rows_sql has its computed flag: here each reception counts.
std::string summary_rows_sql(const store_window *w) {
    return std::string("SELECT ") + SUMMARY_READ_COLUMNS + ", c.station, 1" +
           window_receptions_sql(w) + " ORDER BY r.id";
}

// A combined frame gives one row for each station that holds a copy, and just the first of them
// has 1 in the last column. Copies of frame 7 at stations A, A and B give (7, A, 1) and (7, B, 0):
// DISTINCT removes the second A, and the flag lets the frame count once while both stations are
// known.
std::string combined_rows_sql(const store_window *w) {
    return "SELECT 'combined', NULL, k.callsign, k.payload, k.trailer, h.station,"
           " CASE WHEN ROW_NUMBER() OVER (PARTITION BY k.id ORDER BY h.station) = 1"
           " THEN 1 ELSE 0 END"
           " FROM (SELECT DISTINCT r.combined_frame_id AS frame_id, c.station AS station" +
           window_receptions_sql(w) +
           " AND r.combined_frame_id IS NOT NULL) h JOIN frames k ON k.id = h.frame_id"
           " WHERE k.verdict = 'combined' ORDER BY k.id, h.station";
}

// columns is SQL text pasted into the statement and may name r and f; the f columns are NULL for a
// reception without a frame. An offset is unique within a capture, so the order is fully
// determined.
std::string capture_receptions_sql(const char *columns) {
    return std::string("SELECT ") + columns +
           " FROM receptions r LEFT JOIN frames f ON f.id = r.frame_id"
           " WHERE r.capture_id = ? ORDER BY r.\"offset\"";
}

void beacon_values(sql_value *values, int64_t frame_id, const uint8_t *payload,
                   beacon_texts *texts) {
    // The payload comes without a length, so it must already be known to be a complete beacon.
    // values needs room for BEACON_FIELD_COUNT + 2 entries, and texts must live as long as values
    // is used.
    beacon_record b;
    fill_beacon_record(&b, payload);
    values[0] = integer_value(frame_id);
    values[1] = integer_value(beacon_field_integer(&b, current_time_field()));
    for (int32_t i = 0; i < BEACON_FIELD_COUNT; i++) {
        values[i + 2] = beacon_field_value(&b, &BEACON_FIELDS[static_cast<size_t>(i)], (*texts)[i]);
    }
}

void summary_values(sql_value *values, int32_t *count, const pass_summary *summary,
                    summary_texts *texts) {
    out_record rec;
    summary_fields(&rec, summary, "", texts);
    *count = 0;
    // The first value written belongs to the record's third field, as name and size are bound
    // separately. Writing stops at SUMMARY_VALUES_MAX, the size the caller's array must have.
    for (int32_t k = SUMMARY_SKIPPED; k < rec.count && *count < SUMMARY_VALUES_MAX; k++) {
        const out_field &field = rec.fields[k];
        sql_value &v = values[(*count)++];
        switch (field.kind) {
            case field_kind::integer:
                v = integer_value(field.integer);
                break;
            case field_kind::real:
                v = {sql_kind::real, 0, field.real, nullptr, nullptr, 0};
                break;
            case field_kind::text:
                v = text_value(field.text);
                break;
            default:
                // A figure without a value still takes its place in the array; skipping it would
                // shift each later value into the wrong column.
                v = {};
        }
    }
}

// dst has no size parameter: it needs two bytes for each character and one for the terminator. The
// byte 0xE9 becomes C3 A9 and moves n on by two. The cast to uint8_t keeps bytes from 0x80 up from
// turning negative where char is signed. The length returned leaves out the terminator.
int32_t utf8_of_latin1(char *dst, const char *text) {
    int32_t n = 0;
    for (const char *p = text; *p != '\0'; p++) {
        n = static_cast<int32_t>(textfmt::put_utf8_of_latin1(dst + n, static_cast<uint8_t>(*p)) -
                                 dst);
    }
    dst[n] = '\0';
    return n;
}

// cap includes the terminator, so at most cap - 1 characters are written and a longer text is cut.
// A null text gives an empty string.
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
        // The mask keeps the lead byte's own bits: 0x1F with one further byte, 0x0F with two, 0x07
        // with three. For C3 A9 the lead leaves 3, and (3 << 6) | 0x29 is 0xE9.
        c = static_cast<uint32_t>(lead & (0x3F >> more));
        p++;
        // The loop ends at the first byte that is not a continuation byte. The terminator is none,
        // so a sequence cut short at the end of the text does not carry the reading past it.
        for (int k = 0; k < more && (*p & 0xC0) == 0x80; k++) {
            c = (c << 6) | (*p++ & 0x3F);
        }
        // A character beyond Latin-1 becomes one question mark: E2 82 AC decodes to 0x20AC, which
        // is above 0xFF.
        dst[n++] = c <= 0xFF ? static_cast<char>(c) : '?';
    }
    dst[n] = '\0';
}

// Bits 3 and 17 give "[3,17]", and no bits give "[]". The readers further down parse this form
// with sscanf, so the bracket must stay directly before the first number.
void repaired_bits_text(char *dst, size_t cap, const found_frame *f) {
    size_t n = static_cast<size_t>(snprintf(dst, cap, "["));
    // snprintf returns the length it wanted to write, so n can pass cap when the text is cut.
    // Testing n < cap before each write keeps cap - n from wrapping round.
    for (int32_t i = 0; i < f->repaired_count && n < cap; i++) {
        n += static_cast<size_t>(
            snprintf(dst + n, cap - n, "%s%d", i > 0 ? "," : "", f->repaired_bits[i]));
    }
    if (n < cap) {
        snprintf(dst + n, cap - n, "]");
    }
}

// When this returns false one of the two may still have been obtained. Call frame_hasher_end in
// that case too: OpenSSL's free functions accept null. The pair is reused for one digest after
// another.
bool frame_hasher_start(frame_hasher *h) {
    h->sha256 = sha256_fetch();
    h->ctx = EVP_MD_CTX_new();
    return h->sha256 != nullptr && h->ctx != nullptr;
}

// Both pointers are cleared, so a second call frees nothing twice.
void frame_hasher_end(frame_hasher *h) {
    EVP_MD_CTX_free(h->ctx);
    h->ctx = nullptr;
    EVP_MD_free(h->sha256);
    h->sha256 = nullptr;
}

// The digest covers the callsign with its terminating zero, the two trailer bytes and the payload,
// in that order. The zero marks where the callsign ends; without it "AB" followed by a byte 'C'
// would hash like "ABC". Any change to the bytes or their order makes check_stored_frame report
// the frames already stored. After false the digest must not be used.
bool frame_digest(frame_hasher *h, const found_frame *f, uint8_t digest[SHA256_DIGEST_LENGTH]) {
    uint8_t trailer[2] = {f->content.rssi, f->content.hferr};
    EVP_MD_CTX *ctx = h->ctx;
    return sha256_start(ctx, h->sha256) &&
           EVP_DigestUpdate(ctx, f->callsign, strlen(f->callsign) + 1) == 1 &&
           EVP_DigestUpdate(ctx, trailer, sizeof trailer) == 1 &&
           EVP_DigestUpdate(ctx, f->content.payload, static_cast<size_t>(f->content.payload_len)) ==
               1 &&
           EVP_DigestFinal_ex(ctx, digest, nullptr) == 1;
}

// The verdict is read only when unrepaired is set, and must not be null then. An unrepaired
// "crc_mismatch" is an unrepaired_failure, while an unrepaired "ok" is just unrepaired: a repair
// cannot add a frame that is there already.
stored_as stored_standing(bool unrepaired, const char *verdict) {
    if (!unrepaired) {
        return stored_as::settled;
    }
    bool failed_check = strcmp(verdict, "crc_mismatch") == 0 || strcmp(verdict, "bad_length") == 0;
    return failed_check ? stored_as::unrepaired_failure : stored_as::unrepaired;
}

bool to_store(stored_as as, const found_frame *f, bool *repairs, reception_outcome *out) {
    *repairs =
        (as == stored_as::unrepaired || as == stored_as::unrepaired_failure) && f->with_repair;
    // A reception already stored is touched again only to bring in its repair. For the rest false
    // is returned and out is left unset, though *repairs has been written.
    if (as != stored_as::none && !*repairs) {
        return false;
    }
    out->has_frame = f->verdict == frame_verdict::ok || f->verdict == frame_verdict::repaired;
    // A stored crc_mismatch that is now repaired counts as added. If its repair was rejected, the
    // verdict is still a failure and the row is updated without adding a frame.
    out->added = as == stored_as::none || (as == stored_as::unrepaired_failure && out->has_frame);
    return true;
}

// A reception that passed is rebuilt from its frame's columns, and a failed one is decoded again
// from its stored run. Received bytes and the reject reason are copied into out so that they
// outlive the row. They are written only where the row has them, so out must come in empty.
int32_t reception_copy_of(const copied_reception *r, reception_copy *out, char *error) {
    found_frame &f = out->frame;
    f = {};
    if (!verdict_of(r->verdict, &f.verdict)) {
        return failure(error, "damaged archive: a reception's verdict is unknown");
    }
    bool passed = f.verdict == frame_verdict::ok || f.verdict == frame_verdict::repaired;
    if (r->received != nullptr) {
        out->received.assign(r->received, r->received + r->received_length);
    }
    if (!passed && r->received != nullptr) {
        decode_found_frame(&f, r->received, r->received_length, r->offset);
    } else if (passed && r->callsign != nullptr && r->payload != nullptr &&
               r->payload_length <= AX25_MAX_PAYLOAD && r->trailer_length == 2) {
        latin1_of_utf8(f.callsign, sizeof f.callsign, r->callsign);
        // The callsign inside the content is padded with spaces and has no terminator, unlike
        // f.callsign, so the field is filled before the shorter text is laid over it.
        memset(f.content.callsign, ' ', sizeof f.content.callsign);
        memcpy(f.content.callsign, f.callsign, strlen(f.callsign));
        memcpy(f.content.payload, r->payload, static_cast<size_t>(r->payload_length));
        f.content.payload_len = r->payload_length;
        f.content.rssi = r->trailer[0];
        f.content.hferr = r->trailer[1];
    } else {
        return failure(error, "damaged archive: a reception's frame or run is missing");
    }
    f.offset = r->offset;
    f.length = r->length;
    // A repaired_bits column that is not NULL means that repair was run, even if it changed
    // nothing: "[]" sets with_repair and leaves the count at 0, while "[37]" gives one bit, 37.
    f.with_repair = r->repaired_bits != nullptr;
    if (f.with_repair && sscanf(r->repaired_bits, "[%d]", &f.repaired_bits[0]) == 1) {
        f.repaired_count = 1;
    }
    if (r->repair_rejected != nullptr) {
        out->rejected = r->repair_rejected;
    }
    return STORE_OK;
}

int32_t summarise_stored(pass_summary *out, std::vector<heard_beacon> *heard,
                         const summarised_reception *r, char *error) {
    found_frame f = {};
    if (!verdict_of(r->verdict, &f.verdict)) {
        return failure(error, "damaged archive: a reception's verdict is unknown");
    }
    // The row says only whether a repair was rejected, not why, so a fixed text stands in for the
    // reason.
    f.repair_rejected = r->rejected ? "rejected" : nullptr;
    bool passed = frame_delivered(f.verdict);
    if (passed) {
        int32_t len = r->payload_length;
        // The length is limited to the payload buffer, so a longer stored payload is cut here and
        // not reported.
        f.content.payload_len = len < AX25_MAX_PAYLOAD ? len : AX25_MAX_PAYLOAD;
        memcpy(f.content.payload, r->payload, static_cast<size_t>(f.content.payload_len));
        bool two = r->trailer_length == 2;
        f.content.rssi = two ? r->trailer[0] : 0;
        f.content.hferr = two ? r->trailer[1] : 0;
        snprintf(f.callsign, sizeof f.callsign, "%s", reinterpret_cast<const char *>(r->callsign));
    }
    // A combined frame's row for a second station is not counted again but still goes on to the
    // heard beacons below, which need each station.
    if (r->counted) {
        summary_add_frame(out, &f);
    }
    // heard may be null when the caller wants just the summary.
    if (heard != nullptr && passed && r->station != nullptr) {
        keep_heard_beacon(heard, &f, r->station);
    }
    return STORE_OK;
}

// Call this before the first reception of each capture: the pass memory belongs to one capture,
// and what an earlier one left would influence which repairs are rejected.
void planner_start(repair_planner *p) {
    p->pass = std::make_unique<pass_memory>();
    *p->pass = {};
    p->plan.clear();
}

// Feed the receptions in capture order, because a repair is judged against what the pass has
// remembered up to then. A row with a callsign has a stored frame: its content is remembered and
// nothing is planned.
int32_t plan_reception(repair_planner *p, const planned_reception *r, char *error) {
    pass_memory *pass = p->pass.get();
    if (r->callsign != nullptr) {
        char callsign[7];
        latin1_of_utf8(callsign, sizeof callsign, r->callsign);
        remember_content(pass, callsign, r->payload, r->payload_length);
        return STORE_OK;
    }
    if (r->received == nullptr || r->received_length > AX25_FRAME_BUFFER_SIZE) {
        return failure(error, "damaged archive: a failed reception's run is missing");
    }
    const uint8_t *run = r->received;
    int32_t length = r->received_length;
    frame_content content;
    frame_content fixed;
    uint8_t repaired[AX25_FRAME_BUFFER_SIZE];
    int32_t repaired_length = length;
    int32_t bit = -1;
    // The content is decoded whatever the verdict, as it is remembered below. A repair is tried
    // only on a checksum failure of a reception not yet put through repair; a run of bad length is
    // left alone.
    bool failed_check = decode_frame_content(&content, run, length) == frame_verdict::crc_mismatch;
    if (r->unrepaired && failed_check &&
        repair_ax25_frame(repaired, &repaired_length, &bit, &fixed, run, length) == REPAIR_DONE) {
        const char *rejected = pass_rejects(pass, &fixed);
        // Rejected repairs are planned as well, with their reason, so that the attempt can be
        // recorded. The entry holds its own copy of the run, since the row's bytes need not
        // outlive this call.
        p->plan.push_back({r->offset, {run, run + length}, rejected});
        // After an accepted repair later receptions are compared with the repaired content; after
        // a rejected one, with the content as received.
        content = rejected == nullptr ? fixed : content;
    }
    char callsign[sizeof content.callsign + 1];
    textfmt::callsign_text(callsign, content.callsign);
    remember_content(pass, callsign, content.payload, content.payload_len);
    return STORE_OK;
}

// The run is decoded first, which leaves the frame as it failed. A rejected repair stops there,
// with its reason noted, and the frame keeps its failed verdict.
void repaired_frame(const repair_to_apply *a, found_frame *f) {
    const uint8_t *run = a->received.data();
    auto length = static_cast<int32_t>(a->received.size());
    decode_found_frame(f, run, length, a->offset);
    f->with_repair = true;
    f->repair_rejected = a->rejected;
    if (a->rejected == nullptr) {
        uint8_t repaired[AX25_FRAME_BUFFER_SIZE];
        repair_find found = {};
        found.verdict = frame_verdict::repaired;
        // The plan keeps the run and not the repaired bytes, so the repair is worked out again.
        // plan_reception makes an entry only after this same repair succeeded on the same run,
        // hence the result is not tested here.
        repair_ax25_frame(repaired, &found.length, &found.repaired_bit, &f->content, run, length);
        take_repaired_frame(f, &found, a->offset);
    }
}

// A mismatch is counted and the check goes on, so one run can report many. The cast to long long
// makes the id fit %lld whatever type int64_t is on the platform.
void report_mismatch(verify_report *v, int64_t frame_id, const char *what) {
    fprintf(v->report, "%s: frame %lld: %s\n", v->prefix, static_cast<long long>(frame_id), what);
    v->mismatches++;
}

// Returns 1 for a complete beacon, whose row in beacons should then be checked, 0 for another
// frame, and STORE_FAILED when hashing fails. A mismatch is no failure: a frame with a wrong
// digest is reported and still classified.
int32_t check_stored_frame(verify_report *v, frame_hasher *h, int64_t id, const uint8_t *digest,
                           int32_t digest_length, const unsigned char *callsign,
                           const uint8_t *payload, int32_t payload_length, const uint8_t *trailer,
                           int32_t trailer_length, found_frame *f) {
    // The lengths are tested before anything is copied, since the payload buffer and the two
    // trailer bytes depend on them. A frame turned away here leaves *f unset.
    if (payload_length > AX25_MAX_PAYLOAD || trailer_length != 2) {
        report_mismatch(v, id, "its payload or trailer has a length no frame has");
        return 0;
    }
    *f = {};
    latin1_of_utf8(f->callsign, sizeof f->callsign, callsign);
    f->content.payload_len = payload_length;
    memcpy(f->content.payload, payload, static_cast<size_t>(payload_length));
    f->content.rssi = trailer[0];
    f->content.hferr = trailer[1];
    uint8_t want[SHA256_DIGEST_LENGTH];
    if (!frame_digest(h, f, want)) {
        return STORE_FAILED;
    }
    // The length is compared first, so that memcmp does not read beyond a stored digest that is
    // too short.
    if (digest_length != SHA256_DIGEST_LENGTH || memcmp(digest, want, SHA256_DIGEST_LENGTH) != 0) {
        report_mismatch(v, id, "its digest is not that of its content");
    }
    bool beacon = payload_length >= 2 && read_command_id(payload) == BEACON_COMMAND_ID &&
                  is_complete_beacon(payload, payload_length);
    return beacon ? 1 : 0;
}

// matching counts the rows that agree in each value, rows those that merely carry the frame's id.
// With 0 and 1 the row is reported for its values, with 0 and 0 as missing. A row with wrong
// values is added to beacon_rows too, or count_orphan_rows would report it a second time.
void count_beacon_check(verify_report *v, int64_t id, int64_t matching, int64_t rows) {
    if (matching > 0) {
        v->beacon_rows++;
        return;
    }
    v->beacon_rows += rows;
    report_mismatch(v, id,
                    rows > 0 ? "its beacon row holds other values than its payload decodes to"
                             : "its beacon row is missing");
}

// Call this after count_beacon_check has seen all beacon frames; rows is the size of the whole
// table. With 10 rows and 8 accounted for it reports 2, which adds one mismatch and not two.
void count_orphan_rows(verify_report *v, int64_t rows) {
    if (rows > v->beacon_rows) {
        fprintf(v->report, "%s: %lld beacon rows belong to no beacon frame\n", v->prefix,
                static_cast<long long>(rows - v->beacon_rows));
        v->mismatches++;
    }
}

// The span runs between times that occur, not between the limits from usual_clocks. With limits
// 100 and 200 and times 150, 120 and 900 it is 120 to 150. If no time lies within the limits the
// result is false and *from and *to are left unset.
bool usual_clock_span(const std::vector<int64_t> &times, int64_t *from, int64_t *to) {
    int64_t lo = 0;
    int64_t hi = 0;
    usual_clocks(times, &lo, &hi);
    bool any = false;
    for (int64_t t : times) {
        if (t >= lo && t <= hi) {
            *from = any ? std::min(*from, t) : t;
            *to = any ? std::max(*to, t) : t;
            any = true;
        }
    }
    return any;
}

void order_group(std::vector<combining_capture> *group) {
    std::sort(group->begin(), group->end(),
              [](const combining_capture &a, const combining_capture &b) {
                  // The content's hash decides before the id, so captures with different content
                  // keep their order whatever ids they were given. The id separates captures of
                  // equal content, which makes the order complete.
                  int order = strcmp(a.sha256, b.sha256);
                  return order != 0 ? order < 0 : a.id < b.id;
              });
}

int32_t take_combining_row(const copied_reception *row, std::vector<stored_reception> *out,
                           char *error) {
    stored_reception r = {};
    if (!verdict_of(row->verdict, &r.verdict)) {
        return failure(error, "damaged archive: a reception's verdict is unknown");
    }
    // These rows are passed over without an error: STORE_OK does not mean that a reception was
    // added to out.
    if (r.verdict == frame_verdict::bad_length || r.verdict == frame_verdict::combined) {
        return STORE_OK;
    }
    r.offset = row->offset;
    r.repaired_bit = -1;
    // A frame that arrived intact needs no run, as its payload below is enough; the other verdicts
    // left here must have one.
    if (r.verdict != frame_verdict::ok) {
        if (row->received == nullptr || row->received_length > AX25_FRAME_BUFFER_SIZE) {
            return failure(error, "damaged archive: a failed reception's run is missing");
        }
        // A repaired frame cut at a closing flag that a flipped bit hid is
        // shorter than its run: its copies are matched on the frame.
        int32_t length = std::min(row->received_length, row->length);
        // A negative length in the row gives an empty run instead of a range that ends before it
        // starts.
        r.received.assign(row->received, row->received + std::max(length, 0));
    }
    // The bit must lie in the run as cut above, not in the stored one: 20 bytes kept allow bits 0
    // to 159. The bits column is tested for NULL before sscanf reads it.
    if (r.verdict == frame_verdict::repaired &&
        (row->repaired_bits == nullptr || sscanf(row->repaired_bits, "[%d", &r.repaired_bit) != 1 ||
         r.repaired_bit < 0 || r.repaired_bit >= 8 * static_cast<int32_t>(r.received.size()))) {
        return failure(error, "damaged archive: a repaired reception names no bit");
    }
    if (frame_delivered(r.verdict)) {
        // All parts are checked before the copies that depend on them. A reception with a failed
        // checksum skips this block and is carried by its run alone.
        if (row->callsign == nullptr || row->payload == nullptr || row->trailer_length != 2 ||
            row->payload_length < 0 || row->payload_length > AX25_MAX_PAYLOAD) {
            return failure(error, "damaged archive: a frame's content is malformed");
        }
        latin1_of_utf8(r.callsign, sizeof r.callsign, row->callsign);
        r.payload.assign(row->payload, row->payload + row->payload_length);
        memcpy(r.trailer, row->trailer, 2);
    }
    // The reception is appended only after all checks have passed, so a damaged row leaves out as
    // it was.
    out->push_back(std::move(r));
    return STORE_OK;
}
