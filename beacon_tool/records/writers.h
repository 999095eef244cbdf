// Machine-readable records for beacon_tool: a flat list of named, typed
// values, written as JSON Lines or as CSV.
//
// JSON Lines: one object per line, members in record order, no blanks. Texts
// come from the radio and are untrusted: every byte outside printable ASCII
// (below 0x20, 0x7F, and 0x80 and up) is written as \u00XX, the byte taken
// as a Latin-1 character, so a line is always plain ASCII and valid UTF-8.
// Reals are written in the shortest form that reads back to the same double.
//
// CSV: a header row of the names, then one row per record, lines ended by
// CR LF. A text is quoted when it holds a comma, a double quote, CR or LF
// (inner quotes doubled); bytes from 0x80 up are written as the UTF-8 of their
// Latin-1 character. A null is an empty field; booleans are true and false.
// Texts from the radio are defused for spreadsheets first: control bytes and
// DEL become ".", and one that starts with =, +, - or @ gets a leading
// apostrophe, so that no cell becomes a formula.
// A list of integers is a JSON array, in CSV the numbers separated by blanks.
// A map of names to texts, "a=x;b=y" (names and texts of this program, no
// quoting needed), is a JSON object {"a":"x","b":"y"}, in CSV that text as
// it is; an empty map is null, the empty field.
// A list of records is a JSON array of objects; CSV has no place for one and
// leaves its field empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "console.h"

enum class field_kind { null, integer, real, boolean, text, integer_list, text_map, record_list };

struct out_record;

// One named value. A text or a list is not copied: it points at a terminated
// string, or at list_count integers, that must outlive the writing of the
// record.
struct out_field {
    const char *name;
    field_kind kind;
    int64_t integer;
    double real;
    bool boolean;
    const char *text;
    bool from_radio;  // a text as the radio sent it, defused in CSV
    const int32_t *list;
    const int64_t *list64;      // in place of list, when not null
    const out_record *records;  // a record_list's records, list_count of them
    int32_t list_count;
};

// Room for the widest record the tool writes (a beacon's telemetry).
inline constexpr int32_t OUT_MAX_FIELDS = 96;

struct out_record {
    out_field fields[OUT_MAX_FIELDS];
    int32_t count;
};

// influx is the line protocol of records/influx.h, which writes beacons
// only; prometheus the exposition of status (limits/prometheus.h);
// write_record writes the other two.
enum class out_format { jsonl, csv, influx, prometheus };

// Appenders: each adds one field at the end of the record. A record that is
// already full keeps its fields and drops the new one; the tool's records are
// far below the limit, which its tests check.
void add_null(out_record *rec, const char *name);
void add_integer(out_record *rec, const char *name, int64_t value);
void add_real(out_record *rec, const char *name, double value);
void add_boolean(out_record *rec, const char *name, bool value);
void add_text(out_record *rec, const char *name, const char *value);
// A text that came from the radio (a callsign, a beacon's Header texts).
void add_radio_text(out_record *rec, const char *name, const char *value);
void add_integer_list(out_record *rec, const char *name, const int32_t *values, int32_t count);
// A map written "a=x;b=y", with no '"' or '\\'; empty or null for none.
void add_text_map(out_record *rec, const char *name, const char *pairs);
void add_integer_list(out_record *rec, const char *name, const int64_t *values, int32_t count);
// A list of records, written as an array of objects; none is [].
void add_record_list(out_record *rec, const char *name, const out_record *records, int32_t count);

// Characters a real can take in its shortest round-trip form, terminator included.
inline constexpr int32_t REAL_TEXT_SIZE = 32;

// Writes value in the shortest form that reads back to the same double
// ("8.58", "-172", "1e+21"); "null" for a value that is not finite, which no
// number format can carry. Returns the length written.
int32_t format_real(char *dst, double value);

// Writes the JSON string literal of text, quotes included.
void write_json_text(FILE *out, const char *text);

// Writes one CSV field holding text, quoted where the text needs it.
void write_csv_text(FILE *out, const char *text);

// Writes one CSV field holding a text from the radio, defused for
// spreadsheets: bytes below 0x20 and 0x7F as ".", an apostrophe before a
// leading =, +, - or @.
void write_csv_radio_text(FILE *out, const char *text);

// Writes the record as one JSON Lines object or one CSV row. Returns 0, or -1
// when the stream has failed (its error indicator is set).
int32_t write_record(FILE *out, out_format format, const out_record *rec);

// Writes the CSV header row: the names of the record's fields. Returns 0, or
// -1 when the stream has failed.
int32_t write_csv_header(FILE *out, const out_record *rec);

// ---- The pieces of a record's text, for the writers of other formats
//
// The text of a record is built in a console and handed to the stream in
// one call when it is done: a telemetry record has some eighty fields and
// three thousand characters, and stdio's cost per call, not the copying, was
// most of its price. A text that outgrows the buffer goes out in pieces.
inline constexpr size_t RECORD_TEXT_SIZE = 8192;

// Most characters that one piece of a record asks room for.
inline constexpr size_t PIECE_MAX = 1024;
static_assert(PIECE_MAX <= RECORD_TEXT_SIZE);

// Each appends to the console: one character, n characters, a terminated
// text, an integer as "%lld" writes it, a real as format_real writes it.
void out_char(console *t, char c);
void out_chars(console *t, const char *s, size_t n);
void out_string(console *t, const char *s);
void out_integer(console *t, int64_t v);
void out_real(console *t, double v);

// Runs write, a writer of one record's text, on the stream: the text built
// in a console, then handed over.
template <typename Write>
void write_through(FILE *out, Write write) {
    char text[RECORD_TEXT_SIZE];
    console t = {.text = text, .cap = sizeof text, .len = 0, .fd = -1, .stream = out, .error = 0};
    write(&t);
    console_flush(&t);
}
