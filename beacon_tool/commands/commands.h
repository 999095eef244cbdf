// The commands that read a capture and write what they find: frames,
// telemetry, kiss, summary and plot. Each is a consumer of the capture
// reader (reader/frame_consumer.h), a table of operations over the run's
// record below: what the command makes of a frame, of a read, of the end.
// The archive is the sixth consumer and lives with the archive.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "limits/limits_judge.h"
#include "plot/sheet.h"
#include "reader/frame_consumer.h"
#include "records/records.h"
#include "records/writers.h"
#include "summary/pass_summary.h"
#include "summary/summary_passes.h"

// Records go out in large writes: a record is handed to the stream in one
// call, and stdio's default buffer of 4 KiB would pass it on in a write of
// its own every other record.
inline constexpr int32_t OUTPUT_BUFFER_SIZE = 1 << 16;

// One run of a command: where it writes, and what it gathers on the way.
struct command_run {
    FILE *out;
    const char *name;  // of the output, for messages
    out_format format;
    bool text;                        // summary: a text for people rather than one JSON object
    plot_sheet *sheet;                // plot: where the beacons go
    pass_summary summary;             // summary: the figures gathered
    std::vector<heard_beacon> heard;  // summary: the beacons that passed, for their passes
    int64_t frames_seen;              // frames handed to a record, a sheet or the summary
    found_frame found;                // the frame as received, decoded
    char buffer[OUTPUT_BUFFER_SIZE];  // stdio's buffer for out
    const char *station;              // telemetry --format influx: the station tag; null for none
    const char *archive_name;         // --db: the archive read instead of a capture; null for none
    // telemetry --limits: the judge of the beacons in the order they come,
    // and the states of the latest one's fields; summary --limits: the judge
    // of its beacons once read; null without a limits file.
    limits_judge *judge;
    std::string limit_states;
};

// A run that writes the command's records in format to out (named name in
// messages), with nothing else set: no sheet, station, archive or judge.
// The one place that lists every member, so that a member added later is
// set everywhere a run is made.
command_run command_run_to(FILE *out, const char *name, out_format format);

// The judge's view of a beacon that passed its check: judges it, and leaves
// the states of its callsign's fields that are not green in
// run->limit_states ("eps_v_bat_v=red"). A beacon that failed its check
// leaves them empty.
void judge_for_record(command_run *run, const found_frame *f);

// The consumer of the command, over run: cmd is any command but archive.
frame_consumer command_consumer(command cmd, command_run *run);

// Writes the CSV header row, the names of the command's records, when the
// command writes CSV; with_repair and with_copies as for frame_names.
// Returns 0, or -1 when the output stream has failed.
int32_t write_header(command cmd, const command_run *run, bool with_repair,
                     bool with_copies = false);
