// Which operations each command reads a capture with; see commands.h.
#include "commands/commands.h"

#include <cerrno>
#include <cinttypes>

#include "commands/command_ops.h"

namespace {

// A command, its operations and the names of its CSV header row (null for
// a command that writes no CSV).
struct command_entry {
    command cmd;
    const frame_consumer_ops *ops;
    void (*csv_names)(out_record *rec, bool with_repair, bool with_copies);
};
constexpr command_entry COMMAND_CONSUMERS[] = {
    {command::frames, &FRAMES_OPS, frame_names},
    {command::telemetry, &TELEMETRY_OPS, telemetry_names},
    {command::kiss, &KISS_OPS, nullptr},
    {command::summary, &SUMMARY_OPS, nullptr},
    {command::plot, &PLOT_OPS, nullptr},
};

const command_entry *consumer_entry(command cmd) {
    for (const command_entry &e : COMMAND_CONSUMERS) {
        if (e.cmd == cmd) {
            return &e;
        }
    }
    return nullptr;
}

}  // namespace

frame_consumer command_consumer(command cmd, command_run *run) {
    return {.ops = consumer_entry(cmd)->ops, .self = run};
}

int32_t write_header(command cmd, const command_run *run, bool with_repair, bool with_copies) {
    const command_entry *e = consumer_entry(cmd);
    if (run->format != out_format::csv || e->csv_names == nullptr) {
        return 0;
    }
    out_record rec;
    e->csv_names(&rec, with_repair, with_copies);
    return write_csv_header(run->out, &rec);
}

int32_t tell_if_no_frame(const command_run *run, const capture_state *cap, int32_t status) {
    if (cap != nullptr && status == EXIT_OK && run->frames_seen == 0) {
        fprintf(stderr, "beacon_tool: %s: no frame found in %" PRId64 " bytes\n", cap->name,
                cap->read);
    }
    return status;
}

int32_t flush_records(void *self, const capture_progress *) {
    auto *run = static_cast<command_run *>(self);
    return fflush(run->out) != 0 ? runtime_error(run->name, errno) : 0;
}
