// status --format prometheus run as a monitoring system's scrape job runs
// it: every output read by a strict reader of the text exposition format,
// and the figures of a mission, of a hand-built pass and of no beacon at all.
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "capture_builder.h"
#include "e2e_support.h"

namespace {

const std::string tool = BEACON_TOOL_EXE;
const std::string make_capture = MAKE_CAPTURE_EXE;

// Reads an exposition strictly: every line a HELP, a TYPE or a sample of
// the grammar; each metric's HELP and TYPE once, before its samples; a
// metric's samples together. Returns the sample lines; a fault fails the test.
std::vector<std::string> read_exposition(const std::string &text) {
    const std::string name = "[a-zA-Z_:][a-zA-Z0-9_:]*";
    const std::string label = "[a-zA-Z_][a-zA-Z0-9_]*=\"(?:[^\"\\\\\\n]|\\\\[\\\\\"n])*\"";
    const std::regex help("# HELP (" + name + ") [^\\n]*");
    const std::regex type("# TYPE (" + name + ") (counter|gauge|histogram|summary|untyped)");
    const std::regex sample("(" + name + ")(?:\\{" + label + "(?:," + label + ")*\\})? -?[0-9]+");
    std::map<std::string, int> helps;
    std::map<std::string, int> types;
    std::set<std::string> finished;  // metrics whose samples have ended
    std::string current;             // the metric whose samples are being read
    std::vector<std::string> samples;
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    for (const std::string &line : e2e::lines_of(text)) {
        std::smatch m;
        if (std::regex_match(line, m, help) || std::regex_match(line, m, type)) {
            (line[2] == 'H' ? helps : types)[m[1]]++;
            EXPECT_EQ(finished.count(m[1]) + (current == m[1] ? 1 : 0), 0u)
                << "after samples: " << line;
            continue;
        }
        if (!std::regex_match(line, m, sample)) {
            ADD_FAILURE() << "not in the grammar: " << line;
            continue;
        }
        EXPECT_EQ(helps[m[1]], 1) << line;
        EXPECT_EQ(types[m[1]], 1) << line;
        if (m[1] != current) {
            EXPECT_EQ(finished.count(m[1]), 0u) << "samples apart: " << line;
            finished.insert(current);
            current = m[1];
        }
        samples.push_back(line);
    }
    for (const auto &[metric, n] : helps) {
        EXPECT_EQ(n, 1) << metric;
        EXPECT_EQ(types[metric], 1) << metric;
    }
    EXPECT_EQ(helps.size(), types.size());
    return samples;
}

// Three beacons ten minutes apart (2025-12-15T12:00:00Z on) from a callsign
// that needs every escape, a frame that failed its check (one flipped bit in
// its trailer, a command, not a beacon) before the last.
void write_hand_pass(const e2e::scratch_dir &dir) {
    const char callsign[] = {'A', '"', '\\', '\n', 'Z', ' ', '\0'};
    bytes capture =
        concat({make_frame(make_beacon_payload(0), 100, 100, callsign),
                make_frame(make_beacon_payload(1), 100, 100, callsign),
                make_bad_crc_frame(make_command_payload(0x1234, 20), 100, 100, callsign),
                make_frame(make_beacon_payload(2), 100, 100, callsign)});
    e2e::write_file(dir / "hand.bin", capture);
}

// The samples of the metrics of a pass, in the order written.
std::vector<std::string> pass_samples(const std::string &labels, int64_t age, int64_t beacons,
                                      int64_t expected, int64_t frames, int64_t repaired,
                                      int64_t failed) {
    auto one = [&](const char *name, int64_t v) {
        return std::string(name) + "{" + labels + "} " + std::to_string(v);
    };
    return {one("beacon_latest_age_seconds", age),
            one("beacon_last_pass_beacons", beacons),
            one("beacon_last_pass_expected_beacons", expected),
            one("beacon_last_pass_frames", frames),
            one("beacon_last_pass_repaired_frames", repaired),
            one("beacon_last_pass_failed_frames", failed)};
}

TEST(StatusPrometheus, TellsTheLastPassAndTheLatestBeacon) {
    e2e::scratch_dir dir;
    // Three days, three passes a day of twelve beacons, the battery
    // draining to below its red threshold by the end.
    ASSERT_EQ(e2e::run_in(dir.path, make_capture,
                          {"--start", "2025-12-15T06:00:00Z", "--days", "3", "--passes-per-day",
                           "3", "--pass", "12", "--drain", "0.1", "-o", "mission.bin"})
                  .status,
              0);
    write_hand_pass(dir);
    e2e::write_file(dir / "empty.bin", {});
    const std::string limits = "[limits.eps_v_bat_v]\nred_low = \"eps_threshold_v_bat3_v\"\n";
    e2e::write_file(dir / "limits.toml", bytes(limits.begin(), limits.end()));
    ASSERT_EQ(e2e::run_in(dir.path, tool,
                          {"archive", "--db", "a.sqlite", "--station", "west \"1\"", "hand.bin"})
                  .status,
              0);
    // The mission's last beacon, as telemetry tells its time, and its age at
    // the start of the next day.
    std::string last =
        e2e::lines_of(e2e::run_in(dir.path, tool, {"telemetry", "mission.bin"}).out).back();
    std::tm tm = {};
    ASSERT_NE(strptime(last.substr(last.find("\"cdh_current_time\":\"") + 20, 20).c_str(),
                       "%Y-%m-%dT%H:%M:%SZ", &tm),
              nullptr);
    const int64_t age = 1766016000 - static_cast<int64_t>(timegm(&tm));  // 2025-12-18T00:00:00Z
    const std::string hand = "callsign=\"A\\\"\\\\\\nZ\"";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> samples;
    };
    std::vector<std::string> mission = pass_samples("callsign=\"Q9ZXW\"", age, 12, 12, 12, 0, 0);
    mission.push_back("beacon_limit_state{callsign=\"Q9ZXW\"} 2");
    const Case cases[] = {
        // The mission's last pass whole, its battery red.
        {{"--now", "2025-12-18T00:00:00Z", "--limits", "limits.toml", "mission.bin"}, 0, mission},
        // The failed frame stands among the pass's beacons, or is repaired.
        {{"--now", "2025-12-15T12:30:00Z", "hand.bin"}, 0, pass_samples(hand, 600, 3, 3, 4, 0, 1)},
        {{"--now", "2025-12-15T12:30:00Z", "--repair", "hand.bin"},
         0,
         pass_samples(hand, 600, 3, 3, 4, 1, 0)},
        // From the archive, for one station, its name escaped too.
        {{"--now", "2025-12-15T12:30:00Z", "--db", "a.sqlite", "--station", "west \"1\""},
         0,
         pass_samples(hand + ",station=\"west \\\"1\\\"\"", 600, 3, 3, 4, 0, 1)},
        // No beacon: the metrics without a sample, and the failure told.
        {{"empty.bin"}, 1, {}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> args = {"status", "--format", "prometheus"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        e2e::run_result r = e2e::run_in(dir.path, tool, args);
        SCOPED_TRACE(c.args.back());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(read_exposition(r.out), c.samples) << r.out;
        EXPECT_EQ(r.err.find("no beacon passed its check") != std::string::npos, c.status == 1)
            << r.err;
    }
}

}  // namespace
