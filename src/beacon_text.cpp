// The text of the beacon log; see beacon_text.h.
#include "beacon_text.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "textfmt.h"

namespace {

// Two digits of a clock field, "%.2d".
char *put_two_digits(char *p, int v) {
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

}  // namespace

// The first 19 characters of the ctime text of t, "Www Mmm dd hh:mm:ss"
// (the day of month space-padded, as ctime pads it), or the placeholder when
// the host cannot convert t. localtime_r reads the time zone once per run
// instead of on every call, as ctime does.
int32_t format_beacon_time(char *dst, time_t t) {
    static constexpr char WEEKDAYS[] = "SunMonTueWedThuFriSat";
    static constexpr char MONTHS[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    struct tm local;
    if (localtime_r(&t, &local) == nullptr || local.tm_wday < 0 || local.tm_wday > 6 ||
        local.tm_mon < 0 || local.tm_mon > 11) {
        std::memcpy(dst, BEACON_TIME_PLACEHOLDER, sizeof BEACON_TIME_PLACEHOLDER);
        return -1;
    }
    char *p = dst;
    std::memcpy(p, WEEKDAYS + 3 * local.tm_wday, 3);
    p[3] = ' ';
    std::memcpy(p + 4, MONTHS + 3 * local.tm_mon, 3);
    // The day of month is 1 to 31, blank-padded to three places as ctime pads it.
    p[7] = ' ';
    p[8] = local.tm_mday >= 10 ? static_cast<char>('0' + local.tm_mday / 10 % 10) : ' ';
    p[9] = static_cast<char>('0' + local.tm_mday % 10);
    p[10] = ' ';
    p += 11;
    p = put_two_digits(p, local.tm_hour);
    *p++ = ':';
    p = put_two_digits(p, local.tm_min);
    *p++ = ':';
    p = put_two_digits(p, local.tm_sec);
    *p = '\0';
    return 0;
}
namespace {

using textfmt::put_literal;

// Header texts come from the radio: each byte as shown_radio_byte shows it.
// Returns the end of the copy at p.
char *put_safe_text(char *p, const char *src) {
    for (; *src != '\0'; src++) {
        *p++ = textfmt::shown_radio_byte(*src);
    }
    return p;
}

// Field I as the log shows it ("%s", "%d" of a flag, "%02X", the calendar
// time, "%*d" or "%*.*f" with the field's width and precision), and what
// follows it in the row. The field is a constant of the table, so only its
// own kind of conversion is compiled here, with its width and precision as
// constants. Numbers are stored with one move from a window of blanks, which
// scribbles up to FIELD_WINDOW bytes from p; the separator behind them and
// the next field cover that. Returns the end.
template <size_t I>
inline char *put_field(char *p, const beacon_record *rec) {
    constexpr const beacon_field *f = &BEACON_FIELDS[I];
    static_assert(f->width <= textfmt::FIELD_WINDOW);
    if constexpr (f->conversion == beacon_conversion::text) {
        p = put_safe_text(p, beacon_field_text(rec, f));
    } else if constexpr (f->conversion == beacon_conversion::flag) {
        *p++ = static_cast<char>('0' + beacon_field_integer(rec, f));
    } else if constexpr (f->conversion == beacon_conversion::hex) {
        p = textfmt::put_hex_upper(p, static_cast<uint8_t>(beacon_field_raw(rec, f)));
    } else if constexpr (f->conversion == beacon_conversion::calendar_time) {
        char text[BEACON_TIME_CHARS + 1];
        format_beacon_time(text, static_cast<time_t>(beacon_field_raw(rec, f)));
        p = textfmt::put_text(p, text);
    } else if constexpr (f->conversion == beacon_conversion::integer ||
                         f->conversion == beacon_conversion::memory) {
        p = textfmt::put_int_over(p, beacon_field_integer(rec, f), f->width);
    } else {
        p = textfmt::put_fixed_over<f->precision>(p, beacon_field_real(rec, f), f->width);
    }
    constexpr size_t n = std::char_traits<char>::length(f->after);
    std::memcpy(p, f->after, n);
    return p + n;
}

// Every field in table order, each call inlined here (flatten), so that the
// row is built as fast as by hand-written code.
template <size_t... I>
[[gnu::flatten]] char *put_fields(char *p, const beacon_record *rec, std::index_sequence<I...>) {
    ((p = put_field<I>(p, rec)), ...);
    return p;
}

// The logging time and " | ", then every field in table order. Every field
// of a row is bounded (texts of at most 36 characters, numbers of at most
// 12), so a whole row and the window that its last number scribbles always
// fit BEACON_ROW_MAX.
char *put_row(char *p, const beacon_record *rec, const char *logging_time) {
    size_t time_len = strnlen(logging_time, BEACON_TIME_CHARS);
    std::memcpy(p, logging_time, time_len);
    p = put_literal(p + time_len, " | ");
    return put_fields(p, rec, std::make_index_sequence<BEACON_FIELD_COUNT>());
}

}  // namespace

// The row is built in memory, one table section after another, so that it
// can be handed to the file in a single write. Plain reference: reference_row
// (tests/support/reference_text.h), the row printed with the format strings.
int32_t format_beacon_row(char *dst, int32_t cap, const beacon_record *rec,
                          const char *logging_time) {
    char row[BEACON_ROW_MAX];
    int32_t len = static_cast<int32_t>(put_row(row, rec, logging_time) - row);
    if (len >= cap) {
        return -1;
    }
    std::memcpy(dst, row, static_cast<size_t>(len));
    dst[len] = '\0';
    return len;
}
namespace {

// The header block: a first title line (the groups, and labels above some
// columns), a second title line (the columns) and a rule line. Each group's
// section starts with "| " ("+-" in the rule line), so the sections line up
// in all three lines; the logging time's column before them has no label.
constexpr size_t TIME_COLUMN_WIDTH = 20;

// Titles of the groups in the header's first title line, by beacon_group.
constexpr std::array<const char *, 8> GROUP_TITLES = {"Header", "Valid", "CDH", "LOG/FLASH",
                                                      "EPS",    "ADCS",  "COM", "PL"};
static_assert(GROUP_TITLES.size() == static_cast<size_t>(beacon_group::pl) + 1);

// True when field i is the first of its group.
constexpr bool starts_group(size_t i) {
    return i == 0 || BEACON_FIELDS[i - 1].group != BEACON_FIELDS[i].group;
}

// Characters of each header line, "\n" included.
constexpr size_t header_line_width() {
    size_t n = TIME_COLUMN_WIDTH;
    for (size_t i = 0; i < BEACON_FIELDS.size(); i++) {
        n += (starts_group(i) ? 2 : 0) + BEACON_FIELDS[i].title_width;
    }
    return n + 1;
}
constexpr size_t HEADER_LINE_WIDTH = header_line_width();

struct header_block {
    std::array<char, 3 * HEADER_LINE_WIDTH> text;
    bool labels_fit;  // no label runs into another or into a section's "|"
};

// Writes label at column col of line, over blanks only.
constexpr bool put_label(char *line, size_t col, std::string_view label) {
    for (size_t k = 0; k < label.size(); k++) {
        if (col + k >= HEADER_LINE_WIDTH - 1 || line[col + k] != ' ') {
            return false;
        }
        line[col + k] = label[k];
    }
    return true;
}

// The label of field i in title line 0 (its group's title on the group's
// first field, else the label above it) or title line 1.
constexpr std::string_view label_of(size_t i, int title_line) {
    const beacon_field &f = BEACON_FIELDS[i];
    if (title_line == 1) {
        return f.title;
    }
    return starts_group(i) ? GROUP_TITLES[static_cast<size_t>(f.group)] : f.title_above;
}

// Fills one line: title line 0 or 1, or the rule line 2. The section marks
// come first, so that a label running into one is caught.
constexpr bool make_header_line(char *line, int which) {
    for (size_t k = 0; k + 1 < HEADER_LINE_WIDTH; k++) {
        line[k] = which == 2 ? '-' : ' ';
    }
    line[HEADER_LINE_WIDTH - 1] = '\n';
    std::array<size_t, BEACON_FIELD_COUNT> cells{};
    size_t col = TIME_COLUMN_WIDTH;
    for (size_t i = 0; i < BEACON_FIELDS.size(); i++) {
        if (starts_group(i)) {
            line[col] = which == 2 ? '+' : '|';
            col += 2;
        }
        cells[i] = col;
        col += BEACON_FIELDS[i].title_width;
    }
    bool fit = true;
    for (size_t i = 0; i < BEACON_FIELDS.size() && which < 2; i++) {
        fit = put_label(line, cells[i], label_of(i, which)) && fit;
    }
    return fit;
}

constexpr header_block make_header_block() {
    header_block block{};
    block.labels_fit = true;
    for (int which = 0; which < 3; which++) {
        char *line = block.text.data() + static_cast<size_t>(which) * HEADER_LINE_WIDTH;
        block.labels_fit = make_header_line(line, which) && block.labels_fit;
    }
    return block;
}
constexpr header_block HEADER_BLOCK = make_header_block();
static_assert(HEADER_BLOCK.labels_fit);
static_assert(HEADER_BLOCK.text.size() == BEACON_HEADER_SIZE);

}  // namespace

// The block is built when compiling, so an entry only copies it.
int32_t format_beacon_header(char *dst, int32_t cap) {
    if (cap < BEACON_HEADER_SIZE) {
        return -1;
    }
    std::memcpy(dst, HEADER_BLOCK.text.data(), BEACON_HEADER_SIZE);
    return BEACON_HEADER_SIZE;
}