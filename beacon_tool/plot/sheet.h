// beacon_tool plot: a quick-look sheet of a pass, drawn by gnuplot.
//
// The frames come in decoded, a beacon with its decoded record (from the
// capture, or from anywhere else that keeps decoded beacons); only beacons
// whose check sequence matched (or that were repaired, when asked) are kept,
// since a damaged frame carries a random clock. The sheet's data goes to gnuplot on its standard
// input as an inline data block, and gnuplot's output goes to a new file
// beside the output that replaces it by rename, so a viewer never sees half a
// sheet. Nothing from the capture or its name reaches the gnuplot script
// except as a quoted string that gnuplot cannot run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ax25.h"
#include "beacon.h"
#include "cli/exit_status.h"
#include "limits/limits_judge.h"
#include "plot/plot_data.h"

// What the command line asks of plot.
struct plot_request {
    const char *output;   // null: PLOT_DEFAULT_OUTPUT
    const char *fields;   // comma-separated telemetry field names; null: the default sheet
    const char *capture;  // the capture's name for the title line
    bool repair;          // plot repaired beacons too
    bool follow;          // redraw after every read that brought new frames
    int64_t from;         // the window of CurrentTime shown: PLOT_NO_FROM,
    int64_t to;           // PLOT_NO_TO where it is open
    const char *limits;   // the limits file to draw and judge by; null: none
};

inline constexpr char PLOT_DEFAULT_OUTPUT[] = "quicklook.svg";

// One line of a panel: a telemetry field and its legend text.
struct plot_series {
    std::string field;
    std::string legend;
    bool right_axis;  // on the panel's second y axis
    int32_t limits;   // its field's index in the limits file; -1: none
};

struct plot_panel {
    std::string title;
    std::string ylabel;
    std::string y2label;  // empty: the panel has no second y axis
    std::vector<plot_series> series;
};

// A column of the data block: a beacon field that can be drawn (a number or
// a flag), or, where field is null, the frame's offset in the capture.
struct plot_column {
    std::string name;  // as the telemetry record names it
    const beacon_field *field;
};

struct plot_sheet {
    plot_request request;
    std::string output;     // the file the sheet replaces
    std::string gnuplot;    // gnuplot's path
    std::string terminals;  // the terminals it has, as " name name "
    std::string terminal;   // the one for the output's format
    std::vector<plot_panel> panels;
    std::vector<plot_column> columns;  // the data block's columns after the time
    std::vector<plot_beacon> beacons;  // in the order they came
    size_t frames;                     // frames found
    size_t failed;                     // frames whose check failed (not repaired)
    size_t repaired_left_out;          // repaired beacons not asked for (--verdict ok)
    size_t combined_left_out;          // combined beacons not asked for (--verdict ok)
    bool current;                      // the sheet last written shows every frame counted so far
    bool stopped;          // a stop signal ended a drawing; the sheet is not drawn again
    limits_config limits;  // under --limits: the file, and the judge of the beacons kept
    limits_judge judge;
};

// Sets the sheet up before the capture is opened: the panels (the default
// sheet, or one panel per field of --fields), gnuplot found on PATH and the
// terminals it has. Returns EXIT_OK, EXIT_USAGE for an unknown field, or
// EXIT_RUNTIME when there is no gnuplot or it cannot list its terminals; the
// message is printed. A limits file that cannot be read is a usage error.
int32_t plot_prepare(plot_sheet *sheet, const plot_request *req);

// Settles the output once the capture is open: refuses the capture itself
// (it is never written to) and anything but a regular file (a device is
// never replaced), and picks the terminal for the output's extension.
// Returns EXIT_OK, or EXIT_USAGE with the message printed, which for a
// format this gnuplot cannot write names those it can.
int32_t plot_check_output(plot_sheet *sheet, int capture_fd);

// One frame found, as the sheet takes it.
struct plot_frame {
    int64_t offset;  // of its opening flag in the capture
    frame_verdict verdict;
    const beacon_record *beacon;  // decoded; null unless it is a complete beacon
    const char *callsign;         // terminated, without padding blanks
    const uint8_t *payload;       // of a beacon, for the limits judge
    int32_t payload_len;
};

// Counts the frame for the title and keeps a beacon's CurrentTime and
// values when its check sequence matched, or it was repaired and --repair
// was asked for; other frames are not drawn.
void plot_add_frame(plot_sheet *sheet, const plot_frame *frame);

// In follow mode, redraws the sheet when beacons came in since the last
// drawing. SIGINT or SIGTERM during a drawing ends it (gnuplot stopped, its
// file removed, the old sheet kept). Returns EXIT_OK, or EXIT_RUNTIME with
// the message printed.
int32_t plot_redraw(plot_sheet *sheet);

// Draws what has not been drawn yet, after the capture was read with the
// given status, and returns the status to leave with: EXIT_RUNTIME as well
// when no beacon could be plotted, gnuplot failed, its drawing came out
// incomplete, or a stop ended a drawing (after which none is made). A stop
// signal that would have ended the program ends it once the drawing's file
// is removed.
int32_t plot_finish(plot_sheet *sheet, int32_t status);

// Reads an ISO 8601 UTC time, "2025-12-15T12:00:00Z" (the seconds, the Z,
// and the time of day may be left off; a blank may stand for the T) into
// seconds since 1970. Returns 0, or -1 for any other text.
int32_t plot_parse_time(const char *text, int64_t *t);

// The same for the end of a window: a date alone stands for the last second
// of that day.
int32_t plot_parse_end_time(const char *text, int64_t *t);

// A gnuplot string literal that shows text and cannot be anything else: in
// single quotes (which gnuplot does not expand), a quote doubled, control
// bytes and bytes that are not well-formed UTF-8 (or U+FFFE, U+FFFF) shown as
// U+FFFD, the replacement character, and "]]>" kept from ending XML text, so
// that any text gives a well-formed SVG sheet.
std::string gnuplot_quote(const char *text);
