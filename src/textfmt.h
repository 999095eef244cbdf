// Text building blocks for the console report, the hex dumps and the beacon
// log. Each one writes exactly what the printf conversion named beside it
// would, without parsing a format string on every value; the tests compare
// them with printf over every value the system can hand them.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace textfmt {

// "%02x " of every byte value, three characters each.
inline constexpr char HEX_CELLS[256 * 3 + 1] = {
#define TEXTFMT_CELL(n) "0123456789abcdef"[(n) >> 4], "0123456789abcdef"[(n)&15], ' '
#define TEXTFMT_ROW(r)                                                                        \
    TEXTFMT_CELL(r + 0), TEXTFMT_CELL(r + 1), TEXTFMT_CELL(r + 2), TEXTFMT_CELL(r + 3),       \
        TEXTFMT_CELL(r + 4), TEXTFMT_CELL(r + 5), TEXTFMT_CELL(r + 6), TEXTFMT_CELL(r + 7),   \
        TEXTFMT_CELL(r + 8), TEXTFMT_CELL(r + 9), TEXTFMT_CELL(r + 10), TEXTFMT_CELL(r + 11), \
        TEXTFMT_CELL(r + 12), TEXTFMT_CELL(r + 13), TEXTFMT_CELL(r + 14), TEXTFMT_CELL(r + 15)
    TEXTFMT_ROW(0x00),
    TEXTFMT_ROW(0x10),
    TEXTFMT_ROW(0x20),
    TEXTFMT_ROW(0x30),
    TEXTFMT_ROW(0x40),
    TEXTFMT_ROW(0x50),
    TEXTFMT_ROW(0x60),
    TEXTFMT_ROW(0x70),
    TEXTFMT_ROW(0x80),
    TEXTFMT_ROW(0x90),
    TEXTFMT_ROW(0xA0),
    TEXTFMT_ROW(0xB0),
    TEXTFMT_ROW(0xC0),
    TEXTFMT_ROW(0xD0),
    TEXTFMT_ROW(0xE0),
    TEXTFMT_ROW(0xF0),
    '\0'
#undef TEXTFMT_ROW
#undef TEXTFMT_CELL
};

// "%02x " of b at p; returns the end.
inline char *put_hex_cell(char *p, uint8_t b) {
    std::memcpy(p, HEX_CELLS + 3 * b, 3);
    return p + 3;
}

// "%02X" of b at p; returns the end.
inline char *put_hex_upper(char *p, uint8_t b) {
    p[0] = "0123456789ABCDEF"[b >> 4];
    p[1] = "0123456789ABCDEF"[b & 15];
    return p + 2;
}

// Writes the n characters of text right-aligned in a field of width at p,
// blanks in front; returns the end of the field.
inline char *put_aligned(char *p, const char *text, int n, int width) {
    if (n < width) {
        std::memset(p, ' ', static_cast<size_t>(width - n));
        p += width - n;
    }
    std::memcpy(p, text, static_cast<size_t>(n));
    return p + n;
}

// "%*d" of v at p (width 0 for plain "%d"); returns the end. p needs room
// for max(width, 11) characters.
inline char *put_int(char *p, int32_t v, int width = 0) {
    char digits[12];
    char *end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    return put_aligned(p, digits, static_cast<int>(end - digits), width);
}

// The digits of v, a whole number below 2^53, with precision of them after
// a decimal point; returns the end.
inline char *put_scaled(char *p, uint64_t v, int precision) {
    char digits[24];
    char *d = digits + sizeof digits;
    for (int i = 0; i < precision; i++, v /= 10) {
        *--d = static_cast<char>('0' + v % 10);
    }
    if (precision > 0) {
        *--d = '.';
    }
    do {
        *--d = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    size_t n = static_cast<size_t>(digits + sizeof digits - d);
    std::memcpy(p, d, n);
    return p + n;
}

// "%.*f" of v at p, for the common case: |v| scaled by 10^precision lands
// clearly away from a tie between two outputs, so rounding the scaled double
// gives the exactly rounded decimal (its error is below 2^-22 while the
// distance to a tie is above 1e-6). Returns nullptr for every other case.
inline char *put_fixed_fast(char *p, double v, int precision) {
    constexpr double SCALE[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6};
    if (precision < 0 || precision > 6 || !(std::fabs(v) < 1e9)) {
        return nullptr;
    }
    double x = std::fabs(v) * SCALE[precision];
    if (!(x < 2147483648.0)) {
        return nullptr;
    }
    double whole = std::floor(x);
    double frac = x - whole;
    if (std::fabs(frac - 0.5) <= 1e-6) {
        return nullptr;
    }
    if (std::signbit(v)) {
        *p++ = '-';  // printf keeps the sign of a negative value that rounds to zero
    }
    return put_scaled(p, static_cast<uint64_t>(whole) + (frac > 0.5 ? 1 : 0), precision);
}

// "%*.*f" of v at p: the exactly rounded decimal with precision digits after
// the point (ties to even, as glibc's printf rounds), right-aligned in width;
// returns the end. p needs room for max(width, 40) characters. Every value
// the system formats is far below 1e15 in magnitude; a wider one is cut to
// 39 characters rather than written past the room.
inline char *put_fixed(char *p, double v, int width, int precision) {
    char digits[40];
    char *end = put_fixed_fast(digits, v, precision);
    if (end == nullptr) {
        std::to_chars_result r =
            std::to_chars(digits, digits + sizeof digits, v, std::chars_format::fixed, precision);
        if (r.ec != std::errc()) {
            int n = std::snprintf(p, 40, "%*.*f", width, precision, v);
            return p + (n < 40 ? n : 39);
        }
        end = r.ptr;
    }
    return put_aligned(p, digits, static_cast<int>(end - digits), width);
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

}  // namespace textfmt
