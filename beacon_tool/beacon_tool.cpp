// beacon_tool: the capture decoder's findings in forms other programs read.
// Frames as JSON Lines or CSV, beacon telemetry as JSON Lines or CSV, good
// frames as KISS, a quick-look plot of the beacons drawn by gnuplot, from a
// finished capture or from one still being written.
//
// The capture goes through a 64 KiB ring to the link layer's frame finder,
// which is asked again after every read until it takes nothing more out, so
// the frames found are exactly those beacon_decoder reports. Only data goes
// to standard output; messages go to standard error.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "ax25.h"
#include "beacon_tool_output.h"
#include "beacon_tool_plot.h"
#include "beacon_tool_records.h"
#include "buffers.h"
#include "stdstreams.h"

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

enum class command { none, frames, telemetry, kiss, plot };

struct tool_options {
    command cmd;
    out_format format;
    bool format_given;
    const char *capture;  // "-" for standard input
    const char *output;   // null for standard output
    bool follow;
    const char *fields;  // plot: the fields to draw; null for the default sheet
    bool repair;         // give back frames that one flipped bit ruined
};

constexpr char USAGE[] =
    "usage: beacon_tool COMMAND [options] [CAPTURE]\n"
    "       beacon_tool --help | --version\n"
    "\n"
    "Commands:\n"
    "  frames     one record per frame found, bad ones included\n"
    "  telemetry  one record per telemetry beacon, every field converted\n"
    "  kiss       every frame whose check sequence matches, as a KISS data frame\n"
    "  plot       a quick-look sheet of the beacons' telemetry, drawn by gnuplot\n"
    "\n"
    "Options:\n"
    "  --format jsonl|csv  record format of frames and telemetry (default jsonl)\n"
    "  -o FILE             write to FILE instead of standard output\n"
    "  --follow            keep reading a capture that is still growing; stop with\n"
    "                      Ctrl-C (SIGINT) or SIGTERM\n"
    "  --fields LIST       plot: telemetry fields to draw, comma separated\n"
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
    "significant bit first, from the opening flag; empty where none was). Frames\n"
    "that one flipped bit in a flag or start pattern hid are found and repaired too.\n";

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

constexpr char PLOT_HELP[] =
    "usage: beacon_tool plot [-o FILE] [--fields LIST] [--repair] [--follow] [CAPTURE]\n"
    "\n"
    "A quick-look sheet of the capture's beacons over their CurrentTime (UTC),\n"
    "drawn by gnuplot (Debian package gnuplot-nox), into FILE (default\n"
    "quicklook.svg). The format follows FILE's extension: .svg, .png or .pdf, as far\n"
    "as this gnuplot writes them. Only beacons whose check sequence matched are\n"
    "drawn (with --repair, repaired ones too): a damaged beacon's clock is random.\n"
    "\n"
    "The default sheet has four panels: power (eps_v_bat_v, eps_v_sa_v), currents\n"
    "(eps_i_bat_ma, eps_i_pcu_ma), temperatures (eps_t_bat_c, eps_t_pru_c,\n"
    "cdh_temp1_c, com_temp_c) and link (com_last_rssi_dbm, com_avg_rssi).\n"
    "--fields eps_v_bat_v,com_temp_c draws one panel per field instead, named as\n"
    "telemetry names them. --follow redraws the sheet after each new beacon; the\n"
    "new sheet replaces the old one in a single rename.\n";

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
// A reader that left the pipe gets no message: it has all it wanted.
int32_t runtime_error(const char *name, int error) {
    if (error != EPIPE) {
        fprintf(stderr, "beacon_tool: %s: %s\n", name, strerror(error));
    }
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
    if (strcmp(name, "plot") == 0) {
        return command::plot;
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
        case command::plot:
            return PLOT_HELP;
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

// The options after a command. Each long option has an identity of its own,
// above every character, so that a message can tell "-o" from "--output".
enum option_id : int {
    OPT_HELP = 256,
    OPT_VERSION,
    OPT_FOLLOW,
    OPT_OUTPUT,
    OPT_FORMAT,
    OPT_REPAIR,
    OPT_FIELDS,
};
// "-": arguments that are no options come back in order, wherever they
// stand, so a second capture is refused where it appears; ":": a missing
// value comes back as ':' and getopt_long prints nothing of its own.
constexpr char SHORT_OPTIONS[] = "-:ho:";
constexpr struct option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"follow", no_argument, nullptr, OPT_FOLLOW},
    {"output", required_argument, nullptr, OPT_OUTPUT},
    {"format", required_argument, nullptr, OPT_FORMAT},
    {"repair", no_argument, nullptr, OPT_REPAIR},
    {"fields", required_argument, nullptr, OPT_FIELDS},
    {nullptr, 0, nullptr, 0},
};

// The option getopt_long has just dealt with, as the user typed it, for
// messages: a short one by its letter; a long one as its argument stands
// ("--output=" included), or the argument before a value that came apart.
const char *typed_option(int id, char **args, const char *value) {
    static char short_form[] = "-?";
    if (id > 0 && id < OPT_HELP) {
        short_form[1] = static_cast<char>(id);
        return short_form;
    }
    const char *arg = args[optind - 1];
    return value == arg ? args[optind - 2] : arg;
}

// Takes the capture named by an argument that is no option; a second one is
// a usage error. Returns -1 to go on, or the exit status.
int32_t take_capture(const char *arg, tool_options *opt) {
    if (opt->capture != nullptr) {
        return usage_error("more than one capture given: ", arg);
    }
    opt->capture = arg;
    return -1;
}

// What a usage error says of an option given without its value.
const char *missing_value_message(int id) {
    switch (id) {
        case OPT_FORMAT:
            return "option needs jsonl or csv: ";
        case OPT_FIELDS:
            return "option needs a list of telemetry fields: ";
        default:
            return "option needs a file name: ";
    }
}

// Acts on what getopt_long returned for one argument. Returns -1 to go on,
// or the exit status when the arguments are settled (help or version
// printed, or a usage error).
int32_t take_option(int c, char **args, tool_options *opt) {
    switch (c) {
        case 1:
            return take_capture(optarg, opt);
        case 'h':
        case OPT_HELP:
            fputs(help_of(opt->cmd), stdout);
            return EXIT_OK;
        case OPT_VERSION:
            printf("%s\n", TOOL_VERSION);
            return EXIT_OK;
        case OPT_FOLLOW:
            opt->follow = true;
            return -1;
        case OPT_REPAIR:
            opt->repair = true;
            return -1;
        case OPT_FIELDS:
            opt->fields = optarg;
            return -1;
        case 'o':
        case OPT_OUTPUT:
            if (optarg[0] == '\0') {
                return usage_error("option needs a file name: ", typed_option(c, args, optarg));
            }
            opt->output = optarg;
            return -1;
        case OPT_FORMAT:
            if (!parse_format(optarg, &opt->format)) {
                return usage_error("unknown format (jsonl or csv): ", optarg);
            }
            opt->format_given = true;
            return -1;
        case ':':
            return usage_error(missing_value_message(optopt), typed_option(optopt, args, nullptr));
        default:
            return usage_error("unknown option: ", typed_option(optopt, args, nullptr));
    }
}

// Parses everything after the command with getopt_long, which sees the
// command where a program's name stands: options anywhere, "--opt=value" and
// "--opt value", at most one capture, "--" ending the options. Returns -1 to
// go on, or the exit status.
int32_t parse_options(int argc, char **argv, tool_options *opt) {
    int count = argc - 1;
    char **args = argv + 1;
    opterr = 0;
    for (int c; (c = getopt_long(count, args, SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1;) {
        if (int32_t settled = take_option(c, args, opt); settled >= 0) {
            return settled;
        }
    }
    for (int i = optind; i < count; i++) {  // what stands after "--"
        if (int32_t settled = take_capture(args[i], opt); settled >= 0) {
            return settled;
        }
    }
    if ((opt->cmd == command::kiss || opt->cmd == command::plot) && opt->format_given) {
        return usage_error("--format does not apply to ",
                           opt->cmd == command::kiss ? "kiss" : "plot");
    }
    if (opt->cmd != command::plot && opt->fields != nullptr) {
        return usage_error("--fields", " applies to plot only");
    }
    if (opt->capture == nullptr) {
        opt->capture = DEFAULT_CAPTURE;
    }
    return -1;
}

// Parses the whole command line into opt. Returns -1 to go on, or the exit
// status to leave with.
int32_t parse_command_line(int argc, char **argv, tool_options *opt) {
    *opt = {command::none, out_format::jsonl, false, nullptr, nullptr, false, nullptr, false};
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
    const char *name;   // for messages
    plot_sheet *sheet;  // plot: where the beacons go; null for the other commands
    bool repair;        // frames that one flipped bit ruined are given back
    pass_memory *pass;  // with repair: the beacons so far, to check repaired ones against
};

// Writes the KISS data frame of a frame whose check sequence matches; other
// frames give none. Returns 0, or -1 when the output stream has failed.
int32_t write_kiss(const record_sink *sink, const uint8_t *frame, int32_t length) {
    uint8_t kiss[KISS_FRAME_MAX];
    int32_t n = kiss_encode(kiss, frame, length);
    if (n > 0 && fwrite(kiss, 1, static_cast<size_t>(n), sink->out) != static_cast<size_t>(n)) {
        return -1;
    }
    return ferror(sink->out) ? -1 : 0;
}

// Writes what the command makes of one frame, repaired first when asked: a
// KISS frame needs only the unstuffed body, unless a repair is tried, a
// record the whole decoded frame. A frame found behind a start pattern with
// a flipped bit (start_bit 0 or more) is written only when that bit repairs
// it; otherwise it is garbage, as the plain finder takes it. *own_flag says
// whether the frame's closing flag was its own: it passed its check as
// received or a flip inside it repaired it. Returns 0, or -1 when the output
// stream has failed.
int32_t emit_frame(const record_sink *sink, const uint8_t *frame, int32_t length, int32_t start_bit,
                   int64_t offset, bool *own_flag) {
    *own_flag = true;
    if (sink->cmd == command::kiss && !sink->repair) {
        return write_kiss(sink, frame, length);
    }
    found_frame f;
    out_record rec;
    telemetry_view view;
    uint8_t repaired[AX25_FRAME_BUFFER_SIZE];
    if (!sink->repair) {
        decode_found_frame(&f, frame, length, offset);
    } else {
        decode_frame_fields(&f, frame, length, offset);
        *own_flag = f.result == AX25_FCS_OK;
        if (repair_found_frame(&f, repaired, frame, start_bit, sink->pass) == 0) {
            *own_flag = f.length == length;
            frame = repaired;
            length = f.length;
        } else if (start_bit >= 0) {
            *own_flag = false;
            return 0;
        } else {
            fill_payload_hex(&f);
        }
        remember_found_beacon(sink->pass, &f);
    }
    if (sink->cmd == command::frames) {
        frame_fields(&rec, &f);
        return write_record(sink->out, sink->format, &rec);
    }
    if (sink->cmd == command::kiss) {
        return write_kiss(sink, frame, length);
    }
    if (!holds_telemetry(&f)) {
        return 0;
    }
    telemetry_fields(&rec, &f, &view);
    if (sink->sheet != nullptr) {
        plot_add_beacon(sink->sheet, &rec);
        return 0;
    }
    return write_record(sink->out, sink->format, &rec);
}

// The CSV header row: the names of the command's records.
int32_t write_header(const record_sink *sink) {
    if (sink->format != out_format::csv || sink->cmd == command::kiss || sink->sheet != nullptr) {
        return 0;
    }
    out_record rec;
    if (sink->cmd == command::frames) {
        frame_names(&rec, sink->repair);
    } else {
        telemetry_names(&rec, sink->repair);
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
    const char *path;  // the name followed across rotations; null for standard input
    bool replaced;     // a new file stands under path; the old one is read to its end first
};

// Takes every complete frame out of the ring, asking the finder until it
// removes nothing, and writes each. With --repair the repairing finder asks,
// and at_end says that the capture holds no more bytes for now, so that a
// frame waits no longer for the two bytes behind its closing flag. A closing
// flag that the finder left for the next frame goes after all when it was
// the frame's own: two frames that share a flag are then taken as the plain
// finder takes them. Returns 0, or -1 when the output failed.
int32_t drain_ring(ring_buffer *rb, capture_state *cap, const record_sink *sink, bool at_end) {
    static uint8_t frame[AX25_FRAME_BUFFER_SIZE];
    for (;;) {
        repair_find found = {0, 0, 0, -1};
        if (sink->repair) {
            find_ax25_frame_for_repair(rb, frame, &found, at_end);
        } else {
            find_ax25_frame(rb, frame, &found.length, &found.discarded, nullptr);
            found.removed = found.length;
        }
        cap->consumed += found.discarded;
        if (found.length > 0) {
            bool own_flag = true;
            if (emit_frame(sink, frame, found.length, found.start_bit, cap->consumed, &own_flag) !=
                0) {
                return -1;
            }
            cap->consumed += found.removed;
            if (found.removed < found.length && own_flag) {
                remove_garbage(rb, 1);
                cap->consumed += 1;
            }
        }
        if (found.length == 0 && found.discarded == 0) {
            return 0;
        }
    }
}

// Where the capture holds no more bytes for now: with --repair, the frames
// that wait for the bytes behind their closing flag are written. Returns 0,
// or -1 when the output failed.
int32_t drain_at_end(ring_buffer *rb, capture_state *cap, const record_sink *sink) {
    if (!sink->repair) {
        return 0;
    }
    return drain_ring(rb, cap, sink, true) != 0 || fflush(sink->out) != 0 ? -1 : 0;
}

// One poll interval of follow mode; a stop signal cuts it short.
void pause_follow() {
    struct timespec pause = {0, FOLLOW_POLL_NS};
    nanosleep(&pause, nullptr);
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
    pause_follow();
    return true;
}

// True when another regular file than the open one now stands under the
// capture's name: the receiver rotated its capture.
bool name_replaced(const capture_state *cap) {
    struct stat named, open_file;
    return stat(cap->path, &named) == 0 && S_ISREG(named.st_mode) &&
           fstat(cap->fd, &open_file) == 0 &&
           (named.st_dev != open_file.st_dev || named.st_ino != open_file.st_ino);
}

// Follows the name across a rotation, at the end of the open file. The first
// look that finds a new file under the name only marks it, so that the old
// one is read once more to its very end; the next switches to the new file,
// read from its start with offsets from 0 again. A partial frame left at the
// end of the old file can never be completed and is dropped. True when the
// caller is to read on at once.
bool follow_rotation(capture_state *cap, ring_buffer *rb) {
    if (cap->path == nullptr) {
        return false;
    }
    if (!cap->replaced) {
        cap->replaced = name_replaced(cap);
        return cap->replaced;
    }
    cap->replaced = false;
    int fd = open(cap->path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;  // gone again: the old file is followed until a new one stays
    }
    fprintf(stderr, "beacon_tool: %s: replaced by a new file; following it from its start\n",
            cap->path);
    close(cap->fd);
    *cap = {fd, cap->name, true, 0, 0, cap->path, false};
    remove_garbage(rb, bytes_in_buffer(rb));
    return true;
}

// True when the capture holds nothing more to read for now: the end of a
// file as it stands, or a read from a pipe that did not fill the block. A
// sheet is redrawn then, not for every block of a capture being caught up on.
bool caught_up(const capture_state *cap, ssize_t n) {
    struct stat st;
    if (fstat(cap->fd, &st) == 0 && S_ISREG(st.st_mode)) {
        return cap->read >= st.st_size;
    }
    return n < READ_BLOCK;
}

// Reads the capture to its end (or, following, until a stop is requested),
// writing the findings as they complete. A stop ends the read of a pipe at
// once; a followed file is first read to its current end, so that no frame
// already complete in it is lost. Returns the exit status.
int32_t run_capture(capture_state *cap, const record_sink *sink, ring_buffer *rb) {
    static uint8_t block[READ_BLOCK];
    while (cap->follow || !stop_requested) {
        ssize_t n = read(cap->fd, block, sizeof block);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return runtime_error(cap->name, errno);
        }
        if (n == 0) {
            if (drain_at_end(rb, cap, sink) != 0) {
                return runtime_error(sink->name, errno);
            }
            if (sink->sheet != nullptr && plot_redraw(sink->sheet) != PLOT_OK) {
                return EXIT_RUNTIME;
            }
            if (!cap->follow || stop_requested) {
                break;
            }
            if (follow_rotation(cap, rb)) {
                continue;
            }
            if (!wait_for_growth(cap)) {
                return EXIT_RUNTIME;
            }
            continue;
        }
        cap->read += n;
        buf_write(rb, block, static_cast<int32_t>(n));
        if (drain_ring(rb, cap, sink, false) != 0 || fflush(sink->out) != 0) {
            return runtime_error(sink->name, errno);
        }
        if (sink->sheet != nullptr && caught_up(cap, n) && plot_redraw(sink->sheet) != PLOT_OK) {
            return EXIT_RUNTIME;
        }
    }
    return drain_at_end(rb, cap, sink) != 0 ? runtime_error(sink->name, errno) : EXIT_OK;
}

// Opens the capture for reading; standard input for "-".
int open_capture(const char *path) {
    if (strcmp(path, "-") == 0) {
        return STDIN_FILENO;
    }
    return open(path, O_RDONLY | O_CLOEXEC);
}

// In follow mode a capture that does not exist yet is waited for, as the
// receiver may not have started it: one line says so, then the name is tried
// once every poll interval. Returns the descriptor, or -1 when the name
// cannot be opened for another reason (errno says which) or a stop was
// requested first (errno 0).
int await_capture(const char *path) {
    fprintf(stderr, "beacon_tool: %s: waiting for the capture to appear\n", path);
    for (;;) {
        pause_follow();
        if (stop_requested) {
            errno = 0;
            return -1;
        }
        int fd = open_capture(path);
        if (fd >= 0 || errno != ENOENT) {
            return fd;
        }
    }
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

// Refuses an output that is the capture itself, under any name, symlink or
// hard link: opening it for writing would truncate the only record of the
// pass, and appending to it would feed the tool its own records. Runs before
// the output is opened. Returns -1 to go on, or the usage status.
int32_t refuse_capture_as_output(const tool_options *opt, int capture_fd) {
    struct stat capture, output;
    bool to_file = opt->output != nullptr;
    if (fstat(capture_fd, &capture) != 0 ||
        (to_file ? stat(opt->output, &output) : fstat(STDOUT_FILENO, &output)) != 0 ||
        !stdstreams::same_regular_file(&capture, &output)) {
        return -1;
    }
    fprintf(stderr, "beacon_tool: %s is the capture itself; the output must go elsewhere\n",
            to_file ? opt->output : STDOUT_NAME);
    return EXIT_USAGE;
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

// Records go out in large writes, a terminal's line buffering aside: a
// record is handed to the stream in one call, and stdio's default buffer of
// 4 KiB would pass it on in a write of its own every other record.
void buffer_output(FILE *out) {
    static char buffer[1 << 16];
    if (!isatty(fileno(out))) {
        setvbuf(out, buffer, _IOFBF, sizeof buffer);
    }
}

// Opens both ends, runs the command over the capture and closes everything.
// The output is opened only once the capture could be, so a missing capture
// leaves no empty output file behind. A plot's sheet is written by gnuplot,
// not through the output stream.
int32_t run_tool(const tool_options *opt, plot_sheet *sheet) {
    if (opt->follow) {
        install_stop_handlers();
    }
    bool from_stdin = strcmp(opt->capture, "-") == 0;
    capture_state cap = {open_capture(opt->capture),
                         from_stdin ? STDIN_NAME : opt->capture,
                         false,
                         0,
                         0,
                         from_stdin ? nullptr : opt->capture,
                         false};
    if (cap.fd < 0 && errno == ENOENT && opt->follow && !from_stdin) {
        cap.fd = await_capture(opt->capture);
    }
    if (cap.fd < 0) {
        return errno == 0 ? EXIT_OK : runtime_error(cap.name, errno);
    }
    if (int32_t refused = sheet != nullptr ? -1 : refuse_capture_as_output(opt, cap.fd);
        refused >= 0) {
        close(cap.fd);
        return refused;
    }
    cap.follow = opt->follow && is_regular(cap.fd);
    static pass_memory pass;
    record_sink sink = {opt->cmd, opt->format, stdout, STDOUT_NAME, sheet, opt->repair, &pass};
    if (sheet != nullptr) {
        if (int32_t refused = plot_check_output(sheet, cap.fd); refused != PLOT_OK) {
            close(cap.fd);
            return refused;
        }
    } else if (opt->output != nullptr) {
        sink.out = fopen(opt->output, "wb");
        sink.name = opt->output;
        if (sink.out == nullptr) {
            int error = errno;
            close(cap.fd);
            return runtime_error(sink.name, error);
        }
    }
    if (sheet == nullptr) {
        buffer_output(sink.out);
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
    if (sheet != nullptr) {
        status = plot_finish(sheet, status);
    }
    destroy_ring_buffer(rb);
    if (!from_stdin) {
        close(cap.fd);
    }
    return close_output(&sink, status);
}

// Sets up the plot from the command line before the capture is opened, so
// that a wrong field or format, or a missing gnuplot, costs no reading.
int32_t prepare_plot(const tool_options *opt, plot_sheet *sheet) {
    const char *capture = strcmp(opt->capture, "-") == 0 ? STDIN_NAME : opt->capture;
    plot_request req = {opt->output, opt->fields, capture, opt->repair, opt->follow};
    return plot_prepare(sheet, &req);
}

// Help and version go to standard output like data: a text that did not
// arrive whole turns the exit status into 1.
int32_t finish_standard_output(int32_t status) {
    if (fflush(stdout) != 0 || ferror(stdout)) {
        return runtime_error(STDOUT_NAME, errno);
    }
    return status;
}

}  // namespace

// The standard streams are settled before any file is opened.
int main(int argc, char **argv) {
    if (stdstreams::open_missing() != 0) {
        fprintf(stderr, "beacon_tool: /dev/null: %s\n", strerror(errno));
        return EXIT_RUNTIME;
    }
    stdstreams::ignore_write_signals();
    tool_options opt;
    int32_t settled = parse_command_line(argc, argv, &opt);
    if (settled >= 0) {
        return finish_standard_output(settled);
    }
    plot_sheet sheet{};
    if (opt.cmd == command::plot) {
        if (int32_t status = prepare_plot(&opt, &sheet); status != PLOT_OK) {
            return status;
        }
    }
    return run_tool(&opt, opt.cmd == command::plot ? &sheet : nullptr);
}
