// beacon_tool: the capture decoder's findings in forms other programs read.
// Frames as JSON Lines or CSV, beacon telemetry as JSON Lines or CSV, good
// frames as KISS, a quick-look plot of the beacons drawn by gnuplot, from a
// finished capture or from one still being written.
//
// The capture goes through a 64 KiB ring to the link layer's frame finder,
// which is asked again after every read until it takes nothing more out, so
// the frames found are exactly those beacon_decoder reports. Only data goes
// to standard output; messages go to standard error. This file opens and
// closes both ends of a run; the command line, the reading and following of
// the capture, and the output of each frame have files of their own.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "archive/archive.h"
#include "buffers.h"
#include "cli/command_line.h"
#include "commands/frame_output.h"
#include "plot/sheet.h"
#include "reader/capture_reader.h"
#include "stdstreams.h"
#include "summary/pass_summary.h"

namespace {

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

// Opens the capture of the command line into cap, waiting for it to appear
// when it is to be followed. Returns -1 to go on, or the exit status: a stop
// while waiting is a clean end.
int32_t open_tool_capture(const tool_options *opt, capture_state *cap) {
    bool from_stdin = strcmp(opt->capture, "-") == 0;
    const char *name = from_stdin ? STDIN_NAME : opt->capture;
    int fd = open_capture(opt->capture);
    if (fd < 0 && errno == ENOENT && opt->follow && !from_stdin) {
        fd = await_capture(opt->capture);
    }
    if (fd < 0) {
        return errno == 0 ? EXIT_OK : runtime_error(name, errno);
    }
    begin_capture(cap, fd, name, from_stdin ? nullptr : opt->capture, opt->follow);
    return -1;
}

// Opens where the records go: the output file, or standard output; a plot's
// sheet, written by gnuplot, is checked instead. Returns -1 to go on, or the
// exit status.
int32_t open_tool_output(const tool_options *opt, plot_sheet *sheet, int capture_fd,
                         record_sink *sink) {
    *sink = {opt->cmd,    opt->format, stdout,  STDOUT_NAME, sheet,
             opt->repair, nullptr,     nullptr, nullptr,     nullptr};
    if (sheet != nullptr) {
        int32_t refused = plot_check_output(sheet, capture_fd);
        return refused != PLOT_OK ? refused : -1;
    }
    if (int32_t refused = refuse_capture_as_output(opt, capture_fd); refused >= 0) {
        return refused;
    }
    if (opt->output != nullptr) {
        sink->out = fopen(opt->output, "wb");
        sink->name = opt->output;
        if (sink->out == nullptr) {
            return runtime_error(sink->name, errno);
        }
    }
    buffer_output(sink->out);
    return -1;
}

// Writes the summary of the pass, as text or as one JSON object. Returns 0,
// or -1 when the output stream has failed.
int32_t write_summary(const record_sink *sink, const pass_summary *summary, const char *capture,
                      bool as_text) {
    out_record rec;
    summary_texts texts;
    summary_fields(&rec, summary, capture, &texts);
    return as_text ? write_summary_text(sink->out, &rec)
                   : write_record(sink->out, out_format::jsonl, &rec);
}

// Tells a user who sees no records why: the capture held no frame at all.
// Only the commands that report every frame say so; KISS and the plot have
// their own rules.
void tell_if_no_frame(const tool_options *opt, const capture_state *cap, int64_t frames_seen) {
    bool reports_frames = opt->cmd == command::frames || opt->cmd == command::telemetry ||
                          opt->cmd == command::summary;
    if (reports_frames && frames_seen == 0) {
        fprintf(stderr, "beacon_tool: %s: no frame found in %" PRId64 " bytes\n", cap->name,
                cap->read);
    }
}

// Opens both ends, runs the command over the capture and closes everything.
// The output is opened only once the capture could be, so a missing capture
// leaves no empty output file behind.
int32_t run_tool(const tool_options *opt, plot_sheet *sheet) {
    if (opt->follow) {
        install_stop_handlers();
    }
    if (int32_t refused = refuse_archive_to_read(opt); refused >= 0) {
        return refused;
    }
    capture_state cap;
    if (int32_t settled = open_tool_capture(opt, &cap); settled >= 0) {
        return settled;
    }
    record_sink sink;
    if (int32_t settled = open_tool_output(opt, sheet, cap.fd, &sink); settled >= 0) {
        end_capture(&cap);
        return settled;
    }
    pass_summary summary;
    summary_begin(&summary);
    int64_t frames_seen = 0;
    sink.summary = opt->cmd == command::summary ? &summary : nullptr;
    sink.frames_seen = &frames_seen;
    pass_memory pass = {};
    sink.pass = &pass;
    ring_buffer *rb = create_ring_buffer(RING_SIZE);
    int32_t status = EXIT_RUNTIME;
    if (rb == nullptr) {
        fprintf(stderr, "beacon_tool: out of memory\n");
    } else if (write_header(&sink) != 0 || fflush(sink.out) != 0) {
        status = runtime_error(sink.name, errno);
    } else if (opt->db != nullptr) {
        status = archive_records(opt, &sink);
        if (sink.summary != nullptr && status == EXIT_OK &&
            write_summary(&sink, &summary, opt->db, opt->text) != 0) {
            status = runtime_error(sink.name, errno);
        }
    } else {
        status = run_capture(&cap, &sink, rb);
        if (sink.summary != nullptr) {
            summary.bytes = cap.read;
            if (write_summary(&sink, &summary, cap.name, opt->text) != 0 && status == EXIT_OK) {
                status = runtime_error(sink.name, errno);
            }
        }
        if (status == EXIT_OK) {
            tell_if_no_frame(opt, &cap, frames_seen);
        }
    }
    if (sheet != nullptr) {
        status = plot_finish(sheet, status);
    }
    destroy_ring_buffer(rb);
    end_capture(&cap);
    return close_output(&sink, status);
}

// Sets up the plot from the command line before the capture is opened, so
// that a wrong field or format, or a missing gnuplot, costs no reading. The
// archive holds only frames that passed their check, repaired ones included.
int32_t prepare_plot(const tool_options *opt, plot_sheet *sheet) {
    const char *capture = strcmp(opt->capture, "-") == 0 ? STDIN_NAME : opt->capture;
    bool repaired = opt->repair || opt->db != nullptr;
    plot_request req = {opt->output, opt->fields, capture, repaired,
                        opt->follow, opt->from,   opt->to};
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
    if (opt.cmd == command::archive) {
        return run_archive(&opt);
    }
    plot_sheet sheet{};
    if (opt.cmd == command::plot) {
        if (int32_t status = prepare_plot(&opt, &sheet); status != PLOT_OK) {
            return status;
        }
    }
    return run_tool(&opt, opt.cmd == command::plot ? &sheet : nullptr);
}
