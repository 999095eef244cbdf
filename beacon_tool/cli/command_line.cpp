// beacon_tool's command line: the usage and help texts, and the parser that
// turns the arguments into the options of one run.
#include "cli/command_line.h"

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "plot/sheet.h"

namespace {

// Turns the argument vector into a filled tool_options, or prints a text and returns the exit
// status that settles the run. parse_command_line sets the defaults, finds the command word and
// hands the rest to parse_options, which passes each result of getopt_long to take_option. The
// steps return KEEP_GOING or a final status, and a final status goes straight back up to the
// caller. The rules on which options fit together run after the last argument is read, so they see
// the complete set. The helpers read getopt's globals optarg, optopt and optind, so they must run
// before the next getopt_long call.
constexpr char TOOL_VERSION[] = "beacon_tool 1.0.0";
// Stands in when no capture is named. parse_options puts it into opt->capture, and
// check_check_options puts it into opt->captures for check and status. USAGE spells the same name
// out in its text, so the two have to change together.
constexpr char DEFAULT_CAPTURE[] = "raw_beacon_data.bin";

// Printed whole in two cases: on standard output for --help in the command's place, and on
// standard error for a usage error made before a command is known. Once a command is known,
// help_of picks that command's own text instead.
constexpr char USAGE[] =
    "usage: beacon_tool COMMAND [options] [CAPTURE]\n"
    "       beacon_tool --help | --version\n"
    "\n"
    "Commands:\n"
    "  frames     one record per frame found, bad ones included\n"
    "  telemetry  one record per telemetry beacon, every field converted\n"
    "  kiss       every frame whose check sequence matches, as a KISS data frame\n"
    "  plot       a quick-look sheet of the beacons' telemetry, drawn by gnuplot\n"
    "  summary    how the pass went: frames and verdicts, beacons, ranges of values\n"
    "  archive    store captures' frames and telemetry in an archive: a file or a server\n"
    "  check      judge beacons against a limits file; exit status 0/1/2 green/yellow/red\n"
    "  status     how the satellite is now: its latest beacon, field by field\n"
    "\n"
    "Options:\n"
    "  --format jsonl|csv  record format of frames and telemetry (default jsonl);\n"
    "                      telemetry: influx too; summary: text or jsonl (default\n"
    "                      text); status: prometheus too\n"
    "  -o FILE             write to FILE instead of standard output\n"
    "  --follow            keep reading a capture that is still growing; stop with\n"
    "                      Ctrl-C (SIGINT) or SIGTERM. When a new file takes its\n"
    "                      name, the old one is read until it has been quiet for\n"
    "                      3 s, then the new one from its start\n"
    "  --fields LIST       plot: telemetry fields to draw, comma separated\n"
    "  --from TIME         plot: beacons from TIME on (ISO 8601 UTC)\n"
    "  --to TIME           plot: beacons up to TIME (ISO 8601 UTC)\n"
    "  --repair            give back frames that one flipped bit ruined\n"
    "  --combine           frames, telemetry: captures of several stations as one\n"
    "                      pass, damaged copies of a frame combined\n"
    "  --db FILE           archive: the archive (default archive.sqlite), or a\n"
    "                      PostgreSQL server's postgresql://USER@HOST/DBNAME;\n"
    "                      telemetry and plot: read the beacons from it instead of a\n"
    "                      capture\n"
    "  --limits FILE       the limits file (TOML): check, telemetry, summary, status,\n"
    "                      plot\n"
    "  --now TIME          status: the time ages are measured to (ISO 8601 UTC)\n"
    "  --station NAME      archive: the receiving station; reading an archive: only\n"
    "                      what this station heard (repeatable)\n"
    "  --help              this text, or a command's own with COMMAND --help\n"
    "  --version           the tool's version\n"
    "\n"
    "CAPTURE defaults to raw_beacon_data.bin; - reads standard input.\n"
    "Exit status: 0 done, 1 a file could not be read or written, 2 usage error.\n";

// The first blank line of a command's help has a meaning to the code: usage_error prints only what
// stands before it. A usage form that should appear with every usage error has to stand above that
// line, while --help prints the whole text.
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
    "significant bit first, from the opening flag; empty where none was) and\n"
    "repair_rejected, why a repaired beacon that disagreed with the pass was not\n"
    "kept (null where none was). Frames that one flipped bit in a flag or start\n"
    "pattern hid are found and repaired too.\n"
    "\n"
    "beacon_tool frames --combine [--format jsonl|csv] [-o FILE] CAPTURE CAPTURE...\n"
    "takes the captures as one pass heard by several stations. Each frame is\n"
    "reported once, at the offset of its first copy in the first capture that\n"
    "holds one, with the best verdict its copies give: ok, then combined (copies\n"
    "that failed their check at every station, combined into a frame that passes),\n"
    "then repaired, else crc_mismatch. Records are those of --repair and end in\n"
    "copy_captures and copy_offsets: each copy's capture (0 for the first given)\n"
    "and offset. Frames rejected on length are left out.\n";

// All three usage forms stand above the first blank line, so a usage error shows all of them. The
// forms exclude each other in the parser as well: check_combine_options refuses --combine with
// --db, and check_archive_options refuses a capture with --db.
constexpr char TELEMETRY_HELP[] =
    "usage: beacon_tool telemetry [--format jsonl|csv|influx] [-o FILE] [--follow]\n"
    "                             [--repair] [--station NAME] [--limits FILE] [CAPTURE]\n"
    "       beacon_tool telemetry --combine [--format jsonl|csv] [-o FILE]\n"
    "                             CAPTURE CAPTURE...\n"
    "       beacon_tool telemetry --db FILE [--from TIME] [--to TIME]\n"
    "                             [--station NAME] [--limits FILE]\n"
    "                             [--format jsonl|csv|influx] [-o FILE]\n"
    "\n"
    "One record per telemetry beacon (command ID 0x7777, at least 185 payload\n"
    "bytes), bad check sequences included: offset, verdict, callsign, then every\n"
    "beacon field converted as in beacon.txt and named group_column_unit, e.g.\n"
    "eps_v_bat_v, eps_i_bat_ma, com_last_rssi_dbm. cdh_current_time is ISO 8601\n"
    "UTC; flags are booleans; the Header texts are strings. With --repair, repaired\n"
    "beacons too (verdict repaired), and every record ends in repaired_bits and\n"
    "repair_rejected, as in frames.\n"
    "\n"
    "--format influx writes the InfluxDB line protocol instead, for a time-series\n"
    "database (its /write with precision=s): one line per beacon whose check\n"
    "sequence matched (or that was repaired), measurement beacon, tags callsign,\n"
    "station (--station NAME, reading a capture) and verdict=repaired, every field\n"
    "but cdh_current_time as a field, and cdh_current_time in seconds as the\n"
    "timestamp. Control bytes in texts are written as '.'.\n"
    "\n"
    "--limits FILE (jsonl and csv) judges the beacons that passed their check in\n"
    "the order they come (with --db, CurrentTime order) as check does, and ends\n"
    "each record in limits: an object of the fields not green with their state,\n"
    "{\"eps_v_bat_v\":\"red\",\"cdh_boots\":\"yellow\"}, null when all are green or\n"
    "the beacon failed its check; in CSV a last column limits,\n"
    "eps_v_bat_v=red;cdh_boots=yellow, empty when all are green.\n"
    "With --combine, the captures as one pass heard by several stations, as in\n"
    "frames --combine: each beacon once, verdict ok, combined, repaired or\n"
    "crc_mismatch, the records ending in copy_captures and copy_offsets.\n";

// No --format is listed because the output has one form. The option is still read by take_option
// like any other, and parse_options refuses it for kiss once all arguments are in.
constexpr char KISS_HELP[] =
    "usage: beacon_tool kiss [-o FILE] [--follow] [--repair] [CAPTURE]\n"
    "\n"
    "Every frame whose check sequence matches, as a KISS data frame on port 0:\n"
    "FEND, 0x00, the unstuffed frame without its check sequence (FEND and FESC\n"
    "escaped), FEND. The output is binary. With --repair, repaired frames too.\n";

// The parser sets no default for the output file: without -o, opt->output stays null. The window
// of --from and --to is accepted for plot with or without --db, whereas telemetry, summary and
// check get it only with --db.
constexpr char PLOT_HELP[] =
    "usage: beacon_tool plot [-o FILE] [--fields LIST] [--from TIME] [--to TIME]\n"
    "                        [--repair] [--follow] [--limits FILE] [CAPTURE]\n"
    "       beacon_tool plot --db FILE [-o FILE] [--fields LIST] [--from TIME]\n"
    "                        [--to TIME] [--station NAME] [--verdict ok] [--limits FILE]\n"
    "\n"
    "A quick-look sheet of the capture's beacons over their CurrentTime (UTC),\n"
    "drawn by gnuplot (Debian package gnuplot-nox), into FILE (default\n"
    "quicklook.svg). The format follows FILE's extension: .svg, .png or .pdf, as far\n"
    "as this gnuplot writes them. Only beacons whose check sequence matched are\n"
    "drawn (with --repair, repaired ones too, with a marker of their own): a\n"
    "damaged beacon's clock is random. --verdict ok leaves repaired beacons out\n"
    "(the archive holds them). A beacon outside --from/--to (ISO 8601 UTC, e.g.\n"
    "2025-12-15T12:00:00Z; a date alone as --to is the end of that day) is left\n"
    "out. A clock far from the rest (beyond the middle half of all clocks by three\n"
    "times its span and a day) is drawn at the edge of the sheet on its side, as\n"
    "a triangle. The title says what is drawn and what is not: N beacons (K\n"
    "repaired) of M frames, J failed the check, then any far-off clocks, beacons\n"
    "outside the window and repaired beacons not drawn; the span on a second line.\n"
    "\n"
    "The default sheet has four panels: power (eps_v_bat_v on its own axis,\n"
    "eps_v_sa_v), currents (eps_i_bat_ma, eps_i_pcu_ma), temperatures\n"
    "(eps_t_bat_c, eps_t_pru_c, cdh_temp1_c, com_temp_c) and link\n"
    "(com_last_rssi_dbm, com_avg_rssi). --fields eps_v_bat_v,com_temp_c draws one\n"
    "panel per field instead, named as telemetry names them. Lines break where\n"
    "beacons are missing. With more beacons than the sheet has pixel columns, each\n"
    "series is drawn as its envelope: the least and greatest value per column,\n"
    "and each pass (beacons without a gap) as a bar over its range with a dot at\n"
    "its median, so that no pass vanishes. A y axis spans at least 20 steps of\n"
    "its field's converter. --limits FILE (docs/limits.md) draws each panel's\n"
    "yellow and red limits as dashed lines and marks the beacons beyond them.\n"
    "--follow redraws the sheet after each new frame; the new sheet replaces the\n"
    "old one in a single rename. Ctrl-C or SIGTERM ends a drawing under way and\n"
    "keeps the sheet before it.\n";

// The text form is the default because parse_command_line sets opt->text for this command before
// the options are read. No usage form lists --follow, which parse_options refuses for summary.
constexpr char SUMMARY_HELP[] =
    "usage: beacon_tool summary [--format text|jsonl] [-o FILE] [--repair]\n"
    "                           [--limits FILE] [CAPTURE]\n"
    "       beacon_tool summary --db FILE [--from TIME] [--to TIME] [--station NAME]\n"
    "                           [--limits FILE] [--format text|jsonl] [-o FILE]\n"
    "\n"
    "How the pass went, as a short text for people (default) or as one JSON object:\n"
    "  capture            the capture's name\n"
    "  bytes              bytes read\n"
    "  frames             frames found, whatever their verdict\n"
    "  ok                 frames whose check sequence matched\n"
    "  repaired           frames repaired (--repair)\n"
    "  repair_rejected    repaired beacons that the pass refused: crc_mismatch\n"
    "  crc_mismatch       frames whose check sequence failed\n"
    "  bad_length         frames rejected on their length\n"
    "  bytes_discarded    bytes in front of frames that the finder discarded\n"
    "  beacons            telemetry beacons that passed (ok or repaired)\n"
    "  first_beacon_time  earliest CurrentTime of those beacons, ISO 8601 UTC\n"
    "  last_beacon_time   latest CurrentTime of those beacons\n"
    "  rssi_dbm_min       uplink RSSI over the frames that passed, and _max\n"
    "  hferr_khz_min      uplink frequency error over those frames, and _max\n"
    "Then NAME_min and NAME_max over the beacons that passed, named as telemetry\n"
    "names them, of: eps_v_bat_v, eps_i_bat_ma, eps_v_sa_v, eps_t_bat_c,\n"
    "eps_t_pru_c, cdh_temp1_c, com_temp_c. A time or range without a value is\n"
    "null (- in the text). The text shows a range as NAME  MIN to MAX.\n"
    "Then the beacons, each list a member of the object (a line each in the text):\n"
    "  passes             per pass (one callsign's beacons, split where a step is\n"
    "                     over 3 times the usual step between them): station,\n"
    "                     callsign, first_time, last_time, step_s (the usual\n"
    "                     step), expected (the beacons the span holds at that\n"
    "                     step), received\n"
    "  callsigns          per callsign: station, callsign, boots, reboots (rises\n"
    "                     of the boot count), then NAME_last, the latest beacon's\n"
    "                     value of each beacon value above\n"
    "  limits             with --limits: per field that was not green, callsign,\n"
    "                     field, worst (its worst state), yellow and red (beacons\n"
    "                     in that state), judged as check judges them\n"
    "station is null for a capture; with --db each station that heard the window's\n"
    "beacons has its own, what it received of the passes that all of them heard.\n";

// Without --db, opt->db stays null after parsing, so the default archive name given here is not
// filled in by the parser. The 600 seconds of --retry-for are: they repeat the initial value of
// retry_for in parse_command_line and must change with it.
constexpr char ARCHIVE_HELP[] =
    "usage: beacon_tool archive [--db FILE] [--station NAME] [--repair] [--follow]\n"
    "                           [--no-combine] CAPTURE...\n"
    "       beacon_tool archive --redecode [--repair] [--db FILE]\n"
    "       beacon_tool archive --verify [--db FILE]\n"
    "       beacon_tool archive --db URI --import FILE\n"
    "       beacon_tool archive --db URI --follow [--retry-for SECONDS] CAPTURE\n"
    "\n"
    "Decodes each capture as frames and telemetry do and stores it in the SQLite\n"
    "archive FILE (default archive.sqlite, created on first use), one transaction\n"
    "per capture: each distinct frame once, each reception of it, each beacon's\n"
    "telemetry. --station names the receiving station (default: the host name).\n"
    "A capture archived already adds nothing; one that grew adds its new frames.\n"
    "The failed receptions of a capture are combined with those of the other\n"
    "captures that heard the same beacons; a frame they give together is stored\n"
    "with verdict combined (under --follow when the capture ends; --no-combine\n"
    "leaves them apart).\n"
    "--follow archives a growing capture live, committing what came in about once\n"
    "a second and holding no lock while it waits for more. A run that finds the\n"
    "archive locked by another waits up to ten minutes, or until SIGINT or SIGTERM.\n"
    "--redecode rebuilds the beacons from the stored frames and combines every\n"
    "capture again; with --repair it first repairs the failed receptions of\n"
    "captures archived without --repair, each judged against its capture's pass\n"
    "as archive --repair judges it.\n"
    "--import copies the captures of the archive FILE (opened read-only) into\n"
    "--db, each as an upload of it would store it: one archived already adds\n"
    "nothing. --db postgresql://USER@HOST[:PORT]/DBNAME keeps the archive on a\n"
    "PostgreSQL server (password from ~/.pgpass or PGPASSWORD), for every command\n"
    "that takes --db. Following, a server that goes away is tried again after 1 s,\n"
    "then after pauses doubling to 60 s, the capture's place kept; after\n"
    "--retry-for SECONDS (default 600) without it the run ends with status 1.\n"
    "--verify recomputes\n"
    "every stored frame's digest and decodes every beacon again, reports each\n"
    "mismatch and exits with 1 if there is one. One line per capture\n"
    "on standard error: frames added, those that passed and failed their check,\n"
    "those new to the archive and those stored already, and the frames combined.\n"
    "telemetry --db FILE and plot --db FILE read the beacons back, ordered by\n"
    "CurrentTime, within --from and --to (ISO 8601 UTC) when given; summary --db\n"
    "gives the figures of the receptions in that window. --station, repeatable,\n"
    "keeps what those stations heard.\n";

// The bracketed [CAPTURE...] of the first form may be empty: check_check_options then adds
// DEFAULT_CAPTURE to the list. The --follow form shows a single CAPTURE because the same function
// refuses --follow with more than one.
constexpr char CHECK_HELP[] =
    "usage: beacon_tool check --limits FILE [--format text|jsonl] [-o FILE] [--repair]\n"
    "                         [CAPTURE...]\n"
    "       beacon_tool check --limits FILE --follow [--repair] [--format text|jsonl]\n"
    "                         [-o FILE] CAPTURE\n"
    "       beacon_tool check --limits FILE --db FILE [--from TIME] [--to TIME]\n"
    "                         [--station NAME] [--format text|jsonl] [-o FILE]\n"
    "\n"
    "Judges every beacon that passed its check (with --repair, repaired ones too)\n"
    "against the limits file, per callsign in CurrentTime order across all\n"
    "captures, a beacon heard by several stations once, and tells each change of a\n"
    "field's state (green, yellow, red), one line per change:\n"
    "  2025-12-17T10:20:30Z eps_v_bat_v green -> red 7.104 V (red_low\n"
    "  eps_threshold_v_bat3_v = 7.196 V)\n"
    "or with --format jsonl one object per change: time, callsign, field, value,\n"
    "unit, from, to, limit, threshold, verdict. --db reads the archive's beacons,\n"
    "within --from and --to (ISO 8601 UTC) when given; --station, repeatable,\n"
    "keeps what those stations heard.\n"
    "--follow judges a growing capture's beacons in the order they arrive and\n"
    "tells each change as its beacon is read, until Ctrl-C (SIGINT) or SIGTERM.\n"
    "With [stale] after_s in the limits file, the stale-data alarm goes red when\n"
    "bytes keep arriving but no beacon has passed its check for after_s seconds,\n"
    "and green with the next beacon, told on the ground's clock:\n"
    "  2026-01-05T10:02:00Z stale green -> red 120 s (after_s = 120 s)\n"
    "  2026-01-05T10:04:05Z stale red -> green 245 s\n"
    "(a record: field stale, value the seconds without a beacon, unit s).\n"
    "docs/limits.md explains the limits file. Exit status: the worst state any\n"
    "beacon reached (following: since the start, given at the stop; a raised\n"
    "stale alarm counts as red), 0 green, 1 yellow, 2 red; 3 unknown: no beacon\n"
    "to judge, or any error, usage errors included.\n";

// Neither form shows --follow, --from or --to, and the parser refuses all three for status. --now
// is the reverse case: it is accepted for status and refused for every other command.
constexpr char STATUS_HELP[] =
    "usage: beacon_tool status [--limits FILE] [--now TIME]\n"
    "                          [--format text|jsonl|prometheus] [-o FILE] [--repair]\n"
    "                          [CAPTURE...]\n"
    "       beacon_tool status --db FILE [--station NAME] [--limits FILE] [--now TIME]\n"
    "                          [--format text|jsonl|prometheus] [-o FILE]\n"
    "\n"
    "How the satellite is now, from its latest beacon that passed its check (with\n"
    "--repair, repaired ones too) across the captures or the archive (--station,\n"
    "repeatable, keeps what those stations heard): its callsign, the time of that\n"
    "beacon and its age against the ground's clock (or --now TIME, ISO 8601 UTC,\n"
    "for replays), the boot count, the uptime, the reboots seen (rises of the boot\n"
    "count), then the latest value of every field, one line per field, with its\n"
    "unit and, with --limits, its state (green, yellow, red) as the limits file\n"
    "judged the beacons in CurrentTime order. --format jsonl gives per callsign one\n"
    "object of the beacon (callsign, time, age_s, boots, uptime_s, reboots,\n"
    "beacons, verdict), then one per field (callsign, field, value, unit, state,\n"
    "null without --limits).\n"
    "--format prometheus writes the Prometheus text format (0.0.4) for a monitoring\n"
    "system that scrapes a file, every metric a gauge labelled callsign (and\n"
    "station, for --db with one --station): beacon_latest_age_seconds;\n"
    "beacon_last_pass_beacons (distinct, received), _expected_beacons, _frames\n"
    "(every frame read between the pass's first and last beacon; from the archive,\n"
    "those of the captures that hold its beacons), _repaired_frames and\n"
    "_failed_frames; with --limits, beacon_limit_state, the worst state of the\n"
    "fields now as a number, 0 green, 1 yellow, 2 red. With no beacon, the metrics\n"
    "are written without samples and the exit status is 1.\n"
    "Exit status: 0 done, 1 a file could not be read or written or no beacon\n"
    "passed its check, 2 usage error.\n";

// The commands: the word that names each and its help text, whose first
// paragraph is its usage.
struct command_entry {
    // Compared whole by command_named, so a command cannot be shortened, unlike the long options,
    // which getopt_long also takes as unambiguous prefixes.
    const char *name;
    // Must be different in each entry and not command::none: entry_of returns the first match, and
    // callers take none to mean that no command is known yet.
    command cmd;
    // Needs a blank line after its usage paragraph. Without one, usage_error finds no end and
    // prints the entire help with each error.
    const char *help;
};
// The one place that ties a command's word, its enumerator and its help together. A new command
// needs an entry here to be recognised at all, and then a decision in format_messages_of,
// take_format and the check functions, whose conditions name commands one by one.
constexpr command_entry COMMANDS[] = {
    {"frames", command::frames, FRAMES_HELP},    {"telemetry", command::telemetry, TELEMETRY_HELP},
    {"kiss", command::kiss, KISS_HELP},          {"plot", command::plot, PLOT_HELP},
    {"summary", command::summary, SUMMARY_HELP}, {"archive", command::archive, ARCHIVE_HELP},
    {"check", command::check, CHECK_HELP},       {"status", command::status, STATUS_HELP},
};

// The entry of a command; null for command::none.
const command_entry *entry_of(command cmd) {
    for (const command_entry &e : COMMANDS) {
        if (e.cmd == cmd) {
            return &e;
        }
    }
    // Reached for command::none, which has no entry. help_of tests for this null, while
    // parse_options dereferences the result directly, but only after establishing that the command
    // is kiss or plot, which both have entries.
    return nullptr;
}

// The command a name stands for; command::none for any other word.
command command_named(const char *name) {
    for (const command_entry &e : COMMANDS) {
        if (strcmp(name, e.name) == 0) {
            return e.cmd;
        }
    }
    // parse_command_line turns this into a usage error, and looks at the word's first character to
    // tell a misplaced option from an unknown command.
    return command::none;
}

// The help text of a command, or the tool's usage before a command is known.
const char *help_of(command cmd) {
    const command_entry *e = entry_of(cmd);
    return e != nullptr ? e->help : USAGE;
}

// Reports a usage error with the usage of the command it was made in (the
// tool's whole usage before a command is known); the caller exits with 2.
int32_t usage_error(command cmd, const char *what, const char *arg) {
    const char *usage = help_of(cmd);
    // USAGE has a blank line too, right after its two usage lines. The search is skipped for
    // command::none so that the list of commands, which is what the user needs then, is not cut
    // off.
    const char *paragraph_end = cmd == command::none ? nullptr : strstr(usage, "\n\n");
    // The + 1 keeps the newline that ends the paragraph and drops the one that makes the blank
    // line. For a help starting "usage: A\n\nText", the blank line is found at offset 8, so 9
    // bytes are printed: the 8 characters and one newline. The cast to int is needed because the
    // precision of %.*s is an int.
    int length = paragraph_end != nullptr ? static_cast<int>(paragraph_end - usage) + 1
                                          : static_cast<int>(strlen(usage));
    // what and arg are printed with nothing between them, so the caller puts the blank or the
    // colon into one of the two. That lets the option come first, as in "--station" and " names
    // one station when archiving", or last, as in "unknown option: " and "-x". arg must be a
    // string, empty when there is nothing to add.
    fprintf(stderr, "beacon_tool: %s%s\n\n%.*s", what, arg, length, usage);
    return EXIT_USAGE;
}

// Takes the format name; false for a name that is no format.
bool parse_format(const char *name, out_format *format) {
    // The output is written only on a match, so an unknown name leaves the format as it was.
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

// Takes the format name of --format for the command: jsonl or csv for the
// records, influx besides for telemetry, text or jsonl for a summary,
// prometheus besides for status. False
// for a name that is no format.
bool take_format(const char *name, tool_options *opt) {
    // Tested before the general rule because parse_format does not know influx. For any other
    // command the name falls through and is refused as an unknown format.
    if (opt->cmd == command::telemetry && strcmp(name, "influx") == 0) {
        opt->format = out_format::influx;
        return true;
    }
    if (opt->cmd == command::status && strcmp(name, "prometheus") == 0) {
        opt->format = out_format::prometheus;
        // parse_command_line has set text for status by default, so it has to be cleared here,
        // otherwise both text and prometheus would be selected.
        opt->text = false;
        return true;
    }
    // frames and telemetry get jsonl or csv here. kiss, plot and archive come this way too: a
    // valid name is accepted for the moment and sets format_given, by which parse_options and
    // check_archive_options later refuse the option itself.
    if (opt->cmd != command::summary && opt->cmd != command::check && opt->cmd != command::status) {
        return parse_format(name, &opt->format);
    }
    if (strcmp(name, "text") == 0 || strcmp(name, "jsonl") == 0) {
        // Only two names reach this line, so the first letter is enough: "text" gives true and
        // "jsonl" gives false. A third name starting with t would break this.
        opt->text = name[0] == 't';
        // Written for text as well as for jsonl, so that in "--format prometheus --format text"
        // the later option fully replaces the earlier one.
        opt->format = out_format::jsonl;
        return true;
    }
    return false;
}

// The options after a command. Each long option has an identity of its own,
// above every character, so that a message can tell "-o" from "--output".
enum option_id : int {
    // Starting at 256 keeps these values clear of the letters of short options and of the 1 that
    // stands for a plain argument. typed_option relies on this being the lowest of them: an id
    // from 1 to 255 is a short option. New options therefore go after it.
    OPT_HELP = 256,
    OPT_VERSION,
    OPT_FOLLOW,
    OPT_OUTPUT,
    OPT_FORMAT,
    OPT_REPAIR,
    OPT_FIELDS,
    OPT_FROM,
    OPT_TO,
    OPT_DB,
    OPT_STATION,
    OPT_REDECODE,
    OPT_LIMITS,
    OPT_VERIFY,
    OPT_IMPORT,
    OPT_RETRY_FOR,
    OPT_NOW,
    OPT_COMBINE,
    OPT_VERDICT,
    OPT_NO_COMBINE,
};
// "-": arguments that are no options come back in order, wherever they
// stand, so a second capture is refused where it appears; ":": a missing
// value comes back as ':' and getopt_long prints nothing of its own.
constexpr char SHORT_OPTIONS[] = "-:ho:";
// The null third field makes getopt_long return the fourth, the option_id, which take_option
// switches on. An option added here without a case there would end up in its default branch and be
// reported as unknown. The all-zero entry ends the table and must stay last.
constexpr struct option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, OPT_HELP},
    {"version", no_argument, nullptr, OPT_VERSION},
    {"follow", no_argument, nullptr, OPT_FOLLOW},
    {"output", required_argument, nullptr, OPT_OUTPUT},
    {"format", required_argument, nullptr, OPT_FORMAT},
    {"repair", no_argument, nullptr, OPT_REPAIR},
    {"fields", required_argument, nullptr, OPT_FIELDS},
    {"from", required_argument, nullptr, OPT_FROM},
    {"to", required_argument, nullptr, OPT_TO},
    {"db", required_argument, nullptr, OPT_DB},
    {"station", required_argument, nullptr, OPT_STATION},
    {"redecode", no_argument, nullptr, OPT_REDECODE},
    {"limits", required_argument, nullptr, OPT_LIMITS},
    {"verify", no_argument, nullptr, OPT_VERIFY},
    {"import", required_argument, nullptr, OPT_IMPORT},
    {"retry-for", required_argument, nullptr, OPT_RETRY_FOR},
    {"now", required_argument, nullptr, OPT_NOW},
    {"combine", no_argument, nullptr, OPT_COMBINE},
    {"verdict", required_argument, nullptr, OPT_VERDICT},
    {"no-combine", no_argument, nullptr, OPT_NO_COMBINE},
    {nullptr, 0, nullptr, 0},
};

// Room for a short option as typed: "-o" and its terminator.
constexpr size_t SHORT_FORM_SIZE = 3;

// The option getopt_long has just dealt with, as the user typed it, for
// messages: a short one by its letter, written into short_form
// (SHORT_FORM_SIZE bytes); a long one as its argument stands ("--output="
// included), or the argument before a value that came apart.
const char *typed_option(int id, char **args, const char *value, char *short_form) {
    // getopt_long leaves optopt at 0 for a long option it does not know, hence the test for more
    // than 0. A short option is rebuilt from its letter because it may stand in a cluster: in
    // "-xo" the unknown option is x, and the argument as a whole would be the wrong thing to show.
    if (id > 0 && id < OPT_HELP) {
        short_form[0] = '-';
        short_form[1] = static_cast<char>(id);
        short_form[2] = '\0';
        return short_form;
    }
    // optind already points past the option and its value. For "--db" followed by an empty
    // argument, the value is the argument at optind - 1, the pointers are equal, and the option is
    // one further back. For "--db=", the value points into the middle of the argument, the
    // pointers differ, and "--db=" itself is returned. Comparing addresses rather than text is
    // what tells the two apart.
    const char *arg = args[optind - 1];
    return value == arg ? args[optind - 2] : arg;
}

// Takes the capture named by an argument that is no option; a second one is
// a usage error, except for archive and check, which take any number. Returns KEEP_GOING to
// go on, or the exit status.
int32_t take_capture(const char *arg, tool_options *opt) {
    // opt->combine is read as it stands at this moment. In "frames a --combine b c", a goes into
    // opt->capture because --combine has not been seen yet, while b and c go into the list;
    // check_combine_options puts them together afterwards.
    if (opt->cmd == command::archive || opt->cmd == command::check || opt->cmd == command::status ||
        opt->combine) {
        // Only the pointer into argv is kept, in the order given. That order matters for
        // --combine, where the first capture also becomes opt->capture.
        opt->captures.push_back(arg);
        return KEEP_GOING;
    }
    if (opt->capture != nullptr) {
        return usage_error(opt->cmd, "more than one capture given: ", arg);
    }
    opt->capture = arg;
    return KEEP_GOING;
}

// The formats of --format that a command takes, for its usage errors: the
// message of a missing name, then of an unknown one.
struct format_messages {
    // Ends in a colon and a blank because usage_error appends the option as typed, for example
    // "-o" or "--format".
    const char *missing;
    // Ends the same way, but what gets appended is the name that take_format refused.
    const char *unknown;
};
// Has to agree with take_format on which names each command accepts, since the messages list them
// and nothing ties the two together. Commands that refuse --format altogether share the default
// messages, which they can still reach, because the refusal comes only after all arguments are
// read.
format_messages format_messages_of(command cmd) {
    switch (cmd) {
        case command::summary:
        case command::check:
            return {"option needs text or jsonl: ", "unknown format (text or jsonl): "};
        case command::status:
            return {"option needs text, jsonl or prometheus: ",
                    "unknown format (text, jsonl or prometheus): "};
        case command::telemetry:
            return {"option needs jsonl, csv or influx: ",
                    "unknown format (jsonl, csv or influx): "};
        default:
            return {"option needs jsonl or csv: ", "unknown format (jsonl or csv): "};
    }
}

// What a usage error says of an option given without its value.
const char *missing_value_message(int id, command cmd) {
    // id is optopt as getopt_long left it with the ':' result: the letter of a short option or the
    // option_id of a long one.
    switch (id) {
        case OPT_FORMAT:
            // The command is always known by now, since options are parsed only after it, so the
            // message can list just the formats that this command takes.
            return format_messages_of(cmd).missing;
        case OPT_FIELDS:
            return "option needs a list of telemetry fields: ";
        case OPT_FROM:
        case OPT_TO:
        case OPT_NOW:
            return "option needs a time (ISO 8601 UTC, e.g. 2025-12-15T12:00:00Z): ";
        case OPT_STATION:
            return "option needs a station name: ";
        default:
            return "option needs a file name: ";
    }
}

// A file name given to option c into *name: KEEP_GOING, or the usage
// status for an empty one, which names no file.
int32_t take_file_name(int c, char **args, tool_options *opt, const char **name) {
    // optarg cannot be null here, because the options that lead here all require a value and a
    // missing one arrives as ':' instead. An empty value is still possible, as in "--db=" or -o
    // followed by an empty argument. On success *name points into argv and nothing is copied; a
    // repeated option replaces the earlier name.
    if (optarg[0] == '\0') {
        char short_form[SHORT_FORM_SIZE];
        return usage_error(opt->cmd,
                           "option needs a file name: ", typed_option(c, args, optarg, short_form));
    }
    *name = optarg;
    return KEEP_GOING;
}

// The archive's options: --db, --station, --redecode, --verify and
// --no-combine, --import and --retry-for. Returns KEEP_GOING, or the usage
// status.
int32_t take_archive_option(int c, char **args, tool_options *opt) {
    switch (c) {
        case OPT_DB:
            return take_file_name(c, args, opt, &opt->db);
        case OPT_IMPORT:
            return take_file_name(c, args, opt, &opt->import);
        case OPT_RETRY_FOR: {
            char *end = nullptr;
            long long seconds = strtoll(optarg, &end, 10);
            // Three kinds of input are refused: no digits at all (end has not moved), text after
            // the number ("10s" stops at the s), and values outside 0 to 1000000000. A number too
            // large for long long needs no errno test, because strtoll then returns the largest or
            // smallest value of the type, and both lie outside the range. 0 is accepted.
            if (end == optarg || *end != '\0' || seconds < 0 || seconds > 1000000000) {
                return usage_error(opt->cmd, "--retry-for takes whole seconds: ", optarg);
            }
            opt->retry_for = seconds;
            return KEEP_GOING;
        }
        case OPT_STATION:
            // The name is kept twice: station holds the last one given, stations holds all of them
            // in order. check_station tests station for null to see whether the option was given,
            // and counts stations to refuse a second one when archiving.
            opt->station = optarg;
            opt->stations.push_back(optarg);
            return KEEP_GOING;
        case OPT_VERIFY:
            opt->verify = true;
            return KEEP_GOING;
        case OPT_NO_COMBINE:
            opt->no_combine = true;
            return KEEP_GOING;
        // Stands for OPT_REDECODE, the one id left of those that take_option forwards here. An
        // archive option added to that list needs its own case above, or it would switch on
        // redecode.
        default:
            opt->redecode = true;
            return KEEP_GOING;
    }
}

// --station where it does not apply: it names the station of archive and
// of telemetry's line protocol feed from a capture, and the stations whose
// receptions are read from an archive. Returns KEEP_GOING, or the usage
// status.
int32_t check_station(const tool_options *opt) {
    bool archive = opt->cmd == command::archive;
    // The same --db means opposite things: archive writes to it, and other commands read from it.
    // Everything about reading is therefore tied to db being set and the command not being
    // archive.
    bool reads_archive = opt->db != nullptr && !archive;
    bool feed = opt->cmd == command::telemetry && opt->format == out_format::influx;
    if (archive && opt->stations.size() > 1) {
        return usage_error(opt->cmd, "--station", " names one station when archiving");
    }
    // Passes when the option is absent or has a use. "plot --station A pass.bin" gets through this
    // test only if --db is given, and "telemetry --station A pass.bin" only with --format influx.
    if (opt->station == nullptr || archive || reads_archive || feed) {
        return KEEP_GOING;
    }
    return usage_error(opt->cmd, "--station",
                       opt->cmd == command::telemetry
                           ? " applies to archive, to reading an archive and to telemetry "
                             "--format influx only"
                           : " applies to archive and to reading an archive only");
}

// The archive's options given where they do not apply, and what archive
// cannot take. Returns KEEP_GOING, or the usage status.
int32_t check_archive_options(const tool_options *opt) {
    command cmd = opt->cmd;
    bool archive = cmd == command::archive;
    bool reads_archive = opt->db != nullptr && !archive;
    // Leaves frames and kiss as the commands that cannot take --db. A command that learns to read
    // an archive has to be added to this condition and to the message.
    if (reads_archive && cmd != command::telemetry && cmd != command::plot &&
        cmd != command::summary && cmd != command::check && cmd != command::status) {
        return usage_error(cmd, "--db",
                           " applies to archive, telemetry, plot, summary, check and status only");
    }
    if (int32_t settled = check_station(opt); settled != KEEP_GOING) {
        return settled;
    }
    // The options share one refusal. If several were given, the message names the first in the
    // order redecode, verify, no-combine, import, not the first that was typed.
    if (!archive && (opt->redecode || opt->verify || opt->no_combine || opt->import != nullptr)) {
        return usage_error(cmd,
                           opt->redecode     ? "--redecode"
                           : opt->verify     ? "--verify"
                           : opt->no_combine ? "--no-combine"
                                             : "--import",
                           " applies to archive only");
    }
    // Finds a capture that the user named, wherever take_capture stored it: in opt->capture for
    // most commands, in the list for check and status. It works only because defaults are not in
    // yet: check_check_options adds one only without --db, and parse_options fills opt->capture
    // after this function has returned.
    const char *capture =
        opt->capture != nullptr ? opt->capture
        : (cmd == command::check || cmd == command::status) && !opt->captures.empty()
            ? opt->captures[0]
            : nullptr;
    // Reading an archive leaves nothing to follow or repair, so these are refused rather than
    // ignored. If several apply, a named capture is reported first, then --follow, then --repair.
    if (reads_archive && (capture != nullptr || opt->follow || opt->repair)) {
        return usage_error(cmd, "with --db, the beacons come from the archive: ",
                           capture != nullptr ? capture
                           : opt->follow      ? "--follow"
                                              : "--repair");
    }
    // --redecode, --verify and --import get their data from an archive, so they may stand without
    // a capture. For a plain upload an empty list is an error here, not a reason to use
    // DEFAULT_CAPTURE.
    if (archive && opt->captures.empty() && !opt->redecode && !opt->verify &&
        opt->import == nullptr) {
        return usage_error(cmd, "archive needs at least one capture", "");
    }
    // format_given is needed because opt->format already holds jsonl by default, so its value
    // cannot show whether the user gave the option.
    if (archive && (opt->format_given || opt->output != nullptr)) {
        return usage_error(cmd, opt->format_given ? "--format" : "-o",
                           " does not apply to archive; the archive is --db");
    }
    return KEEP_GOING;
}

// What check and status need, and where --limits and --now apply. Returns
// KEEP_GOING, or the usage status.
int32_t check_check_options(tool_options *opt) {
    command cmd = opt->cmd;
    bool check = cmd == command::check;
    bool takes_limits = check || cmd == command::telemetry || cmd == command::status ||
                        cmd == command::plot || cmd == command::summary;
    if (!takes_limits && opt->limits != nullptr) {
        return usage_error(cmd, "--limits",
                           " applies to check, telemetry, summary, status and plot only");
    }
    // influx can be set only for telemetry, so this concerns that command alone. Testing after the
    // parse catches both orders of the two options.
    if (opt->limits != nullptr && opt->format == out_format::influx) {
        return usage_error(cmd, "--limits", " does not apply to --format influx");
    }
    if (cmd != command::status && opt->now != NO_NOW) {
        return usage_error(cmd, "--now", " applies to status only");
    }
    if (check && opt->limits == nullptr) {
        return usage_error(cmd, "check needs --limits FILE", "");
    }
    // check and status collect their captures in the list, so the default has to go there and not
    // only into opt->capture. With --db the list is left empty, because check_archive_options
    // would take an added default for a capture the user had named.
    if ((check || cmd == command::status) && opt->captures.empty() && opt->db == nullptr) {
        opt->captures.push_back(DEFAULT_CAPTURE);
    }
    // Must come after the default is added only in the sense that one default capture is fine:
    // "check --limits l.toml --follow" ends up with a list of one and passes, while two named
    // captures are refused.
    if (check && opt->follow && opt->captures.size() > 1) {
        return usage_error(cmd, "--follow", " follows one capture");
    }
    if (cmd == command::status && opt->follow) {
        return usage_error(cmd, "--follow does not apply to ", "status");
    }
    return KEEP_GOING;
}

// What --combine needs and cannot take. A capture named before --combine
// was taken as the only one and goes first. Returns KEEP_GOING, or the
// usage status.
int32_t check_combine_options(tool_options *opt) {
    if (!opt->combine) {
        return KEEP_GOING;
    }
    if (opt->cmd != command::frames && opt->cmd != command::telemetry) {
        return usage_error(opt->cmd, "--combine", " applies to frames and telemetry only");
    }
    // opt->capture holds at most one name, since take_capture refuses a second one for as long as
    // --combine has not been seen. "frames a --combine b c" arrives as capture a and list b, c,
    // and becomes a, b, c. The order typed is kept, which matters because the output counts
    // captures from 0 in the order given.
    if (opt->capture != nullptr) {
        opt->captures.insert(opt->captures.begin(), opt->capture);
    }
    if (opt->follow || opt->db != nullptr || opt->format == out_format::influx ||
        opt->limits != nullptr) {
        return usage_error(opt->cmd, "--combine does not apply with ",
                           opt->follow                         ? "--follow"
                           : opt->db != nullptr                ? "--db"
                           : opt->format == out_format::influx ? "--format influx"
                                                               : "--limits");
    }
    // Counted after the insertion above, so "a --combine b" is enough. A capture named before
    // --combine would otherwise be missed.
    if (opt->captures.size() < 2) {
        return usage_error(opt->cmd, "--combine needs two captures or more", "");
    }
    // Sets the single capture field too, so that the default in parse_options does not put
    // DEFAULT_CAPTURE there.
    opt->capture = opt->captures[0];
    return KEEP_GOING;
}

// Acts on what getopt_long returned for one argument. Returns KEEP_GOING,
// or the exit status when the arguments are settled (help or version
// printed, or a usage error).
int32_t take_option(int c, char **args, tool_options *opt) {
    // typed_option may return a pointer to this buffer, so it has to live until usage_error has
    // printed the message, which happens before this function returns.
    char short_form[SHORT_FORM_SIZE];
    switch (c) {
        // The leading "-" of SHORT_OPTIONS makes getopt_long return 1 for an argument that is no
        // option, with the argument in optarg. A lone "-" arrives this way too.
        case 1:
            return take_capture(optarg, opt);
        // Acts as soon as it is met, so what follows is not looked at. A faulty option standing
        // before it is still reported first: "plot --from x --help" ends in the usage error if x
        // is no time.
        case 'h':
        case OPT_HELP:
            fputs(help_of(opt->cmd), stdout);
            return EXIT_OK;
        case OPT_VERSION:
            printf("%s\n", TOOL_VERSION);
            return EXIT_OK;
        case OPT_FOLLOW:
            opt->follow = true;
            return KEEP_GOING;
        case OPT_REPAIR:
            opt->repair = true;
            return KEEP_GOING;
        // Combining always includes repair, so both flags are set. From here on take_capture
        // collects names in the list instead of refusing a second one.
        case OPT_COMBINE:
            opt->combine = true;
            opt->repair = true;
            return KEEP_GOING;
        case OPT_FIELDS:
            // Kept as typed. The names in the list are not looked at here, so a wrong one is not a
            // usage error of this parser.
            opt->fields = optarg;
            return KEEP_GOING;
        case OPT_FROM:
        case OPT_TO:
            // The two ends use different parsers because a date without a time means different
            // moments: as --to it stands for the end of that day, so that the day itself is inside
            // the window. Both return 0 for success.
            if ((c == OPT_FROM ? plot_parse_time(optarg, &opt->from)
                               : plot_parse_end_time(optarg, &opt->to)) != 0) {
                return usage_error(
                    opt->cmd, "not a time (ISO 8601 UTC, e.g. 2025-12-15T12:00:00Z): ", optarg);
            }
            return KEEP_GOING;
        case OPT_NOW:
            if (plot_parse_time(optarg, &opt->now) != 0) {
                return usage_error(
                    opt->cmd, "not a time (ISO 8601 UTC, e.g. 2025-12-15T12:00:00Z): ", optarg);
            }
            return KEEP_GOING;
        case OPT_DB:
        case OPT_STATION:
        case OPT_REDECODE:
        case OPT_VERIFY:
        case OPT_NO_COMBINE:
        case OPT_IMPORT:
        case OPT_RETRY_FOR:
            return take_archive_option(c, args, opt);
        case 'o':
        case OPT_OUTPUT:
            return take_file_name(c, args, opt, &opt->output);
        case OPT_LIMITS:
            return take_file_name(c, args, opt, &opt->limits);
        case OPT_VERDICT:
            // ok is the only value there is, so it is reduced to a flag. parse_options refuses it
            // for commands other than plot.
            if (strcmp(optarg, "ok") != 0) {
                return usage_error(opt->cmd,
                                   "--verdict takes ok (received beacons only): ", optarg);
            }
            opt->received_only = true;
            return KEEP_GOING;
        case OPT_FORMAT:
            if (!take_format(optarg, opt)) {
                return usage_error(opt->cmd, format_messages_of(opt->cmd).unknown, optarg);
            }
            // Set only once the name has been accepted. It records that the option was used, for
            // the commands that take no format at all.
            opt->format_given = true;
            return KEEP_GOING;
        // The value was due after the last argument, so there is no optarg. Passing null makes
        // typed_option return the argument at optind - 1, which is then the option itself:
        // "--output" for "frames --output", and "-o" from its letter for "frames -o".
        case ':':
            return usage_error(opt->cmd, missing_value_message(optopt, opt->cmd),
                               typed_option(optopt, args, nullptr, short_form));
        // getopt_long returns '?' for an option it does not know, for a prefix that fits several
        // options, and for a value given to an option that takes none, such as "--follow=1".
        default:
            return usage_error(opt->cmd,
                               "unknown option: ", typed_option(optopt, args, nullptr, short_form));
    }
}

// Parses everything after the command with getopt_long, which sees the
// command where a program's name stands: options anywhere, "--opt=value" and
// "--opt value", at most one capture, "--" ending the options. Returns
// KEEP_GOING, or the exit status.
int32_t parse_options(int argc, char **argv, tool_options *opt) {
    // Shifts the vector by one so that the command lies at index 0, which getopt_long skips. For
    // "beacon_tool plot -o x.svg", count is 3, args[0] is "plot" and the scan starts at "-o".
    // optind counts in args, not in argv. It is a global that is not reset here, so this parse is
    // meant to run once per process.
    int count = argc - 1;
    char **args = argv + 1;
    // Messages are printed by usage_error, with the tool's name and the command's usage.
    // getopt_long must not print its own beside them.
    opterr = 0;
    for (int c; (c = getopt_long(count, args, SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1;) {
        if (int32_t settled = take_option(c, args, opt); settled != KEEP_GOING) {
            return settled;
        }
    }
    // After "--" getopt_long returns -1 and leaves optind at the first argument behind it. These
    // are taken as captures even if they start with a dash, so "kiss -- -odd.bin" reads a capture
    // named -odd.bin. Without a "--", optind equals count and the loop does nothing.
    for (int i = optind; i < count; i++) {  // what stands after "--"
        if (int32_t settled = take_capture(args[i], opt); settled != KEEP_GOING) {
            return settled;
        }
    }
    if ((opt->cmd == command::kiss || opt->cmd == command::plot) && opt->format_given) {
        return usage_error(opt->cmd, "--format does not apply to ", entry_of(opt->cmd)->name);
    }
    if (opt->cmd != command::plot && opt->fields != nullptr) {
        return usage_error(opt->cmd, "--fields", " applies to plot only");
    }
    if (opt->cmd != command::plot && opt->received_only) {
        return usage_error(opt->cmd, "--verdict", " applies to plot only");
    }
    if (opt->cmd == command::summary && opt->follow) {
        return usage_error(opt->cmd, "--follow does not apply to ", "summary");
    }
    // Runs before the archive checks, which expect the list of check and status to hold a default
    // only when there is no --db.
    if (int32_t settled = check_check_options(opt); settled != KEEP_GOING) {
        return settled;
    }
    // Comes before check_archive_options so that the message names an option the user typed.
    // --combine switches repair on, and "telemetry --combine --db a.sqlite" would otherwise be
    // refused there on account of --repair.
    if (int32_t settled = check_combine_options(opt); settled != KEEP_GOING) {
        return settled;
    }
    // A window needs plot or an archive to read. telemetry, summary and check read a capture
    // without one, so there --from and --to are refused instead of being ignored.
    bool windowed = opt->cmd == command::plot ||
                    ((opt->cmd == command::telemetry || opt->cmd == command::summary ||
                      opt->cmd == command::check) &&
                     opt->db != nullptr);
    if (!windowed && (opt->from != PLOT_NO_FROM || opt->to != PLOT_NO_TO)) {
        return usage_error(opt->cmd, opt->from != PLOT_NO_FROM ? "--from" : "--to",
                           " applies to plot only");
    }
    // Equal times pass, giving a window of one moment. The comparison also runs when one or both
    // ends were not given, so PLOT_NO_FROM must not be greater than any time that can be given for
    // --to, nor PLOT_NO_TO smaller than any for --from.
    if (opt->from > opt->to) {
        return usage_error(opt->cmd, "--from is later than --to", "");
    }
    if (int32_t settled = check_archive_options(opt); settled != KEEP_GOING) {
        return settled;
    }
    // Has to be the last step, because the checks above read a null capture as "none was named".
    // After it opt->capture is never null on success. For archive, check and status the captures
    // named by the user are in opt->captures, and this field does not repeat them.
    if (opt->capture == nullptr) {  // with --db, the archive is read in the capture's place
        opt->capture = opt->db != nullptr ? opt->db : DEFAULT_CAPTURE;
    }
    return KEEP_GOING;
}
}  // namespace

// Reports a failed file operation by name, with the system's text for error, an errno value that
// the caller passes in. EPIPE stays silent: it means that the reader of the output has gone, as
// when a pipe ends in head, and that needs no message. The status returned is EXIT_RUNTIME all the
// same.
int32_t runtime_error(const char *name, int error) {
    if (error != EPIPE) {
        fprintf(stderr, "beacon_tool: %s: %s\n", name, strerror(error));
    }
    return EXIT_RUNTIME;
}

// Overwrites the whole of *opt first, so earlier contents do not matter. Returns KEEP_GOING when
// the options are ready to use; with any other value, which is the exit status, *opt may be only
// partly filled. The strings in *opt point into argv or to constants of this file, so argv has to
// outlive it.
int32_t parse_command_line(int argc, char **argv, tool_options *opt) {
    *opt = {.cmd = command::none,
            .format = out_format::jsonl,
            .format_given = false,
            .text = false,
            .capture = nullptr,
            .output = nullptr,
            .follow = false,
            .fields = nullptr,
            .repair = false,
            .from = PLOT_NO_FROM,
            .to = PLOT_NO_TO,
            .db = nullptr,
            .station = nullptr,
            .stations = {},
            .redecode = false,
            .verify = false,
            .no_combine = false,
            .import = nullptr,
            .retry_for = 600,
            .captures = {},
            .limits = nullptr,
            .now = NO_NOW,
            .combine = false,
            .received_only = false};
    if (argc < 2) {
        return usage_error(command::none, "no command given", "");
    }
    const char *first = argv[1];
    // Handled by plain comparison because getopt_long starts only behind the command. The options
    // must match in full here, whereas after a command getopt_long also accepts a shortened
    // "--he".
    if (strcmp(first, "--help") == 0 || strcmp(first, "-h") == 0) {
        fputs(USAGE, stdout);
        return EXIT_OK;
    }
    if (strcmp(first, "--version") == 0) {
        printf("%s\n", TOOL_VERSION);
        return EXIT_OK;
    }
    // Stored before any option is read, since take_format, take_capture and the error messages all
    // depend on it.
    opt->cmd = command_named(first);
    if (opt->cmd == command::none) {
        return usage_error(
            command::none,
            first[0] == '-' ? "a command comes first, not an option: " : "unknown command: ",
            first);
    }
    // The default for these three commands, set before parse_options so that a --format given by
    // the user can still change it. Set afterwards, it would undo "--format jsonl".
    opt->text =
        opt->cmd == command::summary || opt->cmd == command::check || opt->cmd == command::status;
    return parse_options(argc, argv, opt);
}
