// The check of repaired beacons against the pass: beacons made as the
// satellite sends them, with wrong repairs planted in them.
#include "pass_check.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "capture_builder.h"

namespace {

constexpr int32_t PERIOD_S = 5;

// The beacons of a pass, one every PERIOD_S seconds, from a fixed seed.
std::vector<bytes> pass_beacons(satellite *sat, std::mt19937 &rng, int32_t n) {
    std::vector<bytes> out;
    for (int32_t i = 0; i < n; i++) {
        out.push_back(make_satellite_beacon(sat, rng));
        advance_satellite(sat, rng, PERIOD_S);
    }
    return out;
}

void remember_all(pass_memory *m, const std::vector<bytes> &beacons,
                  const char *callsign = "Q9ZXW") {
    for (const bytes &b : beacons) {
        remember_beacon(m, callsign, b.data(), static_cast<int32_t>(b.size()));
    }
}

// null for a kept repair, otherwise the reason, as a string.
std::string verdict(const pass_memory *m, const bytes &p, const char *callsign = "Q9ZXW") {
    const char *reason =
        check_repaired_beacon(m, callsign, p.data(), static_cast<int32_t>(p.size()));
    return reason == nullptr ? "kept" : reason;
}

bytes flip(bytes p, int32_t byte, uint8_t mask) {
    p[static_cast<size_t>(byte)] ^= mask;
    return p;
}

TEST(PassCheck, AWrongRepairBreaksThePassAndATrueOneNeverDoes) {
    std::mt19937 rng(7);
    satellite sat = make_satellite(rng);
    const std::vector<bytes> before = pass_beacons(&sat, rng, 8);
    const bytes next = make_satellite_beacon(&sat, rng);
    pass_memory m{};
    remember_all(&m, before);
    bytes longer = next;
    longer.push_back(0);
    struct Case {
        const char *rule;
        bytes payload;
        std::string expected;
    };
    const Case cases[] = {
        {"the next beacon as sent", next, "kept"},
        {"a low bit of a temperature is within its drift", flip(next, 113, 0x01), "kept"},
        {"a scattering reading is not compared", flip(next, 150, 0x40), "kept"},
        {"a wrong bit in a Header text", flip(next, 62, 0x04), "header_sponsor"},
        {"the boot count jumps", flip(next, 89, 0x01), "cdh_boots"},
        {"Uptime runs away from CurrentTime", flip(next, 92, 0x10), "clock"},
        {"CurrentTime a year off", flip(next, 97, 0x02), "clock"},
        {"the battery 2 V off", flip(next, 118, 0x01), "eps_v_bat_v"},
        {"a battery temperature 80 C off", flip(next, 114, 0x01), "eps_bat1_t_c"},
        {"a threshold changes", flip(next, 131, 0x20), "eps_threshold_v_bat0_v"},
        {"the packet counter leaps", flip(next, 179, 0x40), "com_tx"},
        {"an undecoded byte that never changed", flip(next, 10, 0x08), "undecoded_bytes"},
        {"a command ID one bit from a beacon's", flip(next, 1, 0x80), "command_id"},
        {"a beacon longer than the pass's", longer, "payload_length"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(verdict(&m, c.payload), c.expected) << c.rule;
    }
    EXPECT_EQ(verdict(&m, next, "Q9ZXV"), "callsign");
    // Bytes past the shorter earlier beacons are judged by the longer one
    // alone, not by what an older beacon left behind in the memory.
    const auto longer_by_four = [](bytes p, uint8_t fill) {
        p.resize(p.size() + 4, fill);
        return p;
    };
    pass_memory stale{};
    remember_all(&stale, {longer_by_four(before[0], 0x11)});
    remember_all(&stale, std::vector<bytes>(before.begin() + 1, before.begin() + 6));
    remember_all(&stale, {longer_by_four(before.back(), 0x22)});
    EXPECT_EQ(verdict(&stale, longer_by_four(next, 0x22)), "kept");
    EXPECT_EQ(verdict(&stale, longer_by_four(next, 0x33)), "undecoded_bytes");
    pass_memory empty{};
    EXPECT_EQ(verdict(&empty, next), "no_earlier_beacon");
}

// Beacons received with wrong bits stand beside the good ones in the window:
// one earlier beacon that agrees is enough, and a wrong value in the others
// excuses nothing.
TEST(PassCheck, EarlierBeaconsWithWrongBitsNeitherBlockNorExcuse) {
    std::mt19937 rng(8);
    satellite sat = make_satellite(rng);
    std::vector<bytes> before = pass_beacons(&sat, rng, PASS_CHECK_WINDOW);
    const bytes next = make_satellite_beacon(&sat, rng);
    for (int32_t k = 1; k + 1 < PASS_CHECK_WINDOW; k++) {
        bytes &b = before[static_cast<size_t>(k)];
        b = flip(flip(b, 70, 0x10), 89, 0x04);  // the sponsor text and the boot count
    }
    before[0] = flip(before[0], 97, 0x02);  // CurrentTime a year off
    pass_memory m{};
    remember_all(&m, before);
    EXPECT_EQ(verdict(&m, next), "kept");
    EXPECT_EQ(verdict(&m, flip(next, 117, 0x80)), "eps_v_bat_v")
        << "a year between two CurrentTimes excuses no drift when the clocks disagree";
}

// A reboot between two beacons: the boot count goes up by one, the uptime
// and the counters start again. The first beacon after it is kept, and so
// is every later one, though the window still holds beacons of the old boot.
TEST(PassCheck, ARebootInTheMiddleOfAPassIsKept) {
    std::mt19937 rng(9);
    satellite sat = make_satellite(rng);
    pass_memory m{};
    remember_all(&m, pass_beacons(&sat, rng, 6));
    const satellite before_reboot = sat;
    reboot_satellite(&sat);
    advance_satellite(&sat, rng, 20);
    for (int32_t i = 0; i < PASS_CHECK_WINDOW + 1; i++) {
        const bytes beacon = make_satellite_beacon(&sat, rng);
        EXPECT_EQ(verdict(&m, beacon), "kept") << "beacon " << i << " after the reboot";
        remember_all(&m, {beacon});
        advance_satellite(&sat, rng, PERIOD_S);
    }
    // A boot count one higher alone, without a new boot time, is a wrong bit.
    pass_memory old{};
    satellite same = before_reboot;
    remember_all(&old, pass_beacons(&same, rng, 5));
    same.boots++;
    EXPECT_EQ(verdict(&old, make_satellite_beacon(&same, rng)), "cdh_boots");
    // A boot time after the earlier beacons but the same boot count: the clock.
    same.boots--;
    same.boot_time += 1000;
    EXPECT_EQ(verdict(&old, make_satellite_beacon(&same, rng)), "clock");
}

// Two satellites in one pass: the first sends a beacon every PERIOD_S
// seconds, the second, with a boot count and clock of its own, after every
// sixth of them, so that the last PASS_CHECK_WINDOW beacons of the pass
// never hold one of its own. Each repaired beacon is judged by its own satellite's
// beacons, so the true ones of both are kept, and a beacon that carries the
// other's callsign is judged by the other's values.
TEST(PassCheck, EachCallsignIsJudgedByItsOwnBeacons) {
    std::mt19937 rng(10);
    satellite first = make_satellite(rng);
    satellite second = make_satellite(rng);
    second.boots = static_cast<uint16_t>(first.boots + 40);
    second.boot_time = first.boot_time - 86400;
    pass_memory m{};
    for (int32_t i = 0; i < 36; i++) {
        const bytes a = make_satellite_beacon(&first, rng);
        if (i > 0) {
            EXPECT_EQ(verdict(&m, a, "Q9ZXW"), "kept") << "first satellite, beacon " << i;
        }
        remember_all(&m, {a}, "Q9ZXW");
        advance_satellite(&first, rng, PERIOD_S);
        if (i % 6 == 5) {
            const bytes b = make_satellite_beacon(&second, rng);
            if (i > 5) {
                EXPECT_EQ(verdict(&m, b, "K7ABC"), "kept") << "second satellite, beacon " << i;
                EXPECT_EQ(verdict(&m, b, "Q9ZXW"), "cdh_boots") << "beacon " << i;
            }
            remember_all(&m, {b}, "K7ABC");
        }
        advance_satellite(&second, rng, PERIOD_S);
    }
}

// Made-up callsigns take the windows heard longest ago, never more than
// PASS_CALLSIGNS of them, and a callsign heard since keeps its own.
TEST(PassCheck, ManyCallsignsForgetTheOneHeardLongestAgo) {
    std::mt19937 rng(11);
    satellite sat = make_satellite(rng);
    const std::vector<bytes> before = pass_beacons(&sat, rng, 3);
    const bytes next = make_satellite_beacon(&sat, rng);
    pass_memory m{};
    remember_all(&m, before, "Q9ZXW");
    char made_up[7] = "ZZ0000";
    for (int32_t k = 0; k < 3 * PASS_CALLSIGNS; k++) {
        made_up[5] = static_cast<char>('A' + k);
        remember_all(&m, {before[0]}, made_up);
        if (k == PASS_CALLSIGNS - 3) {
            remember_all(&m, {before.back()}, "Q9ZXW");  // heard again in time
        }
        ASSERT_LE(m.count, PASS_CALLSIGNS);
    }
    EXPECT_EQ(verdict(&m, next), "callsign") << "forgotten after PASS_CALLSIGNS others";
    remember_all(&m, before, "Q9ZXW");
    EXPECT_EQ(verdict(&m, next), "kept");
    for (int32_t k = 0; k < PASS_CALLSIGNS - 1; k++) {
        made_up[4] = static_cast<char>('A' + k);
        remember_all(&m, {before[0]}, made_up);
    }
    EXPECT_EQ(verdict(&m, next), "kept") << "still among the PASS_CALLSIGNS heard last";
}

}  // namespace
