// Which operations each command reads a capture with; see commands.h.
#include "commands/commands.h"

#include <cerrno>
#include <cinttypes>

#include "commands/command_ops.h"
#include "limits/limit_report.h"

namespace {

// A command, its operations and the names of its CSV header row (null for
// a command that writes no CSV).
struct command_entry {
    command cmd;
    const frame_consumer_ops *ops;
    void (*csv_names)(out_record *rec, bool with_repair, bool with_copies);
};
// Rows are found by cmd, so their order does not matter. A null csv_names makes write_header
// return 0 with nothing written.
constexpr command_entry COMMAND_CONSUMERS[] = {
    {command::frames, &FRAMES_OPS, frame_names},
    {command::telemetry, &TELEMETRY_OPS, telemetry_names},
    {command::kiss, &KISS_OPS, nullptr},
    {command::summary, &SUMMARY_OPS, nullptr},
    {command::plot, &PLOT_OPS, nullptr},
};

// Null for a command without a row, such as archive. Both callers use the result at once, so a
// command needs its row here before it reaches them.
const command_entry *consumer_entry(command cmd) {
    for (const command_entry &e : COMMAND_CONSUMERS) {
        if (e.cmd == cmd) {
            return &e;
        }
    }
    return nullptr;
}

}  // namespace

command_run command_run_to(FILE *out, const char *name, out_format format) {
    // Designated initializers have to follow the order in which command_run declares its members.
    return {.out = out,
            .name = name,
            .format = format,
            .text = false,
            .sheet = nullptr,
            .summary = {},
            .heard = {},
            .frames_seen = 0,
            .found = {},
            .buffer = {},
            .station = nullptr,
            .archive_name = nullptr,
            .judge = nullptr,
            .limit_states = {}};
}

frame_consumer command_consumer(command cmd, command_run *run) {
    // The operations cast self back to command_run, so the run must outlive the consumer.
    return {.ops = consumer_entry(cmd)->ops, .self = run};
}

int32_t write_header(command cmd, const command_run *run, bool with_repair, bool with_copies) {
    const command_entry *e = consumer_entry(cmd);
    if (run->format != out_format::csv || e->csv_names == nullptr) {
        return 0;
    }
    out_record rec;
    e->csv_names(&rec, with_repair, with_copies);
    // The column comes last because telemetry_on_frame adds limits after the telemetry fields;
    // header and records must keep the same order.
    if (run->judge != nullptr) {
        add_null(&rec, "limits");
    }
    return write_csv_header(run->out, &rec);
}

int32_t tell_if_no_frame(const command_run *run, const capture_state *cap, int32_t status) {
    // Without a capture there is no name or byte count to report. A failed read keeps its own
    // status and gets no second message.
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

void judge_for_record(command_run *run, const found_frame *f) {
    // Cleared before the early return, so that a beacon that failed its check does not show the
    // states of the one before.
    run->limit_states.clear();
    if (run->judge == nullptr || !frame_delivered(f->verdict)) {
        return;
    }
    beacon_record rec;
    fill_beacon_record(&rec, f->content.payload);
    judged_beacon jb = {&rec, f->callsign, f->content.payload, f->content.payload_len, f->verdict};
    std::vector<limit_change> changes;
    // The changes are dropped here; the record needs only the states, read from the judge once it
    // has taken in this beacon.
    judge_beacon(run->judge, &jb, &changes);
    format_field_states(&run->limit_states, run->judge, f->callsign);
}
