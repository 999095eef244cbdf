// make_capture's mission: passes a day over days of one satellite whose
// clock, boot count and battery last from pass to pass, read back from what
// it says it sent, split into passes and judged against the example limits.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "beacon.h"
#include "e2e_support.h"
#include "limits/limit_report.h"
#include "limits/limits_file.h"
#include "limits/limits_judge.h"
#include "passes/passes.h"

namespace {

const std::string make_capture = MAKE_CAPTURE_EXE;

// 2025-12-15T06:00:00Z
constexpr int64_t START = 1765778400;

// The beacon payloads of a --truth file, in the order they were sent.
std::vector<std::vector<uint8_t>> payloads_of(const std::string &truth) {
    static const std::regex hex("\"payload_hex\":\"([0-9a-f]*)\"");
    std::vector<std::vector<uint8_t>> out;
    for (const std::string &line : e2e::lines_of(truth)) {
        std::smatch m;
        EXPECT_TRUE(std::regex_search(line, m, hex)) << line;
        std::string digits = m[1].str();
        std::vector<uint8_t> p;
        for (size_t i = 0; i + 1 < digits.size(); i += 2) {
            p.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
        }
        out.push_back(p);
    }
    return out;
}

struct mission_beacons {
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<beacon_record> records;
    std::vector<int64_t> times;
};

// A mission of 3 days, 3 passes a day of 12 beacons, the battery draining
// 0.1 V a day.
mission_beacons run_mission(const e2e::scratch_dir &dir) {
    e2e::run_result r =
        e2e::run_in(dir.path, make_capture,
                    {"--start", "2025-12-15T06:00:00Z", "--days", "3", "--passes-per-day", "3",
                     "--pass", "12", "--drain", "0.1", "--truth", "sent.jsonl"});
    EXPECT_EQ(r.status, 0) << r.err;
    mission_beacons m;
    m.payloads = payloads_of(e2e::read_file(dir / "sent.jsonl"));
    for (const std::vector<uint8_t> &p : m.payloads) {
        beacon_record rec;
        fill_beacon_record(&rec, p.data());
        m.records.push_back(rec);
        m.times.push_back(rec.current_time);
    }
    return m;
}

TEST(Mission, PassesADayOverDaysWithOneClockOneRestartAndADrainingBattery) {
    e2e::scratch_dir dir;
    mission_beacons m = run_mission(dir);
    ASSERT_EQ(m.records.size(), 108u);
    std::vector<pass_span> passes;
    split_passes(&passes, m.times);
    ASSERT_EQ(passes.size(), 9u);
    EXPECT_EQ(m.times[0], START);
    for (size_t k = 0; k < passes.size(); k++) {
        SCOPED_TRACE(k);
        EXPECT_EQ(passes[k].end - passes[k].first, 12u);
        int64_t due = START + static_cast<int64_t>(k) * 8 * 3600;
        EXPECT_GE(m.times[passes[k].first], due);
        EXPECT_LE(m.times[passes[k].first], due + 600);
        EXPECT_EQ(m.times[passes[k].end - 1] - m.times[passes[k].first], 11 * 5);
    }
    // The clock runs with the uptime, through one restart before pass 4.
    for (size_t i = 1; i < m.records.size(); i++) {
        const beacon_record &a = m.records[i - 1];
        const beacon_record &b = m.records[i];
        bool restart = i == passes[4].first;
        EXPECT_EQ(b.boots, a.boots + (restart ? 1 : 0)) << i;
        if (!restart) {
            EXPECT_EQ(b.current_time - b.uptime, a.current_time - a.uptime) << i;
        }
    }
    // Halfway between the passes: the clock is idle from one beacon period
    // after the last beacon.
    int64_t idle = m.times[passes[4].first] - m.times[passes[3].end - 1] - 5;
    EXPECT_EQ(m.records[passes[4].first].uptime, idle - idle / 2);
    // 7.45 V at the start, 0.1 V a day less, give or take the battery's wander.
    for (size_t i = 0; i < m.records.size(); i += 12) {
        double v = m.records[i].v_bat * 3.3 / 1023 * 2.6;
        double expected = 7.45 - 0.1 * static_cast<double>(m.times[i] - START) / 86400;
        EXPECT_NEAR(v, expected, 0.03) << i;
    }
}

TEST(Mission, CrossesTheExampleLimitsOfTheBatteryAndTheBootCountOnly) {
    e2e::scratch_dir dir;
    mission_beacons m = run_mission(dir);
    limits_config cfg;
    char error[LIMITS_ERROR_SIZE] = "";
    ASSERT_EQ(read_limits_file(&cfg, EXAMPLE_LIMITS, error), 0) << error;
    limits_judge judge;
    judge_begin(&judge, &cfg);
    std::vector<std::string> told;
    std::vector<limit_change> changes;
    for (size_t i = 0; i < m.records.size(); i++) {
        judged_beacon b = {&m.records[i], "Q9ZXW", m.payloads[i].data(),
                           static_cast<int32_t>(m.payloads[i].size()), frame_verdict::ok};
        judge_beacon(&judge, &b, &changes);
        for (const limit_change &c : changes) {
            int32_t field = cfg.fields[static_cast<size_t>(c.limit)].field;
            told.push_back(std::string(BEACON_FIELDS[static_cast<size_t>(field)].name) + " " +
                           limit_state_name(c.from) + " -> " + limit_state_name(c.to));
        }
    }
    EXPECT_EQ(told, (std::vector<std::string>{
                        "cdh_boots green -> yellow", "cdh_boots yellow -> green",
                        "eps_v_bat_v green -> yellow", "eps_v_bat_v yellow -> red"}));
    EXPECT_EQ(judge.worst, limit_state::red);
}

TEST(Mission, OptionsOutOfRangeAreUsageErrors) {
    e2e::scratch_dir dir;
    const std::vector<std::vector<std::string>> cases = {
        {"--start", "2025-12-15"},
        {"--start", "2025-12-15T06:00:00"},
        {"--start", "2038-01-19T00:00:00Z"},
        {"--start", "2025-12-15T06:00:00Z", "--size", "1K"},
        {"--start", "2025-12-15T06:00:00Z", "--days", "0"},
        {"--start", "2025-12-15T06:00:00Z", "--passes-per-day", "25"},
        {"--start", "2025-12-15T06:00:00Z", "--drain", "-0.1"},
    };
    for (const std::vector<std::string> &args : cases) {
        e2e::run_result r = e2e::run_in(dir.path, make_capture, args);
        EXPECT_EQ(r.status, 2) << args[1];
        EXPECT_FALSE(std::filesystem::exists(dir / "raw_beacon_data.bin")) << args[1];
    }
}

}  // namespace
