// JSON Lines and CSV writers; see beacon_tool_output.h.
#include "beacon_tool_output.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

namespace {

// Appends a field with its name and kind set and every value cleared.
out_field *add_field(out_record *rec, const char *name, field_kind kind) {
    if (rec->count >= OUT_MAX_FIELDS) {
        return nullptr;
    }
    out_field *f = &rec->fields[rec->count++];
    *f = {name, kind, 0, 0.0, false, nullptr, false, nullptr, 0};
    return f;
}

// A byte that a JSON string can hold as itself: printable ASCII other than
// the quote and the backslash.
bool json_plain(unsigned char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

// True when a CSV field holding text must be quoted.
bool csv_needs_quotes(const char *text) {
    return std::strpbrk(text, ",\"\r\n") != nullptr;
}

// One CSV text byte: ASCII as it stands, a byte from 0x80 up as the two-byte
// UTF-8 of its Latin-1 character, so the file is valid UTF-8.
void write_csv_byte(FILE *out, unsigned char c) {
    if (c < 0x80) {
        fputc(c, out);
        return;
    }
    fputc(0xC0 | (c >> 6), out);
    fputc(0x80 | (c & 0x3F), out);
}

// The integers of a list, each but the first behind the separator.
void write_list_items(FILE *out, const out_field *f, char separator) {
    for (int32_t i = 0; i < f->list_count; i++) {
        if (i > 0) {
            fputc(separator, out);
        }
        fprintf(out, "%d", f->list[i]);
    }
}

// The value of one field in JSON; a text that is null becomes null.
void write_json_value(FILE *out, const out_field *f) {
    char real[REAL_TEXT_SIZE];
    switch (f->kind) {
        case field_kind::integer:
            fprintf(out, "%lld", static_cast<long long>(f->integer));
            return;
        case field_kind::real:
            format_real(real, f->real);
            fputs(real, out);
            return;
        case field_kind::boolean:
            fputs(f->boolean ? "true" : "false", out);
            return;
        case field_kind::text:
            if (f->text != nullptr) {
                write_json_text(out, f->text);
                return;
            }
            break;
        case field_kind::integer_list:
            fputc('[', out);
            write_list_items(out, f, ',');
            fputc(']', out);
            return;
        case field_kind::null:
            break;
    }
    fputs("null", out);
}

// The value of one field in CSV; a null is the empty field.
void write_csv_value(FILE *out, const out_field *f) {
    char real[REAL_TEXT_SIZE];
    switch (f->kind) {
        case field_kind::integer:
            fprintf(out, "%lld", static_cast<long long>(f->integer));
            return;
        case field_kind::real:
            if (std::isfinite(f->real)) {
                format_real(real, f->real);
                fputs(real, out);
            }
            return;
        case field_kind::boolean:
            fputs(f->boolean ? "true" : "false", out);
            return;
        case field_kind::text:
            if (f->text != nullptr && f->from_radio) {
                write_csv_radio_text(out, f->text);
            } else if (f->text != nullptr) {
                write_csv_text(out, f->text);
            }
            return;
        case field_kind::integer_list:
            write_list_items(out, f, ' ');
            return;
        case field_kind::null:
            return;
    }
}

// One JSON object on one line, members in record order.
void write_json_record(FILE *out, const out_record *rec) {
    fputc('{', out);
    for (int32_t i = 0; i < rec->count; i++) {
        if (i > 0) {
            fputc(',', out);
        }
        write_json_text(out, rec->fields[i].name);
        fputc(':', out);
        write_json_value(out, &rec->fields[i]);
    }
    fputs("}\n", out);
}

// One CSV row, fields in record order.
void write_csv_record(FILE *out, const out_record *rec) {
    for (int32_t i = 0; i < rec->count; i++) {
        if (i > 0) {
            fputc(',', out);
        }
        write_csv_value(out, &rec->fields[i]);
    }
    fputs("\r\n", out);
}

}  // namespace

void add_null(out_record *rec, const char *name) {
    add_field(rec, name, field_kind::null);
}

void add_integer(out_record *rec, const char *name, int64_t value) {
    if (out_field *f = add_field(rec, name, field_kind::integer)) {
        f->integer = value;
    }
}

void add_real(out_record *rec, const char *name, double value) {
    if (out_field *f = add_field(rec, name, field_kind::real)) {
        f->real = value;
    }
}

void add_boolean(out_record *rec, const char *name, bool value) {
    if (out_field *f = add_field(rec, name, field_kind::boolean)) {
        f->boolean = value;
    }
}

void add_text(out_record *rec, const char *name, const char *value) {
    if (out_field *f = add_field(rec, name, field_kind::text)) {
        f->text = value;
    }
}

void add_radio_text(out_record *rec, const char *name, const char *value) {
    if (out_field *f = add_field(rec, name, field_kind::text)) {
        f->text = value;
        f->from_radio = true;
    }
}

void add_integer_list(out_record *rec, const char *name, const int32_t *values, int32_t count) {
    if (out_field *f = add_field(rec, name, field_kind::integer_list)) {
        f->list = values;
        f->list_count = count;
    }
}

// std::to_chars without a precision gives the shortest round-trip form.
int32_t format_real(char *dst, double value) {
    if (!std::isfinite(value)) {
        std::memcpy(dst, "null", 5);
        return 4;
    }
    std::to_chars_result r = std::to_chars(dst, dst + REAL_TEXT_SIZE - 1, value);
    *r.ptr = '\0';
    return static_cast<int32_t>(r.ptr - dst);
}

// Every byte outside printable ASCII, and the two that JSON reserves, is
// escaped; the output is therefore ASCII whatever the input holds.
void write_json_text(FILE *out, const char *text) {
    fputc('"', out);
    for (const char *p = text; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (json_plain(c)) {
            fputc(c, out);
        } else if (c == '"' || c == '\\') {
            fputc('\\', out);
            fputc(c, out);
        } else {
            fprintf(out, "\\u%04x", c);
        }
    }
    fputc('"', out);
}

// Quotes only where RFC 4180 needs them, doubling the quotes inside.
void write_csv_text(FILE *out, const char *text) {
    bool quoted = csv_needs_quotes(text);
    if (quoted) {
        fputc('"', out);
    }
    for (const char *p = text; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"') {
            fputc('"', out);
        }
        write_csv_byte(out, c);
    }
    if (quoted) {
        fputc('"', out);
    }
}

// The control bytes become "." as in beacon.txt; the apostrophe is what
// spreadsheets take as "this cell is text".
void write_csv_radio_text(FILE *out, const char *text) {
    std::string safe = text[0] != '\0' && std::strchr("=+-@", text[0]) != nullptr ? "'" : "";
    for (const char *p = text; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        safe += c < 0x20 || c == 0x7F ? '.' : *p;
    }
    write_csv_text(out, safe.c_str());
}

int32_t write_record(FILE *out, out_format format, const out_record *rec) {
    if (format == out_format::jsonl) {
        write_json_record(out, rec);
    } else {
        write_csv_record(out, rec);
    }
    return ferror(out) ? -1 : 0;
}

int32_t write_csv_header(FILE *out, const out_record *rec) {
    for (int32_t i = 0; i < rec->count; i++) {
        if (i > 0) {
            fputc(',', out);
        }
        write_csv_text(out, rec->fields[i].name);
    }
    fputs("\r\n", out);
    return ferror(out) ? -1 : 0;
}
