// Console text: what a program prints, gathered in a buffer and handed on in
// large blocks, so that a report of half a gigabyte costs one call per block
// instead of one per line. The decoder's console report and beacon_tool's
// records are both written through it.
//
// A console hands its blocks either to a descriptor, which it writes itself,
// or, with no descriptor, to a stdio stream. Writing to a descriptor, it
// keeps the order with text printed through stdio to the same place: a flush
// writes the gathered text first, then what the stream holds, which was
// printed after it. The first write that fails (of a block or of the stream)
// is latched in error, with its errno, and the blocks after it are dropped,
// so a report never goes on behind a hole. A stream that takes the blocks
// keeps its own error indicator instead.
//
// The decoder's report uses every function here; beacon_tool's record
// writers use console_room, console_commit and console_flush.
#pragma once

#include <cstddef>
#include <cstdio>

struct console {
    char *text;    // the buffer, cap bytes
    size_t cap;    // its size: the most that room is ever asked for, and more
    size_t len;    // bytes gathered and not yet handed on
    int fd;        // the descriptor blocks are written to, or -1 for stream
    FILE *stream;  // printing to the same place besides, or taking the blocks when fd is -1
    int error;     // errno of the first write to fd or stream that failed; 0 while none
};

// Hands on what the console holds: written to fd, then what stream holds
// flushed behind it; or, with no descriptor, handed to stream.
void console_flush(console *c);

// Latches a failed write through the stream (its error indicator set), with
// the errno it left: called right after the printing that may have failed.
void console_watch(console *c);

// Hands on everything, the stream's text included; true when every write of
// the console and of its stream succeeded.
bool console_finish(console *c);

// Where the next n bytes go (n at most cap): what the console holds goes out
// first when they no longer fit behind it.
inline char *console_room(console *c, size_t n) {
    if (c->len + n > c->cap) {
        console_flush(c);
    }
    return c->text + c->len;
}

// Takes the text from console_room up to end into the console.
inline void console_commit(console *c, const char *end) {
    c->len = static_cast<size_t>(end - c->text);
}
