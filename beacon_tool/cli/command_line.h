// beacon_tool's command line: the commands and options a user gives, their
// help texts, and the messages of usage and runtime errors with the exit
// statuses they lead to.
#pragma once

#include <climits>
#include <cstdint>
#include <vector>

#include "cli/exit_status.h"
#include "plot/plot_data.h"
#include "records/writers.h"

inline constexpr char STDIN_NAME[] = "standard input";
inline constexpr char STDOUT_NAME[] = "standard output";

enum class command { none, frames, telemetry, kiss, plot, summary, archive, check, status };

// --now not given: status measures ages against the ground's clock.
inline constexpr int64_t NO_NOW = INT64_MIN;

struct tool_options {
    command cmd;
    out_format format;
    bool format_given;
    bool text;            // summary: a text for people rather than one JSON object
    const char *capture;  // "-" for standard input
    const char *output;   // null for standard output
    bool follow;
    const char *fields;  // plot: the fields to draw; null for the default sheet
    bool repair;         // give back frames that one flipped bit ruined
    // plot: the window of CurrentTime shown, PLOT_NO_FROM and PLOT_NO_TO
    // where it is open (--from, --to)
    int64_t from;
    int64_t to;
    // The archive: archive writes it, telemetry and plot read it instead of a capture.
    const char *db;       // null: archive's default; for telemetry and plot, none
    const char *station;  // archive: the receiving station; null for the host name
    // telemetry, plot, summary and check with --db: only what these stations
    // heard (--station, repeatable); none for every station
    std::vector<const char *> stations;
    bool redecode;       // archive: rebuild the beacons from the stored frames
    bool verify;         // archive: check the stored frames and beacons against their content
    bool no_combine;     // archive: leave the failed receptions apart (--no-combine)
    const char *import;  // archive: an archive whose captures are copied into --db; null: none
    int64_t retry_for;   // archive --follow: seconds a server that went away is waited for
    std::vector<const char *> captures;  // archive and check: every capture named, in order
    const char *limits;  // check, telemetry, summary and status: the limits file; null for none
    int64_t now;         // status: the time ages are measured to (--now); NO_NOW for the clock
    // frames and telemetry: the captures (in captures) as one pass heard by
    // several stations, copies of a frame combined; implies repair
    bool combine;
    bool received_only;  // plot: received beacons only (--verdict ok)
};

// Parses the whole command line into opt; help and version are printed here.
// Returns KEEP_GOING, or the exit status to leave with.
int32_t parse_command_line(int argc, char **argv, tool_options *opt);

// Reports a runtime error on file name with the errno reason; the caller exits with 1.
// A reader that left the pipe gets no message: it has all it wanted.
int32_t runtime_error(const char *name, int error);
