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

void remember_all(pass_memory *m, const std::vector<bytes> &beacons) {
    for (const bytes &b : beacons) {
        remember_beacon(m, "Q9ZXW", b.data(), static_cast<int32_t>(b.size()));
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

}  // namespace
