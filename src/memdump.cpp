#include "memdump.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "textfmt.h"

namespace {

constexpr int32_t BYTES_PER_LINE = 16;
constexpr int32_t BYTES_PER_GROUP = 8;

// What one position of a line shows: a byte value 0..255, or one of these.
constexpr int16_t CELL_PAD = -1;      // past the end of the data
constexpr int16_t CELL_MISSING = -2;  // a ring offset the ring does not hold

using line_cells = std::array<int16_t, BYTES_PER_LINE>;

// Writes the 3-character hex cell of one position at p; returns the end.
// Bytes are shown unsigned as two lowercase digits and a space.
char *put_hex_cell(char *p, int16_t cell) {
    if (cell == CELL_PAD) {
        std::memcpy(p, "   ", 3);
    } else if (cell == CELL_MISSING) {
        std::memcpy(p, "?? ", 3);
    } else {
        textfmt::put_hex_cell(p, static_cast<uint8_t>(cell));
    }
    return p + 3;
}

// Writes the 1-character cell of one position at p; returns the end.
// Only 0x21..0x7F stand for themselves, so a dump never carries a blank,
// control or non-ASCII byte into the terminal.
char *put_char_cell(char *p, int16_t cell) {
    if (cell == CELL_PAD) {
        *p = ' ';
    } else if (cell == CELL_MISSING) {
        *p = '?';
    } else {
        *p = (cell >= 0x21 && cell <= 0x7F) ? static_cast<char>(cell) : '.';
    }
    return p + 1;
}

// Formats one full dump line (68 characters, "\n", terminator) into line,
// which holds MEMDUMP_LINE_CHARS + 1 bytes. The separators give two spaces
// between the hex groups and three before the characters.
void format_dump_line(char *line, const line_cells &cells) {
    char *p = line;
    for (int32_t i = 0; i < BYTES_PER_LINE; i++) {
        if (i == BYTES_PER_GROUP) {
            *p++ = ' ';
        }
        p = put_hex_cell(p, cells[i]);
    }
    *p++ = ' ';
    *p++ = ' ';
    for (int32_t i = 0; i < BYTES_PER_LINE; i++) {
        if (i == BYTES_PER_GROUP) {
            *p++ = ' ';
        }
        p = put_char_cell(p, cells[i]);
    }
    *p++ = '\n';
    *p = '\0';
}

// Takes the line at data offset first from the ring: data byte pos is the
// ring byte at offset (start + pos) AND mask. The sum wraps in unsigned
// arithmetic, so no start or length can overflow or index outside the ring.
line_cells ring_cells(const ring_buffer *rb, int32_t start, int64_t first, int32_t len) {
    line_cells cells;
    for (int32_t i = 0; i < BYTES_PER_LINE; i++) {
        int64_t pos = first + i;
        if (pos >= len) {
            cells[i] = CELL_PAD;
            continue;
        }
        uint32_t offset = (static_cast<uint32_t>(start) + static_cast<uint32_t>(pos)) &
                          static_cast<uint32_t>(rb->mask);
        uint8_t value = 0;
        bool held = peekbyte(rb, &value, static_cast<int32_t>(offset)) == 0;
        cells[i] = held ? value : CELL_MISSING;
    }
    return cells;
}

// Where the hex cell and the character cell of line position i begin: the
// second group of each kind stands one separator further on.
constexpr int32_t hex_cell_at(int32_t i) {
    return 3 * i + (i >= BYTES_PER_GROUP ? 1 : 0);
}
constexpr int32_t char_cell_at(int32_t i) {
    return hex_cell_at(BYTES_PER_LINE) + 2 + i + (i >= BYTES_PER_GROUP ? 1 : 0);
}
static_assert(hex_cell_at(BYTES_PER_LINE) == 49 && char_cell_at(BYTES_PER_LINE) == 68);

// The character cells of eight bytes at once, lowest byte first: a byte from
// 0x21 to 0x7F as itself, any other as ".". A byte's low seven bits reach
// 0x21 exactly when subtracting 0x21 from them with the high bit set leaves
// that bit set; no borrow crosses into the next byte.
uint64_t char_cells(uint64_t bytes) {
    constexpr uint64_t ONES = 0x0101010101010101;
    constexpr uint64_t HIGH = 0x8080808080808080;
    uint64_t shown = ((bytes | HIGH) - 0x21 * ONES) & ~bytes & HIGH;
    uint64_t keep = (shown >> 7) * 0xFF;
    return (bytes & keep) | ('.' * ONES & ~keep);
}

// The eight character cells of one group at p; returns the end.
char *put_char_group(char *p, const uint8_t *b) {
    uint64_t bytes;
    std::memcpy(&bytes, b, sizeof bytes);
    uint64_t cells = char_cells(bytes);
    std::memcpy(p, &cells, sizeof cells);
    return p + BYTES_PER_GROUP;
}

// A line of 16 data bytes, written straight from the hex table and eight
// character cells at a time; the same text as format_dump_line gives for
// them, without the terminator.
void format_full_line(char *line, const uint8_t *b) {
    // Each hex cell is stored with the byte behind it, which the next write covers.
    char *p = textfmt::put_hex_cells_over(line, b, BYTES_PER_GROUP);
    *p++ = ' ';
    p = textfmt::put_hex_cells_over(p, b + BYTES_PER_GROUP, BYTES_PER_GROUP);
    *p++ = ' ';
    *p++ = ' ';
    p = put_char_group(p, b);
    *p++ = ' ';
    p = put_char_group(p, b + BYTES_PER_GROUP);
    *p = '\n';
}

// The last line of a dump, with n (1 to 15) data bytes: the full line of
// those bytes with the cells from position n on blanked. The separators
// between the groups are blanks too, so each kind of cell is blanked in one
// stretch.
void format_short_line(char *line, const uint8_t *b, int32_t n) {
    uint8_t bytes[BYTES_PER_LINE] = {};
    std::memcpy(bytes, b, static_cast<size_t>(n));
    format_full_line(line, bytes);
    std::memset(line + hex_cell_at(n), ' ',
                static_cast<size_t>(hex_cell_at(BYTES_PER_LINE) - hex_cell_at(n)));
    std::memset(line + char_cell_at(n), ' ',
                static_cast<size_t>(char_cell_at(BYTES_PER_LINE) - char_cell_at(n)));
}

}  // namespace

// Whole lines straight from the tables, the last one padded. Plain
// reference: reference_dump (tests/support/reference_text.h).
int32_t format_memdump(char *dst, const uint8_t *bytes, int32_t len) {
    char *end = dst;
    for (int64_t first = 0; first < len; first += BYTES_PER_LINE) {
        if (len - first >= BYTES_PER_LINE) {
            format_full_line(end, bytes + first);
        } else {
            format_short_line(end, bytes + first, static_cast<int32_t>(len - first));
        }
        end += MEMDUMP_LINE_CHARS;
    }
    return static_cast<int32_t>(end - dst);
}

// Prints one line per 16 bytes, the last one padded; nothing for len <= 0.
// Lines are gathered in blocks so that a dump costs few writes.
int32_t memdump(const uint8_t *bytes, int32_t len) {
    constexpr int32_t LINES_PER_BLOCK = 32;
    constexpr int32_t BYTES_PER_BLOCK = LINES_PER_BLOCK * BYTES_PER_LINE;
    char block[LINES_PER_BLOCK * MEMDUMP_LINE_CHARS];
    for (int64_t first = 0; first < len; first += BYTES_PER_BLOCK) {
        int64_t left = len - first;
        int32_t n =
            format_memdump(block, bytes + first,
                           static_cast<int32_t>(left < BYTES_PER_BLOCK ? left : BYTES_PER_BLOCK));
        std::fwrite(block, 1, static_cast<size_t>(n), stdout);
    }
    return 0;
}

// Builds the same text as memdump into dst, one terminated string; dst is
// emptied first so a caller always gets a valid string back. Plain
// reference: reference_dump (tests/support/reference_text.h).
int32_t memdump_ring(char *dst, const ring_buffer *rb, int32_t start, int32_t len) {
    dst[0] = '\0';
    char *end = dst;
    for (int64_t first = 0; first < len; first += BYTES_PER_LINE) {
        format_dump_line(end, ring_cells(rb, start, first, len));
        end += MEMDUMP_LINE_CHARS;
    }
    return 0;
}
