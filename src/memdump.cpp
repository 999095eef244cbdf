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

// Takes the line at data offset first from a linear buffer of len bytes.
// first is below len, so at least the first cell holds data.
line_cells linear_cells(const uint8_t *bytes, int64_t first, int32_t len) {
    line_cells cells;
    for (int32_t i = 0; i < BYTES_PER_LINE; i++) {
        int64_t pos = first + i;
        cells[i] = pos < len ? bytes[pos] : CELL_PAD;
    }
    return cells;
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

// The character cells of every byte value: 0x21..0x7F as themselves, "."
// for the rest.
constexpr std::array<char, 256> make_char_cells() {
    std::array<char, 256> cells{};
    for (int b = 0; b < 256; b++) {
        cells[b] = b >= 0x21 && b <= 0x7F ? static_cast<char>(b) : '.';
    }
    return cells;
}
constexpr std::array<char, 256> CHAR_CELLS = make_char_cells();

// A line of 16 data bytes, written straight from the cell tables; the same
// text as format_dump_line gives for them, without the terminator. Every hex
// cell is stored whole with the byte behind it, which the next write covers.
void format_full_line(char *line, const uint8_t *b) {
    char *p = line;
    for (int32_t i = 0; i < BYTES_PER_GROUP; i++) {
        p = textfmt::put_hex_cell_over(p, b[i]);
    }
    *p++ = ' ';
    for (int32_t i = BYTES_PER_GROUP; i < BYTES_PER_LINE; i++) {
        p = textfmt::put_hex_cell_over(p, b[i]);
    }
    *p++ = ' ';
    *p++ = ' ';
    for (int32_t i = 0; i < BYTES_PER_GROUP; i++) {
        *p++ = CHAR_CELLS[b[i]];
    }
    *p++ = ' ';
    for (int32_t i = BYTES_PER_GROUP; i < BYTES_PER_LINE; i++) {
        *p++ = CHAR_CELLS[b[i]];
    }
    *p = '\n';
}

}  // namespace

// Prints one line per 16 bytes, the last one padded; nothing for len <= 0.
// Lines are gathered in blocks so that a dump costs few writes.
int32_t memdump(const uint8_t *bytes, int32_t len) {
    constexpr int32_t LINES_PER_BLOCK = 32;
    char block[LINES_PER_BLOCK * MEMDUMP_LINE_CHARS + 1];
    char *end = block;
    for (int64_t first = 0; first < len; first += BYTES_PER_LINE) {
        if (len - first >= BYTES_PER_LINE) {
            format_full_line(end, bytes + first);
        } else {
            format_dump_line(end, linear_cells(bytes, first, len));
        }
        end += MEMDUMP_LINE_CHARS;
        if (end == block + LINES_PER_BLOCK * MEMDUMP_LINE_CHARS) {
            std::fwrite(block, 1, static_cast<size_t>(end - block), stdout);
            end = block;
        }
    }
    std::fwrite(block, 1, static_cast<size_t>(end - block), stdout);
    return 0;
}

// Builds the same text as memdump into dst, one terminated string; dst is
// emptied first so a caller always gets a valid string back.
int32_t memdump_ring(char *dst, const ring_buffer *rb, int32_t start, int32_t len) {
    dst[0] = '\0';
    char *end = dst;
    for (int64_t first = 0; first < len; first += BYTES_PER_LINE) {
        format_dump_line(end, ring_cells(rb, start, first, len));
        end += MEMDUMP_LINE_CHARS;
    }
    return 0;
}
