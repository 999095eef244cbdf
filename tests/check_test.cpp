// beacon_tool check run as a user runs it: limits files written as an
// operator writes them, a small mission that crosses them, and the exit
// statuses that monitoring systems read.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

// Two separate programs do the work: make_capture writes captures into a scratch directory, and
// beacon_tool reads them there. The tests judge beacon_tool only by its exit status, standard
// output, standard error and the files it leaves, so every expectation below fixes its command
// line behaviour. Both paths come in as macros, which must be defined when this test is compiled.
const std::string tool = BEACON_TOOL_EXE;
const std::string make_capture = MAKE_CAPTURE_EXE;

// Three days, three passes a day of twelve beacons, the battery draining
// 0.1 V a day: from 7.45 V to about 7.15 V, one restart on the second day.
void make_mission(const e2e::scratch_dir &dir, const std::string &name,
                  const std::vector<std::string> &more = {}) {
    // 3 days of 3 passes with 12 beacons each make 108 beacons, the number that later tests expect
    // in record counts and messages. The dates, voltages and pass counts expected below rest on
    // these values too, so a change here has to be carried through them.
    std::vector<std::string> args = {"--start",
                                     "2025-12-15T06:00:00Z",
                                     "--days",
                                     "3",
                                     "--passes-per-day",
                                     "3",
                                     "--pass",
                                     "12",
                                     "--drain",
                                     "0.1",
                                     "-o",
                                     name};
    args.insert(args.end(), more.begin(), more.end());
    // A fatal assertion leaves only the function it stands in, which must return void. If
    // make_capture fails, the failure is recorded and the helper returns, but the calling test
    // runs on.
    ASSERT_EQ(e2e::run_in(dir.path, make_capture, args).status, 0);
}

void write_text(const std::filesystem::path &p, const std::string &text) {
    e2e::write_file(p, std::vector<uint8_t>(text.begin(), text.end()));
}

// Archives a.bin as heard at station A and b.bin at B into archive.sqlite.
void archive_both_stations(const e2e::scratch_dir &dir) {
    // The two runs write to the same database one after the other, so the second adds station B to
    // an archive that already holds A. Both captures must exist in dir beforehand.
    for (const char *station : {"A", "B"}) {
        // station is a plain C string, so its first character is compared; == on the pointer would
        // compare addresses, not text.
        std::string capture = station[0] == 'A' ? "a.bin" : "b.bin";
        ASSERT_EQ(e2e::run_in(dir.path, tool,
                              {"archive", "--db", "archive.sqlite", "--station", station, capture})
                      .status,
                  0);
    }
}

// red_low names another beacon field, so its threshold is read from telemetry, while yellow_low is
// a fixed number. The mission crosses 7.3 V first and the red threshold, shown as 7.196 V further
// down, later. The text ends in a newline so that tests can append another table to it.
const char BATTERY[] =
    "[limits.eps_v_bat_v]\n"
    "red_low = \"eps_threshold_v_bat3_v\"\n"
    "yellow_low = 7.3\n"
    "persistence = 2\n"
    "hysteresis = 0.02\n";

TEST(Check, ExitStatusIsTheWorstStateOrUnknown) {
    e2e::scratch_dir dir;
    make_mission(dir, "mission.bin");
    write_text(dir / "red.toml", BATTERY);
    // With no red limit, a battery that sinks to about 7.15 V can get no worse than yellow, which
    // gives status 1.
    write_text(dir / "yellow.toml", "[limits.eps_v_bat_v]\nyellow_low = 7.3\n");
    // The lowest voltage of the mission, about 7.15 V, stays well above 6.0 V, so the battery is
    // green throughout. The stale table must not change the status 0 either.
    write_text(dir / "green.toml", "[limits.eps_v_bat_v]\nred_low = 6.0\n[stale]\nafter_s = 60\n");
    // The restart on the second day turns this field yellow, and the next test shows it going back
    // to green. Status 1 is therefore expected for the worst state reached during the mission, not
    // for the state at its end.
    write_text(dir / "boots.toml", "[limits.cdh_boots]\nrise = \"yellow\"\n");
    // The blank line is deliberate input: it puts red_low on the third line, and the expected
    // message has to name bad.toml:3.
    write_text(dir / "bad.toml", "[limits.eps_v_bat_v]\n\nred_low = \"eps_v_bat9\"\n");
    // In TOML a top-level key must come before the first table header, so callsign goes in front
    // of BATTERY. The mission is sent by Q9ZXW, so this file leaves no beacon to judge and the
    // result is 3, not green.
    write_text(dir / "other.toml", std::string("callsign = \"DL0GS\"\n") + BATTERY);
    write_text(dir / "empty.bin", "");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char *message;  // begins a line of standard error; "" for none
    };
    // For check, 0 is green, 1 yellow, 2 red, and 3 means that no verdict could be given. The same
    // bad.toml ends check with 3 but telemetry and status with 2, because a 2 from check would
    // read as red. Writing to /dev/full, which on Linux fails with no space left, must also give
    // 3, though the mission itself would give 2.
    const Case cases[] = {
        {{"check", "--limits", "red.toml", "mission.bin"}, 2, "beacon_tool: 108 beacons judged"},
        {{"check", "--limits", "yellow.toml", "mission.bin"}, 1, ""},
        {{"check", "--limits", "boots.toml", "mission.bin"}, 1, ""},
        {{"check", "--limits", "green.toml", "mission.bin"}, 0, ""},
        {{"check", "--limits", "other.toml", "mission.bin"}, 3, "beacon_tool: no beacon to judge"},
        {{"check", "--limits", "red.toml", "empty.bin"}, 3, "beacon_tool: no beacon to judge"},
        {{"check", "--limits", "bad.toml", "mission.bin"},
         3,
         "beacon_tool: bad.toml:3: limits.eps_v_bat_v.red_low: no beacon field named eps_v_bat9"},
        {{"check", "--limits", "none.toml", "mission.bin"},
         3,
         "beacon_tool: none.toml: No such file or directory"},
        {{"check", "--limits", "red.toml", "none.bin"},
         3,
         "beacon_tool: none.bin: No such file or directory"},
        {{"check", "mission.bin"}, 3, "beacon_tool: check needs --limits FILE"},
        {{"check", "--limits", "red.toml", "--format", "csv", "mission.bin"},
         3,
         "beacon_tool: unknown format (text or jsonl): csv"},
        {{"check", "--limits", "red.toml", "--follow", "mission.bin", "mission.bin"},
         3,
         "beacon_tool: --follow follows one capture"},
        {{"check", "--limits", "red.toml", "-o", "mission.bin", "mission.bin"},
         3,
         "beacon_tool: mission.bin is an input of the check"},
        {{"check", "--limits", "red.toml", "-o", "/dev/full", "mission.bin"},
         3,
         "beacon_tool: /dev/full: No space left on device"},
        {{"check", "--help"}, 0, ""},
        // Other commands keep their own statuses.
        {{"frames", "--limits", "red.toml", "mission.bin"},
         2,
         "beacon_tool: --limits applies to check, telemetry, summary, status and plot only"},
        {{"telemetry", "--limits", "bad.toml", "mission.bin"},
         2,
         "beacon_tool: bad.toml:3: limits.eps_v_bat_v.red_low: no beacon field named eps_v_bat9"},
        {{"status", "--limits", "bad.toml", "mission.bin"}, 2, "beacon_tool: bad.toml:3:"},
        {{"status", "empty.bin"}, 1, "beacon_tool: no beacon passed its check"},
        {{"status", "--now", "yesterday", "mission.bin"}, 2, "beacon_tool: not a time"},
    };
    // The bytes are kept from before the runs because one case names mission.bin as both input and
    // output. The comparison after the loop shows that the tool refused before it opened, and so
    // emptied, its own input.
    std::string capture = e2e::read_file(dir / "mission.bin");
    for (const Case &c : cases) {
        e2e::run_result r = e2e::run_in(dir.path, tool, c.args);
        EXPECT_EQ(r.status, c.status) << c.args[2] << "\n" << r.err;
        // rfind with position 0 finds the text only at the very start, so the message must open
        // standard error, not just some line of it. An empty message matches whatever was written.
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    }
    EXPECT_EQ(e2e::read_file(dir / "mission.bin"), capture);
}

TEST(Check, TellsEachChangeOnceAsTextAndAsRecords) {
    e2e::scratch_dir dir;
    make_mission(dir, "mission.bin");
    write_text(dir / "limits.toml",
               std::string(BATTERY) + "[limits.cdh_boots]\nrise = \"yellow\"\n");
    e2e::run_result text =
        e2e::run_in(dir.path, tool, {"check", "--limits", "limits.toml", "mission.bin"});
    std::vector<std::string> lines = e2e::lines_of(text.out);
    // Two changes of cdh_boots and two of the battery. The assertion is fatal because the loop
    // indexes shapes by line and the record checks read lines[3].
    ASSERT_EQ(lines.size(), 4u) << text.out;
    // The patterns fix the order and day of each change and leave noisy digits open. At 0.1 V a
    // day, 7.45 V falls below 7.3 V after 1.5 days, on the evening of the 16th, and below 7.196 V
    // after about 2.5 days, on the 17th.
    const char *shapes[] = {
        "^2025-12-16T14:0\\d:\\d\\dZ cdh_boots green -> yellow \\d+ \\(rise from \\d+\\)$",
        "^2025-12-16T14:0\\d:\\d\\dZ cdh_boots yellow -> green \\d+$",
        "^2025-12-16T\\d\\d:\\d\\d:\\d\\dZ eps_v_bat_v green -> yellow 7\\.2\\d\\d V \\(yellow_low "
        "= "
        "7\\.3 V\\)$",
        "^2025-12-17T\\d\\d:\\d\\d:\\d\\dZ eps_v_bat_v yellow -> red 7\\.1\\d\\d V \\(red_low "
        "eps_threshold_v_bat3_v = 7\\.196 V\\)$",
    };
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_TRUE(std::regex_search(lines[i], std::regex(shapes[i]))) << lines[i];
    }
    e2e::run_result jsonl = e2e::run_in(
        dir.path, tool, {"check", "--limits", "limits.toml", "--format", "jsonl", "mission.bin"});
    std::vector<std::string> records = e2e::lines_of(jsonl.out);
    ASSERT_EQ(records.size(), 4u);
    // The first 20 characters of a text line are its timestamp, such as 2025-12-16T14:00:00Z, so
    // both formats must give the same time for the same change. The value is cut after 7.1 because
    // further digits follow.
    EXPECT_EQ(
        records[3].rfind("{\"time\":\"" + lines[3].substr(0, 20) +
                             "\",\"callsign\":\"Q9ZXW\",\"field\":\"eps_v_bat_v\",\"value\":7.1",
                         0),
        0u)
        << records[3];
    // The record carries the threshold in full, 7.196129032258065, where the text line rounds it
    // to 7.196.
    EXPECT_NE(records[3].find("\"unit\":\"V\",\"from\":\"yellow\",\"to\":\"red\",\"limit\":"
                              "\"red_low\",\"threshold\":7.196129032258065,\"verdict\":\"ok\"}"),
              std::string::npos)
        << records[3];
    // The exit status comes from the states, so the output format must not alter it.
    EXPECT_EQ(jsonl.status, 2);
}

TEST(Check, ABeaconHeardByTwoStationsCountsOnceFromCapturesOrTheArchive) {
    e2e::scratch_dir dir;
    make_mission(dir, "a.bin");
    // The second station hears the same beacons through a noisy channel.
    make_mission(dir, "b.bin", {"--ber", "0.0003"});
    // The persistence of 3 equals the number of times a.bin is later given at once, so copies
    // counted as separate beacons could alter when a state changes, and the output would no longer
    // match.
    write_text(dir / "limits.toml",
               "[limits.eps_v_bat_v]\nred_low = \"eps_threshold_v_bat3_v\"\nyellow_low = 7.3\n"
               "persistence = 3\n");
    // Each call also expects status 2, so every combination of inputs must reach red as well as
    // print the same changes.
    auto check = [&](std::vector<std::string> inputs) {
        std::vector<std::string> args = {"check", "--limits", "limits.toml", "--repair"};
        args.insert(args.end(), inputs.begin(), inputs.end());
        e2e::run_result r = e2e::run_in(dir.path, tool, args);
        EXPECT_EQ(r.status, 2) << r.err;
        return r.out;
    };
    // The clean capture alone sets the reference: one change to yellow and one to red. All later
    // outputs are compared with it as whole strings, so a shifted time or an extra line fails.
    std::string one = check({"a.bin"});
    EXPECT_EQ(e2e::lines_of(one).size(), 2u) << one;
    EXPECT_EQ(check({"a.bin", "b.bin"}), one);
    EXPECT_EQ(check({"a.bin", "a.bin", "a.bin"}), one);
    archive_both_stations(dir);
    // The archive holds each beacon of A, plus what B heard of the same mission, and has to tell
    // the same two changes as the capture.
    e2e::run_result db =
        e2e::run_in(dir.path, tool, {"check", "--limits", "limits.toml", "--db", "archive.sqlite"});
    EXPECT_EQ(db.out, one);
    EXPECT_EQ(db.status, 2);
    e2e::run_result a = e2e::run_in(
        dir.path, tool,
        {"check", "--limits", "limits.toml", "--db", "archive.sqlite", "--station", "A"});
    EXPECT_EQ(a.out, one);
    // Narrowed to station A, the archive gives 108 beacons with nothing to merge, hence 0 copies.
    EXPECT_EQ(a.err.rfind("beacon_tool: 108 beacons judged, 0 copies", 0), 0u) << a.err;
}

// telemetry --limits ends each record in the states of the fields not green
// after that beacon: the states that check's changes lead to, whether the
// beacons come from a capture, from their repair, or from the archive. A
// beacon that failed its check has no states.
TEST(Check, TelemetryRecordsEndInTheStatesCheckTells) {
    e2e::scratch_dir dir;
    make_mission(dir, "mission.bin");
    make_mission(dir, "flipped.bin", {"--flips", "1"});
    write_text(dir / "limits.toml",
               std::string(BATTERY) + "[limits.cdh_boots]\nrise = \"yellow\"\n");
    ASSERT_EQ(
        e2e::run_in(dir.path, tool, {"archive", "--db", "archive.sqlite", "mission.bin"}).status,
        0);
    // These are the four changes of the previous text test seen as five states: green, boots
    // yellow, green again, battery yellow, battery red. CSV rows end in CR LF and the CR stays on
    // the last column, so a lone "\r" is an empty cell, meaning all green.
    const std::vector<std::string> crossed = {"\r", "cdh_boots=yellow\r", "\r",
                                              "eps_v_bat_v=yellow\r", "eps_v_bat_v=red\r"};
    struct Case {
        std::vector<std::string> input;
        size_t records;                 // one per beacon found, whatever its check
        std::vector<std::string> seen;  // each distinct last column, in the order it first shows
    };
    // Without repair, the flipped beacons fail their check and carry no state, so only the empty
    // cell is seen. With repair, the same capture has to lead through all five states, even with
    // one beacon missing.
    const Case cases[] = {
        {{"mission.bin"}, 108, crossed},
        {{"--db", "archive.sqlite"}, 108, crossed},
        // A flip can cost a whole frame, one with the repair and two without.
        {{"--repair", "flipped.bin"}, 107, crossed},
        {{"flipped.bin"}, 106, {"\r"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"telemetry", "--limits", "limits.toml", "--format", "csv"};
        args.insert(args.end(), c.input.begin(), c.input.end());
        e2e::run_result csv = e2e::run_in(dir.path, tool, args);
        ASSERT_EQ(csv.status, 0) << csv.err;
        std::vector<std::string> rows = e2e::lines_of(csv.out);
        // One more row than records, for the header. Being fatal, it also keeps rows[0] valid
        // below.
        ASSERT_EQ(rows.size(), 1 + c.records) << c.input.back();
        EXPECT_NE(rows[0].find(",limits\r"), std::string::npos) << rows[0];
        std::vector<std::string> seen;
        for (size_t i = 1; i < rows.size(); i++) {
            std::string last = rows[i].substr(rows[i].rfind(',') + 1);
            // Only a cell that differs from the one before is added, so a state that comes back is
            // listed again. That is why the empty cell stands twice in crossed.
            if (seen.empty() || seen.back() != last) {
                seen.push_back(last);
            }
        }
        EXPECT_EQ(seen, c.seen) << c.input.back();
    }
    e2e::run_result jsonl =
        e2e::run_in(dir.path, tool, {"telemetry", "--limits", "limits.toml", "mission.bin"});
    std::vector<std::string> records = e2e::lines_of(jsonl.out);
    ASSERT_EQ(records.size(), 108u);
    // A beacon with every field green has null here, not an empty object.
    EXPECT_NE(records[0].find(",\"limits\":null}"), std::string::npos) << records[0];
    EXPECT_NE(records[107].find(",\"limits\":{\"eps_v_bat_v\":\"red\"}}"), std::string::npos)
        << records[107];
}

// How many telemetry records end in a limits column that holds state.
int64_t records_in_state(const std::string &csv, const std::string &state) {
    int64_t n = 0;
    for (const std::string &row : e2e::lines_of(csv)) {
        // Only the text after the last comma is searched, so a match elsewhere in the row does not
        // count. The header needs no special case: its last cell is just the word limits.
        n += row.substr(row.rfind(',') + 1).find(state) != std::string::npos ? 1 : 0;
    }
    return n;
}

// summary --limits tells each field's worst state and its beacons in yellow
// and red: as many as telemetry --limits marks, copies from a second station
// counted once; without --limits it tells nothing of limits.
TEST(Check, SummaryCountsTheBeaconsEachFieldWasYellowAndRed) {
    e2e::scratch_dir dir;
    make_mission(dir, "a.bin");
    make_mission(dir, "b.bin", {"--ber", "0.0003"});
    write_text(dir / "limits.toml",
               std::string(BATTERY) + "[limits.cdh_boots]\nrise = \"yellow\"\n");
    write_text(dir / "green.toml", "[limits.eps_v_bat_v]\nred_low = 6.0\n");
    archive_both_stations(dir);
    e2e::run_result csv = e2e::run_in(
        dir.path, tool, {"telemetry", "--limits", "limits.toml", "--format", "csv", "a.bin"});
    // The expected counts are taken from telemetry on the clean capture instead of being written
    // down, so two commands have to agree on them.
    int64_t yellow = records_in_state(csv.out, "eps_v_bat_v=yellow");
    int64_t red = records_in_state(csv.out, "eps_v_bat_v=red");
    // Without these two checks, both commands could agree on zero and the comparison would prove
    // nothing.
    EXPECT_GT(yellow, 0);
    EXPECT_GT(red, 0);
    // The closing brackets and newline make limits the last key of the record. The single restart
    // gives cdh_boots exactly one yellow beacon, and the battery is listed first although
    // cdh_boots changed earlier.
    const std::string limits =
        "\"limits\":[{\"callsign\":\"Q9ZXW\",\"field\":\"eps_v_bat_v\","
        "\"worst\":\"red\",\"yellow\":" +
        std::to_string(yellow) + ",\"red\":" + std::to_string(red) +
        "},{\"callsign\":\"Q9ZXW\",\"field\":\"cdh_boots\",\"worst\":"
        "\"yellow\",\"yellow\":1,\"red\":0}]}\n";
    // The leading newline ties the match to the start of a line, so the label and its padding are
    // checked too.
    const std::string text =
        "\nlimits             Q9ZXW eps_v_bat_v worst red: " + std::to_string(yellow) +
        " yellow, " + std::to_string(red) + " red\n";
    struct Case {
        std::vector<std::string> args;
        std::string has;  // "" for no word of limits at all
    };
    const Case cases[] = {
        {{"--format", "jsonl", "--limits", "limits.toml", "a.bin"}, limits},
        {{"--format", "jsonl", "--limits", "limits.toml", "--db", "archive.sqlite"}, limits},
        {{"--limits", "limits.toml", "--db", "archive.sqlite"}, text},
        {{"--limits", "green.toml", "a.bin"}, "\nlimits             all green\n"},
        {{"--format", "jsonl", "--limits", "green.toml", "a.bin"}, ",\"limits\":[]}\n"},
        {{"a.bin"}, ""},
        {{"--format", "jsonl", "--db", "archive.sqlite"}, ""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"summary"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        e2e::run_result r = e2e::run_in(dir.path, tool, args);
        EXPECT_EQ(r.status, 0) << r.err;
        if (c.has.empty()) {
            // The word must be absent from the whole output, so no empty heading or key may appear
            // when no limits file is given.
            EXPECT_EQ(r.out.find("limits"), std::string::npos) << r.out;
        } else {
            EXPECT_NE(r.out.find(c.has), std::string::npos) << c.has << "\n" << r.out;
        }
    }
    // Each station's share of the passes that both heard: B's noisy channel
    // lost beacons, not passes.
    e2e::run_result db = e2e::run_in(dir.path, tool, {"summary", "--db", "archive.sqlite"});
    const std::regex pass("^pass +Q9ZXW at ([AB]) \\S+ to \\S+, (\\d+) of 12 beacons$");
    std::map<std::string, std::vector<int>> received;
    for (const std::string &line : e2e::lines_of(db.out)) {
        std::smatch m;
        // regex_match needs the whole line to fit, so all other lines of the summary are passed
        // over. The first group is the station, the second the number of beacons it received.
        if (std::regex_match(line, m, pass)) {
            received[m[1]].push_back(std::stoi(m[2]));
        }
    }
    // Nine entries of 12: three days of three passes, each heard in full by A.
    EXPECT_EQ(received["A"], std::vector<int>(9, 12)) << db.out;
    // Fatal, since min_element on an empty list would return an end iterator that the next check
    // dereferences.
    ASSERT_EQ(received["B"].size(), 9u) << db.out;
    EXPECT_LT(*std::min_element(received["B"].begin(), received["B"].end()), 12);
}

// status tells the latest beacon, its age against --now, the reboots seen and
// every field's latest value with its state.
TEST(Check, StatusTellsTheLatestBeaconFieldByField) {
    e2e::scratch_dir dir;
    make_mission(dir, "mission.bin");
    write_text(dir / "limits.toml", BATTERY);
    e2e::run_result last = e2e::run_in(dir.path, tool, {"telemetry", "mission.bin"});
    std::string latest_time = e2e::lines_of(last.out).back();
    // The key with its quotes, its colon and the opening quote of the value is 20 characters long,
    // and the timestamp after it is 20 as well.
    latest_time = latest_time.substr(latest_time.find("\"cdh_current_time\":\"") + 20, 20);
    // A fixed --now keeps the age in the output independent of the day the test runs.
    e2e::run_result text = e2e::run_in(
        dir.path, tool,
        {"status", "--limits", "limits.toml", "--now", "2025-12-18T00:00:00Z", "mission.bin"});
    ASSERT_EQ(text.status, 0) << text.err;
    std::vector<std::string> lines = e2e::lines_of(text.out);
    // Two heading lines, then one line for each of 77 fields. In JSON Lines the heading is a
    // single record, which makes 78 below.
    ASSERT_EQ(lines.size(), 2u + 77u);
    EXPECT_EQ(lines[0].rfind("Q9ZXW  latest beacon " + latest_time + ", ", 0), 0u) << lines[0];
    EXPECT_TRUE(
        std::regex_search(lines[1], std::regex("^boots \\d+, uptime \\d+ s, reboots seen 1, "
                                               "beacons 108$")))
        << lines[1];
    EXPECT_TRUE(std::regex_search(text.out, std::regex("\n  eps_v_bat_v +7\\.1\\d\\d V  red\n")))
        << text.out;
    // No limit is set for this field, so its line must end right after the unit, with no state
    // word.
    EXPECT_TRUE(std::regex_search(text.out, std::regex("\n  eps_v_sa_v +\\d+\\.\\d{3} V\n")));
    e2e::run_result jsonl = e2e::run_in(dir.path, tool,
                                        {"status", "--format", "jsonl", "--limits", "limits.toml",
                                         "--now", "2025-12-18T00:00:00Z", "mission.bin"});
    std::vector<std::string> records = e2e::lines_of(jsonl.out);
    ASSERT_EQ(records.size(), 78u);
    EXPECT_TRUE(std::regex_search(records[0], std::regex(",\"reboots\":1,\"beacons\":108,")))
        << records[0];
    EXPECT_NE(jsonl.out.find("{\"callsign\":\"Q9ZXW\",\"field\":\"eps_v_bat_v\",\"value\":7.1"),
              std::string::npos);
    EXPECT_NE(jsonl.out.find("\"unit\":\"V\",\"state\":\"red\"}"), std::string::npos);
}

// status --db tells the latest beacon of what the stations asked for heard:
// station A heard the whole mission, as its capture tells it; B's noisy
// channel lost beacons, which its count shows.
TEST(Check, StatusFromTheArchiveTellsWhatTheStationsHeard) {
    e2e::scratch_dir dir;
    make_mission(dir, "a.bin");
    make_mission(dir, "b.bin", {"--ber", "0.0003"});
    write_text(dir / "limits.toml", BATTERY);
    archive_both_stations(dir);
    // Every call uses the same --now; otherwise the ages would differ and the text from the
    // capture could not be found in the text from the archive.
    auto status = [&](std::vector<std::string> input) {
        std::vector<std::string> args = {"status", "--limits", "limits.toml", "--now",
                                         "2025-12-18T00:00:00Z"};
        args.insert(args.end(), input.begin(), input.end());
        e2e::run_result r = e2e::run_in(dir.path, tool, args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    };
    const std::string a = status({"a.bin"});
    e2e::run_result b_ok = e2e::run_in(dir.path, tool, {"telemetry", "--format", "csv", "b.bin"});
    // Only rows with the verdict ok count, since a beacon that failed its check must not enter the
    // number that status reports for B.
    int64_t b_heard = 0;
    for (const std::string &row : e2e::lines_of(b_ok.out)) {
        b_heard += row.find(",ok,") != std::string::npos ? 1 : 0;
    }
    // The noise must really have cost beacons, or the case for station B would look no different
    // from A.
    ASSERT_LT(b_heard, 108);
    struct Case {
        std::vector<std::string> input;
        std::string has;  // a line of the text
    };
    // The first two cases look for the complete output of the capture run: A heard everything, so
    // adding B must change nothing. For B, the newline after the count keeps a number such as 10
    // from matching the start of 108.
    const Case cases[] = {
        {{"--db", "archive.sqlite", "--station", "A"}, a},
        {{"--db", "archive.sqlite"}, a},
        {{"--db", "archive.sqlite", "--station", "B"},
         ", reboots seen 1, beacons " + std::to_string(b_heard) + "\n"},
    };
    for (const Case &c : cases) {
        EXPECT_NE(status(c.input).find(c.has), std::string::npos) << c.input.back() << "\n"
                                                                  << c.has;
    }
}

}  // namespace
