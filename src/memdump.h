// Hex dumps, 16 bytes a line: two groups of eight "%02x " cells, then the
// same bytes as characters (0x21..0x7F as themselves, everything else ".").
//
// A line is always 68 characters and "\n": positions past the end of the data
// are padded with spaces ("   " in the hex groups, " " in the character
// groups). The dump ends with the last line that holds data, so 16 bytes give
// one line and 32 bytes two; a length of 0 or less gives no line at all.
//
// The decoder's report uses format_memdump and memdump_chars, which build the
// text that memdump prints in its console buffer. memdump and memdump_ring
// are the module's specified interface; no program calls them.
#pragma once

#include <cstdint>

#include "buffers.h"

// Characters in one dump line, the newline included.
inline constexpr int32_t MEMDUMP_LINE_CHARS = 69;

// Specified; unused by the programs. Prints len bytes on standard output;
// always 0.
int32_t memdump(const uint8_t *bytes, int32_t len);

// Characters of the dump of len bytes: MEMDUMP_LINE_CHARS for every 16
// bytes or part of them; 0 for len <= 0.
inline constexpr int32_t memdump_chars(int32_t len) {
    return len <= 0 ? 0 : ((len - 1) / 16 + 1) * MEMDUMP_LINE_CHARS;
}

// Writes the text that memdump prints for len bytes into dst, which needs
// memdump_chars(len) bytes; no terminator. Returns its length, that number.
int32_t format_memdump(char *dst, const uint8_t *bytes, int32_t len);

// Specified; unused by the programs.
//
// Writes the dump of len ring bytes from offset start (masked with the ring's
// mask) into dst, which needs 69 characters a line plus the terminator; always 0.
// dst is the empty string when len is 0 or less. The ring is only read.
//
// A masked offset at or beyond the ring's fill has no byte to show: its hex
// cell reads "?? " and its character cell "?", so such a dump is deterministic
// and visibly different from both data and padding. Every byte is fetched with
// peekbyte, so nothing outside the ring's storage is ever read.
int32_t memdump_ring(char *dst, const ring_buffer *rb, int32_t start, int32_t len);
