// JSON Lines and CSV writers; see writers.h.
#include "records/writers.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "console.h"
#include "textfmt.h"

namespace {

// Appends a field with its name and kind set and every value cleared.
out_field *add_field(out_record *rec, const char *name, field_kind kind) {
    if (rec->count >= OUT_MAX_FIELDS) {
        return nullptr;
    }
    out_field *f = &rec->fields[rec->count++];
    *f = {.name = name,
          .kind = kind,
          .integer = 0,
          .real = 0.0,
          .boolean = false,
          .text = nullptr,
          .from_radio = false,
          .list = nullptr,
          .list64 = nullptr,
          .records = nullptr,
          .list_count = 0};
    return f;
}

// Bytes tested eight at a time, as the eight bytes of a word, lowest first.
// Each test sets the high bit of the bytes it flags; a borrow or carry can
// flag a further byte only above one that is flagged rightly, so a word
// passes exactly when all its bytes do.
constexpr uint64_t ONES = 0x0101010101010101;
constexpr uint64_t HIGH = 0x8080808080808080;

// Flags the bytes of w below c (1 to 0x80).
uint64_t bytes_below(uint64_t w, uint8_t c) {
    return (w - c * ONES) & ~w & HIGH;
}

// Flags the bytes of w from c (0x01 to 0x80) up.
uint64_t bytes_from(uint64_t w, uint8_t c) {
    return ((w + (0x80 - c) * ONES) | w) & HIGH;
}

// Flags the bytes of w equal to c.
uint64_t bytes_equal(uint64_t w, uint8_t c) {
    return bytes_below(w ^ (c * ONES), 1);
}

// A byte that a JSON string can hold as itself: printable ASCII other than
// the quote and the backslash.
bool json_plain(unsigned char c) {
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

// True when all eight bytes of w are plain in a JSON string.
bool json_plain_word(uint64_t w) {
    return (bytes_below(w, 0x20) | bytes_from(w, 0x7F) | bytes_equal(w, '"') |
            bytes_equal(w, '\\')) == 0;
}

// One byte of a JSON string at p: as itself, after a backslash, or as
// \u00XX; returns the end.
char *put_json_char(char *p, unsigned char c) {
    if (json_plain(c)) {
        *p++ = static_cast<char>(c);
    } else if (c == '"' || c == '\\') {
        *p++ = '\\';
        *p++ = static_cast<char>(c);
    } else {
        p = textfmt::put_literal(p, "\\u00");
        p = textfmt::put_hex_lower(p, c);
    }
    return p;
}

// The k (1 to 7) bytes from s in a word, the rest of it the digit 0, which
// every text takes as it is.
uint64_t zero_filled_word(const unsigned char *s, int k) {
    char bytes[8] = {'0', '0', '0', '0', '0', '0', '0', '0'};
    if (k >= 4) {
        std::memcpy(bytes, s, 4);
        std::memcpy(bytes + k - 4, s + k - 4, 4);
    } else {
        bytes[0] = static_cast<char>(s[0]);
        bytes[k / 2] = static_cast<char>(s[k / 2]);
        bytes[k - 1] = static_cast<char>(s[k - 1]);
    }
    uint64_t w;
    std::memcpy(&w, bytes, sizeof w);
    return w;
}

// The n bytes from s at p as a text format writes them (room for the most
// characters a byte takes, and eight more); returns the end. Runs of up to
// eight bytes that stand as they are, the usual case, go at once, a short
// tail tested in a word filled up with zeros and stored with the word's
// eight; any other byte goes through put_one.
template <typename Plain, typename PutOne>
char *put_text_chars(char *p, const unsigned char *s, size_t n, Plain plain, PutOne put_one) {
    size_t i = 0;
    while (i < n) {
        int k = 8;
        uint64_t w;
        if (n - i >= 8) {
            std::memcpy(&w, s + i, sizeof w);
        } else {
            k = static_cast<int>(n - i);
            w = zero_filled_word(s + i, k);
        }
        if (plain(w)) {
            std::memcpy(p, &w, sizeof w);
            p += k;
            i += static_cast<size_t>(k);
            continue;
        }
        p = put_one(p, s[i++]);
    }
    return p;
}

// The n bytes from s as a JSON string's characters at p (room for six a
// byte and eight more); returns the end.
char *put_json_chars(char *p, const unsigned char *s, size_t n) {
    return put_text_chars(
        p, s, n, [](uint64_t w) { return json_plain_word(w); },
        [](char *q, unsigned char c) { return put_json_char(q, c); });
}

// Bytes of a text that one piece of a JSON string takes, and the room that
// asks for: six characters a byte, both quotes and one word's scribble.
constexpr size_t JSON_PIECE = (PIECE_MAX - 2 - 8) / 6;
constexpr size_t json_room(size_t n) {
    return 6 * n + 2 + 8;
}

// The JSON string literal of text, quotes included. Every byte outside
// printable ASCII, and the two that JSON reserves, is escaped; the output is
// therefore ASCII whatever the input holds.
void out_json_text(console *t, const char *text) {
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    size_t n = std::strlen(text);
    size_t piece = n < JSON_PIECE ? n : JSON_PIECE;
    char *p = console_room(t, json_room(piece));
    *p++ = '"';
    for (;;) {
        p = put_json_chars(p, s, piece);
        s += piece;
        n -= piece;
        if (n == 0) {
            break;
        }
        console_commit(t, p);
        piece = n < JSON_PIECE ? n : JSON_PIECE;
        p = console_room(t, json_room(piece));
    }
    *p++ = '"';
    console_commit(t, p);
}

// A member's name as a JSON string and its colon, after a comma unless it is
// the object's first: in one piece of the text when the name is short, as
// every name of the tool's records is.
void out_json_key(console *t, const char *name, bool first) {
    size_t n = std::strlen(name);
    if (n > JSON_PIECE) {
        if (!first) {
            out_char(t, ',');
        }
        out_json_text(t, name);
        out_char(t, ':');
        return;
    }
    char *p = console_room(t, json_room(n) + 2);
    if (!first) {
        *p++ = ',';
    }
    *p++ = '"';
    p = put_json_chars(p, reinterpret_cast<const unsigned char *>(name), n);
    *p++ = '"';
    *p++ = ':';
    console_commit(t, p);
}

// True when a CSV field holding text must be quoted.
bool csv_needs_quotes(const char *text) {
    return std::strpbrk(text, ",\"\r\n") != nullptr;
}

// One byte of a CSV field's text at p: ASCII as it stands and a quote
// doubled, a byte from 0x80 up as the two-byte UTF-8 of its Latin-1
// character, so the file is valid UTF-8; for a text from the radio, control
// bytes and DEL as ".". Returns the end.
char *put_csv_char(char *p, unsigned char c, bool from_radio) {
    if (from_radio) {
        c = static_cast<unsigned char>(textfmt::shown_radio_byte(static_cast<char>(c)));
    }
    if (c == '"') {
        *p++ = '"';
        *p++ = '"';
        return p;
    }
    return textfmt::put_utf8_of_latin1(p, c);
}

// The n bytes from s as a CSV field's text at p (room for two characters a
// byte and eight more); returns the end.
char *put_csv_chars(char *p, const unsigned char *s, size_t n, bool from_radio) {
    if (from_radio) {
        return put_text_chars(
            p, s, n,
            [](uint64_t w) {
                return (bytes_from(w, 0x7F) | bytes_below(w, 0x20) | bytes_equal(w, '"')) == 0;
            },
            [](char *q, unsigned char c) { return put_csv_char(q, c, true); });
    }
    return put_text_chars(
        p, s, n, [](uint64_t w) { return ((w & HIGH) | bytes_equal(w, '"')) == 0; },
        [](char *q, unsigned char c) { return put_csv_char(q, c, false); });
}

// Appends the text's bytes as put_csv_chars writes them, a piece at a time.
void out_csv_chars(console *t, const char *text, bool from_radio) {
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    for (size_t n = std::strlen(text); n > 0;) {
        size_t piece = n < (PIECE_MAX - 8) / 2 ? n : (PIECE_MAX - 8) / 2;
        char *p = console_room(t, 2 * piece + 8);
        console_commit(t, put_csv_chars(p, s, piece, from_radio));
        s += piece;
        n -= piece;
    }
}

// One CSV field holding text, quoted only where RFC 4180 needs it. A text
// from the radio is defused first: its control bytes are no longer CR or LF
// then, and an apostrophe before a leading =, +, - or @ needs no quotes.
void out_csv_text(console *t, const char *text, bool from_radio) {
    bool quoted = from_radio ? std::strpbrk(text, ",\"") != nullptr : csv_needs_quotes(text);
    if (quoted) {
        out_char(t, '"');
    }
    if (from_radio && text[0] != '\0' && std::strchr("=+-@", text[0]) != nullptr) {
        out_char(t, '\'');
    }
    out_csv_chars(t, text, from_radio);
    if (quoted) {
        out_char(t, '"');
    }
}

// The integers of a list, each but the first behind the separator.
void write_list_items(console *t, const out_field *f, char separator) {
    for (int32_t i = 0; i < f->list_count; i++) {
        if (i > 0) {
            out_char(t, separator);
        }
        out_integer(t, f->list64 != nullptr ? f->list64[i] : f->list[i]);
    }
}

// A map "a=x;b=y" as the JSON object {"a":"x","b":"y"}.
void write_json_map(console *t, const char *pairs) {
    out_char(t, '{');
    out_char(t, '"');
    for (const char *p = pairs; *p != '\0'; p++) {
        switch (*p) {
            case '=':
                out_chars(t, "\":\"", 3);
                break;
            case ';':
                out_chars(t, "\",\"", 3);
                break;
            default:
                out_char(t, *p);
        }
    }
    out_chars(t, "\"}", 2);
}

void write_json_object(console *t, const out_record *rec);

// The value of one field in JSON; a text that is null becomes null.
void write_json_value(console *t, const out_field *f) {
    switch (f->kind) {
        case field_kind::integer:
            out_integer(t, f->integer);
            return;
        case field_kind::real:
            out_real(t, f->real);
            return;
        case field_kind::boolean:
            out_string(t, f->boolean ? "true" : "false");
            return;
        case field_kind::text:
            if (f->text != nullptr) {
                out_json_text(t, f->text);
                return;
            }
            break;
        case field_kind::text_map:
            if (f->text != nullptr && f->text[0] != '\0') {
                write_json_map(t, f->text);
                return;
            }
            break;
        case field_kind::integer_list:
            out_char(t, '[');
            write_list_items(t, f, ',');
            out_char(t, ']');
            return;
        case field_kind::record_list:
            out_char(t, '[');
            for (int32_t i = 0; i < f->list_count; i++) {
                if (i > 0) {
                    out_char(t, ',');
                }
                write_json_object(t, &f->records[i]);
            }
            out_char(t, ']');
            return;
        case field_kind::null:
            break;
    }
    out_string(t, "null");
}

// The value of one field in CSV; a null is the empty field.
void write_csv_value(console *t, const out_field *f) {
    switch (f->kind) {
        case field_kind::integer:
            out_integer(t, f->integer);
            return;
        case field_kind::real:
            if (std::isfinite(f->real)) {
                out_real(t, f->real);
            }
            return;
        case field_kind::boolean:
            out_string(t, f->boolean ? "true" : "false");
            return;
        case field_kind::text:
            if (f->text != nullptr) {
                out_csv_text(t, f->text, f->from_radio);
            }
            return;
        case field_kind::text_map:
            if (f->text != nullptr) {
                out_string(t, f->text);
            }
            return;
        case field_kind::integer_list:
            write_list_items(t, f, ' ');
            return;
        case field_kind::record_list:
        case field_kind::null:
            return;
    }
}

// One JSON object, members in record order.
void write_json_object(console *t, const out_record *rec) {
    out_char(t, '{');
    for (int32_t i = 0; i < rec->count; i++) {
        out_json_key(t, rec->fields[i].name, i == 0);
        write_json_value(t, &rec->fields[i]);
    }
    out_char(t, '}');
}

// One JSON object on one line.
void write_json_record(console *t, const out_record *rec) {
    write_json_object(t, rec);
    out_char(t, '\n');
}

// One CSV row, fields in record order.
void write_csv_record(console *t, const out_record *rec) {
    for (int32_t i = 0; i < rec->count; i++) {
        if (i > 0) {
            out_char(t, ',');
        }
        write_csv_value(t, &rec->fields[i]);
    }
    out_chars(t, "\r\n", 2);
}

}  // namespace

void out_char(console *t, char c) {
    char *p = console_room(t, 1);
    *p = c;
    console_commit(t, p + 1);
}

// Many characters go in pieces.
void out_chars(console *t, const char *s, size_t n) {
    while (n > 0) {
        size_t piece = n < PIECE_MAX ? n : PIECE_MAX;
        char *p = console_room(t, piece);
        std::memcpy(p, s, piece);
        console_commit(t, p + piece);
        s += piece;
        n -= piece;
    }
}

void out_string(console *t, const char *s) {
    out_chars(t, s, std::strlen(s));
}

void out_integer(console *t, int64_t v) {
    char text[24];
    char *end = text + sizeof text;
    uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    char *begin = textfmt::digits_before(end, magnitude);
    if (v < 0) {
        *--begin = '-';
    }
    int n = static_cast<int>(end - begin);
    char *p = console_room(t, sizeof text);
    textfmt::copy_short(p, begin, n);
    console_commit(t, p + n);
}

void out_real(console *t, double v) {
    char *p = console_room(t, REAL_TEXT_SIZE);
    console_commit(t, p + format_real(p, v));
}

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

void add_integer_list(out_record *rec, const char *name, const int64_t *values, int32_t count) {
    if (out_field *f = add_field(rec, name, field_kind::integer_list)) {
        f->list64 = values;
        f->list_count = count;
    }
}

namespace {

#ifdef __SIZEOF_INT128__
__extension__ using uint128 = unsigned __int128;

// 10^0 to 10^19, every power of ten that 64 bits hold.
constexpr std::array<uint64_t, 20> POWERS_OF_TEN = [] {
    std::array<uint64_t, 20> powers{};
    uint64_t p = 1;
    for (uint64_t &power : powers) {
        power = p;
        p *= 10;
    }
    return powers;
}();

// A double of the fast path, a = m * 2^-s exactly, with what its rounding
// interval needs: whether decimals on its edges read back to it (m even),
// and whether the next double below is half as far as the next one above
// (m a power of two).
struct exact_double {
    uint64_t m;
    int s;
    bool edges_read_back;
    bool narrow_below;
};

// a * 10^k rounded to the nearest whole number, ties to even, exactly, and
// whether that decimal with k places reads back to a: whether it lies in a's
// rounding interval, half an ulp to either side. *tie says the rounding was
// an exact tie, where a nearest decimal is not one. The product m * 10^k
// takes 128 bits; s is 3 to 59 in the fast path's range, so the whole part
// (below 10^17) and the rest each fit 64 bits.
bool reads_back(const exact_double &d, int k, uint64_t *n, bool *tie) {
    uint64_t unit = POWERS_OF_TEN[static_cast<size_t>(k)];
    uint128 scaled = static_cast<uint128>(d.m) * unit;
    auto low = static_cast<uint64_t>(scaled);
    auto high = static_cast<uint64_t>(scaled >> 64);
    uint64_t whole = (high << (64 - d.s)) | (low >> d.s);
    uint64_t rest = low & ((uint64_t{1} << d.s) - 1);
    uint64_t half = uint64_t{1} << (d.s - 1);
    *tie = rest == half;
    bool up = rest > half || (rest == half && (whole & 1) != 0);
    *n = whole + (up ? 1 : 0);
    // In units of 2^-s / 10^k: the decimal's distance from a, doubled, against
    // the ulp 10^k; quadrupled below a when the next double below is nearer.
    uint64_t distance = up ? 2 * ((uint64_t{1} << d.s) - rest) : (d.narrow_below ? 4 : 2) * rest;
    return d.edges_read_back ? distance <= unit : distance < unit;
}

// The nearest decimal to d with p significant digits, d's decimal exponent
// being e10: its digits, whether it reads back to d, and whether it came
// from a tie. Fewer places than none are never asked for: in the range of
// the fast path no decimal that rounds off whole digits reads back.
struct candidate {
    uint64_t n;
    bool fits;
    bool tie;
};
candidate candidate_of(const exact_double &d, int e10, int p) {
    candidate c = {0, false, false};
    c.fits = reads_back(d, p - 1 - e10, &c.n, &c.tie);
    return c;
}

// Writes c, p significant digits of v whose decimal exponent is e10, in fixed
// notation as std::to_chars writes it, and a terminator. Returns the length,
// or 0, having written nothing, when c came from a tie or the exponent form
// would be shorter: std::to_chars decides those.
int32_t write_fixed(char *dst, double v, const candidate &c, int p, int e10) {
    int places = p - 1 - e10;
    int digits = p + (c.n >= POWERS_OF_TEN[static_cast<size_t>(p)] ? 1 : 0);
    int e = digits - 1 - places;
    int significant = digits;
    for (uint64_t rest = c.n; places == 0 && rest % 10 == 0; rest /= 10) {
        significant--;
    }
    int fixed_length = e >= 0 ? digits + (places > 0 ? 1 : 0) : places + 2;
    int exponent_length = significant + (significant > 1 ? 1 : 0) + 2 + (e <= -100 ? 3 : 2);
    if (c.tie || fixed_length > exponent_length) {
        return 0;
    }
    char text[24];
    char *end = text + sizeof text;
    char *begin = end;
    uint64_t scale = POWERS_OF_TEN[static_cast<size_t>(places)];
    if (places > 0) {
        begin = textfmt::fixed_digits_before(begin, c.n % scale, places);
        *--begin = '.';
    }
    begin = textfmt::digits_before(begin, c.n / scale);
    if (std::signbit(v)) {
        *--begin = '-';
    }
    auto length = static_cast<int32_t>(end - begin);
    std::memcpy(dst, begin, static_cast<size_t>(length));
    dst[length] = '\0';
    return length;
}

// 10^-2 to 10^15 as doubles. The doubles nearest 0.1 and 0.01 lie above them,
// so a double is at least one of these exactly when its value is.
constexpr std::array<double, 18> DECADES = {1e-2, 1e-1, 1e0, 1e1,  1e2,  1e3,  1e4,  1e5,  1e6,
                                            1e7,  1e8,  1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// The shortest decimal that reads back to v, in fixed notation, for
// 0.01 <= |v| < 1e15, written as std::to_chars writes it: the nearest
// decimal of the fewest significant digits, from 1 to 17, that lies in v's
// rounding interval. More digits never leave it, and most values need 16 or
// 17, so those are tried first and fewer found by halving. Returns the
// length, or 0, having written nothing, where write_fixed leaves v to
// std::to_chars, or for a v out of that range.
int32_t shortest_fixed(char *dst, double v) {
    double a = std::fabs(v);
    if (!(a >= 0.01 && a < 1e15)) {
        return 0;
    }
    uint64_t bits = std::bit_cast<uint64_t>(a);
    int exponent = static_cast<int>(bits >> 52);
    uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
    exact_double d = {fraction | (uint64_t{1} << 52), 1075 - exponent, (fraction & 1) == 0,
                      fraction == 0};
    // floor(log10(a)): from the binary exponent, this or one more.
    int e10 = ((exponent - 1023) * 78913) >> 18;
    e10 += a >= DECADES[static_cast<size_t>(e10 + 3)] ? 1 : 0;
    candidate best = candidate_of(d, e10, 16);
    if (!best.fits) {
        return write_fixed(dst, v, candidate_of(d, e10, 17), 17, e10);
    }
    int lo = e10 >= 0 ? e10 + 1 : 1;
    int hi = 16;
    while (lo < hi) {
        int mid = hi == 16 ? 15 : (lo + hi) / 2;
        candidate c = candidate_of(d, e10, mid);
        if (c.fits) {
            best = c;
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    return write_fixed(dst, v, best, hi, e10);
}
#endif

}  // namespace

// std::to_chars without a precision gives the shortest round-trip form; the
// values of telemetry mostly take the fixed notation, which is found more
// cheaply for them.
int32_t format_real(char *dst, double value) {
    if (!std::isfinite(value)) {
        std::memcpy(dst, "null", 5);
        return 4;
    }
#ifdef __SIZEOF_INT128__
    if (int32_t length = shortest_fixed(dst, value); length > 0) {
        return length;
    }
#endif
    std::to_chars_result r = std::to_chars(dst, dst + REAL_TEXT_SIZE - 1, value);
    *r.ptr = '\0';
    return static_cast<int32_t>(r.ptr - dst);
}

void write_json_text(FILE *out, const char *text) {
    write_through(out, [&](console *t) { out_json_text(t, text); });
}

void write_csv_text(FILE *out, const char *text) {
    write_through(out, [&](console *t) { out_csv_text(t, text, false); });
}

void write_csv_radio_text(FILE *out, const char *text) {
    write_through(out, [&](console *t) { out_csv_text(t, text, true); });
}

// The record is built in memory and handed to the stream in one call.
int32_t write_record(FILE *out, out_format format, const out_record *rec) {
    write_through(out, [&](console *t) {
        if (format == out_format::jsonl) {
            write_json_record(t, rec);
        } else {
            write_csv_record(t, rec);
        }
    });
    return ferror(out) ? -1 : 0;
}

int32_t write_csv_header(FILE *out, const out_record *rec) {
    write_through(out, [&](console *t) {
        for (int32_t i = 0; i < rec->count; i++) {
            if (i > 0) {
                out_char(t, ',');
            }
            out_csv_text(t, rec->fields[i].name, false);
        }
        out_chars(t, "\r\n", 2);
    });
    return ferror(out) ? -1 : 0;
}

void add_record_list(out_record *rec, const char *name, const out_record *records, int32_t count) {
    if (out_field *f = add_field(rec, name, field_kind::record_list)) {
        f->records = records;
        f->list_count = count;
    }
}

void add_text_map(out_record *rec, const char *name, const char *pairs) {
    if (out_field *f = add_field(rec, name, field_kind::text_map)) {
        f->text = pairs;
    }
}
