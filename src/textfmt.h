// Text building blocks for the console report, the hex dumps and the beacon
// log. Each one writes exactly what the printf conversion named beside it
// would, without parsing a format string on every value; the tests compare
// them with printf over every value the system can hand them.
//
// The programs use all of it. The decoder's report, dumps and log call
// put_literal, put_text, put_int, put_int_over, put_fixed_over,
// put_hex_lower, put_hex_upper, put_hex_cells_over and shown_radio_byte;
// beacon_tool calls callsign_text, put_utf8_of_latin1, copy_short,
// digits_before, fixed_digits_before and store_window besides.
// put_hex_cell serves memdump_ring, which no program calls; the other
// functions are steps of these.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace textfmt {

// "%02x " of every byte value in a cell of four characters, the fourth a
// blank that no one reads: a cell is one four-byte move, and the table is
// indexed by the byte times four, which the move's address takes as it is.
inline constexpr std::array<char, 256 * 4> HEX_CELLS = [] {
    std::array<char, 256 * 4> cells{};
    for (int b = 0; b < 256; b++) {
        cells[4 * b] = "0123456789abcdef"[b >> 4];
        cells[4 * b + 1] = "0123456789abcdef"[b & 15];
        cells[4 * b + 2] = ' ';
        cells[4 * b + 3] = ' ';
    }
    return cells;
}();

// "%02x " of b at p; returns the end.
inline char *put_hex_cell(char *p, uint8_t b) {
    std::memcpy(p, HEX_CELLS.data() + size_t{b} * 4, 3);
    return p + 3;
}

// "%02x " of b at p with one store of four bytes: the character after the
// cell is scribbled over, so p needs a byte of room behind the cell, and the
// caller writes that place next. Returns the end of the cell.
inline char *put_hex_cell_over(char *p, uint8_t b) {
    std::memcpy(p, HEX_CELLS.data() + size_t{b} * 4, 4);
    return p + 3;
}

// "%02x " of each of the n bytes from b, one after the other, at p; returns
// the end. The cells are stored as put_hex_cell_over stores them, so p needs
// a byte of room behind the last one.
inline char *put_hex_cells_over(char *p, const uint8_t *b, int n) {
#pragma GCC unroll 8
    for (int i = 0; i < n; i++) {
        p = put_hex_cell_over(p, b[i]);
    }
    return p;
}

// "%02x" of b at p; returns the end.
inline char *put_hex_lower(char *p, uint8_t b) {
    p[0] = "0123456789abcdef"[b >> 4];
    p[1] = "0123456789abcdef"[b & 15];
    return p + 2;
}

// "%02X" of b at p; returns the end.
inline char *put_hex_upper(char *p, uint8_t b) {
    p[0] = "0123456789ABCDEF"[b >> 4];
    p[1] = "0123456789ABCDEF"[b & 15];
    return p + 2;
}

// Copies n bytes from src to dst with at most two fixed-size moves when n is
// 16 or less, as every field of the system is; longer texts go byte by byte.
// Never writes past dst + n.
inline void copy_short(char *dst, const char *src, int n) {
    if (n >= 8 && n <= 16) {
        std::memcpy(dst, src, 8);
        std::memcpy(dst + n - 8, src + n - 8, 8);
    } else if (n >= 4 && n < 8) {
        std::memcpy(dst, src, 4);
        std::memcpy(dst + n - 4, src + n - 4, 4);
    } else if (n > 0 && n < 4) {
        dst[0] = src[0];
        dst[n / 2] = src[n / 2];
        dst[n - 1] = src[n - 1];
    } else {
        for (int i = 0; i < n; i++) {
            dst[i] = src[i];
        }
    }
}

// Writes the n characters of text right-aligned in a field of width at p,
// blanks in front; returns the end of the field. Fields are a few
// characters wide, so fixed-size moves beat library calls here.
inline char *put_aligned(char *p, const char *text, int n, int width) {
    static constexpr char BLANKS[] = "                ";
    int pad = width - n;
    if (pad > 0) {
        if (pad <= static_cast<int>(sizeof BLANKS - 1)) {
            copy_short(p, BLANKS, pad);
        } else {
            std::memset(p, ' ', static_cast<size_t>(pad));
        }
        p += pad;
    }
    copy_short(p, text, n);
    return p + n;
}

// "00" to "99", two characters each: digits go out two at a time.
inline constexpr char DIGIT_PAIRS[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the decimal digits of v backward, exactly count of them (leading
// zeros included), ending just before end; returns where they begin.
inline char *fixed_digits_before(char *end, uint64_t v, int count) {
    for (; count >= 2; count -= 2, v /= 100) {
        end -= 2;
        std::memcpy(end, DIGIT_PAIRS + 2 * (v % 100), 2);
    }
    if (count == 1) {
        *--end = static_cast<char>('0' + v % 10);
    }
    return end;
}

// Writes the decimal digits of v backward, ending just before end; returns
// where they begin.
inline char *digits_before(char *end, uint64_t v) {
    for (; v >= 100; v /= 100) {
        end -= 2;
        std::memcpy(end, DIGIT_PAIRS + 2 * (v % 100), 2);
    }
    if (v >= 10) {
        end -= 2;
        std::memcpy(end, DIGIT_PAIRS + 2 * v, 2);
        return end;
    }
    *--end = static_cast<char>('0' + v);
    return end;
}

// "%*d" of v at p (width 0 for plain "%d"); returns the end. p needs room
// for max(width, 11) characters.
inline char *put_int(char *p, int32_t v, int width = 0) {
    char text[12];
    char *end = text + sizeof text;
    uint64_t magnitude =
        v < 0 ? 0 - static_cast<uint64_t>(static_cast<int64_t>(v)) : static_cast<uint64_t>(v);
    char *begin = digits_before(end, magnitude);
    if (v < 0) {
        *--begin = '-';
    }
    return put_aligned(p, begin, static_cast<int>(end - begin), width);
}

// The digits of v, a whole number below 2^53, with PRECISION of them after
// a decimal point, written backward before end; returns where they begin.
// The precision is a constant here, so that the divisions by its power of
// ten become multiplications.
template <int PRECISION>
inline char *scaled_before(char *end, uint64_t v) {
    constexpr uint64_t POWERS[] = {1, 10, 100, 1000, 10000, 100000, 1000000};
    constexpr uint64_t POWER = POWERS[PRECISION];
    if constexpr (PRECISION > 0) {
        end = fixed_digits_before(end, v % POWER, PRECISION);
        *--end = '.';
    }
    return digits_before(end, v / POWER);
}

// The same for a precision from 0 to 6 known only at run time, through a
// table of the seven constant-precision forms.
inline char *scaled_before(char *end, uint64_t v, int precision) {
    using writer = char *(*)(char *, uint64_t);
    static constexpr writer WRITERS[] = {scaled_before<0>, scaled_before<1>, scaled_before<2>,
                                         scaled_before<3>, scaled_before<4>, scaled_before<5>,
                                         scaled_before<6>};
    return WRITERS[precision](end, v);
}

// The rounding error of x, the double nearest a * scale, for 0 <= a < 1e9 and
// scale a power of ten up to 10^6: a * scale equals x + error exactly.
// Dekker's product, with a split into two halves of 26 bits; scale needs no
// split, it has at most 20 significant bits. Every operation here is rounded
// on its own: the build never contracts them into fused multiply-adds.
inline double product_error(double a, double scale, double x) {
    double c = 134217729.0 * a;  // 2^27 + 1
    double a_high = c - (c - a);
    double a_low = a - a_high;
    return (a_high * scale - x) + a_low * scale;
}

// The scaled value of v that "%.*f" shows, |v| * 10^precision exactly
// rounded to a whole number, ties to even, as glibc's printf rounds, for |v|
// below 1e9 and a precision up to 6 whose scaled value stays below 2^31.
// The scaled double x decides the rounding unless its fraction lies within
// 1e-6 of one half (x's error is below 2^-22); there the exact product, x and
// its rounding error, compares with the tie instead. False, with *scaled
// untouched, for every other value.
inline bool rounded_scaled(double v, int precision, uint64_t *scaled) {
    constexpr double SCALE[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
    if (precision < 0 || precision > 6 || !(std::fabs(v) < 1e9)) {
        return false;
    }
    double x = std::fabs(v) * SCALE[precision];
    if (!(x < 2147483648.0)) {
        return false;
    }
    // x is below 2^31 and not negative: truncation is the floor, and x less
    // its whole part is exact.
    auto whole = static_cast<uint64_t>(static_cast<int64_t>(x));
    double frac = x - static_cast<double>(whole);
    bool up = frac > 0.5;
    if (std::fabs(frac - 0.5) <= 1e-6) {
        double above_half = frac - 0.5;  // exact, frac being close to one half
        double below_x = -product_error(std::fabs(v), SCALE[precision], x);
        up = above_half > below_x || (above_half == below_x && (whole & 1) != 0);
    }
    *scaled = whole + (up ? 1 : 0);
    return true;
}

// "%*.*f" of v at p for the values rounded_scaled takes; returns nullptr,
// having written nothing, for every other value.
inline char *put_fixed_fast(char *p, double v, int width, int precision) {
    uint64_t scaled = 0;
    if (!rounded_scaled(v, precision, &scaled)) {
        return nullptr;
    }
    char text[24];
    char *end = text + sizeof text;
    char *begin = scaled_before(end, scaled, precision);
    if (std::signbit(v)) {
        *--begin = '-';  // printf keeps the sign of a negative value that rounds to zero
    }
    return put_aligned(p, begin, static_cast<int>(end - begin), width);
}

// "%*.*f" of v at p: the exactly rounded decimal with precision digits after
// the point (ties to even, as glibc's printf rounds), right-aligned in width;
// returns the end. p needs room for max(width, 40) characters. Every value
// the system formats is far below 1e15 in magnitude; a wider one is cut to
// 39 characters rather than written past the room.
inline char *put_fixed(char *p, double v, int width, int precision) {
    char *fast = put_fixed_fast(p, v, width, precision);
    if (fast != nullptr) {
        return fast;
    }
    char digits[40];
    std::to_chars_result r =
        std::to_chars(digits, digits + sizeof digits, v, std::chars_format::fixed, precision);
    if (r.ec != std::errc()) {
        int n = std::snprintf(p, 40, "%*.*f", width, precision, v);
        return p + (n < 40 ? n : 39);
    }
    return put_aligned(p, digits, static_cast<int>(r.ptr - digits), width);
}

// Fields stored with one fixed-size move, for a text built field by field
// from left to right: a number is written right-aligned into a window of
// blanks, and the FIELD_WINDOW bytes from the field's start go to p in one
// move. The bytes behind the field are scribbled over, so p needs
// FIELD_WINDOW bytes of room, and the caller writes that place next. Widths
// go up to FIELD_WINDOW, and every number text fits in it.
inline constexpr int FIELD_WINDOW = 16;

// A window of blanks for one field; its text ends at text + FIELD_WINDOW, and
// the blanks behind that are what a short field scribbles.
struct field_window {
    char text[2 * FIELD_WINDOW];
};

// Fills the window with blanks; returns where the field's text ends.
inline char *blank_window(field_window *w) {
    std::memset(w->text, ' ', sizeof w->text);
    return w->text + FIELD_WINDOW;
}

// Stores the text from begin to end, right-aligned in width, at p in one
// move; returns the end of the field.
inline char *store_window(char *p, const char *begin, const char *end, int width) {
    const char *field = end - width < begin ? end - width : begin;
    std::memcpy(p, field, FIELD_WINDOW);
    return p + (end - field);
}

// "%*d" of v at p, stored as the window fields are; returns the end.
inline char *put_int_over(char *p, int32_t v, int width) {
    field_window w;
    char *end = blank_window(&w);
    uint64_t magnitude =
        v < 0 ? 0 - static_cast<uint64_t>(static_cast<int64_t>(v)) : static_cast<uint64_t>(v);
    char *begin = digits_before(end, magnitude);
    if (v < 0) {
        *--begin = '-';
    }
    return store_window(p, begin, end, width);
}

// "%*.*f" of v at p with a constant precision, stored as the window fields
// are; returns the end. A value that rounded_scaled does not take goes
// through put_fixed, exactly written, with the room that asks for.
template <int PRECISION>
inline char *put_fixed_over(char *p, double v, int width) {
    uint64_t scaled = 0;
    if (!rounded_scaled(v, PRECISION, &scaled)) {
        return put_fixed(p, v, width, PRECISION);
    }
    field_window w;
    char *end = blank_window(&w);
    char *begin = scaled_before<PRECISION>(end, scaled);
    if (std::signbit(v)) {
        *--begin = '-';
    }
    return store_window(p, begin, end, width);
}

// Copies the terminated text s at p; returns the end.
inline char *put_text(char *p, const char *s) {
    size_t n = std::strlen(s);
    std::memcpy(p, s, n);
    return p + n;
}

// Copies a literal at p; returns the end.
template <size_t N>
inline char *put_literal(char *p, const char (&s)[N]) {
    std::memcpy(p, s, N - 1);
    return p + (N - 1);
}

// A byte of a text from the radio as a console, a table or a spreadsheet
// shows it: control bytes and DEL become ".", so that a text can neither
// break a one-record-per-line file nor drive a terminal; every other byte,
// 0x80 and up included, stands as it is.
constexpr char shown_radio_byte(char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F ? '.' : c;
}

// The six blank-padded characters of a source callsign (not terminated) as
// text in dst (7 bytes): the padding blanks are no part of the callsign. A
// zero byte among them ends the text, as it ends it on the console.
inline void callsign_text(char *dst, const char *callsign) {
    std::memcpy(dst, callsign, 6);
    dst[6] = '\0';
    size_t n = std::strlen(dst);
    while (n > 0 && dst[n - 1] == ' ') {
        n--;
    }
    dst[n] = '\0';
}

// Byte b taken as a Latin-1 character, as UTF-8 at p: ASCII as it stands,
// 0x80 and up as two bytes. Returns the end.
inline char *put_utf8_of_latin1(char *p, uint8_t b) {
    if (b < 0x80) {
        *p++ = static_cast<char>(b);
    } else {
        *p++ = static_cast<char>(0xC0 | (b >> 6));
        *p++ = static_cast<char>(0x80 | (b & 0x3F));
    }
    return p;
}

}  // namespace textfmt
