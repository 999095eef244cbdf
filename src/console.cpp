#include "console.h"

#include <stdio_ext.h>

#include <cerrno>

#include "stdstreams.h"

// Keeps the first failure only: what a later write says is a consequence.
static void latch(console *c, int error) {
    if (c->error == 0) {
        c->error = error != 0 ? error : EIO;
    }
}

void console_watch(console *c) {
    if (c->error == 0 && c->stream != nullptr && ferror(c->stream)) {
        latch(c, errno);
    }
}

// Writes the gathered text to the descriptor unless a write has failed
// before, then what the stream holds; watches both.
static void flush_to_descriptor(console *c) {
    if (c->len > 0 && c->error == 0) {
        errno = 0;
        if (!stdstreams::write_all(c->fd, c->text, c->len)) {
            latch(c, errno);
        }
    }
    c->len = 0;
    if (c->stream != nullptr && __fpending(c->stream) > 0) {
        fflush(c->stream);
    }
    console_watch(c);
}

void console_flush(console *c) {
    if (c->fd >= 0) {
        flush_to_descriptor(c);
        return;
    }
    if (c->len > 0) {
        fwrite(c->text, 1, c->len, c->stream);
        c->len = 0;
    }
}

bool console_finish(console *c) {
    console_flush(c);
    if (c->stream != nullptr && (fflush(c->stream) != 0 || ferror(c->stream))) {
        console_watch(c);
    }
    return c->error == 0;
}
