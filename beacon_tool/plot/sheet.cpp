// beacon_tool plot; see sheet.h.
#include "plot/sheet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <span>
#include <string_view>

#include "plot/plot_gnuplot.h"
#include "records/records.h"

namespace {

// The package to install when gnuplot is missing, named as Debian names it.
constexpr char GNUPLOT_PACKAGE[] = "gnuplot-nox";
// Stands for a byte that a title cannot show: a control byte, or one that
// is no part of well-formed UTF-8.
constexpr char REPLACEMENT_CHARACTER[] = "\uFFFD";
// Goes between the "]]" and ">" of a text, which would end an XML section.
constexpr char WORD_JOINER[] = "\u2060";

// Sheet size in pixels (for PDF, 125 to the inch): one panel, the title line
// above them all, and the panel count beyond which they take two columns.
constexpr int32_t PANEL_WIDTH = 1000;
constexpr int32_t PANEL_HEIGHT = 310;
constexpr int32_t TITLE_HEIGHT = 60;
constexpr size_t ONE_COLUMN_MAX = 4;
// Half the x range around a single beacon, which has no span of its own.
constexpr int64_t LONE_BEACON_MARGIN_S = 60;
// The plot area of a panel in pixel columns: its width less the margins.
// More beacons than this make a series an envelope.
constexpr size_t PLOT_AREA_WIDTH = 832;
// Pixel columns per repaired marker of an envelope, so that markers can be
// told apart.
constexpr size_t MARKER_SPACING = 8;
// gnuplot's open circle marks a repaired beacon; the series of a panel (at
// most four) take the point types from 1 up.
constexpr int32_t REPAIRED_POINT = 6;
constexpr char REPAIRED_LEGEND[] = "repaired beacon";
// An open diamond marks a beacon combined from several stations' copies.
constexpr int32_t COMBINED_POINT = 12;
constexpr char COMBINED_LEGEND[] = "combined beacon";
// Received beacons, where repaired ones are drawn beside them, take gnuplot's
// filled circle.
constexpr int32_t RECEIVED_POINT = 7;
constexpr char RECEIVED_LEGEND[] = "received beacon";
// A beacon with a far-off clock is drawn at the edge of the sheet, its
// earlier or later end, as an open triangle.
constexpr int32_t FAR_OFF_POINT = 8;
constexpr char FAR_OFF_LEGEND[] = "far-off clock, at the edge";
// Where beacons are drawn as their envelope, each pass is a bar over its
// range with a dot at its median.
constexpr char PASS_LEGEND[] = "pass: range and median";
// Limits drawn under --limits: dashed lines of their state's colour, and a
// beacon beyond one as a filled marker of that colour.
constexpr const char *STATE_COLOURS[] = {"", "#e0a000", "#d00000"};
constexpr int32_t STATE_POINTS[] = {0, 9, 5};  // filled triangle, filled square
constexpr const char *STATE_LIMIT_LEGENDS[] = {"", "yellow limit", "red limit"};
constexpr const char *STATE_BEACON_LEGENDS[] = {"", "beyond a yellow limit", "beyond a red limit"};
// The least span of a y axis, in steps of its fields' converter, so that
// one step of noise is not drawn as a full-height swing.
constexpr double AXIS_MIN_STEPS = 20;
// Below this span the time tics show seconds.
constexpr int64_t SECONDS_TICS_SPAN_S = 600;

// Output formats by file extension, with the gnuplot terminals that write
// each, best first.
struct plot_format {
    const char *extension;
    const char *terminals[2];
};
constexpr plot_format FORMATS[] = {
    {".svg", {"svg", nullptr}}, {".png", {"pngcairo", "png"}}, {".pdf", {"pdfcairo", nullptr}}};

// The offset of a frame in the capture can be drawn too, under the name its
// telemetry record gives it; every other column is a beacon field.
constexpr char OFFSET_NAME[] = "offset";

// A field's name written in the code, refused when compiling if no field
// has it.
consteval const char *field(std::string_view name) {
    return beacon_field_named(name)->name;
}

// The default sheet: what an operator looks at first after a pass.
std::vector<plot_panel> default_panels() {
    return {
        {"Power",
         "solar array voltage (V)",
         "battery voltage (V)",
         {{field("eps_v_bat_v"), "battery (eps_v_bat_v, right axis)", true, -1},
          {field("eps_v_sa_v"), "solar array (eps_v_sa_v)", false, -1}}},
        {"Currents",
         "current (mA)",
         "",
         {{field("eps_i_bat_ma"), "battery (eps_i_bat_ma)", false, -1},
          {field("eps_i_pcu_ma"), "PCU (eps_i_pcu_ma)", false, -1}}},
        {"Temperatures",
         "temperature (°C)",
         "",
         {{field("eps_t_bat_c"), "battery (eps_t_bat_c)", false, -1},
          {field("eps_t_pru_c"), "EPS (eps_t_pru_c)", false, -1},
          {field("cdh_temp1_c"), "CDH (cdh_temp1_c)", false, -1},
          {field("com_temp_c"), "COM (com_temp_c)", false, -1}}},
        {"Link",
         "last uplink RSSI (dBm)",
         "average RSSI (raw)",
         {{field("com_last_rssi_dbm"), "last uplink RSSI (com_last_rssi_dbm)", false, -1},
          {field("com_avg_rssi"), "average RSSI (com_avg_rssi, right axis)", true, -1}}},
    };
}

// Where a field's values stand in a beacon's values: its column in the data
// block, after the time; the column count when it has none yet.
size_t column_of(const plot_sheet *sheet, const std::string &name) {
    auto at = std::find_if(sheet->columns.begin(), sheet->columns.end(),
                           [&](const plot_column &c) { return c.name == name; });
    return static_cast<size_t>(at - sheet->columns.begin());
}

// Numbers and flags can be drawn; texts (the Header texts) and times cannot.
bool is_plottable(const beacon_field *f) {
    beacon_value_kind kind = beacon_field_kind(f);
    return kind == beacon_value_kind::flag || kind == beacon_value_kind::integer ||
           kind == beacon_value_kind::real;
}

// The column of that name: the offset, or a beacon field that can be drawn.
// False when there is none.
bool find_column(const std::string &name, plot_column *column) {
    if (name == OFFSET_NAME) {
        *column = {name, nullptr};
        return true;
    }
    for (const beacon_field &f : BEACON_FIELDS) {
        if (name == f.name && is_plottable(&f)) {
            *column = {name, &f};
            return true;
        }
    }
    return false;
}

// A column's value on the y axis: the frame's offset, a flag as 0 or 1, an
// integer or a real as it stands.
double value_of(const plot_column &column, const plot_frame *frame) {
    if (column.field == nullptr) {
        return static_cast<double>(frame->offset);
    }
    if (beacon_field_kind(column.field) == beacon_value_kind::real) {
        return beacon_field_real(frame->beacon, column.field);
    }
    return static_cast<double>(beacon_field_integer(frame->beacon, column.field));
}

// The y axis label of a column: its name, with the unit of its field (a
// flag's values 0 or 1, and Celsius with its degree sign).
std::string axis_label_of(const plot_column &column) {
    const beacon_field *f = column.field;
    if (f != nullptr && beacon_field_kind(f) == beacon_value_kind::flag) {
        return column.name + " (0 or 1)";
    }
    if (f == nullptr || f->unit[0] == '\0') {
        return column.name;
    }
    return column.name + " (" + (std::strcmp(f->unit, "C") == 0 ? "°C" : f->unit) + ")";
}

// The names in a comma-separated list, empty ones included so that they
// are reported.
std::vector<std::string> split_list(const char *list) {
    std::vector<std::string> names(1);
    for (const char *p = list; *p != '\0'; p++) {
        if (*p == ',') {
            names.emplace_back();
        } else {
            names.back() += *p;
        }
    }
    return names;
}

// One panel per field of the list, in the order given.
std::vector<plot_panel> field_panels(const char *list) {
    std::vector<plot_panel> panels;
    for (const std::string &name : split_list(list)) {
        panels.push_back({name, "", "", {{name, name, false, -1}}});
    }
    return panels;
}

// Names the unknown field and lists those that can be plotted, in the
// order of the telemetry record, wrapped for a terminal.
void report_unknown_field(const std::string &name) {
    constexpr char LIST_HEAD[] = "fields that can be plotted:";
    constexpr size_t LINE_WIDTH = 78;
    fprintf(stderr, "beacon_tool: plot: unknown telemetry field \"%s\"\n%s", name.c_str(),
            LIST_HEAD);
    size_t column = sizeof LIST_HEAD - 1;
    std::vector<const char *> names = {OFFSET_NAME};
    for (const beacon_field &f : BEACON_FIELDS) {
        if (is_plottable(&f)) {
            names.push_back(f.name);
        }
    }
    for (const char *plottable : names) {
        size_t width = std::strlen(plottable) + 1;
        if (column + width > LINE_WIDTH) {
            fputs("\n ", stderr);
            column = 1;
        }
        fprintf(stderr, " %s", plottable);
        column += width;
    }
    fputc('\n', stderr);
}

// The limits of a field drawn on the sheet: its index in the limits file, or -1.
int32_t limits_of(const plot_sheet *sheet, const beacon_field *f) {
    for (size_t i = 0; f != nullptr && i < sheet->limits.fields.size(); i++) {
        if (&BEACON_FIELDS[static_cast<size_t>(sheet->limits.fields[i].field)] == f) {
            return static_cast<int32_t>(i);
        }
    }
    return -1;
}

// Ties each series to its field's limits, and gives every field that a
// bound names a column of its own, so that the bound is drawn where it stood.
void link_limits(plot_sheet *sheet) {
    for (plot_panel &panel : sheet->panels) {
        for (plot_series &s : panel.series) {
            s.limits = limits_of(sheet, sheet->columns[column_of(sheet, s.field)].field);
            for (const limit_bound &b :
                 s.limits < 0
                     ? std::span<const limit_bound>()
                     : std::span(sheet->limits.fields[static_cast<size_t>(s.limits)].bounds)) {
                const beacon_field *ref =
                    &BEACON_FIELDS[static_cast<size_t>(std::max(b.ref_field, 0))];
                if (b.set && b.ref_field >= 0 &&
                    column_of(sheet, ref->name) == sheet->columns.size()) {
                    sheet->columns.push_back({ref->name, ref});
                }
            }
        }
    }
}

// Holds every series' field against those that can be drawn, labels a panel
// without a y label by its field and unit, and fills the data block's
// columns. Returns EXIT_OK or EXIT_USAGE (message printed).
int32_t check_fields(plot_sheet *sheet) {
    for (plot_panel &panel : sheet->panels) {
        for (const plot_series &s : panel.series) {
            plot_column column;
            if (!find_column(s.field, &column)) {
                report_unknown_field(s.field);
                return EXIT_USAGE;
            }
            if (panel.ylabel.empty()) {
                panel.ylabel = axis_label_of(column);
            }
            if (column_of(sheet, s.field) == sheet->columns.size()) {
                sheet->columns.push_back(column);
            }
        }
    }
    link_limits(sheet);
    return EXIT_OK;
}

// The output's extension, lower case, with its dot; empty when it has none.
std::string extension_of(const std::string &path) {
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
        return "";
    }
    std::string ext = path.substr(dot);
    for (char &c : ext) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return ext;
}

// The best terminal this gnuplot has for a format; null when it has none.
const char *terminal_for(const plot_format &format, const std::string &terminals) {
    for (const char *t : format.terminals) {
        if (t != nullptr && terminals.find(std::string(" ") + t + " ") != std::string::npos) {
            return t;
        }
    }
    return nullptr;
}

// Picks the terminal for the output's extension. Returns EXIT_OK, or
// EXIT_USAGE naming the formats that this gnuplot can write.
int32_t choose_terminal(plot_sheet *sheet) {
    std::string ext = extension_of(sheet->output);
    std::string offered;
    for (const plot_format &format : FORMATS) {
        const char *terminal = terminal_for(format, sheet->terminals);
        if (terminal != nullptr && ext == format.extension) {
            sheet->terminal = terminal;
            return EXIT_OK;
        }
        if (terminal != nullptr) {
            offered += offered.empty() ? "" : ", ";
            offered += format.extension;
        }
    }
    fprintf(stderr, "beacon_tool: plot cannot write %s: the formats this gnuplot offers are %s\n",
            sheet->output.c_str(), offered.empty() ? "none" : offered.c_str());
    return EXIT_USAGE;
}

// The path that a chain of symbolic links ends in, as far as
// MAX_LINK_HOPS links; a relative target counts from its link's directory.
std::string link_target(const char *output) {
    constexpr int32_t MAX_LINK_HOPS = 40;
    std::string path = output;
    for (int32_t hop = 0; hop < MAX_LINK_HOPS; hop++) {
        struct stat st;
        char target[PATH_MAX];
        ssize_t n = 0;
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode) ||
            (n = readlink(path.c_str(), target, sizeof target)) <= 0 ||
            static_cast<size_t>(n) == sizeof target) {
            break;
        }
        size_t slash = path.rfind('/');
        std::string dir =
            target[0] == '/' || slash == std::string::npos ? "" : path.substr(0, slash + 1);
        path = dir + std::string(target, static_cast<size_t>(n));
    }
    return path;
}

// A symbolic link as output is written through, to the file it names,
// rather than replaced, as a file opened for writing would be: the sheet is
// drawn beside the link's target and renamed over it, which makes a
// dangling link's target. An existing target goes by its absolute name.
std::string output_path(const char *output) {
    struct stat st;
    if (lstat(output, &st) != 0 || !S_ISLNK(st.st_mode)) {
        return output;
    }
    std::string target = link_target(output);
    if (char *real = realpath(target.c_str(), nullptr); real != nullptr) {
        target = real;
        free(real);
    }
    return target;
}

// Length of the well-formed UTF-8 sequence at s (no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0 when there is none; its
// character goes to *cp.
int32_t utf8_length(const unsigned char *s, uint32_t *character) {
    int32_t n = 0;
    uint32_t cp = 0;
    uint32_t least = 0;
    if (s[0] >= 0xC2 && s[0] <= 0xDF) {
        n = 2, cp = s[0] & 0x1Fu, least = 0x80;
    } else if (s[0] >= 0xE0 && s[0] <= 0xEF) {
        n = 3, cp = s[0] & 0x0Fu, least = 0x800;
    } else if (s[0] >= 0xF0 && s[0] <= 0xF4) {
        n = 4, cp = s[0] & 0x07u, least = 0x10000;
    } else {
        return 0;
    }
    for (int32_t i = 1; i < n; i++) {
        if ((s[i] & 0xC0) != 0x80) {
            return 0;
        }
        cp = cp << 6 | (s[i] & 0x3Fu);
    }
    bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    *character = cp;
    return cp >= least && cp <= 0x10FFFF && !surrogate ? n : 0;
}

// A number in the data block: the shortest form that reads back, NaN (which
// gnuplot skips) for a missing value.
void append_number(std::string *dst, double value) {
    char text[REAL_TEXT_SIZE];
    format_real(text, value);
    *dst += std::isfinite(value) ? text : "NaN";
}

// A time as "2025-12-15 12:00:00" for the title line.
std::string title_time(int64_t t) {
    char iso[32];
    format_iso_utc(iso, t);
    std::string text = iso;
    std::replace(text.begin(), text.end(), 'T', ' ');
    text.erase(std::remove(text.begin(), text.end(), 'Z'), text.end());
    return text;
}

// "1 beacon", "2 beacons": a count and its noun.
std::string count_of(size_t n, const char *noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// The two lines above the panels, as a gnuplot string expression: the
// capture, what is drawn and what is not; then the time span drawn. Two
// lines, so that the title fits the narrowest sheet in any terminal's font.
std::string title_line(const plot_sheet *sheet, const plot_selection *sel) {
    const std::vector<const plot_beacon *> &b = sel->shown;
    std::string combined =
        sel->combined > 0 ? ", " + std::to_string(sel->combined) + " combined" : "";
    std::string line = std::string(sheet->request.capture) + ": " + count_of(b.size(), "beacon") +
                       " (" + std::to_string(sel->repaired) + " repaired" + combined + ") of " +
                       count_of(sheet->frames, "frame") + ", " + std::to_string(sheet->failed) +
                       " failed the check";
    if (!sel->far_off.empty()) {
        line += ", " + count_of(sel->far_off.size(), "far-off clock") + " at the edge";
    }
    if (sel->outside > 0) {
        line += ", " + std::to_string(sel->outside) + " outside the window";
    }
    if (sheet->repaired_left_out > 0) {
        line += ", " + std::to_string(sheet->repaired_left_out) + " repaired not drawn";
    }
    if (sheet->combined_left_out > 0) {
        line += ", " + std::to_string(sheet->combined_left_out) + " combined not drawn";
    }
    std::string span =
        b.size() == 1 ? "at " + title_time(b.front()->time) + " UTC"
                      : title_time(b.front()->time) + " to " + title_time(b.back()->time) + " UTC";
    return gnuplot_quote(line.c_str()) + ".\"\\n\"." + gnuplot_quote(span.c_str());
}

// The terminal line: the sheet's size, plain text (no enhanced-text markup,
// so that names with "_" show as they are), a white page.
std::string terminal_line(const std::string &terminal, int32_t width, int32_t height) {
    char line[200];
    if (terminal == "pdfcairo") {
        snprintf(line, sizeof line,
                 "set terminal pdfcairo noenhanced size %.2fin,%.2fin font 'sans-serif,8' "
                 "linewidth 0.5\n",
                 width / 125.0, height / 125.0);
    } else if (terminal == "png") {
        snprintf(line, sizeof line, "set terminal png noenhanced size %d,%d background '#ffffff'\n",
                 width, height);
    } else {
        snprintf(line, sizeof line,
                 "set terminal %s noenhanced size %d,%d font 'sans-serif,10' background "
                 "'#ffffff'\n",
                 terminal.c_str(), width, height);
    }
    return line;
}

// The ends of the time axis: the shown beacons' span, or a span of its own
// around a single instant.
int64_t x_start(const std::vector<const plot_beacon *> &beacons) {
    int64_t first = beacons.front()->time;
    return first == beacons.back()->time ? first - LONE_BEACON_MARGIN_S : first;
}
int64_t x_end(const std::vector<const plot_beacon *> &beacons) {
    int64_t last = beacons.back()->time;
    return beacons.front()->time == last ? last + LONE_BEACON_MARGIN_S : last;
}

// The time axis of the shown beacons: time of day when they lie within one
// UTC day (the date goes into the axis label), date and time otherwise, and
// a range of its own around a single instant, or fixed to the span where
// marks stand at its edges.
std::string time_axis(const std::vector<const plot_beacon *> &beacons, bool fixed) {
    int64_t first = beacons.front()->time;
    int64_t last = beacons.back()->time;
    std::string day = title_time(first).substr(0, 10);
    std::string axis = "set xdata time\nset timefmt '%s'\n";
    if (day == title_time(last).substr(0, 10)) {
        axis += last - first < SECONDS_TICS_SPAN_S ? "set format x '%H:%M:%S'\n"
                                                   : "set format x '%H:%M'\n";
        axis += "set xlabel 'CurrentTime (UTC), " + day + "' offset 0,0.4\n";
    } else {
        axis += "set format x \"%Y-%m-%d\\n%H:%M\"\nset xlabel 'CurrentTime (UTC)' offset 0,0.4\n";
    }
    if (first == last || fixed) {
        axis += "set xrange [" + std::to_string(x_start(beacons)) + ":" +
                std::to_string(x_end(beacons)) + "]\n";
    }
    return axis;
}

// What one drawing shows: the beacons picked, and whether each series is
// drawn as its envelope (more beacons than the plot area has pixel columns).
struct sheet_view {
    const plot_sheet *sheet;
    plot_selection sel;
    bool envelope;
};

// The shown beacons as an inline data block, a blank line (which breaks
// gnuplot's lines) before each gap: CurrentTime, the columns, 1 for a
// repaired beacon, 2 for a combined one, else 0, and under --limits each
// column's limit state.
std::string beacon_block(const sheet_view *view) {
    std::string block = "$beacons << EOD\n";
    for (size_t i = 0; i < view->sel.shown.size(); i++) {
        const plot_beacon *b = view->sel.shown[i];
        block += view->sel.after_gap[i] ? "\n" : "";
        block += std::to_string(b->time);
        for (double v : b->values) {
            block += ' ';
            append_number(&block, v);
        }
        block += b->combined ? " 2" : b->repaired ? " 1" : " 0";
        for (uint8_t state : b->states) {
            block += ' ';
            block += static_cast<char>('0' + state);
        }
        block += '\n';
    }
    return block + "EOD\n";
}

// An envelope as an inline data block named name: per pixel column its
// middle time, then the least and the greatest value of every column, a
// blank line before each gap.
std::string envelope_block(const char *name, const std::vector<envelope_row> &rows) {
    std::string block = std::string(name) + " << EOD\n";
    for (const envelope_row &row : rows) {
        block += row.after_gap ? "\n" : "";
        block += std::to_string(std::llround(row.time));
        for (size_t v = 0; v < row.lo.size(); v++) {
            block += ' ';
            append_number(&block, row.lo[v]);
            block += ' ';
            append_number(&block, row.hi[v]);
        }
        block += '\n';
    }
    return block + "EOD\n";
}

// Each pass's mark as an inline data block: its middle time, then the
// least, median and greatest value of every column, then the worst limit
// state of every column in the pass.
std::string pass_block(const plot_selection *sel) {
    std::vector<pass_mark> marks;
    pass_marks(&marks, sel);
    std::string block = "$passes << EOD\n";
    for (const pass_mark &m : marks) {
        block += std::to_string(std::llround(m.time));
        for (size_t v = 0; v < m.lo.size(); v++) {
            for (double x : {m.lo[v], m.median[v], m.hi[v]}) {
                block += ' ';
                append_number(&block, x);
            }
        }
        for (uint8_t state : m.worst) {
            block += ' ';
            block += static_cast<char>('0' + state);
        }
        block += '\n';
    }
    return block + "EOD\n";
}

// The beacons with a far-off clock as an inline data block, each at the
// edge of the time axis on its side, with the value of every column.
std::string far_off_block(const plot_selection *sel) {
    std::string block = "$faroff << EOD\n";
    for (const plot_beacon *b : sel->far_off) {
        block += std::to_string(b->time < sel->shown.front()->time ? x_start(sel->shown)
                                                                   : x_end(sel->shown));
        for (double v : b->values) {
            block += ' ';
            append_number(&block, v);
        }
        block += '\n';
    }
    return block + "EOD\n";
}

// The data the panels draw: every shown beacon, or the envelope of all, the
// passes' marks and, with repairs among them, the envelope of the repaired
// ones at marker spacing; and the far-off clocks.
std::string data_blocks(const sheet_view *view) {
    std::string blocks = view->sel.far_off.empty() ? "" : far_off_block(&view->sel);
    if (!view->envelope) {
        return blocks + beacon_block(view);
    }
    std::vector<envelope_row> rows;
    envelope_of(&rows, &view->sel, PLOT_AREA_WIDTH, beacon_kind::any);
    blocks += envelope_block("$beacons", rows) + pass_block(&view->sel);
    if (view->sel.repaired > 0) {
        envelope_of(&rows, &view->sel, PLOT_AREA_WIDTH / MARKER_SPACING, beacon_kind::repaired);
        blocks += envelope_block("$repaired", rows);
    }
    if (view->sel.combined > 0) {
        envelope_of(&rows, &view->sel, PLOT_AREA_WIDTH / MARKER_SPACING, beacon_kind::combined);
        blocks += envelope_block("$combined", rows);
    }
    return blocks;
}

// One step of a field's converter: what one raw count more shows. Zero for
// flags and the offset, whose axes need no least span.
double converter_step(const beacon_field *f) {
    if (f == nullptr || beacon_field_kind(f) == beacon_value_kind::flag) {
        return 0;
    }
    double shown[2];
    for (uint8_t raw = 1; raw <= 2; raw++) {
        beacon_record rec{};
        auto *at = reinterpret_cast<unsigned char *>(&rec) + f->at;
        *at = raw;  // the low byte first: one count of any raw width
        shown[raw - 1] = beacon_field_kind(f) == beacon_value_kind::real
                             ? beacon_field_real(&rec, f)
                             : static_cast<double>(beacon_field_integer(&rec, f));
    }
    return std::fabs(shown[1] - shown[0]);
}

// The range command of one y axis: gnuplot's own choice, except where the
// values on it span less than AXIS_MIN_STEPS steps of its fields' converter
// (then that span around their middle) or are all equal, which would leave
// it an empty range (and a warning).
std::string axis_range(const sheet_view *view, const plot_panel &panel, bool right) {
    double lo = INFINITY;
    double hi = -INFINITY;
    double least_span = 0;
    for (const plot_series &s : panel.series) {
        if (s.right_axis != right) {
            continue;
        }
        size_t column = column_of(view->sheet, s.field);
        least_span = std::max(least_span,
                              AXIS_MIN_STEPS * converter_step(view->sheet->columns[column].field));
        for (const plot_beacon *b : view->sel.shown) {
            if (std::isfinite(b->values[column])) {
                lo = std::min(lo, b->values[column]);
                hi = std::max(hi, b->values[column]);
            }
        }
    }
    std::string cmd = right ? "set y2range " : "set yrange ";
    if (!(lo <= hi) || (lo < hi && hi - lo >= least_span)) {
        return cmd + "[*:*]\n";
    }
    double margin = least_span > 0 ? least_span / 2 : std::max(std::fabs(lo) * 0.05, 1.0);
    double middle = lo + (hi - lo) / 2;
    lo = middle;
    hi = middle;
    std::string range = cmd + "[";
    append_number(&range, lo - margin);
    range += ':';
    append_number(&range, hi + margin);
    return range + "]\n";
}

// Series i of a panel as a line with a marker per beacon, every beacon a
// marker of its own; a repaired one gets the repaired marker, a combined one
// the combined marker.
std::string series_points(const sheet_view *view, const plot_series &s, size_t i) {
    std::string cmd = "$beacons using 1:" + std::to_string(column_of(view->sheet, s.field) + 2);
    std::string axes = s.right_axis ? " axes x1y2" : "";
    if (view->sel.repaired == 0 && view->sel.combined == 0) {
        std::string style =
            " with linespoints pt " + std::to_string(i + 1) + " lw 1.5 lc " + std::to_string(i + 1);
        return cmd + axes + style + " title " + gnuplot_quote(s.legend.c_str());
    }
    std::string flag = std::to_string(view->sheet->columns.size() + 2);
    std::string combined = view->sel.combined == 0 ? ""
                                                   : "column(" + flag + ") == 2 ? " +
                                                         std::to_string(COMBINED_POINT) + " : ";
    return cmd + ":(" + combined + "column(" + flag + ") != 0 ? " + std::to_string(REPAIRED_POINT) +
           " : " + std::to_string(RECEIVED_POINT) + ")" + axes +
           " with linespoints pt variable lw 1.5 lc " + std::to_string(i + 1) + " title " +
           gnuplot_quote(s.legend.c_str());
}

// Series i of a panel's far-off clocks, at the edges of the time axis.
std::string series_far_off(const sheet_view *view, const plot_series &s, size_t i) {
    return ", $faroff using 1:" + std::to_string(column_of(view->sheet, s.field) + 2) +
           (s.right_axis ? " axes x1y2" : "") + " with points pt " + std::to_string(FAR_OFF_POINT) +
           " ps 1.5 lc " + std::to_string(i + 1) + " notitle";
}

// The least and the greatest value of block's beacons per marker cell (the
// greatest only where it differs), as markers of the point type given, on
// the axes given (axes: "" or " axes x1y2"; colour: " lc N").
std::string marked_extremes(const char *block, int32_t point, const std::string &lo,
                            const std::string &hi, const std::string &axes,
                            const std::string &colour) {
    std::string marker = " with points pt " + std::to_string(point) + colour;
    return std::string(", ") + block + " using 1:" + lo + axes + marker + " notitle, " + block +
           " using 1:(column(" + hi + ") != column(" + lo + ") ? column(" + hi + ") : NaN)" + axes +
           marker + " notitle";
}

// Series i of a panel as its envelope: the band between the least and the
// greatest value of each pixel column, edged by both as lines, and the
// repaired and combined beacons' extremes per marker cell as their markers.
std::string series_envelope(const sheet_view *view, const plot_series &s, size_t i) {
    size_t column = column_of(view->sheet, s.field);
    std::string lo = std::to_string(2 * column + 2);
    std::string hi = std::to_string(2 * column + 3);
    std::string axes = s.right_axis ? " axes x1y2" : "";
    std::string colour = " lc " + std::to_string(i + 1);
    std::string cmd = "$beacons using 1:" + lo + ":" + hi + axes +
                      " with filledcurves fs transparent solid 0.3 noborder" + colour +
                      " notitle, $beacons using 1:" + lo + axes + " with lines lw 1" + colour +
                      " title " + gnuplot_quote(s.legend.c_str()) + ", $beacons using 1:" + hi +
                      axes + " with lines lw 1" + colour + " notitle";
    size_t first = 3 * column + 2;
    cmd += ", $passes using 1:" + std::to_string(first + 1) + ":" + std::to_string(first) + ":" +
           std::to_string(first + 2) + axes + " with yerrorbars pt 7 ps 0.5 lw 1.5" + colour +
           " notitle";
    if (view->sel.repaired > 0) {
        cmd += marked_extremes("$repaired", REPAIRED_POINT, lo, hi, axes, colour);
    }
    if (view->sel.combined > 0) {
        cmd += marked_extremes("$combined", COMBINED_POINT, lo, hi, axes, colour);
    }
    return cmd;
}

// The legend's entries for the markers the panel draws beside its series:
// the passes' marks of an envelope, received and repaired or combined
// beacons where both are drawn, far-off clocks.
std::string panel_key(const sheet_view *view) {
    std::string key;
    auto entry = [&key](const char *style, const char *legend) {
        key +=
            std::string(", keyentry with ") + style + " lc 'black' title " + gnuplot_quote(legend);
    };
    if (view->envelope) {
        entry("yerrorbars pt 7 ps 0.5", PASS_LEGEND);
    }
    if ((view->sel.repaired > 0 || view->sel.combined > 0) && !view->envelope) {
        entry(("points pt " + std::to_string(RECEIVED_POINT)).c_str(), RECEIVED_LEGEND);
    }
    if (view->sel.repaired > 0) {
        entry(("points pt " + std::to_string(REPAIRED_POINT)).c_str(), REPAIRED_LEGEND);
    }
    if (view->sel.combined > 0) {
        entry(("points pt " + std::to_string(COMBINED_POINT)).c_str(), COMBINED_LEGEND);
    }
    if (!view->sel.far_off.empty()) {
        entry(("points pt " + std::to_string(FAR_OFF_POINT)).c_str(), FAR_OFF_LEGEND);
    }
    return key;
}

// The limits of series s as dashed lines of their state's colour: a number
// across the sheet, a bound that names a field along that field's values
// (their median per pass, for an envelope).
std::string series_limit_lines(const sheet_view *view, const plot_series &s) {
    std::string cmd;
    const field_limits &fl = view->sheet->limits.fields[static_cast<size_t>(s.limits)];
    for (int32_t key = 0; key < BOUND_COUNT; key++) {
        const limit_bound &b = fl.bounds[key];
        if (!b.set) {
            continue;
        }
        int32_t state = key == RED_LOW || key == RED_HIGH ? 2 : 1;
        std::string y;
        if (b.ref_field < 0) {
            append_number(&y, b.number);
        } else {
            size_t ref =
                column_of(view->sheet, BEACON_FIELDS[static_cast<size_t>(b.ref_field)].name);
            y = (view->envelope ? "$passes using 1:" + std::to_string(3 * ref + 3)
                                : "$beacons using 1:" + std::to_string(ref + 2));
        }
        cmd += ", " + y + (s.right_axis ? " axes x1y2" : "") + " with lines dt 2 lw 1.5 lc rgb '" +
               STATE_COLOURS[state] + "' notitle";
    }
    return cmd;
}

// Series s's beacons beyond a limit, each state's marker on its value; for an
// envelope, a pass's median where one of its beacons was.
std::string series_alarms(const sheet_view *view, const plot_series &s) {
    size_t column = column_of(view->sheet, s.field);
    size_t columns = view->sheet->columns.size();
    std::string value = std::to_string(view->envelope ? 3 * column + 3 : column + 2);
    std::string state =
        std::to_string(view->envelope ? 3 * columns + 2 + column : columns + 3 + column);
    std::string block = view->envelope ? "$passes" : "$beacons";
    std::string cmd;
    for (int32_t st = 1; st <= 2; st++) {
        cmd += ", " + block + " using 1:(column(" + state + ") == " + std::to_string(st) +
               " ? column(" + value + ") : NaN)" + (s.right_axis ? " axes x1y2" : "") +
               " with points pt " + std::to_string(STATE_POINTS[st]) + " ps 1.2 lc rgb '" +
               STATE_COLOURS[st] + "' notitle";
    }
    return cmd;
}

// True when a beacon drawn was in that limit state in one of the panel's series.
bool panel_reached(const sheet_view *view, const plot_panel &panel, int32_t state) {
    for (const plot_series &s : panel.series) {
        size_t column = column_of(view->sheet, s.field);
        for (const plot_beacon *b : view->sel.shown) {
            if (!b->states.empty() && b->states[column] == state) {
                return true;
            }
        }
    }
    return false;
}

// The legend's entries of a panel's limits: its lines where it has bounds,
// and the markers of beacons beyond a limit where there are any.
std::string limits_key(const sheet_view *view, const plot_panel &panel) {
    bool drawn[3] = {false, false, false};
    for (const plot_series &s : panel.series) {
        for (int32_t key = 0; s.limits >= 0 && key < BOUND_COUNT; key++) {
            drawn[key == RED_LOW || key == RED_HIGH ? 2 : 1] |=
                view->sheet->limits.fields[static_cast<size_t>(s.limits)].bounds[key].set;
        }
    }
    std::string key;
    for (int32_t st = 1; st <= 2; st++) {
        if (drawn[st]) {
            key += std::string(", keyentry with lines dt 2 lw 1.5 lc rgb '") + STATE_COLOURS[st] +
                   "' title " + gnuplot_quote(STATE_LIMIT_LEGENDS[st]);
        }
    }
    for (int32_t st = 1; st <= 2; st++) {
        if (!panel_reached(view, panel, st)) {
            continue;
        }
        key += ", keyentry with points pt " + std::to_string(STATE_POINTS[st]) + " lc rgb '" +
               STATE_COLOURS[st] + "' title " + gnuplot_quote(STATE_BEACON_LEGENDS[st]);
    }
    return key;
}

// One panel: title, axes, its series, and the repaired marker in the
// legend where repaired beacons are shown.
std::string panel_commands(const sheet_view *view, const plot_panel &panel) {
    std::string cmd = "set title " + gnuplot_quote(panel.title.c_str()) + "\nset ylabel " +
                      gnuplot_quote(panel.ylabel.c_str()) + "\n" + axis_range(view, panel, false);
    if (panel.y2label.empty()) {
        cmd += "set ytics mirror\nunset y2tics\nunset y2label\n";
    } else {
        cmd += "set ytics nomirror\nset y2tics\nset y2label " +
               gnuplot_quote(panel.y2label.c_str()) + "\n" + axis_range(view, panel, true);
    }
    cmd += "plot";
    for (size_t i = 0; i < panel.series.size(); i++) {
        cmd += i == 0 ? " " : ", ";
        cmd += view->envelope ? series_envelope(view, panel.series[i], i)
                              : series_points(view, panel.series[i], i);
        cmd += view->sel.far_off.empty() ? "" : series_far_off(view, panel.series[i], i);
        if (panel.series[i].limits >= 0) {
            cmd += series_limit_lines(view, panel.series[i]) + series_alarms(view, panel.series[i]);
        }
    }
    return cmd + panel_key(view) + limits_key(view, panel) + "\n";
}

// The whole gnuplot script for the beacons the view shows.
std::string sheet_script(const sheet_view *view) {
    const plot_sheet *sheet = view->sheet;
    size_t columns = sheet->panels.size() > ONE_COLUMN_MAX ? 2 : 1;
    size_t rows = (sheet->panels.size() + columns - 1) / columns;
    std::string script = terminal_line(sheet->terminal, static_cast<int32_t>(columns) * PANEL_WIDTH,
                                       TITLE_HEIGHT + static_cast<int32_t>(rows) * PANEL_HEIGHT);
    script +=
        "set encoding utf8\nset grid\nset pointsize 1\n"
        "set key outside bottom center horizontal Left reverse height 0.6\n"
        "set lmargin 12\nset rmargin 12\n";
    script += time_axis(view->sel.shown, !view->sel.far_off.empty()) + data_blocks(view);
    script += "set multiplot layout " + std::to_string(rows) + "," + std::to_string(columns) +
              " title " + title_line(sheet, &view->sel) + " font ',11'\n";
    for (const plot_panel &panel : sheet->panels) {
        script += panel_commands(view, panel);
    }
    return script + "unset multiplot\n";
}

// Reports a file that could not be written; the caller exits with 1.
int32_t file_failed(const std::string &name, int error) {
    fprintf(stderr, "beacon_tool: %s: %s\n", name.c_str(), strerror(error));
    return EXIT_RUNTIME;
}

// Says that a stop signal ended the drawing; a followed sheet is not drawn
// again after it. Returns EXIT_RUNTIME: the sheet lacks beacons that were read.
int32_t drawing_stopped(plot_sheet *sheet) {
    fprintf(stderr, "beacon_tool: %s: drawing stopped by %s; the output is left as it was\n",
            sheet->output.c_str(), signal_name(stop_signal_caught()).c_str());
    sheet->stopped = true;
    return EXIT_RUNTIME;
}

// Judges gnuplot's run: it must have ended well and its drawing be whole.
// A gnuplot that a stop ended is no failure of its own. Returns EXIT_OK, or
// EXIT_RUNTIME with the message printed.
int32_t judge_drawing(plot_sheet *sheet, int ws, int fd) {
    bool ended_well = ws >= 0 && WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
    if (!ended_well && stop_signal_caught() != 0) {
        return drawing_stopped(sheet);
    }
    if (gnuplot_result(sheet->gnuplot, ws) != EXIT_OK) {
        return EXIT_RUNTIME;
    }
    if (!drawing_complete(fd, sheet->terminal)) {
        fprintf(stderr,
                "beacon_tool: %s: gnuplot's drawing is incomplete (disk full or file size "
                "limit?); the output is left as it was\n",
                sheet->output.c_str());
        return EXIT_RUNTIME;
    }
    return EXIT_OK;
}

// Puts a whole drawing in the output's place: on disk first, so that a
// crash cannot leave an empty sheet under the output's name, then renamed
// over it in one step. Closes fd. Returns 0 or the errno of the failure.
int replace_output(int fd, const std::string &temp, const std::string &output) {
    int error = fsync(fd) == 0 ? 0 : errno;
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && rename(temp.c_str(), output.c_str()) != 0) {
        error = errno;
    }
    return error;
}

// Draws the view into temp and, when the drawing is whole, moves it into
// the output's place; otherwise temp goes and the output stays as it was.
// Returns EXIT_OK or EXIT_RUNTIME (message printed).
int32_t draw_into(plot_sheet *sheet, const sheet_view *view, const std::string &temp) {
    int fd = open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        return file_failed(sheet->output, errno);
    }
    int ws = run_gnuplot(sheet->gnuplot, sheet_script(view), fd);
    if (judge_drawing(sheet, ws, fd) != EXIT_OK) {
        close(fd);
        unlink(temp.c_str());
        return EXIT_RUNTIME;
    }
    if (int error = replace_output(fd, temp, sheet->output); error != 0) {
        unlink(temp.c_str());
        return file_failed(sheet->output, error);
    }
    return EXIT_OK;
}

// Says that every beacon that could be plotted lies outside the window (a
// window holds at least the clocks that are not far off). Returns EXIT_RUNTIME.
int32_t all_left_out(const plot_sheet *sheet) {
    fprintf(stderr, "beacon_tool: %s: no beacon in the window: all %zu are outside --from/--to\n",
            sheet->request.capture, sheet->beacons.size());
    return EXIT_RUNTIME;
}

// Writes the sheet: gnuplot draws into a new file beside the output, which
// then takes the output's place in one rename, so that a viewer sees the
// old sheet or the new one, never a part. A failed or stopped drawing leaves
// the output as it was and no file behind. SIGINT and SIGTERM end a drawing
// at once; where they would have ended the program, they still do, after the
// new file is gone. With no beacon to show, nothing is drawn; the last
// drawing says so. Returns EXIT_OK or EXIT_RUNTIME (message printed).
int32_t draw_sheet(plot_sheet *sheet, bool last) {
    sheet_view view = {sheet, {}, false};
    select_beacons(&view.sel, sheet->beacons, sheet->request.from, sheet->request.to);
    if (view.sel.shown.empty()) {
        return last ? all_left_out(sheet) : EXIT_OK;
    }
    view.envelope = view.sel.shown.size() > PLOT_AREA_WIDTH;
    std::string temp = sheet->output + "." + std::to_string(getpid()) + ".tmp";
    watch_stop_signals();
    int32_t status = draw_into(sheet, &view, temp);
    unwatch_stop_signals();
    sheet->current = status == EXIT_OK;
    return status;
}

// Judges a beacon against the limits, in the order beacons come, and gives
// each column's state after it: the field's state as the judge holds it for
// the beacon's callsign (a copy heard again keeps the state of its first),
// green for a column without limits or a callsign the file is not for.
void judge_frame(plot_sheet *sheet, const plot_frame *frame, std::vector<uint8_t> *states) {
    judged_beacon jb = {frame->beacon, frame->callsign, frame->payload, frame->payload_len,
                        frame->verdict};
    std::vector<limit_change> changes;
    judge_beacon(&sheet->judge, &jb, &changes);
    auto track = sheet->judge.tracks.find(frame->callsign);
    for (const plot_column &column : sheet->columns) {
        int32_t at = limits_of(sheet, column.field);
        bool judged = at >= 0 && track != sheet->judge.tracks.end();
        states->push_back(
            judged ? static_cast<uint8_t>(track->second.fields[static_cast<size_t>(at)].shown) : 0);
    }
}

// Days since 1970-01-01 of a civil date, counting in 400-year eras that
// start on 1 March, so that the leap day ends a year.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    int64_t year = m <= 2 ? y - 1 : y;
    int64_t era = (year >= 0 ? year : year - 399) / 400;
    int64_t year_of_era = year - era * 400;
    int64_t day_of_year = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

// Days in a month of a year.
int days_in_month(int y, int m) {
    constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : DAYS[m - 1];
}

}  // namespace

// Fields are checked first, so that a mistyped name is reported even where
// gnuplot is missing.
int32_t plot_prepare(plot_sheet *sheet, const plot_request *req) {
    sheet->request = *req;
    sheet->output = output_path(req->output != nullptr ? req->output : PLOT_DEFAULT_OUTPUT);
    sheet->panels = req->fields != nullptr ? field_panels(req->fields) : default_panels();
    sheet->frames = 0;
    sheet->failed = 0;
    sheet->repaired_left_out = 0;
    sheet->combined_left_out = 0;
    sheet->current = false;
    sheet->stopped = false;
    if (load_limits(&sheet->limits, req->limits) != 0) {
        return EXIT_USAGE;
    }
    judge_begin(&sheet->judge, &sheet->limits);
    if (int32_t status = check_fields(sheet); status != EXIT_OK) {
        return status;
    }
    sheet->gnuplot = find_gnuplot();
    if (sheet->gnuplot.empty()) {
        fprintf(stderr,
                "beacon_tool: plot needs gnuplot, which is not on PATH; install it "
                "(Debian: apt-get install %s)\n",
                GNUPLOT_PACKAGE);
        return EXIT_RUNTIME;
    }
    // A gnuplot that stops reading its script must not take beacon_tool down.
    signal(SIGPIPE, SIG_IGN);
    return gnuplot_terminals(sheet->gnuplot, &sheet->terminals);
}

// An existing output is compared with the capture by device and inode,
// which also catches a second name for it; a missing one is a new file.
int32_t plot_check_output(plot_sheet *sheet, int capture_fd) {
    struct stat out;
    struct stat cap;
    if (stat(sheet->output.c_str(), &out) != 0) {
        return choose_terminal(sheet);
    }
    if (fstat(capture_fd, &cap) == 0 && out.st_dev == cap.st_dev && out.st_ino == cap.st_ino) {
        fprintf(stderr, "beacon_tool: %s is the capture; plot does not write over it\n",
                sheet->output.c_str());
        return EXIT_USAGE;
    }
    if (!S_ISREG(out.st_mode)) {
        fprintf(stderr, "beacon_tool: %s is not a regular file; plot writes only files\n",
                sheet->output.c_str());
        return EXIT_USAGE;
    }
    return choose_terminal(sheet);
}

// A beacon's clock and values come from its decoded record, as the
// telemetry record shows them.
void plot_add_frame(plot_sheet *sheet, const plot_frame *frame) {
    sheet->frames++;
    sheet->current = false;
    bool repaired = frame->verdict == frame_verdict::repaired;
    bool combined = frame->verdict == frame_verdict::combined;
    if (frame->verdict != frame_verdict::ok && !repaired && !combined) {
        sheet->failed++;
    }
    if (!sheet->request.repair) {
        sheet->repaired_left_out += repaired ? 1 : 0;
        sheet->combined_left_out += combined ? 1 : 0;
    }
    bool good =
        frame->verdict == frame_verdict::ok || (sheet->request.repair && (repaired || combined));
    if (frame->beacon == nullptr || !good) {
        return;
    }
    plot_beacon b;
    b.time = frame->beacon->current_time;
    b.repaired = repaired;
    b.combined = combined;
    for (const plot_column &column : sheet->columns) {
        b.values.push_back(value_of(column, frame));
    }
    if (sheet->request.limits != nullptr) {
        judge_frame(sheet, frame, &b.states);
    }
    sheet->beacons.push_back(std::move(b));
}

int32_t plot_redraw(plot_sheet *sheet) {
    if (!sheet->request.follow || sheet->current) {
        return EXIT_OK;
    }
    return draw_sheet(sheet, false);
}

// The beacons read before a read error are still drawn; after a stopped
// drawing none is.
int32_t plot_finish(plot_sheet *sheet, int32_t status) {
    if (sheet->stopped) {
        return status != EXIT_OK ? status : EXIT_RUNTIME;
    }
    bool windowed = sheet->request.from != PLOT_NO_FROM || sheet->request.to != PLOT_NO_TO;
    if (sheet->beacons.empty() && windowed && sheet->frames == 0) {
        fprintf(stderr, "beacon_tool: %s: no beacon in the window --from/--to\n",
                sheet->request.capture);
        return status != EXIT_OK ? status : EXIT_RUNTIME;
    }
    if (sheet->beacons.empty()) {
        fprintf(stderr, "beacon_tool: %s: no beacon with a %s check sequence to plot\n",
                sheet->request.capture,
                sheet->request.repair ? "matching or repaired" : "matching");
        return status != EXIT_OK ? status : EXIT_RUNTIME;
    }
    int32_t drawn = sheet->current ? EXIT_OK : draw_sheet(sheet, true);
    return status != EXIT_OK ? status : drawn;
}

// The text is held to the pattern of its form, digit by digit, before its
// numbers are read, and each number to its range, so that no text but a
// time is taken.
int32_t plot_parse_time(const char *text, int64_t *t) {
    std::string s = text;
    if (s.size() > 10 && s[10] == ' ') {
        s[10] = 'T';
    }
    if (s.size() > 10 && s.back() == 'Z') {
        s.pop_back();
    }
    std::string_view pattern = "dddd-dd-ddTdd:dd:dd";
    if (s.size() != 10 && s.size() != 16 && s.size() != 19) {
        return -1;
    }
    for (size_t i = 0; i < s.size(); i++) {
        bool digit = std::isdigit(static_cast<unsigned char>(s[i])) != 0;
        if (pattern[i] == 'd' ? !digit : s[i] != pattern[i]) {
            return -1;
        }
    }
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    sscanf(s.c_str(), "%d-%d-%dT%d:%d:%d", &y, &mo, &d, &h, &mi, &sec);
    if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || sec > 59) {
        return -1;
    }
    *t = days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec;
    return 0;
}

int32_t plot_parse_end_time(const char *text, int64_t *t) {
    constexpr size_t DATE_LENGTH = 10;  // "2025-12-15"
    constexpr int64_t DAY_S = 24 * 60 * 60;
    if (plot_parse_time(text, t) != 0) {
        return -1;
    }
    *t += std::strlen(text) == DATE_LENGTH ? DAY_S - 1 : 0;
    return 0;
}

// Single quotes keep gnuplot from expanding backquotes and macros; a line
// break would end the command, so it and every other control byte go.
// gnuplot's SVG escapes "<" and "&" but not ">", and "]]>" may not stand in
// XML text: an invisible word joiner goes between its "]]" and ">".
std::string gnuplot_quote(const char *text) {
    std::string quoted = "'";
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    while (*s != '\0') {
        if (*s == '\'') {
            quoted += "''";
            s++;
        } else if (*s == '>' && quoted.ends_with("]]")) {
            quoted += WORD_JOINER;
            quoted += static_cast<char>(*s++);
        } else if (*s >= 0x20 && *s < 0x7F) {
            quoted += static_cast<char>(*s++);
        } else if (uint32_t cp = 0; int32_t n = utf8_length(s, &cp)) {
            if (cp != 0xFFFE && cp != 0xFFFF) {  // the two that XML cannot hold
                quoted.append(reinterpret_cast<const char *>(s), static_cast<size_t>(n));
            } else {
                quoted += REPLACEMENT_CHARACTER;
            }
            s += n;
        } else {
            quoted += REPLACEMENT_CHARACTER;
            s++;
        }
    }
    return quoted + "'";
}
