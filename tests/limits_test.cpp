// Limits: the limits file as read, the states the judge gives a field's
// beacons against hand-worked ones, and the lines and records of a change.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "capture_builder.h"
#include "limits/limit_report.h"
#include "limits/limits_file.h"
#include "limits/limits_judge.h"

namespace {

using S = limit_state;
// Short names for the three states, so that an expected run such as {G, R, R, Y, Y, G} reads at a
// glance beside its values.
constexpr S G = S::green;
constexpr S Y = S::yellow;
constexpr S R = S::red;

// 2025-12-17T10:20:30Z
constexpr int64_t T0 = 1765966830;

// A beacon's values that the tests move; the rest are make_beacon_payload's.
struct beacon_values {
    // uint16_t hundredths reach from 0 to 655.35, the highest value the tests feed; the default
    // 2500 is 25.00.
    uint16_t temp1 = 2500;  // cdh_temp1_c in hundredths
    uint16_t boots = 12;
    uint8_t valid = 0x1F;  // every group valid
    uint16_t v_bat = 880;  // eps_v_bat_v in counts: 7.381 V
    uint16_t bat3 = 858;   // eps_threshold_v_bat3_v: 7.196 V
};

// Starts from the builder's beacon 0 and overwrites six values at their byte offsets in the
// payload. The offsets must stay in step with those fill_beacon_record reads, or a test would move
// some other field. The time is part of the payload, so two beacons with equal values still differ
// in their bytes when their times differ.
bytes payload_of(const beacon_values &s, int64_t time) {
    bytes p = make_beacon_payload(0);
    put_u32(p, 94, static_cast<uint32_t>(time));
    put_u16(p, 102, s.temp1);
    put_u16(p, 88, s.boots);
    put_u8(p, 86, s.valid);
    put_u16(p, 117, s.v_bat);
    put_u16(p, 137, s.bat3);
    return p;
}

// Uses EXPECT rather than ASSERT because gtest's fatal checks can't stand in a function that
// returns a value; after a failed parse the test goes on with whatever config the parser left. The
// error buffer starts as an empty string, so it can be printed whether or not the parser wrote to
// it.
limits_config config_of(const std::string &toml) {
    limits_config cfg;
    char error[LIMITS_ERROR_SIZE] = "";
    EXPECT_EQ(parse_limits_text(&cfg, toml, "limits.toml", error), 0) << error;
    return cfg;
}

// A judge with its config, fed beacons five seconds apart.
struct judging {
    limits_config cfg;
    limits_judge judge;
    std::vector<limit_change> changes;  // of the latest beacon

    // The config is parsed in the initializer list, so it is complete when the body hands its
    // address to judge_begin.
    explicit judging(const std::string &toml) : cfg(config_of(toml)) { judge_begin(&judge, &cfg); }

    // Judges one beacon; returns what judge_beacon returns.
    int32_t feed(const bytes &payload, const char *callsign = "Q9ZXW",
                 frame_verdict verdict = frame_verdict::ok) {
        // The payload goes in twice: decoded, as the record that holds the field values, and as
        // raw bytes with their length. The judged_beacon only points at the local record and the
        // caller's payload, and both live until judge_beacon returns.
        beacon_record rec;
        fill_beacon_record(&rec, payload.data());
        judged_beacon b = {&rec, callsign, payload.data(), static_cast<int32_t>(payload.size()),
                           verdict};
        return judge_beacon(&judge, &b, &changes);
    }

    // The shown state of the first field after each beacon of the list.
    std::vector<S> states(const std::vector<beacon_values> &beacons) {
        std::vector<S> out;
        for (size_t i = 0; i < beacons.size(); i++) {
            // The step of 5 seconds makes each payload of the list unique. Without it two beacons
            // with equal values would be the same bytes, and the second would be passed over as a
            // duplicate instead of counting towards the persistence.
            feed(payload_of(beacons[i], T0 + 5 * static_cast<int64_t>(i)));
            // Q9ZXW is feed's default callsign, and fields[0] belongs to the first limits table of
            // the TOML text. A test that uses states must therefore put the field it asks about
            // first.
            out.push_back(judge.tracks.at("Q9ZXW").fields[0].shown);
        }
        return out;
    }
};

beacon_values temp(double c) {
    beacon_values s;
    // Rounds instead of truncating: 19.99 * 100 can come out just below 1999 in binary floating
    // point, and a bare cast would then make it 1998. The argument has to lie between 0 and 655.35
    // to fit the field.
    s.temp1 = static_cast<uint16_t>(std::lround(c * 100));
    return s;
}

std::vector<beacon_values> temps(const std::vector<double> &cs) {
    std::vector<beacon_values> out;
    for (double c : cs) {
        out.push_back(temp(c));
    }
    return out;
}

// A state is left by crossing a bound, not by touching it: with red_low = 10 and yellow_low = 20,
// 9.99 is red, 10 is yellow and 20 is green. The upper side mirrors this, with 30 green, 40 yellow
// and 40.01 red.
TEST(LimitsJudge, ValuesAgainstTheFourBoundsEqualIsInside) {
    // The cases keep pointers into this string, so it has to outlive them.
    const std::string all =
        "[limits.cdh_temp1_c]\nred_low = 10\nyellow_low = 20\nyellow_high = 30\nred_high = 40\n";
    struct Case {
        const char *toml;
        double value;
        S state;
    };
    // The later rows leave keys out. A missing bound sets no limit on its side, so 100 is only
    // yellow when yellow_high stands alone, and an empty table keeps even 655.35 green. With
    // expect = 25 there is no yellow: 25.01 is red.
    const Case cases[] = {
        {all.c_str(), 9.99, R},
        {all.c_str(), 10, Y},
        {all.c_str(), 15, Y},
        {all.c_str(), 19.99, Y},
        {all.c_str(), 20, G},
        {all.c_str(), 25, G},
        {all.c_str(), 30, G},
        {all.c_str(), 30.01, Y},
        {all.c_str(), 40, Y},
        {all.c_str(), 40.01, R},
        {all.c_str(), 655.35, R},
        // Any key may be left out.
        {"[limits.cdh_temp1_c]\nyellow_high = 30\n", 100, Y},
        {"[limits.cdh_temp1_c]\nyellow_high = 30\n", 0, G},
        {"[limits.cdh_temp1_c]\nred_low = 10\n", 9.99, R},
        {"[limits.cdh_temp1_c]\nred_high = 40.5\n", 40.5, G},
        {"[limits.cdh_temp1_c]\n", 655.35, G},
        {"[limits.cdh_temp1_c]\nexpect = 25\n", 25, G},
        {"[limits.cdh_temp1_c]\nexpect = 25\n", 25.01, R},
    };
    for (const Case &c : cases) {
        // A new judge for each case, so that no state carries over. The persistence defaults to 1,
        // which lets a single beacon show its state at once.
        judging j(c.toml);
        EXPECT_EQ(j.states({temp(c.value)}), std::vector<S>{c.state}) << c.toml << c.value;
    }
}

// With persistence n the shown state starts green and looks at the last n beacons. It worsens to
// the mildest state among them and improves to the worst among them; otherwise it stays. For n = 2
// and 15, 5, 5 the pairs are yellow-red, which gives yellow, and red-red, which gives red.
TEST(LimitsJudge, PersistenceNeedsThatManyBeaconsInARowEitherWay) {
    const std::string limits = "[limits.cdh_temp1_c]\nred_low = 10\nyellow_low = 20\n";
    struct Case {
        int persistence;
        std::vector<double> values;
        std::vector<S> states;
    };
    // In the row 5, 5, 25, 15, 25, 25 the display is red after the second beacon. The pair 5, 25
    // still holds a red, so it stays; 25, 15 and 15, 25 have yellow as their worst, and only 25,
    // 25 brings green. In the last row the 25 breaks the run, so three new red beacons are needed
    // and the sixth is the first to show red.
    const Case cases[] = {
        {1, {25, 5, 25, 15}, {G, R, G, Y}},
        // Two in a row: one bad beacon between good ones changes nothing.
        {2, {25, 5, 25, 5, 5, 25, 5, 25, 25}, {G, G, G, G, R, R, R, R, G}},
        // Worsening goes to the worst state both beacons reached.
        {2, {15, 5, 5}, {G, Y, R}},
        {2, {5, 15}, {G, Y}},
        // Improving goes to the best state both kept to.
        {2, {5, 5, 25, 15, 25, 25}, {G, R, R, Y, Y, G}},
        {3, {5, 5, 25, 5, 5, 5}, {G, G, G, G, G, R}},
    };
    for (const Case &c : cases) {
        // The persistence line is appended while the cdh_temp1_c table is still open, so the key
        // belongs to that field.
        judging j(limits + "persistence = " + std::to_string(c.persistence) + "\n");
        EXPECT_EQ(j.states(temps(c.values)), c.states) << "persistence " << c.persistence;
    }
}

// Hysteresis works in one direction. A value worsens at the limit itself, but to improve it must
// pass the limit by 0.5 on the inner side, and reaching that edge exactly is enough.
TEST(LimitsJudge, HysteresisHoldsABadStateUntilThatFarInside) {
    const std::string limits =
        "[limits.cdh_temp1_c]\nred_low = 10\nyellow_low = 20\nyellow_high = 30\nhysteresis = 0.5\n";
    struct Case {
        std::vector<double> values;
        std::vector<S> states;
    };
    // After 9 the edges are 10.5 for leaving red and 20.5 for leaving yellow, so 25 clears both
    // and goes from red to green in one step. On the upper side the edge lies below the limit: 30
    // - 0.5 = 29.5, so 29.51 remains yellow and 29.5 is green.
    const Case cases[] = {
        // Worsening takes the limits themselves.
        {{20, 19.99, 10, 9.99}, {G, Y, Y, R}},
        // Back from red only at red_low + 0.5, to green only at yellow_low + 0.5.
        {{9, 10.49, 10.5, 20.49, 20.5}, {R, R, Y, Y, G}},
        {{9, 25}, {R, G}},
        {{31, 29.51, 29.5}, {Y, Y, G}},
        // Within the band a value stays green while it is green.
        {{20.2, 20.1}, {G, G}},
    };
    for (const Case &c : cases) {
        judging j(limits);
        EXPECT_EQ(j.states(temps(c.values)), c.states) << c.values.size();
    }
}

// A rise compares a beacon with the one before it and colours that beacon alone. The first has
// nothing to compare with, the repeated 12 and 13 are no rise, and the drop from 14 to 3 is none
// either. The steps to 13 and 14 show yellow at once, although a bound with persistence 3 would
// wait for three beacons.
TEST(LimitsJudge, RiseMarksOnlyTheBeaconThatRoseWhateverThePersistence) {
    judging j("[limits.cdh_boots]\nrise = \"yellow\"\npersistence = 3\n");
    std::vector<beacon_values> beacons(6);
    const uint16_t boots[] = {12, 12, 13, 13, 14, 3};
    for (size_t i = 0; i < beacons.size(); i++) {
        beacons[i].boots = boots[i];
    }
    EXPECT_EQ(j.states(beacons), (std::vector<S>{G, G, Y, G, Y, G}));

    judging red("[limits.cdh_boots]\nrise = \"red\"\n");
    red.states({beacons[0]});
    // beacons[2] carries 13 boots against the 12 just fed. A new time 100 seconds after T0 gives
    // 10:22:10 in the line below.
    red.feed(payload_of(beacons[2], T0 + 100));
    ASSERT_EQ(red.changes.size(), 1u);
    EXPECT_EQ(red.changes[0].to, R);
    EXPECT_EQ(red.changes[0].reason, LIMIT_REASON_RISE);
    // For a rise the threshold is the earlier beacon's value rather than a limit from the file,
    // and the text prints it as "rise from 12".
    EXPECT_EQ(red.changes[0].threshold, 12);
    char line[LIMIT_LINE_SIZE];
    format_limit_change(line, &red.changes[0], &red.cfg);
    EXPECT_STREQ(line, "2025-12-17T10:22:10Z cdh_boots green -> red 13 (rise from 12)\n");
}

TEST(LimitsJudge, ExpectMakesAnyOtherValueRed) {
    judging j("[limits.valid_eps]\nexpect = true\n");
    std::vector<beacon_values> beacons(3);
    // 0x1F without 0x08 is 0x17, so bit 3 is the one valid_eps is read from; the other four groups
    // stay valid.
    beacons[1].valid = 0x17;  // the EPS bit is clear
    EXPECT_EQ(j.states(beacons), (std::vector<S>{G, R, G}));
    // The third beacon brought the field back to green, so this one is a fresh change from green
    // to red. The line writes a flag's value and its expected value as words, not as 1 and 0.
    j.feed(payload_of(beacons[1], T0 + 100));
    char line[LIMIT_LINE_SIZE];
    format_limit_change(line, &j.changes[0], &j.cfg);
    EXPECT_STREQ(line, "2025-12-17T10:22:10Z valid_eps green -> red false (expect = true)\n");
}

TEST(LimitsJudge, ABoundNamingAFieldTakesItsValueInTheSameBeacon) {
    judging j("[limits.eps_v_bat_v]\nred_low = \"eps_threshold_v_bat3_v\"\n");
    struct Case {
        uint16_t v_bat, bat3;
        S state;
    };
    // Both fields use the same scale, so a difference of one count decides: 857 is red against
    // 858, while equal counts are green. The third case repeats 857 with a bound of 850 and turns
    // green, which shows that the bound is read anew from each beacon.
    const Case cases[] = {{858, 858, G}, {857, 858, R}, {857, 850, G}, {900, 901, R}};
    for (size_t i = 0; i < std::size(cases); i++) {
        beacon_values s;
        s.v_bat = cases[i].v_bat;
        s.bat3 = cases[i].bat3;
        j.feed(payload_of(s, T0 + 10 * static_cast<int64_t>(i)));
        EXPECT_EQ(j.judge.tracks.at("Q9ZXW").fields[0].shown, cases[i].state) << i;
    }
}

TEST(LimitsReport, AChangeAsTextAndAsARecord) {
    judging j("[limits.eps_v_bat_v]\nred_low = \"eps_threshold_v_bat3_v\"\nyellow_low = 7.3\n");
    beacon_values low;
    // One count is about 0.0083871 V, so 847 counts give 7.10387 V. That is below both yellow_low
    // and the red_low taken from 858 counts, 7.19613 V; the red limit decides and is the one the
    // change names.
    low.v_bat = 847;  // 7.104 V
    beacon_values recovering;
    // 860 counts convert to 7.2129 V, above the red limit but still below 7.3. The change from red
    // to yellow names yellow_low, the limit that keeps the field from being green.
    recovering.v_bat = 860;  // 7.215 V
    j.feed(payload_of(low, T0), "Q9ZXW", frame_verdict::repaired);
    ASSERT_EQ(j.changes.size(), 1u);
    char line[LIMIT_LINE_SIZE];
    format_limit_change(line, &j.changes[0], &j.cfg);
    EXPECT_STREQ(line,
                 "2025-12-17T10:20:30Z eps_v_bat_v green -> red 7.104 V (red_low "
                 "eps_threshold_v_bat3_v = 7.196 V) repaired\n");

    out_record rec;
    limit_change_texts texts;
    // The record has to be written before the next feed: changes then holds the next beacon's
    // change, and rec and texts are filled again for it.
    limit_change_fields(&rec, &j.changes[0], &j.cfg, &texts);
    char *text = nullptr;
    size_t size = 0;
    // With open_memstream the text pointer and the size are only dependable after a flush or
    // close, and the buffer belongs to the caller. That is why the stream is closed before the
    // comparison and the text is freed after it.
    FILE *out = open_memstream(&text, &size);
    write_record(out, out_format::jsonl, &rec);
    j.feed(payload_of(recovering, T0 + 5), "Q9ZXW", frame_verdict::combined);
    limit_change_fields(&rec, &j.changes[0], &j.cfg, &texts);
    write_record(out, out_format::jsonl, &rec);
    format_limit_change(line, &j.changes[0], &j.cfg);
    EXPECT_STREQ(line,
                 "2025-12-17T10:20:35Z eps_v_bat_v red -> yellow 7.213 V (yellow_low = 7.3 V) "
                 "combined\n");
    // The default 880 counts give 7.3806 V, above both limits. A change to green has no limit to
    // name, so limit and threshold are null in the record.
    beacon_values good;
    j.feed(payload_of(good, T0 + 10));
    limit_change_fields(&rec, &j.changes[0], &j.cfg, &texts);
    write_record(out, out_format::jsonl, &rec);
    fclose(out);
    // The records carry the voltages in full double precision, 7.103870967741935 where the line of
    // text shows 7.104 V, so a reader of the records loses nothing to rounding.
    EXPECT_EQ(std::string(text, size),
              "{\"time\":\"2025-12-17T10:20:30Z\",\"callsign\":\"Q9ZXW\",\"field\":\"eps_v_bat_v\","
              "\"value\":7.103870967741935,\"unit\":\"V\",\"from\":\"green\",\"to\":\"red\","
              "\"limit\":\"red_low\",\"threshold\":7.196129032258065,\"verdict\":\"repaired\"}\n"
              "{\"time\":\"2025-12-17T10:20:35Z\",\"callsign\":\"Q9ZXW\",\"field\":\"eps_v_bat_v\","
              "\"value\":7.2129032258064525,\"unit\":\"V\",\"from\":\"red\",\"to\":\"yellow\","
              "\"limit\":\"yellow_low\",\"threshold\":7.3,\"verdict\":\"combined\"}\n"
              "{\"time\":\"2025-12-17T10:20:40Z\",\"callsign\":\"Q9ZXW\",\"field\":\"eps_v_bat_v\","
              "\"value\":7.380645161290323,\"unit\":\"V\",\"from\":\"yellow\",\"to\":\"green\","
              "\"limit\":null,\"threshold\":null,\"verdict\":\"ok\"}\n");
    free(text);
    // Back at green the line ends after the value: there is no limit in brackets, and the verdict
    // ok is not written, unlike repaired and combined above.
    format_limit_change(line, &j.changes[0], &j.cfg);
    EXPECT_STREQ(line, "2025-12-17T10:20:40Z eps_v_bat_v yellow -> green 7.381 V\n");
}

// With persistence 2 a copy that counted would turn the field red on the second station's report.
// The copies return 0 and leave it green, even the one with another verdict; only the beacon five
// seconds later completes the run.
TEST(LimitsJudge, ABeaconHeardByManyStationsCountsOnce) {
    judging j("[limits.cdh_temp1_c]\nred_low = 10\npersistence = 2\n");
    bytes cold1 = payload_of(temp(5), T0);
    bytes cold2 = payload_of(temp(5), T0 + 5);
    // Three stations hear the first cold beacon, one of them repairs it.
    EXPECT_EQ(j.feed(cold1, "Q9ZXW"), 1);
    EXPECT_EQ(j.feed(cold1, "Q9ZXW"), 0);
    EXPECT_EQ(j.feed(cold1, "Q9ZXW", frame_verdict::repaired), 0);
    EXPECT_EQ(j.judge.tracks.at("Q9ZXW").fields[0].shown, G);
    EXPECT_EQ(j.feed(cold2, "Q9ZXW"), 1);
    EXPECT_EQ(j.judge.tracks.at("Q9ZXW").fields[0].shown, R);
    EXPECT_EQ(j.judge.judged, 2);
    // Five feeds gave three judged beacons in the end; at this point two were judged and two were
    // copies of the first.
    EXPECT_EQ(j.judge.duplicates, 2);
    // The same payload from another satellite is another beacon, judged on its own.
    EXPECT_EQ(j.feed(cold1, "DL0GS"), 1);
    // The duplicate check and the persistence run are kept per callsign: this is DL0GS's first
    // cold beacon, so it is judged but stays green. The worst state spans the callsigns and
    // remains red from Q9ZXW.
    EXPECT_EQ(j.judge.tracks.at("DL0GS").fields[0].shown, G);
    EXPECT_EQ(j.judge.worst, R);
}

TEST(LimitsJudge, AFileForOneCallsignLeavesOthersAlone) {
    judging j("callsign = \"Q9ZXW\"\n[limits.cdh_temp1_c]\nred_low = 10\n");
    // The value 5 is below red_low = 10, yet a beacon from another callsign returns 0 and doesn't
    // touch the worst state. The same payload from Q9ZXW is then judged and turns red.
    EXPECT_EQ(j.feed(payload_of(temp(5), T0), "DL0GS"), 0);
    EXPECT_EQ(j.judge.worst, G);
    EXPECT_EQ(j.feed(payload_of(temp(5), T0), "Q9ZXW"), 1);
    EXPECT_EQ(j.judge.worst, R);
}

TEST(LimitsFile, KeysAreReadInTheFileOrderWithTheirDefaults) {
    limits_config cfg = config_of(
        "callsign = \"Q9ZXW\"\n"
        "[limits.eps_v_bat_v]\nred_low = \"eps_threshold_v_bat3_v\"\nyellow_low = 7.3\n"
        "yellow_high = 8.3\nred_high = 8.45\npersistence = 2\nhysteresis = 0.02\n"
        "[limits.cdh_boots]\nrise = \"yellow\"\n"
        "[limits.valid_eps]\nexpect = true\n"
        "[stale]\nafter_s = 120\n");
    // Fatal, because the lines below index the three fields.
    ASSERT_EQ(cfg.fields.size(), 3u);
    EXPECT_STREQ(BEACON_FIELDS[static_cast<size_t>(cfg.fields[0].field)].name, "eps_v_bat_v");
    EXPECT_STREQ(BEACON_FIELDS[static_cast<size_t>(cfg.fields[1].field)].name, "cdh_boots");
    EXPECT_STREQ(BEACON_FIELDS[static_cast<size_t>(cfg.fields[2].field)].name, "valid_eps");
    const field_limits &bat = cfg.fields[0];
    // A bound given as a name stores the index of that field in BEACON_FIELDS, while a bound given
    // as a number stores it in number.
    EXPECT_STREQ(BEACON_FIELDS[static_cast<size_t>(bat.bounds[RED_LOW].ref_field)].name,
                 "eps_threshold_v_bat3_v");
    EXPECT_EQ(bat.bounds[YELLOW_LOW].number, 7.3);
    EXPECT_EQ(bat.bounds[RED_HIGH].number, 8.45);
    EXPECT_EQ(bat.persistence, 2);
    EXPECT_EQ(bat.hysteresis, 0.02);
    EXPECT_EQ(bat.line, 2);
    EXPECT_EQ(cfg.fields[1].persistence, 1);
    EXPECT_EQ(cfg.fields[1].hysteresis, 0);
    EXPECT_EQ(cfg.fields[1].rise, Y);
    EXPECT_FALSE(cfg.fields[1].bounds[RED_LOW].set);
    EXPECT_TRUE(cfg.fields[2].has_expect);
    // A flag's expected value is stored as a number too, with true as 1.0.
    EXPECT_EQ(cfg.fields[2].expect, 1.0);
    EXPECT_EQ(cfg.callsign, "Q9ZXW");
    EXPECT_TRUE(cfg.has_stale);
    EXPECT_EQ(cfg.stale_after_s, 120);
}

TEST(LimitsFile, ErrorsNameTheFileTheLineAndTheKey) {
    struct Case {
        const char *toml;
        const char *message;
    };
    const Case cases[] = {
        {"[limits.eps_v_bat_v]\nred_low = 7.0\nred_low = 7.1\n", "limits.toml:3: "},
        {"[limits.eps_v_bat_v\n", "limits.toml:1: "},
        {"\n[limits.eps_v_bat9]\n",
         "limits.toml:2: limits.eps_v_bat9: no beacon field named eps_v_bat9"},
        {"[limits.eps_v_bat_v]\nred_low = \"eps_v_bat9\"\n",
         "limits.toml:2: limits.eps_v_bat_v.red_low: no beacon field named eps_v_bat9"},
        {"[limits.eps_v_bat_v]\nred_low = \"header_ham\"\n",
         "limits.toml:2: limits.eps_v_bat_v.red_low: header_ham is not a number field"},
        {"[limits.eps_v_bat_v]\nred_low = true\n",
         "limits.toml:2: limits.eps_v_bat_v.red_low: must be a number or the name of a beacon "
         "field"},
        {"[limits.eps_v_bat_v]\nred_lo = 7\n",
         "limits.toml:2: limits.eps_v_bat_v.red_lo: unknown key"},
        {"[limits.eps_v_bat_v]\npersistence = \"2\"\n",
         "limits.toml:2: limits.eps_v_bat_v.persistence: must be a whole number of beacons, 1 or "
         "more"},
        {"[limits.eps_v_bat_v]\npersistence = 0\n",
         "limits.toml:2: limits.eps_v_bat_v.persistence"},
        {"[limits.eps_v_bat_v]\npersistence = 1.5\n",
         "limits.toml:2: limits.eps_v_bat_v.persistence"},
        {"[limits.eps_v_bat_v]\nhysteresis = -0.1\n",
         "limits.toml:2: limits.eps_v_bat_v.hysteresis: must be a number, 0 or more"},
        {"[limits.cdh_boots]\nrise = \"blue\"\n",
         "limits.toml:2: limits.cdh_boots.rise: must be \"yellow\" or \"red\""},
        {"[limits.valid_eps]\nexpect = 1\n",
         "limits.toml:2: limits.valid_eps.expect: must be true or false for a flag"},
        {"[limits.valid_eps]\nred_low = 1\n",
         "limits.toml:2: limits.valid_eps.red_low: a flag takes only expect and persistence"},
        {"[limits.eps_v_bat_v]\nexpect = \"high\"\n",
         "limits.toml:2: limits.eps_v_bat_v.expect: must be a number"},
        {"[limits.header_ham]\n", "limits.toml:1: limits.header_ham: a text has no limits"},
        {"[limits.cdh_current_time]\n",
         "limits.toml:1: limits.cdh_current_time: a time has no limits"},
        {"[limits.eps_v_bat_v]\nyellow_low = 7.3\nred_low = 7.4\n",
         "limits.toml:2: limits.eps_v_bat_v.yellow_low: 7.3 is below red_low = 7.4"},
        {"limits = 3\n", "limits.toml:1: limits: must be a table of fields"},
        {"[limits]\neps_v_bat_v = 7\n",
         "limits.toml:2: limits.eps_v_bat_v: must be a table of limits"},
        {"[limit.eps_v_bat_v]\n", "limits.toml:1: limit: unknown key"},
        {"callsign = \"TOOLONG1\"\n", "limits.toml:1: callsign: must be a callsign of 1 to 6"},
        {"callsign = 7\n", "limits.toml:1: callsign: must be a callsign"},
        {"[stale]\nafter_s = 0\n",
         "limits.toml:2: stale.after_s: must be a number of seconds above 0"},
        {"[stale]\nafter = 10\n", "limits.toml:2: stale.after: unknown key"},
    };
    for (const Case &c : cases) {
        limits_config cfg;
        char error[LIMITS_ERROR_SIZE] = "";
        EXPECT_EQ(parse_limits_text(&cfg, c.toml, "limits.toml", error), -1) << c.toml;
        // rfind with position 0 can match only at the start of the string, so a result of 0 means
        // that the error begins with the expected message.
        EXPECT_EQ(std::string(error).rfind(c.message, 0), 0u) << error;
    }
}

TEST(LimitsFile, AFileThatCannotBeReadIsNamed) {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char dir[] = "/tmp/limits_test_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string missing = std::string(dir) + "/none.toml";
    std::string big = std::string(dir) + "/big.toml";
    FILE *f = fopen(big.c_str(), "w");
    // With "# " and the line end the file is LIMITS_FILE_MAX + 3 bytes long, just over the limit.
    // It is a single comment and so valid TOML, which leaves its size as the reason to refuse it.
    std::string comment = "# " + std::string(LIMITS_FILE_MAX, 'x') + "\n";
    fputs(comment.c_str(), f);
    fclose(f);
    limits_config cfg;
    char error[LIMITS_ERROR_SIZE];
    EXPECT_EQ(read_limits_file(&cfg, missing.c_str(), error), -1);
    EXPECT_EQ(std::string(error), missing + ": No such file or directory");
    // The scratch directory itself stands in for a path that exists but can't be read as a file.
    EXPECT_EQ(read_limits_file(&cfg, dir, error), -1);
    EXPECT_EQ(std::string(error), std::string(dir) + ": Is a directory");
    EXPECT_EQ(read_limits_file(&cfg, big.c_str(), error), -1);
    EXPECT_EQ(std::string(error), big + ": larger than 1048576 bytes; not a limits file");
    // The file has to go first, since rmdir removes only an empty directory.
    remove(big.c_str());
    rmdir(dir);
}

}  // namespace
