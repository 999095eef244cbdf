// What beacon_tool writes for each frame the finder delivers: a `frames`
// record, a beacon's `telemetry` record, a KISS data frame, or a beacon for
// the plot, of the frame as received or as the repairing finder delivered it.
#pragma once

#include <cstdint>
#include <cstdio>

#include "cli/command_line.h"
#include "pass_check.h"
#include "plot/sheet.h"
#include "records/records.h"
#include "records/writers.h"
#include "summary/pass_summary.h"

struct archive_run;

// Where the records go and what the tool writes there.
struct record_sink {
    command cmd;
    out_format format;
    FILE *out;
    const char *name;       // for messages
    plot_sheet *sheet;      // plot: where the beacons go; null for the other commands
    bool repair;            // frames that one flipped bit ruined are given back
    pass_memory *pass;      // with repair: the beacons so far, to check repaired ones against
    pass_summary *summary;  // summary and archive: the figures gathered; null for the others
    int64_t *frames_seen;   // counts the frames decoded for a record, a sheet or a summary
    archive_run *archive;   // archive: where the frames go; null for the other commands
    const char *station;    // telemetry --format influx: the station tag; null for none
};

// Writes what the command makes of one frame as received (without --repair):
// a KISS frame needs only the unstuffed body, a record the whole decoded
// frame. Returns 0, or -1 when the output stream has failed.
int32_t emit_frame(const record_sink *sink, const uint8_t *frame, int32_t length, int64_t offset);

// Writes what the command makes of one frame that the repairing finder
// delivered: f its record, frame its bytes (as received, or repaired), over
// the received_length bytes of the run it was received as
// (repair_find.received_length). Returns 0, or -1 when the output stream has
// failed.
int32_t emit_found_frame(const record_sink *sink, const uint8_t *frame, const found_frame *f,
                         int32_t received_length);

// Writes the telemetry of a frame that holds it in the sink's format: its
// record, or its line of the feed. Returns 0, or -1 when the output stream
// has failed.
int32_t write_telemetry(const record_sink *sink, const found_frame *f);

// Hands a frame to the plot, a beacon with its decoded record.
void add_to_sheet(plot_sheet *sheet, const found_frame *f);

// Reports an output that failed: the stream's reason, or for the archive,
// which has said why, nothing more. Returns the runtime status.
int32_t output_failed(const record_sink *sink);

// Writes the CSV header row, the names of the command's records, when the
// command writes CSV. Returns 0, or -1 when the output stream has failed.
int32_t write_header(const record_sink *sink);
