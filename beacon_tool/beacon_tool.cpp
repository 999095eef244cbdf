// beacon_tool: the capture decoder's findings in forms other programs read.
// Frames as JSON Lines or CSV, beacon telemetry as JSON Lines or CSV, good
// frames as KISS, from a finished capture or from one still being written.
//
// The capture goes through a 64 KiB ring to the link layer's frame finder,
// which is asked again after every read until it takes nothing more out, so
// the frames found are exactly those beacon_decoder reports. Only data goes
// to standard output; messages go to standard error.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ax25.h"
#include "beacon_tool_output.h"
#include "beacon_tool_records.h"
#include "buffers.h"

namespace {

constexpr char TOOL_VERSION[] = "beacon_tool 1.0.0";
constexpr char DEFAULT_CAPTURE[] = "raw_beacon_data.bin";
constexpr char STDIN_NAME[] = "standard input";
constexpr char STDOUT_NAME[] = "standard output";

// The ring holds a whole read plus what the finder leaves behind (less than
// one frame buffer), so every read fits.
constexpr int32_t RING_SIZE = 64 * 1024;
constexpr int32_t READ_BLOCK = 32 * 1024;
static_assert(READ_BLOCK + AX25_FRAME_BUFFER_SIZE <= RING_SIZE);
// Pause between looks at a capture that has not grown, in follow mode.
constexpr long FOLLOW_POLL_NS = 50L * 1000 * 1000;

// Exit statuses.
constexpr int32_t EXIT_OK = 0;
constexpr int32_t EXIT_RUNTIME = 1;
constexpr int32_t EXIT_USAGE = 2;

enum class command { none, frames, telemetry, kiss };

struct tool_options {
    command cmd;
    out_format format;
    bool format_given;
    const char *capture;  // "-" for standard input
    const char *output;   // null for standard output
    bool follow;
    bool repair;
};

constexpr char USAGE[] =
    "usage: beacon_tool COMMAND [options] [CAPTURE]\n"
    "       beacon_tool --help | --version\n"
    "\n"
    "Commands:\n"
    "  frames     one record per frame found, bad ones included\n"
    "  telemetry  one record per telemetry beacon, every field converted\n"
    "  kiss       every frame whose check sequence matches, as a KISS data frame\n"
    "\n"
    "Options:\n"
    "  --format jsonl|csv  record format of frames and telemetry (default jsonl)\n"
    "  -o FILE             write to FILE instead of standard output\n"
    "  --follow            keep reading a capture that is still growing; stop with\n"
    "                      Ctrl-C (SIGINT) or SIGTERM\n"
    "  --repair            give back frames that one flipped bit ruined\n"
    "  --help              this text, or a command's own with COMMAND --help\n"
    "  --version           the tool's version\n"
    "\n"
    "CAPTURE defaults to raw_beacon_data.bin; - reads standard input.\n"
    "Exit status: 0 done, 1 a file could not be read or written, 2 usage error.\n";

constexpr char FRAMES_HELP[] =
    "usage: beacon_tool frames [--format jsonl|csv] [-o FILE] [--follow] [--repair] [CAPTURE]\n"
    "\n"
    "One record per frame found, in capture order, whatever its check verdict:\n"
    "  offset            byte offset of the opening flag in the capture\n"
    "  length            frame length, both flags included\n"
    "  verdict           ok, crc_mismatch or bad_length\n"
    "  callsign          source callsign, padding blanks removed\n"
    "  uplink_rssi_dbm   uplink RSSI from the first trailer byte (null: bad_length)\n"
    "  uplink_hferr_khz  uplink frequency error from the second trailer byte\n"
    "  command_id        payload bytes 0 and 1, little-endian (null: shorter payload)\n"
    "  payload_length    payload bytes\n"
    "  payload_hex       the payload in lower-case hex\n"
    "With --repair, a frame whose check sequence fails is searched for one flipped\n"
    "bit: verdict repaired, the record shows the repaired frame, and every record\n"
    "ends in repaired_bits, the frame bits flipped back (8 x byte + bit, least\n"
    "significant bit first, from the opening flag; empty where none was).\n";

constexpr char TELEMETRY_HELP[] =
    "usage: beacon_tool telemetry [--format jsonl|csv] [-o FILE] [--follow] [--repair]\n"
    "                             [CAPTURE]\n"
    "\n"
    "One record per telemetry beacon (command ID 0x7777, at least 185 payload\n"
    "bytes), bad check sequences included: offset, verdict, callsign, then every\n"
    "beacon field converted as in beacon.txt and named group_column_unit, e.g.\n"
    "eps_v_bat_v, eps_i_bat_ma, com_last_rssi_dbm. cdh_current_time is ISO 8601\n"
    "UTC; flags are booleans; the Header texts are strings. With --repair, repaired\n"
    "beacons too (verdict repaired), and every record ends in repaired_bits.\n";

constexpr char KISS_HELP[] =
    "usage: beacon_tool kiss [-o FILE] [--follow] [--repair] [CAPTURE]\n"
    "\n"
    "Every frame whose check sequence matches, as a KISS data frame on port 0:\n"
    "FEND, 0x00, the unstuffed frame without its check sequence (FEND and FESC\n"
    "escaped), FEND. The output is binary. With --repair, repaired frames too.\n";

// Set by SIGINT and SIGTERM in follow mode; the read loop ends at the next look.
volatile sig_atomic_t stop_requested = 0;

// Only sets the flag: nothing else is safe inside a signal handler.
void request_stop(int) {
    stop_requested = 1;
}

// Reports a usage error with the usage text; the caller exits with 2.
int32_t usage_error(const char *what, const char *arg) {
    fprintf(stderr, "beacon_tool: %s%s\n\n%s", what, arg, USAGE);
    return EXIT_USAGE;
}

// Reports a runtime error on file name with the errno reason; the caller exits with 1.
int32_t runtime_error(const char *name, int error) {
    fprintf(stderr, "beacon_tool: %s: %s\n", name, strerror(error));
    return EXIT_RUNTIME;
}

// The command a name stands for; command::none for any other word.
command command_named(const char *name) {
    if (strcmp(name, "frames") == 0) {
        return command::frames;
    }
    if (strcmp(name, "telemetry") == 0) {
        return command::telemetry;
    }
    if (strcmp(name, "kiss") == 0) {
        return command::kiss;
    }
    return command::none;
}

// The help text of a command, or the tool's usage before a command is known.
const char *help_of(command cmd) {
    switch (cmd) {
        case command::frames:
            return FRAMES_HELP;
        case command::telemetry:
            return TELEMETRY_HELP;
        case command::kiss:
            return KISS_HELP;
        case command::none:
            break;
    }
    return USAGE;
}

// Takes the format name; false for a name that is no format.
bool parse_format(const char *name, out_format *format) {
    if (strcmp(name, "jsonl") == 0) {
        *format = out_format::jsonl;
        return true;
    }
    if (strcmp(name, "csv") == 0) {
        *format = out_format::csv;
        return true;
    }
    return false;
}

// True when the option name in arg (len characters, before any "=") is name.
bool option_is(const char *arg, size_t len, const char *name) {
    return len == strlen(name) && strncmp(arg, name, len) == 0;
}

// The value of an option: the rest of "--opt=VALUE", or the next argument.
// Null when there is none.
const char *option_value(int argc, char **argv, int *i, const char *eq) {
    if (eq != nullptr) {
        return eq + 1;
    }
    if (*i + 1 >= argc) {
        return nullptr;
    }
    return argv[++*i];
}

// Takes one option at argv[*i], with its value where it has one. Returns -1
// to go on, or the exit status when the arguments are settled (help or
// version printed, or a usage error).
int32_t parse_option(int argc, char **argv, int *i, tool_options *opt) {
    const char *a = argv[*i];
    const char *eq = strncmp(a, "--", 2) == 0 ? strchr(a, '=') : nullptr;
    size_t len = eq != nullptr ? static_cast<size_t>(eq - a) : strlen(a);
    if (option_is(a, len, "--help") || option_is(a, len, "-h")) {
        fputs(help_of(opt->cmd), stdout);
        return EXIT_OK;
    }
    if (option_is(a, len, "--version")) {
        printf("%s\n", TOOL_VERSION);
        return EXIT_OK;
    }
    if (option_is(a, len, "--follow") && eq == nullptr) {
        opt->follow = true;
        return -1;
    }
    if (option_is(a, len, "--repair") && eq == nullptr) {
        opt->repair = true;
        return -1;
    }
    if (option_is(a, len, "-o") || option_is(a, len, "--output")) {
        opt->output = option_value(argc, argv, i, eq);
        if (opt->output == nullptr || opt->output[0] == '\0') {
            return usage_error("option needs a file name: ", a);
        }
        return -1;
    }
    if (option_is(a, len, "--format")) {
        const char *value = option_value(argc, argv, i, eq);
        if (value == nullptr) {
            return usage_error("option needs jsonl or csv: ", a);
        }
        if (!parse_format(value, &opt->format)) {
            return usage_error("unknown format (jsonl or csv): ", value);
        }
        opt->format_given = true;
        return -1;
    }
    return usage_error("unknown option: ", a);
}

// Parses everything after the command: options anywhere, at most one
// capture, "--" ending the options. Returns -1 to go on, or the exit status.
int32_t parse_options(int argc, char **argv, tool_options *opt) {
    bool options_done = false;
    for (int i = 2; i < argc; i++) {
        const char *a = argv[i];
        if (!options_done && strcmp(a, "--") == 0) {
            options_done = true;
        } else if (!options_done && a[0] == '-' && a[1] != '\0') {
            if (int32_t settled = parse_option(argc, argv, &i, opt); settled >= 0) {
                return settled;
            }
        } else if (opt->capture != nullptr) {
            return usage_error("more than one capture given: ", a);
        } else {
            opt->capture = a;
        }
    }
    if (opt->cmd == command::kiss && opt->format_given) {
        return usage_error("--format does not apply to ", "kiss");
    }
    if (opt->capture == nullptr) {
        opt->capture = DEFAULT_CAPTURE;
    }
    return -1;
}

// Parses the whole command line into opt. Returns -1 to go on, or the exit
// status to leave with.
int32_t parse_command_line(int argc, char **argv, tool_options *opt) {
    *opt = {command::none, out_format::jsonl, false, nullptr, nullptr, false, false};
    if (argc < 2) {
        return usage_error("no command given", "");
    }
    const char *first = argv[1];
    if (strcmp(first, "--help") == 0 || strcmp(first, "-h") == 0) {
        fputs(USAGE, stdout);
        return EXIT_OK;
    }
    if (strcmp(first, "--version") == 0) {
        printf("%s\n", TOOL_VERSION);
        return EXIT_OK;
    }
    opt->cmd = command_named(first);
    if (opt->cmd == command::none) {
        return usage_error(
            first[0] == '-' ? "a command comes first, not an option: " : "unknown command: ",
            first);
    }
    return parse_options(argc, argv, opt);
}

// Where the records go and what the tool writes there.
struct record_sink {
    command cmd;
    out_format format;
    FILE *out;
    const char *name;  // for messages
    bool repair;
};

// Writes what the command makes of one frame, repaired first when asked.
// Returns 0, or -1 when the output stream has failed.
int32_t emit_frame(const record_sink *sink, const uint8_t *frame, int32_t length, int64_t offset) {
    found_frame f;
    out_record rec;
    telemetry_view view;
    uint8_t repaired[AX25_FRAME_BUFFER_SIZE];
    decode_found_frame(&f, frame, length, offset);
    if (sink->repair && repair_found_frame(&f, repaired, frame) == 0) {
        frame = repaired;
    }
    if (sink->cmd == command::frames) {
        frame_fields(&rec, &f);
        return write_record(sink->out, sink->format, &rec);
    }
    if (sink->cmd == command::telemetry) {
        if (!holds_telemetry(&f)) {
            return 0;
        }
        telemetry_fields(&rec, &f, &view);
        return write_record(sink->out, sink->format, &rec);
    }
    uint8_t kiss[KISS_FRAME_MAX];
    bool good = f.result == 0 || f.result == FRAME_REPAIRED;
    int32_t n = good ? kiss_encode(kiss, frame, length) : 0;
    if (n > 0 && fwrite(kiss, 1, static_cast<size_t>(n), sink->out) != static_cast<size_t>(n)) {
        return -1;
    }
    return ferror(sink->out) ? -1 : 0;
}

// The CSV header row: the names of a record of the command's kind, whose
// names do not depend on the values.
int32_t write_header(const record_sink *sink) {
    if (sink->format != out_format::csv || sink->cmd == command::kiss) {
        return 0;
    }
    found_frame blank = {};
    blank.with_repair = sink->repair;
    telemetry_view view;
    out_record rec;
    if (sink->cmd == command::frames) {
        frame_fields(&rec, &blank);
    } else {
        telemetry_fields(&rec, &blank, &view);
    }
    return write_csv_header(sink->out, &rec);
}

// The capture as it is read: its stream position counts the bytes that have
// entered the ring, and consumed the bytes that the finder has taken out.
struct capture_state {
    int fd;
    const char *name;
    bool follow;   // wait for more at the end of a regular file
    int64_t read;  // bytes read so far: the file position
    int64_t consumed;
};

// Takes every complete frame out of the ring, asking the finder until it
// removes nothing, and writes each. Returns 0, or -1 when the output failed.
int32_t drain_ring(ring_buffer *rb, capture_state *cap, const record_sink *sink) {
    static uint8_t frame[AX25_FRAME_BUFFER_SIZE];
    for (;;) {
        int32_t len = 0;
        int32_t discarded = 0;
        find_ax25_frame(rb, frame, &len, &discarded, nullptr);
        cap->consumed += discarded;
        if (len > 0) {
            if (emit_frame(sink, frame, len, cap->consumed) != 0) {
                return -1;
            }
            cap->consumed += len;
        }
        if (len == 0 && discarded == 0) {
            return 0;
        }
    }
}

// Waits a moment for a capture that is still being written. Returns false
// when the file shrank below what was already read: it no longer holds the
// bytes the offsets count, and following it further would report nonsense.
bool wait_for_growth(const capture_state *cap) {
    struct stat st;
    if (fstat(cap->fd, &st) == 0 && st.st_size < cap->read) {
        fprintf(stderr, "beacon_tool: %s: the capture shrank while being followed\n", cap->name);
        return false;
    }
    struct timespec pause = {0, FOLLOW_POLL_NS};
    nanosleep(&pause, nullptr);  // a stop signal cuts the pause short
    return true;
}

// Reads the capture to its end (or, following, until a stop is requested),
// writing the findings as they complete. Returns the exit status.
int32_t run_capture(capture_state *cap, const record_sink *sink, ring_buffer *rb) {
    static uint8_t block[READ_BLOCK];
    while (!stop_requested) {
        ssize_t n = read(cap->fd, block, sizeof block);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return runtime_error(cap->name, errno);
        }
        if (n == 0) {
            if (!cap->follow) {
                break;
            }
            if (!wait_for_growth(cap)) {
                return EXIT_RUNTIME;
            }
            continue;
        }
        cap->read += n;
        buf_write(rb, block, static_cast<int32_t>(n));
        if (drain_ring(rb, cap, sink) != 0 || fflush(sink->out) != 0) {
            return runtime_error(sink->name, errno);
        }
    }
    return EXIT_OK;
}

// Opens the capture for reading; standard input for "-".
int open_capture(const char *path) {
    if (strcmp(path, "-") == 0) {
        return STDIN_FILENO;
    }
    return open(path, O_RDONLY | O_CLOEXEC);
}

// Follow mode waits at the end of a regular file only: the end of a pipe or
// terminal means the writer has finished.
bool is_regular(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

// SIGINT and SIGTERM end a follow cleanly. No SA_RESTART: a read blocked on
// a pipe returns with EINTR so that the stop is seen at once.
void install_stop_handlers() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = request_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

// Flushes and closes the output; a failure there turns a success into a
// runtime error, since records may be missing.
int32_t close_output(const record_sink *sink, int32_t status) {
    bool ok = fflush(sink->out) == 0 && !ferror(sink->out);
    int error = errno;
    if (sink->out != stdout && fclose(sink->out) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok && status == EXIT_OK) {
        return runtime_error(sink->name, error);
    }
    return status;
}

// Opens both ends, runs the command over the capture and closes everything.
// The output is opened only once the capture could be, so a missing capture
// leaves no empty output file behind.
int32_t run_tool(const tool_options *opt) {
    bool from_stdin = strcmp(opt->capture, "-") == 0;
    capture_state cap = {open_capture(opt->capture), from_stdin ? STDIN_NAME : opt->capture, false,
                         0, 0};
    if (cap.fd < 0) {
        return runtime_error(cap.name, errno);
    }
    cap.follow = opt->follow && is_regular(cap.fd);
    record_sink sink = {opt->cmd, opt->format, stdout, STDOUT_NAME, opt->repair};
    if (opt->output != nullptr) {
        sink.out = fopen(opt->output, "wb");
        sink.name = opt->output;
        if (sink.out == nullptr) {
            int error = errno;
            close(cap.fd);
            return runtime_error(sink.name, error);
        }
    }
    if (opt->follow) {
        install_stop_handlers();
    }
    ring_buffer *rb = create_ring_buffer(RING_SIZE);
    int32_t status = EXIT_RUNTIME;
    if (rb == nullptr) {
        fprintf(stderr, "beacon_tool: out of memory\n");
    } else if (write_header(&sink) != 0 || fflush(sink.out) != 0) {
        status = runtime_error(sink.name, errno);
    } else {
        status = run_capture(&cap, &sink, rb);
    }
    destroy_ring_buffer(rb);
    if (!from_stdin) {
        close(cap.fd);
    }
    return close_output(&sink, status);
}

}  // namespace

int main(int argc, char **argv) {
    tool_options opt;
    int32_t settled = parse_command_line(argc, argv, &opt);
    if (settled >= 0) {
        return settled;
    }
    return run_tool(&opt);
}
