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
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "archive/archive.h"
#include "buffers.h"
#include "cli/command_line.h"
#include "combine/combine_command.h"
#include "commands/commands.h"
#include "limits/limits_check.h"
#include "limits/limits_file.h"
#include "limits/limits_judge.h"
#include "limits/status.h"
#include "plot/sheet.h"
#include "reader/capture_reader.h"
#include "stdstreams.h"

namespace {

// Refuses an output that is the capture itself, under any name, symlink or
// hard link: opening it for writing would truncate the only record of the
// pass, and appending to it would feed the tool its own records. Runs before
// the output is opened. Returns KEEP_GOING, or the usage status.
int32_t refuse_capture_as_output(const tool_options *opt, int capture_fd) {
    struct stat capture, output;
    bool to_file = opt->output != nullptr;
    if (fstat(capture_fd, &capture) != 0 ||
        (to_file ? stat(opt->output, &output) : fstat(STDOUT_FILENO, &output)) != 0 ||
        !stdstreams::same_regular_file(&capture, &output)) {
        return KEEP_GOING;
    }
    fprintf(stderr, "beacon_tool: %s is the capture itself; the output must go elsewhere\n",
            to_file ? opt->output : STDOUT_NAME);
    return EXIT_USAGE;
}

// Flushes and closes the output; a failure there turns a success into a
// runtime error, since records may be missing.
int32_t close_output(const command_run *run, int32_t status) {
    bool ok = fflush(run->out) == 0 && !ferror(run->out);
    int error = errno;
    if (run->out != stdout && fclose(run->out) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok && status == EXIT_OK) {
        return runtime_error(run->name, error);
    }
    return status;
}

// Records go out in large writes (OUTPUT_BUFFER_SIZE), a terminal's line
// buffering aside.
void buffer_output(command_run *run) {
    if (!isatty(fileno(run->out))) {
        setvbuf(run->out, run->buffer, _IOFBF, sizeof run->buffer);
    }
}

// Opens the capture of the command line into cap, waiting for it to appear
// when it is to be followed. Returns KEEP_GOING, or the exit status: a stop
// while waiting is a clean end.
int32_t open_tool_capture(const tool_options *opt, capture_state *cap) {
    if (opt->db != nullptr && !store_is_file(opt->db)) {  // a server: no file to open
        *cap = {};
        cap->fd = cap->next_fd = -1;
        return KEEP_GOING;
    }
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
    return KEEP_GOING;
}

// Opens where the records go: the output file, or standard output; a plot's
// sheet, written by gnuplot, is checked instead. Returns KEEP_GOING, or the
// exit status.
int32_t open_tool_output(const tool_options *opt, int capture_fd, command_run *run) {
    if (run->sheet != nullptr) {
        int32_t refused = plot_check_output(run->sheet, capture_fd);
        return refused != EXIT_OK ? refused : KEEP_GOING;
    }
    if (int32_t refused = refuse_capture_as_output(opt, capture_fd); refused != KEEP_GOING) {
        return refused;
    }
    if (opt->output != nullptr) {
        run->out = fopen(opt->output, "wb");
        run->name = opt->output;
        if (run->out == nullptr) {
            return runtime_error(run->name, errno);
        }
    }
    buffer_output(run);
    return KEEP_GOING;
}

// Runs the command's consumer over the capture, or over the archive's
// beacons with --db, after the CSV header. Returns the exit status.
int32_t read_into(const tool_options *opt, capture_reader *reader, const frame_consumer *consumer) {
    auto *run = static_cast<command_run *>(consumer->self);
    ring_buffer *rb = create_ring_buffer(RING_SIZE);
    int32_t status = EXIT_RUNTIME;
    if (rb == nullptr) {
        fprintf(stderr, "beacon_tool: out of memory\n");
        status = consumer->ops->finish(consumer->self, nullptr, EXIT_RUNTIME);
    } else if (write_header(opt->cmd, run, opt->repair) != 0 || fflush(run->out) != 0) {
        status = consumer->ops->finish(consumer->self, nullptr, runtime_error(run->name, errno));
    } else if (opt->db != nullptr) {
        bool summary = opt->cmd == command::summary;
        archive_reading reading = {.summary = summary ? &run->summary : nullptr,
                                   .heard = summary ? &run->heard : nullptr,
                                   .sheet = run->sheet};
        status = archive_records(opt, consumer, &reading);
    } else {
        status = run_capture(reader, rb, consumer);
    }
    destroy_ring_buffer(rb);
    return status;
}

// A run that writes to standard output until its output is opened.
command_run start_run(const tool_options *opt, plot_sheet *sheet, limits_judge *judge) {
    command_run run = command_run_to(stdout, STDOUT_NAME, opt->format);
    run.text = opt->text;
    run.sheet = sheet;
    run.station = opt->db == nullptr ? opt->station : nullptr;
    run.archive_name = opt->db;
    run.judge = judge;
    return run;
}

// Reads every capture of --combine whole into data, refusing an output that
// is one of them. Returns KEEP_GOING, or the exit status.
int32_t read_combined_captures(const tool_options *opt, std::vector<std::vector<uint8_t>> *data) {
    data->resize(opt->captures.size());
    for (size_t i = 0; i < opt->captures.size(); i++) {
        const char *path = opt->captures[i];
        const char *name = strcmp(path, "-") == 0 ? STDIN_NAME : path;
        int fd = open_capture(path);
        if (fd < 0) {
            return runtime_error(name, errno);
        }
        int32_t settled = refuse_capture_as_output(opt, fd);
        if (settled == KEEP_GOING && read_whole_capture(fd, &(*data)[i]) != 0) {
            settled = runtime_error(name, errno);
        }
        if (fd != STDIN_FILENO) {
            close(fd);
        }
        if (settled != KEEP_GOING) {
            return settled;
        }
    }
    return KEEP_GOING;
}

// frames or telemetry --combine: the captures read whole, then the frames
// of the pass they give together written. Returns the exit status.
int32_t run_combined(const tool_options *opt) {
    std::vector<std::vector<uint8_t>> data;
    if (int32_t settled = read_combined_captures(opt, &data); settled != KEEP_GOING) {
        return settled;
    }
    auto run = std::make_unique<command_run>(start_run(opt, nullptr, nullptr));
    if (int32_t settled = open_tool_output(opt, -1, run.get()); settled != KEEP_GOING) {
        return settled;
    }
    const frame_consumer consumer = command_consumer(opt->cmd, run.get());
    int32_t status = EXIT_OK;
    if (write_header(opt->cmd, run.get(), true, true) != 0 || fflush(run->out) != 0) {
        status = runtime_error(run->name, errno);
    } else {
        status = feed_combined(data, &consumer);
    }
    return close_output(run.get(), status);
}

// Opens both ends, runs the command over the capture and closes everything.
// The output is opened only once the capture could be, so a missing capture
// leaves no empty output file behind. The run's records are large and live
// here, owned by the run.
int32_t run_tool(const tool_options *opt, plot_sheet *sheet, limits_judge *judge) {
    if (opt->follow) {
        install_stop_handlers();
    }
    if (int32_t refused = refuse_archive_to_read(opt); refused != KEEP_GOING) {
        return refused;
    }
    capture_reader reader = {.cap = {}, .repair = opt->repair, .pass = {}, .scratch = {}};
    if (int32_t settled = open_tool_capture(opt, &reader.cap); settled != KEEP_GOING) {
        return settled;
    }
    command_run run = start_run(opt, sheet, judge);
    if (int32_t settled = open_tool_output(opt, reader.cap.fd, &run); settled != KEEP_GOING) {
        end_capture(&reader.cap);
        return settled;
    }
    summary_begin(&run.summary);
    const frame_consumer consumer = command_consumer(opt->cmd, &run);
    int32_t status = read_into(opt, &reader, &consumer);
    end_capture(&reader.cap);
    return close_output(&run, status);
}

// Sets up the plot from the command line before the capture is opened, so
// that a wrong field or format, or a missing gnuplot, costs no reading. The
// archive holds only frames that passed their check, repaired ones included,
// which --verdict ok leaves out.
int32_t prepare_plot(const tool_options *opt, plot_sheet *sheet) {
    const char *capture = strcmp(opt->capture, "-") == 0 ? STDIN_NAME : opt->capture;
    bool repaired = (opt->repair || opt->db != nullptr) && !opt->received_only;
    plot_request req = {.output = opt->output,
                        .fields = opt->fields,
                        .capture = capture,
                        .repair = repaired,
                        .follow = opt->follow,
                        .from = opt->from,
                        .to = opt->to,
                        .limits = opt->limits};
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

// The commands that read on their own rather than through run_tool.
struct own_command {
    command cmd;
    int32_t (*run)(const tool_options *opt);
};
constexpr own_command OWN_COMMANDS[] = {
    {command::check, run_check},
    {command::archive, run_archive},
    {command::status, run_status},
};

// Reads telemetry's limits file before the capture is opened, so that a
// wrong key costs no reading; the plot has read its own. Returns KEEP_GOING,
// or the usage status with the message printed.
int32_t read_tool_limits(const tool_options *opt, limits_config *cfg) {
    const char *path = opt->cmd != command::plot ? opt->limits : nullptr;
    return load_limits(cfg, path) == 0 ? KEEP_GOING : EXIT_USAGE;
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
    if (settled != KEEP_GOING) {
        settled = finish_standard_output(settled);
        return opt.cmd == command::check && settled != EXIT_OK ? CHECK_UNKNOWN : settled;
    }
    for (const own_command &own : OWN_COMMANDS) {
        if (own.cmd == opt.cmd) {
            return own.run(&opt);
        }
    }
    if (opt.combine) {
        return run_combined(&opt);
    }
    plot_sheet sheet{};
    if (opt.cmd == command::plot) {
        if (int32_t status = prepare_plot(&opt, &sheet); status != EXIT_OK) {
            return status;
        }
    }
    limits_config cfg;
    if (int32_t refused = read_tool_limits(&opt, &cfg); refused != KEEP_GOING) {
        return refused;
    }
    limits_judge judge;
    judge_begin(&judge, &cfg);
    // The plot judges its beacons itself, as it draws them.
    bool records_judged = opt.limits != nullptr && opt.cmd != command::plot;
    return run_tool(&opt, opt.cmd == command::plot ? &sheet : nullptr,
                    records_judged ? &judge : nullptr);
}
