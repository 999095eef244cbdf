// The ground-station driver: reads the capture in chunks of 50 bytes into a
// 2048-byte ring, asks the frame finder once per chunk and reports each frame.
// Frames still waiting when the file ends are reported too, and a chunk that
// does not fit makes room by taking waiting frames out before it is dropped.
#include "main.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ax25.h"
#include "beacon.h"
#include "beacon_log.h"
#include "console.h"
#include "memdump.h"
#include "stdstreams.h"
#include "textfmt.h"

// Beacons of this process that did not reach "beacon.txt".
static int32_t beacons_unlogged = 0;

// The console report is gathered here and written to standard output's
// descriptor in large blocks: a 100 MB capture makes two million read lines
// and half a gigabyte of report, which stdio would take a call at a time and
// copy once more. stdio carries only the beacon log's messages; the text
// gathered before such a message goes out before it. The text goes out when
// it fills, at the end of the pass, and after every chunk while a terminal
// shows it.
constexpr size_t CONSOLE_FLUSH_AT = 64 * 1024;
// The most that one piece of the report adds (console_room is never asked
// for more): a garbage report of a whole ring, or a frame report with its
// dump and messages. The text goes out once such a piece no longer fits
// behind it, which is never before it holds CONSOLE_FLUSH_AT bytes.
constexpr size_t CONSOLE_PIECE_MAX = garbage_report_chars(CAPTURE_RING_SIZE) + 1;
static char console_text[CONSOLE_FLUSH_AT + CONSOLE_PIECE_MAX];
static console con = {.text = console_text,
                      .cap = sizeof console_text,
                      .len = 0,
                      .fd = STDOUT_FILENO,
                      .stream = stdout,
                      .error = 0};
// The console's failure has been dealt with: said and silenced.
static bool console_stopped = false;
// Standard output is a terminal: a person watches the report chunk by chunk.
static bool console_live = false;
// stdout holds what is printed to it until it is flushed (fully buffered,
// with room for every message between two flushes), so a message of the log
// can wait there until the report before it has been written.
static bool stdout_held = false;

// Points descriptor fd at /dev/null for the rest of the run.
static void send_to_null(int fd) {
    int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, fd);
        close(null_fd);
    }
}

// Points the console at /dev/null for the rest of the run.
static void silence_console(void) {
    send_to_null(STDOUT_FILENO);
}

// Stops the console after its first write that failed (a reader that left
// the pipe, a full device, a descriptor not open for writing), which the
// console latched: the rest of the report, the log's messages included, goes
// to /dev/null, since a report with a hole in it would pass for a whole one.
// The cause goes to standard error, except for a reader that left: it has
// what it wanted. Called before anything else is said on standard error or
// printed through stdio.
static void stop_failed_console(void) {
    if (con.error == 0 || console_stopped) {
        return;
    }
    console_stopped = true;
    if (con.error != EPIPE) {
        fprintf(stderr, "beacon_decoder: standard output: %s\n", strerror(con.error));
    }
    silence_console();
}

// Hands the gathered text and then stdio's on, and deals with a failure.
static void flush_console(void) {
    console_flush(&con);
    stop_failed_console();
}

// Makes the radio's callsign safe for the console in place; a zero byte still
// ends the text.
static void sanitize_callsign(char *callsign) {
    for (char *c = callsign; *c != '\0'; c++) {
        *c = textfmt::shown_radio_byte(*c);
    }
}

// Characters of a line of the report around one number, at most.
constexpr size_t NUMBERED_LINE_MAX = 96;

// "%d" of n between two texts into the report: the per-chunk and per-frame
// count lines and the driver's messages.
template <size_t B, size_t A>
static void put_numbered(const char (&before)[B], int32_t n, const char (&after)[A]) {
    static_assert(B - 1 + 11 + A - 1 <= NUMBERED_LINE_MAX);
    char *p = console_room(&con, NUMBERED_LINE_MAX);
    p = textfmt::put_literal(p, before);
    p = textfmt::put_int(p, n);
    console_commit(&con, textfmt::put_literal(p, after));
}

// Hands a beacon to the log when it holds every telemetry field; a shorter
// one is refused with a message rather than logged from bytes it never carried.
// beacon_decode moves beaconCount for every row that reached the log and
// leaves it for one that did not, which is counted here. A message of the log
// follows the report before it: when stdout holds the message, the report
// goes out after the call, in front of it; else before the call. The console
// is watched on both sides: the log's own failures set errno too, and its
// message, written last, may be the console write that fails.
static void log_beacon(const uint8_t *payload, int32_t payload_len) {
    if (!is_complete_beacon(payload, payload_len)) {
        put_numbered("Beacon too short: ", payload_len, " bytes, ");
        put_numbered("", BEACON_MIN_PAYLOAD, " needed\n");
        return;
    }
    if (!stdout_held) {
        flush_console();
    }
    stop_failed_console();
    int32_t count = beaconCount;
    beacon_decode(payload, payload_len);
    console_watch(&con);
    if (__fpending(stdout) > 0) {
        console_flush(&con);
    }
    stop_failed_console();
    if (beaconCount == count) {
        beacons_unlogged++;
    }
}

// Characters of the four report lines at most: 100 of fixed text, a payload
// length and two values of at most 12 characters each, and the callsign.
constexpr size_t VERDICT_MAX = 100 + 3 * 12 + CALLSIGN_BUFFER_SIZE;

// The "%f" texts of one uplink conversion for every trailer byte, each made
// when its byte first shows up: every frame's report shows two of them, and
// a byte has only 256 values.
struct uplink_texts {
    double (*convert)(int32_t raw);
    bool made[256];
    uint8_t len[256];
    char text[256][textfmt::FIELD_WINDOW];
};
static uplink_texts rssi_texts = {convert_signal_strength, {}, {}, {}};
static uplink_texts hferr_texts = {convert_frequency_error, {}, {}, {}};

// "%f" of the conversion of raw at p, stored with one move of FIELD_WINDOW
// bytes whose tail the text behind it covers; returns the end.
static char *put_uplink_value(char *p, uplink_texts *texts, uint8_t raw) {
    if (!texts->made[raw]) {
        char *end = textfmt::put_fixed_over<6>(texts->text[raw], texts->convert(raw), 0);
        texts->len[raw] = static_cast<uint8_t>(end - texts->text[raw]);
        texts->made[raw] = true;
    }
    std::memcpy(p, texts->text[raw], textfmt::FIELD_WINDOW);
    return p + texts->len[raw];
}

// The four report lines: "Checksum match, raw_length %d \nLast uplink RSSI
// %f dBm \nLast uplink HFERR %f kHz \nLast uplink callsign: %s  \n", with
// "mismatch" for every verdict but a good check sequence, RSSI and HFERR
// converted from their trailer bytes; returns the end.
static char *put_verdict(char *p, bool match, int32_t payload_len, uint8_t rssi_raw,
                         uint8_t hferr_raw, const char *callsign) {
    p = match ? textfmt::put_literal(p, "Checksum match, raw_length ")
              : textfmt::put_literal(p, "Checksum mismatch, raw_length ");
    p = textfmt::put_int(p, payload_len);
    p = textfmt::put_literal(p, " \nLast uplink RSSI ");
    p = put_uplink_value(p, &rssi_texts, rssi_raw);
    p = textfmt::put_literal(p, " dBm \nLast uplink HFERR ");
    p = put_uplink_value(p, &hferr_texts, hferr_raw);
    p = textfmt::put_literal(p, " kHz \nLast uplink callsign: ");
    p = textfmt::put_text(p, callsign);
    return textfmt::put_literal(p, "  \n");
}

// "Command ID: 0x%04x\n"; returns the end.
static char *put_command_id(char *p, uint16_t command_id) {
    p = textfmt::put_literal(p, "Command ID: 0x");
    p = textfmt::put_hex_lower(p, static_cast<uint8_t>(command_id >> 8));
    p = textfmt::put_hex_lower(p, static_cast<uint8_t>(command_id));
    *p++ = '\n';
    return p;
}

// The frame report into the console text: verdict, dump and command ID, then
// the beacon step. Every value starts cleared for each frame, and of the
// payload buffer the two bytes of the command ID: no byte past the payload
// that the decoder wrote is read (a beacon only when it holds every field).
// So a frame that fails on length shows RSSI and HFERR of raw 0 and command
// ID 0x0000 and is never logged, and nothing of an earlier frame can be
// reported or logged again.
static void put_frame_report(const uint8_t *frame, int32_t frame_len) {
    uint8_t payload[PAYLOAD_BUFFER_SIZE];
    payload[0] = 0;
    payload[1] = 0;
    char callsign[CALLSIGN_BUFFER_SIZE] = {};
    int32_t payload_len = 0;
    uint8_t rssi_raw = 0;
    uint8_t hferr_raw = 0;

    int32_t result =
        decode_ax25(payload, frame, frame_len, &payload_len, &rssi_raw, &hferr_raw, callsign);
    sanitize_callsign(callsign);
    static_assert(VERDICT_MAX + memdump_chars(AX25_MAX_PAYLOAD) + NUMBERED_LINE_MAX <=
                  CONSOLE_PIECE_MAX);
    char *p = console_room(&con, VERDICT_MAX + memdump_chars(payload_len) + NUMBERED_LINE_MAX);
    p = put_verdict(p, result == AX25_FCS_OK, payload_len, rssi_raw, hferr_raw, callsign);
    p += format_memdump(p, payload, payload_len);
    uint16_t command_id = read_command_id(payload);
    console_commit(&con, put_command_id(p, command_id));
    if (command_id == BEACON_COMMAND_ID) {
        log_beacon(payload, payload_len);
    }
}

// The report is on standard output when this returns, behind whatever was
// printed before: text printed through stdio goes out first, since the
// report is written to the descriptor and would otherwise overtake it.
void report_frame(const uint8_t *frame, int32_t frame_len) {
    flush_console();
    put_frame_report(frame, frame_len);
    flush_console();
}

// Asks the frame finder once and reports what it discards and the frame it
// takes out, if any. The finder lists nothing itself: the bytes it discards
// are listed into the console text from a copy of the ring's record taken
// before, since taking bytes out of a ring moves its read index and leaves
// its storage as it was. Returns true when the call removed bytes from the
// ring (a frame or garbage).
static bool take_frame(ring_buffer *rb, uint8_t *frame) {
    const ring_buffer held = *rb;
    int32_t frame_len = 0;
    int32_t discarded = 0;
    find_ax25_frame(rb, frame, &frame_len, &discarded, nullptr);
    if (discarded > 0) {
        char *p = console_room(&con, static_cast<size_t>(garbage_report_chars(discarded)) + 1);
        console_commit(&con, p + format_garbage_report(p, &held, discarded));
    }
    if (frame_len > 0) {
        put_numbered("", frame_len, " ax25 bytes read from ring buffer\n");
        put_frame_report(frame, frame_len);
    }
    return frame_len > 0 || discarded > 0;
}

// Takes out every frame still waiting. A call that only discards garbage
// counts as progress, since a frame may stand behind it.
static void drain_frames(ring_buffer *rb, uint8_t *frame) {
    while (take_frame(rb, frame)) {
    }
}

// Appends a chunk, taking waiting frames out while it does not fit, so that
// back-to-back short frames cannot overflow the ring. A chunk that still does
// not fit is dropped with a message, never silently.
static void append_chunk(ring_buffer *rb, uint8_t *frame, const uint8_t *chunk, int32_t n) {
    while (buf_write(rb, chunk, n) != 0) {
        if (!take_frame(rb, frame)) {
            put_numbered("COM_CONTROL# Ring buffer full, ", n, " bytes dropped\n");
            return;
        }
    }
}

// Writes out what the console still holds; true when the whole report of
// the process reached it.
static bool finish_console(void) {
    bool whole = console_finish(&con);
    stop_failed_console();
    return whole;
}

// The capture handed out in chunks of CAPTURE_CHUNK_SIZE bytes, exactly the
// chunks that reads of that size give: each one whole but the last. A regular
// file is read ahead in blocks of whole chunks, since a read from it returns
// at once whatever its size; any other stream (a FIFO that a receiver feeds
// slowly, a memory stream) is read a chunk at a time, so that every chunk is
// reported as soon as it has arrived.
struct chunk_source {
    FILE *stream;
    bool in_blocks;
    int32_t at;    // the next chunk begins here in block
    int32_t end;   // the bytes of the last read end here
    off_t opened;  // size of a regular file when the pass began; -1 for other streams
    off_t taken;   // bytes read so far
};
// A block of 65,500 bytes: the most whole chunks that fit 64 KiB.
constexpr int32_t CHUNKS_PER_BLOCK = (64 * 1024) / CAPTURE_CHUNK_SIZE;
static uint8_t capture_block[CHUNKS_PER_BLOCK * CAPTURE_CHUNK_SIZE];

// The size of the regular file that the stream reads, which a read of any
// size answers at once; -1 for any other stream.
static off_t regular_file_size(FILE *stream) {
    struct stat st;
    int fd = fileno(stream);
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
}

// Reads from the stream in blocks when it is a regular file.
static chunk_source open_chunks(FILE *capture) {
    off_t size = regular_file_size(capture);
    return {
        .stream = capture, .in_blocks = size >= 0, .at = 0, .end = 0, .opened = size, .taken = 0};
}

// True when the regular file ended early: before the size it had when the
// pass began, or before the bytes already read (another program cut it).
static bool capture_shrank(const chunk_source *src) {
    off_t now = regular_file_size(src->stream);
    return src->opened >= 0 && (src->taken < src->opened || (now >= 0 && now < src->taken));
}

// The next chunk at *chunk: its length, or 0 when a read yields no byte (at
// the end of the capture and after a read error alike).
static int32_t next_chunk(chunk_source *src, const uint8_t **chunk) {
    if (src->at == src->end) {
        size_t want = src->in_blocks ? sizeof capture_block : CAPTURE_CHUNK_SIZE;
        src->end = static_cast<int32_t>(fread(capture_block, 1, want, src->stream));
        src->at = 0;
        src->taken += src->end;
    }
    int32_t n = std::min(src->end - src->at, CAPTURE_CHUNK_SIZE);
    *chunk = capture_block + src->at;
    src->at += n;
    return n;
}

// The read line of a whole chunk, which nearly every chunk prints:
// "%d bytes read from file\n" of CAPTURE_CHUNK_SIZE, made at compile time.
constexpr char READ_LINE_TAIL[] = " bytes read from file\n";
constexpr std::array<char, 2 + sizeof READ_LINE_TAIL - 1> FULL_READ_LINE = [] {
    static_assert(CAPTURE_CHUNK_SIZE >= 10 && CAPTURE_CHUNK_SIZE <= 99);
    std::array<char, 2 + sizeof READ_LINE_TAIL - 1> line{};
    line[0] = static_cast<char>('0' + CAPTURE_CHUNK_SIZE / 10);
    line[1] = static_cast<char>('0' + CAPTURE_CHUNK_SIZE % 10);
    for (size_t i = 0; i + 1 < sizeof READ_LINE_TAIL; i++) {
        line[2 + i] = READ_LINE_TAIL[i];
    }
    return line;
}();

// "%d bytes read from file\n" of n into the report.
static void put_read_line(int32_t n) {
    if (n != CAPTURE_CHUNK_SIZE) {
        put_numbered("", n, READ_LINE_TAIL);
        return;
    }
    char *p = console_room(&con, FULL_READ_LINE.size());
    std::memcpy(p, FULL_READ_LINE.data(), FULL_READ_LINE.size());
    console_commit(&con, p + FULL_READ_LINE.size());
}

int32_t decode_capture(FILE *capture, ring_buffer *rb) {
    uint8_t frame[AX25_FRAME_BUFFER_SIZE];
    int32_t unlogged = beacons_unlogged;
    console_live = isatty(STDOUT_FILENO) != 0;
    flush_console();
    chunk_source src = open_chunks(capture);
    for (;;) {
        const uint8_t *chunk = nullptr;
        int32_t n = next_chunk(&src, &chunk);
        if (n == 0) {
            break;
        }
        put_read_line(n);
        append_chunk(rb, frame, chunk, n);
        take_frame(rb, frame);
        if (console_live) {
            flush_console();
        }
    }
    int32_t status = 0;
    if (ferror(capture)) {
        char *p = console_room(&con, NUMBERED_LINE_MAX);
        p = textfmt::put_literal(p, "COM_CONTROL# Could not read file ");
        p = textfmt::put_literal(p, CAPTURE_FILE_NAME);
        console_commit(&con, textfmt::put_literal(p, "\n"));
        status = 1;
    }
    drain_frames(rb, frame);
    bool console_whole = finish_console();
    if (capture_shrank(&src)) {
        fprintf(stderr, "beacon_decoder: %s: the capture shrank while being read\n",
                CAPTURE_FILE_NAME);
        status = 1;
    }
    return console_whole && beacons_unlogged == unlogged ? status : 1;
}

// The entry point and what only it does: open the capture and keep every
// output off it. The driver's library for the fuzz harness and the tests is
// built without this part.
#ifndef BEACON_NO_ENTRY_POINT
// Refuses a console that is the capture itself (beacon_decoder >>
// raw_beacon_data.bin): the report would be appended to the only record of
// the pass and read back as capture without end. The pass still runs, every
// beacon logged, with the report sent to /dev/null, and the run ends with
// status 1.
static void keep_console_off_capture(const struct stat *capture) {
    struct stat out;
    if (fstat(STDOUT_FILENO, &out) != 0 || !stdstreams::same_regular_file(capture, &out)) {
        return;
    }
    fprintf(stderr, "beacon_decoder: standard output is the capture %s itself; no report written\n",
            CAPTURE_FILE_NAME);
    con.error = EINVAL;
    console_stopped = true;
    silence_console();
}

// Standard error that is the capture (2>> raw_beacon_data.bin) is treated as
// a closed one: its messages go to /dev/null, and the exit status still
// tells of every failure.
static void keep_errors_off_capture(const struct stat *capture) {
    struct stat err;
    if (fstat(STDERR_FILENO, &err) != 0 || !stdstreams::same_regular_file(capture, &err)) {
        return;
    }
    send_to_null(STDERR_FILENO);
}

// Keeps every output of the run off the opened capture: standard error
// first, since the console's refusal is said there, then the console and
// the beacon log.
static void keep_outputs_off_capture(FILE *capture) {
    struct stat in;
    if (fstat(fileno(capture), &in) != 0) {
        return;
    }
    keep_errors_off_capture(&in);
    keep_console_off_capture(&in);
    keep_beacon_log_off(&in, CAPTURE_FILE_NAME);
}

// Creates the missing capture empty, as a pass over nothing. O_EXCL: a file
// that appeared meanwhile is left as it is, never opened for writing.
static void create_empty_capture(void) {
    int fd = open(CAPTURE_FILE_NAME, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        close(fd);
    }
}

// Room for stdio's buffer of a capture that is not a regular file, and of
// the console.
constexpr size_t STREAM_BUFFER_SIZE = 1 << 16;

// True when the stream reads a regular file.
static bool reads_regular_file(FILE *stream) {
    return regular_file_size(stream) >= 0;
}

// Opens the capture read-only: the only record of a pass is never written
// to, and a FIFO reaches its end once its writers are done. A missing capture
// is created empty first. buffer (STREAM_BUFFER_SIZE bytes) is the caller's
// and outlives the stream.
static FILE *open_capture(char *buffer) {
    FILE *capture = fopen(CAPTURE_FILE_NAME, "rb");
    if (capture == nullptr && errno == ENOENT) {
        create_empty_capture();
        capture = fopen(CAPTURE_FILE_NAME, "rb");
    }
    if (capture == nullptr) {
        return nullptr;
    }
    // A regular file is read in blocks of whole chunks straight into the
    // driver's block: stdio's own buffer would only copy them once more.
    // Any other stream is read a chunk at a time, and reads in large blocks
    // underneath.
    if (reads_regular_file(capture)) {
        setvbuf(capture, nullptr, _IONBF, 0);
    } else {
        setvbuf(capture, buffer, _IOFBF, STREAM_BUFFER_SIZE);
    }
    return capture;
}

// The command line held arguments, which the decoder ignores.
static bool arguments_given = false;

// Tells a caller who gave arguments that they change nothing, once standard
// error is known not to be the capture.
static void say_arguments_ignored(void) {
    if (arguments_given) {
        fprintf(stderr, "beacon_decoder: takes no arguments; reads %s in the working directory\n",
                CAPTURE_FILE_NAME);
    }
}

// Opens "raw_beacon_data.bin" in the working directory read-only (a missing
// file is created empty, an existing one never written) and decodes it, with
// a ring built by hand, record and storage apart. Returns the exit status: 0
// after a complete pass, 1 when the capture cannot be opened or read, the
// console fails or a beacon could not be logged.
static int32_t run_decoder(void) {
    ring_buffer *rb = static_cast<ring_buffer *>(malloc(sizeof(ring_buffer)));
    uint8_t *storage = static_cast<uint8_t *>(malloc(CAPTURE_RING_SIZE));
    if (rb == nullptr || storage == nullptr) {
        printf("COM_CONTROL# Out of memory\n");
        free(storage);
        free(rb);
        return 1;
    }
    *rb = {.size = CAPTURE_RING_SIZE,
           .read_idx = 0,
           .write_idx = 0,
           .mask = CAPTURE_RING_SIZE - 1,
           .data = storage};

    int32_t status = 1;
    char capture_buffer[STREAM_BUFFER_SIZE];
    FILE *capture = open_capture(capture_buffer);
    if (capture == nullptr) {
        say_arguments_ignored();
        printf("COM_CONTROL# Could not open file %s\n", CAPTURE_FILE_NAME);
    } else {
        keep_outputs_off_capture(capture);
        say_arguments_ignored();
        status = decode_capture(capture, rb);
        fclose(capture);
    }
    free(storage);
    free(rb);
    return status;
}

// Standard output's buffer. It has static storage because standard output
// is flushed by exit, after main has returned: no record of the run lives
// that long.
static char stdout_buffer[STREAM_BUFFER_SIZE];

// The report goes out in large blocks written by the driver itself; stdio
// carries the beacon log's messages, and holds each until the driver has
// written the report before it, unless a person watches the console line by
// line. One thread writes it, so stdio need not lock it on every call.
static void buffer_console(void) {
    if (!isatty(STDOUT_FILENO)) {
        setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);
        stdout_held = true;
    }
    __fsetlocking(stdout, FSETLOCKING_BYCALLER);
}

// Takes no arguments (any given are ignored, with a line that says so) and
// ends when the capture is exhausted. The standard streams are settled
// before any file is opened.
int main(int argc, char **) {
    if (stdstreams::open_missing() != 0) {
        fprintf(stderr, "beacon_decoder: /dev/null: %s\n", strerror(errno));
        return 1;
    }
    stdstreams::ignore_write_signals();
    buffer_console();
    arguments_given = argc > 1;
    int32_t status = run_decoder();
    return finish_console() ? status : 1;
}
#endif
