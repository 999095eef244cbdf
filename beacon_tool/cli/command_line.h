// beacon_tool's command line: the commands and options a user gives, their
// help texts, and the messages of usage and runtime errors with the exit
// statuses they lead to.
#pragma once

#include <cstdint>

#include "plot/plot_data.h"
#include "records/writers.h"

inline constexpr char STDIN_NAME[] = "standard input";
inline constexpr char STDOUT_NAME[] = "standard output";

// Exit statuses.
inline constexpr int32_t EXIT_OK = 0;
inline constexpr int32_t EXIT_RUNTIME = 1;
inline constexpr int32_t EXIT_USAGE = 2;

enum class command { none, frames, telemetry, kiss, plot, summary, archive };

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
    // telemetry, plot and summary with --db: only what these stations heard
    // (--station, repeatable); none for every station
    const char **stations;
    int32_t station_count;
    bool redecode;          // archive: rebuild the beacons from the stored frames
    bool verify;            // archive: check the stored frames and beacons against their content
    const char **captures;  // archive: every capture named, in order
    int32_t capture_count;
};

// Parses the whole command line into opt; help and version are printed here.
// Returns -1 to go on, or the exit status to leave with.
int32_t parse_command_line(int argc, char **argv, tool_options *opt);

// Reports a runtime error on file name with the errno reason; the caller exits with 1.
// A reader that left the pipe gets no message: it has all it wanted.
int32_t runtime_error(const char *name, int error);
