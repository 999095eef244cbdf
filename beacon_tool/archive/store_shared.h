// What both stores of the archive share, so that each keeps only what is its
// own (connections, statements, how values travel): the schema and the
// queries as SQL text, the values of a beacon's row, the texts the archive
// keeps, and the logic over rows read back that is no SQL: the repairs owed
// to receptions stored without --repair, the summary of receptions, and the
// check of stored frames against their digests and decodings.
//
// The SQL is written for SQLite with standard types (INTEGER, BIGINT, BLOB,
// DOUBLE PRECISION, TEXT) and ? or ?N parameters; a server store maps the
// types and parameters (pg_store.cpp) and keeps the text otherwise.
#pragma once

#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "archive/archive_store.h"
#include "beacon.h"
#include "pass_check.h"
#include "records/records.h"
#include "summary/pass_summary.h"

struct evp_md_st;
struct evp_md_ctx_st;

// ---- The schema and the queries.

// The integer CurrentTime column beside the beacon's own fields.
inline constexpr char TIME_SECONDS_COLUMN[] = "cdh_current_time_s";

// The whole schema of a version as a new archive of that version holds it:
// in SQLite's words, or (server) in a server's where they differ.
std::string schema_sql(int64_t version, bool server = false);
// The step from version v to v + 1.
const char *migration_sql(int64_t v, bool server = false);
// The verdict a stored reception or frame names; false for a name of none.
bool verdict_of(const char *name, frame_verdict *verdict);

// The statements that write a capture's row, with a column per summary
// figure: the insert binds name, station, sha256, size, archived_at and the
// figures (summary_values); the update sha256, size, archived_at, the
// figures and the id.
std::string add_capture_sql();
std::string update_capture_sql();
// The update of a capture's figures alone, binding the figures and the id.
std::string update_figures_sql();
// A beacon's row: frame_id, CurrentTime in seconds, then every field, in
// the order of beacon_values.
std::string add_beacon_sql();
// Counts the beacon rows holding exactly the values beacon_values gives
// (parameters compared with IS, NULL to NULL).
std::string beacon_matches_sql();
// The window's beacons (callsign, payload, trailer, verdict, offset of the
// first reception, or for a combined frame of its first copy), ordered by
// CurrentTime and frame: heard anywhere (stations 0; ?1 and ?2 are the
// window's ends) or at the stations bound as ?3 on, in an archive of the
// schema version given.
std::string select_beacons_sql(int64_t version, int32_t stations);
// The receptions of a window, as r with its capture c, frame f and beacon
// b: FROM ... WHERE ..., binding ?1 and ?2 only when the window is not
// whole, and the stations as ?3 on.
std::string window_receptions_sql(const store_window *w);
// The window's receptions as the summary reads them (SUMMARY_READ_COLUMNS,
// the station, and 1: each counted), in the order stored.
std::string summary_rows_sql(const store_window *w);
// The frames combined from the window's receptions (schema version 3 on), as
// the summary reads them: a row for each station whose copy took part,
// which heard the beacon; the frame counted on its first row only.
std::string combined_rows_sql(const store_window *w);
// The columns of a capture's receptions (r) and frames (f) in the order
// they were received, binding the capture as ?.
std::string capture_receptions_sql(const char *columns);

// The columns summarise_stored reads, in its order; a window's reading
// adds c.station.
inline constexpr char SUMMARY_READ_COLUMNS[] =
    "r.verdict, r.repair_rejected, f.callsign, f.payload, f.trailer";
// The captures as copying reads them, in the order of capture_copy.
inline constexpr char READ_CAPTURES_SQL[] =
    "SELECT id, name, station, sha256, size, bytes_discarded FROM captures ORDER BY id";
// The columns copying reads of a capture's receptions, in the order of
// copied_reception.
inline constexpr char COPY_READ_COLUMNS[] =
    "r.\"offset\", r.length, r.verdict, r.repaired_bits, r.repair_rejected, r.received,"
    " f.callsign, f.payload, f.trailer";
// The columns plan_reception reads, in its order.
inline constexpr char REPAIR_READ_COLUMNS[] =
    "r.\"offset\", r.repaired_bits IS NULL, r.received, f.callsign, f.payload";

// ---- Combining: the queries of a capture's group and of the marks of the
// copies that gave a combined frame.

// The receptions of beacons a group's lookup looks at, at most: what keeps
// a capture whose clocks span years (a satellite's clock gone wrong, or a
// hostile capture) from costing a look at the whole archive.
inline constexpr int32_t GROUP_SCAN = 100000;
// The clocks of the beacons capture ?1 received.
inline constexpr char CAPTURE_CLOCKS_SQL[] =
    "SELECT b.cdh_current_time_s FROM receptions r JOIN beacons b ON b.frame_id = r.frame_id"
    " WHERE r.capture_id = ?1";
// The captures that received a beacon whose clock lies in [?2, ?3] (capture
// ?1 left out), among the first ?4 receptions of such beacons, by sha256:
// id and sha256.
inline constexpr char OVERLAPPING_CAPTURES_SQL[] =
    "SELECT DISTINCT c.id, c.sha256 FROM (SELECT r.capture_id FROM beacons b"
    " JOIN receptions r ON r.frame_id = b.frame_id"
    " WHERE b.cdh_current_time_s BETWEEN ?2 AND ?3 LIMIT ?4) AS heard"
    " JOIN captures c ON c.id = heard.capture_id WHERE c.id <> ?1 ORDER BY c.sha256, c.id";
// The combined frames a capture's (?1) copies named, and the drop of those marks.
inline constexpr char NAMED_BY_CAPTURE_SQL[] =
    "SELECT DISTINCT combined_frame_id FROM receptions WHERE capture_id = ?1"
    " AND combined_frame_id IS NOT NULL";
inline constexpr char DROP_MARKS_SQL[] =
    "UPDATE receptions SET combined_frame_id = NULL, combined_bits = NULL"
    " WHERE capture_id = ?1 AND combined_frame_id IS NOT NULL";
// What becomes of a combined frame ?1 that no copy names any more: a
// repair's frame is `repaired` again, any other goes with its beacon row. A
// frame some copy still names, or one received whole, stays. Each in
// parentheses, so that its literals running on over lines are not taken for
// a comma left out.
inline constexpr const char *LET_GO_SQL[] = {
    ("UPDATE frames SET verdict = 'repaired' WHERE id = ?1 AND verdict = 'combined'"
     " AND NOT EXISTS (SELECT 1 FROM receptions WHERE combined_frame_id = ?1)"
     " AND EXISTS (SELECT 1 FROM receptions WHERE frame_id = ?1)"),
    ("DELETE FROM beacons WHERE frame_id = ?1 AND EXISTS (SELECT 1 FROM frames"
     " WHERE id = ?1 AND verdict = 'combined')"
     " AND NOT EXISTS (SELECT 1 FROM receptions WHERE combined_frame_id = ?1)"),
    ("DELETE FROM frames WHERE id = ?1 AND verdict = 'combined'"
     " AND NOT EXISTS (SELECT 1 FROM receptions WHERE combined_frame_id = ?1)"),
};
// Marks a copy: the frame ?1 it helped give and the bits ?2 overruled in
// it, at capture ?3 and offset ?4.
inline constexpr char MARK_COPY_SQL[] =
    "UPDATE receptions SET combined_frame_id = ?1, combined_bits = ?2"
    " WHERE capture_id = ?3 AND \"offset\" = ?4";

// The span [*from, *to] of a capture's clocks, those far off (as a sheet
// judges them) left out; false when it received no beacon.
bool usual_clock_span(const std::vector<int64_t> &times, int64_t *from, int64_t *to);
// Orders a group by sha256 (then id): an order that does not depend on when
// each capture was archived.
void order_group(std::vector<combining_capture> *group);

// ---- Values as a row holds them.

enum class sql_kind : uint8_t { null, integer, real, text, blob };
struct sql_value {
    sql_kind kind;
    int64_t integer;
    double real;
    const char *text;  // terminated
    const uint8_t *blob;
    int32_t length;  // of the blob
};

// Room for the UTF-8 of the longest radio text, the 24-byte Sponsor.
inline constexpr int32_t RADIO_TEXT_UTF8 = 2 * 24 + 1;
// Room for the texts of a beacon's row while its values are used.
using beacon_texts = char[BEACON_FIELD_COUNT][RADIO_TEXT_UTF8];
// Values of a beacon's row: frame_id, CurrentTime in seconds, each field.
inline constexpr int32_t BEACON_ROW_VALUES = BEACON_FIELD_COUNT + 2;

// The row of a beacon, a payload that holds every field, in the order of
// add_beacon_sql; texts hold its texts.
void beacon_values(sql_value *values, int64_t frame_id, const uint8_t *payload,
                   beacon_texts *texts);

// The summary's figures as the captures table keeps them, in the order of
// its columns; texts hold their texts. *count: how many.
constexpr int32_t SUMMARY_VALUES_MAX = 64;
void summary_values(sql_value *values, int32_t *count, const pass_summary *summary,
                    summary_texts *texts);

// Texts from the radio are bytes; the archive keeps them as the UTF-8 of
// each byte taken as a Latin-1 character, which is valid text for every
// reader and gives the same string that a JSON record's \u00XX escapes give.
// dst holds twice the text's bytes and a terminator. Returns the length.
int32_t utf8_of_latin1(char *dst, const char *text);
// The bytes back from the archive's text; a character beyond Latin-1, which
// the tool never writes, becomes "?". Writes at most cap - 1 bytes and a terminator.
void latin1_of_utf8(char *dst, int32_t cap, const unsigned char *text);

// Room for repaired_bits as text.
inline constexpr size_t REPAIRED_BITS_TEXT = 64;
// repaired_bits as a JSON array ("[1234]"), as the records write it.
void repaired_bits_text(char *dst, size_t cap, const found_frame *f);

// The SHA-256 of frames' contents, fetched once: a fetch per frame costs a
// lock and allocations.
struct frame_hasher {
    evp_md_st *sha256;
    evp_md_ctx_st *ctx;
};
// false when SHA-256 is not available; frame_hasher_end frees it either way.
bool frame_hasher_start(frame_hasher *h);
void frame_hasher_end(frame_hasher *h);
// The SHA-256 of a frame's content: the callsign's bytes and a zero, the two
// trailer bytes, the payload. Frames of the same content have one digest
// whatever station heard them, and the index holds 32 bytes, not the payload.
bool frame_digest(frame_hasher *h, const found_frame *f, uint8_t digest[SHA256_DIGEST_LENGTH]);

// How the capture's reception at an offset stands: not stored; stored by
// a decoding without --repair, with a frame or without one (which a repair
// may give); or stored with --repair, for good.
enum class stored_as { none, unrepaired, unrepaired_failure, settled };
// A stored reception's standing from its row: whether its repaired_bits is
// NULL, and its verdict.
stored_as stored_standing(bool unrepaired, const char *verdict);
// What storing a reception that stands as `as` does: nothing (false), or
// store it (true), over the stored one when *repairs (a decoding with
// --repair gives what one without it did not). out tells what it adds.
bool to_store(stored_as as, const found_frame *f, bool *repairs, reception_outcome *out);

// A reception as copying reads it (COPY_READ_COLUMNS); the texts and
// blobs are null where the row holds NULL.
struct copied_reception {
    int64_t offset;
    int32_t length;
    const char *verdict;
    const char *repaired_bits;
    const char *repair_rejected;
    const uint8_t *received;
    int32_t received_length;
    const unsigned char *callsign;
    const uint8_t *payload;
    int32_t payload_length;
    const uint8_t *trailer;
    int32_t trailer_length;
};
// Adds the reception to out, as the combining takes it; one rejected on
// length, or a copy marked combined, is left out. STORE_OK, or STORE_FAILED
// with error set for a damaged row.
int32_t take_combining_row(const copied_reception *r, std::vector<stored_reception> *out,
                           char *error);
// The frame a decoding gave for the reception: decoded again from its run
// where its check failed as received, else its stored content. STORE_OK, or
// STORE_FAILED with error set.
int32_t reception_copy_of(const copied_reception *r, reception_copy *out, char *error);

// ---- Logic over the rows read back. Every text read is untrusted: the
// archive may have been changed behind the tool's back.

// A reception as the summary reads it (SUMMARY_READ_COLUMNS); callsign,
// payload and trailer are null where it has no frame.
struct summarised_reception {
    const char *verdict;
    bool rejected;
    const unsigned char *callsign;
    const uint8_t *payload;
    int32_t payload_length;
    const uint8_t *trailer;
    int32_t trailer_length;
    const char *station;  // null: heard nowhere in particular
    bool counted;         // counted in the summary; false for a frame counted already
};
// Counts one reception in the summary as the capture's summary counted its
// frame, and keeps its beacon in heard unless that is null. STORE_OK, or
// STORE_FAILED with the reason in error (STORE_ERROR_SIZE bytes).
int32_t summarise_stored(pass_summary *out, std::vector<heard_beacon> *heard,
                         const summarised_reception *r, char *error);

// A failed reception stored without --repair that one flipped bit repairs:
// its place and its run as received, and why its pass rejects the repair
// (null: the repair is kept).
struct repair_to_apply {
    int64_t offset;
    std::vector<uint8_t> received;
    const char *rejected;
};
// A capture's receptions walked in the order they were received, with the
// pass as the repairing finder builds it; plan lists the repairs owed.
struct repair_planner {
    std::unique_ptr<pass_memory> pass;
    std::vector<repair_to_apply> plan;
};
void planner_start(repair_planner *p);
// A reception as planning reads it (REPAIR_READ_COLUMNS); callsign null
// where it has no frame, received null where none was kept.
struct planned_reception {
    int64_t offset;
    bool unrepaired;
    const uint8_t *received;
    int32_t received_length;
    const unsigned char *callsign;
    const uint8_t *payload;
    int32_t payload_length;
};
// Notes one reception; a failure stored without --repair that a flip
// repairs is judged against the beacons before it, as a decoding of the
// capture with --repair judges it. STORE_OK, or STORE_FAILED with error set.
int32_t plan_reception(repair_planner *p, const planned_reception *r, char *error);
// The frame to store for a planned repair, as a decoding with --repair
// stores it: a kept repair as a repaired frame, a rejected one as the
// failure it was, with the reason.
void repaired_frame(const repair_to_apply *a, found_frame *f);

// What --verify counts while the store reads the frames.
struct verify_report {
    FILE *report;
    const char *prefix;
    int64_t mismatches;
    int64_t beacon_rows;  // rows of beacon frames found, matching or not
};
void report_mismatch(verify_report *v, int64_t frame_id, const char *what);
// Holds one stored frame to its digest. Returns 1 when it is a beacon frame
// whose row is to be held to f's payload (beacon_matches_sql), 0 when not,
// or STORE_FAILED when SHA-256 failed.
int32_t check_stored_frame(verify_report *v, frame_hasher *h, int64_t id, const uint8_t *digest,
                           int32_t digest_length, const unsigned char *callsign,
                           const uint8_t *payload, int32_t payload_length, const uint8_t *trailer,
                           int32_t trailer_length, found_frame *f);
// The outcome of a beacon frame whose row matched `matching` times, with
// `rows` rows of that frame.
void count_beacon_check(verify_report *v, int64_t id, int64_t matching, int64_t rows);
// The rows of no beacon frame, after every frame was checked.
void count_orphan_rows(verify_report *v, int64_t rows);

// ---- A store's table of operations over its own state S (behind
// archive_store::self, made when the store is opened and freed when it is
// closed; S has a member `char *error`, the archive's error text).

// Opens with Open on a new state, or fails when memory ran out.
template <typename S, int32_t (*Open)(S *, const char *)>
int32_t open_state(archive_store *a, const char *where) {
    auto *s = new (std::nothrow) S{};
    if (s == nullptr) {
        snprintf(a->error, sizeof a->error, "out of memory");
        return STORE_FAILED;
    }
    s->error = a->error;
    a->self = s;
    return Open(s, where);
}

// Closes with Close and frees the state.
template <typename S, void (*Close)(S *)>
void close_state(archive_store *a) {
    auto *s = static_cast<S *>(a->self);
    if (s != nullptr) {
        Close(s);
        delete s;
        a->self = nullptr;
    }
}

// An operation of the store called on the archive's state.
template <auto F>
struct on_state;
template <typename R, typename S, typename... A, R (*F)(S *, A...)>
struct on_state<F> {
    static R call(archive_store *a, A... args) { return F(static_cast<S *>(a->self), args...); }
};
