// The fast paths against their straightforward forms in tests/support: the
// text builders against printf over every value each field can take, the
// beacon row against the row printed with the log's own format strings, the
// dumps against the cell-by-cell dump, and the link layer's kernels and
// finder against their bit-at-a-time and window-scan forms.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

#include "ax25.h"
#include "beacon_text.h"
#include "buffers.h"
#include "capture_builder.h"
#include "crc.h"
#include "memdump.h"
#include "reference_kernels.h"
#include "reference_text.h"
#include "textfmt.h"

namespace {

std::string fixed_text(double v, int width, int precision) {
    char buf[64];
    return std::string(buf, textfmt::put_fixed(buf, v, width, precision));
}

// The same through the window writer the log row uses, whose precision is a
// constant; the bytes it scribbles behind the field are not part of it.
template <int PRECISION>
std::string fixed_over_text(double v, int width) {
    char buf[64];
    return std::string(buf, textfmt::put_fixed_over<PRECISION>(buf, v, width));
}

std::string fixed_over_text(double v, int width, int precision) {
    using writer = std::string (*)(double, int);
    static constexpr writer WRITERS[] = {fixed_over_text<0>, fixed_over_text<1>, fixed_over_text<2>,
                                         fixed_over_text<3>, fixed_over_text<4>, fixed_over_text<5>,
                                         fixed_over_text<6>};
    return WRITERS[precision](v, width);
}

// Every conversion the console and the log print, with the width and
// precision it is printed with, over every raw value its field can hold.
TEST(TextBuilders, FixedPointMatchesPrintfForEveryRawValue) {
    struct Case {
        const char *field;
        int32_t first, last;  // the raw values the field can hold
        double (*convert)(int32_t);
        int width, precision;
    };
    static const auto v_sa = [](int32_t r) { return convert_voltage(r, VOLTAGE_K_V_SA); };
    static const auto v_bat = [](int32_t r) { return convert_voltage(r, VOLTAGE_K_BAT); };
    static const auto v5 = [](int32_t r) { return convert_voltage(r, VOLTAGE_K_V5); };
    static const auto v3 = [](int32_t r) { return convert_voltage(r, VOLTAGE_K_V3); };
    const Case cases[] = {
        {"report RSSI", 0, 255, convert_signal_strength, 0, 6},
        {"report HFERR", 0, 255, convert_frequency_error, 0, 6},
        {"LastRSSI", 0, 255, convert_signal_strength, 6, 1},
        {"HFerr", 0, 255, convert_frequency_error, 5, 1},
        {"COM Temp", 0, 255, convert_com_temperature, 6, 2},
        {"PL", -128, 127, convert_pl, 6, 2},
        {"Temp1/Temp2", 0, 65535, convert_hundredths, 2, 2},
        {"I_Bat/I_PCU", 0, 65535, convert_current, 6, 2},
        {"V_SA", 0, 65535, v_sa, 4, 2},
        {"V_BAT", 0, 65535, v_bat, 4, 2},
        {"V_BATs and thresholds", 0, 65535, v_bat, 6, 2},
        {"V5_M", 0, 65535, v5, 4, 2},
        {"V3_M", 0, 65535, v3, 4, 2},
        {"BAT1_T/BAT2_T/T_BAT", 0, 65535, convert_eps_temperature, 5, 2},
        {"T_PRU", 0, 65535, convert_eps_temperature, 6, 2},
    };
    for (const Case &c : cases) {
        int mismatches = 0;
        for (int32_t r = c.first; r <= c.last && mismatches < 5; r++) {
            double v = c.convert(r);
            std::string expected = printf_text("%*.*f", c.width, c.precision, v);
            std::string got = fixed_text(v, c.width, c.precision);
            std::string got_over = fixed_over_text(v, c.width, c.precision);
            if (got_over != expected) {
                ADD_FAILURE() << c.field << " raw " << r << " (window): " << got_over
                              << " != " << expected;
                mismatches++;
            }
            if (got != expected) {
                ADD_FAILURE() << c.field << " raw " << r << ": " << got << " != " << expected;
                mismatches++;
            }
        }
    }
}

// Values no field produces: exact ties, values a hair from a tie, negative
// values that round to zero, huge and tiny magnitudes, random doubles.
TEST(TextBuilders, FixedPointMatchesPrintfOnAdversarialValues) {
    std::vector<double> values = {0.0,    -0.0,      0.5,     1.5,    2.5,  0.125, 0.375,
                                  -0.125, -0.001,    -0.0049, 0.005,  1e-7, -1e-7, 5.5e-7,
                                  1e8,    2147483.5, 1e15,    -1e20,  1e20, 4.35,  2.675,
                                  1.0005, 0.0000005, 99.995,  -99.995};
    std::mt19937_64 rng(13);
    std::uniform_real_distribution<double> exponent(-9, 12);
    for (int i = 0; i < 200000; i++) {
        double v = std::pow(10.0, exponent(rng)) * (rng() % 2 ? 1 : -1);
        values.push_back(v);
        values.push_back(std::nextafter(std::round(v * 8) / 8, 1e300));  // next to a binary tie
    }
    for (double v : values) {
        for (int precision = 0; precision <= 6; precision++) {
            std::string expected = printf_text("%*.*f", 6, precision, v);
            ASSERT_EQ(fixed_text(v, 6, precision), expected) << v << " precision " << precision;
            ASSERT_EQ(fixed_over_text(v, 6, precision), expected)
                << v << " precision " << precision << " (window)";
        }
    }
}

TEST(TextBuilders, IntegersAndHexMatchPrintf) {
    const int32_t values[] = {0,     1,      -1,    9,       10,        99,       100,
                              12345, -12345, 65535, 2097120, INT32_MAX, INT32_MIN};
    for (int32_t v : values) {
        for (int width : {0, 3, 4, 5, 7, 16}) {
            char buf[32];
            std::string got(buf, textfmt::put_int(buf, v, width));
            EXPECT_EQ(got, printf_text("%*d", width, v)) << v << " width " << width;
            // The window writer stores FIELD_WINDOW bytes and not one more.
            std::string window(2 * textfmt::FIELD_WINDOW, 'x');
            char *end = textfmt::put_int_over(window.data(), v, width);
            EXPECT_EQ(std::string(window.data(), end), printf_text("%*d", width, v))
                << v << " width " << width << " (window)";
            EXPECT_EQ(window.substr(textfmt::FIELD_WINDOW),
                      std::string(textfmt::FIELD_WINDOW, 'x'));
        }
    }
    for (int b = 0; b < 256; b++) {
        char buf[4];
        EXPECT_EQ(std::string(buf, textfmt::put_hex_cell(buf, static_cast<uint8_t>(b))),
                  printf_text("%02x ", b));
        EXPECT_EQ(std::string(buf, textfmt::put_hex_upper(buf, static_cast<uint8_t>(b))),
                  printf_text("%02X", b));
        EXPECT_EQ(std::string(buf, textfmt::put_hex_lower(buf, static_cast<uint8_t>(b))),
                  printf_text("%02x", b));
    }
}

// The time columns against ctime's own text, in two time zones, over the
// whole range of CurrentTime and around the day-of-month padding.
TEST(TextBuilders, TimeTextMatchesCtime) {
    const char *saved = getenv("TZ");
    std::string saved_tz = saved != nullptr ? saved : "";
    std::mt19937 rng(17);
    for (const char *zone : {"UTC", "EST5EDT,M3.2.0,M11.1.0"}) {
        setenv("TZ", zone, 1);
        tzset();
        std::vector<int64_t> times = {INT32_MIN, -1, 0, 1234567890, INT32_MAX};
        for (int i = 0; i < 100000; i++) {
            times.push_back(static_cast<int32_t>(rng()));
        }
        for (int64_t day = 0; day < 40; day++) {
            times.push_back(1765800000 + day * 86400);
        }
        for (int64_t t : times) {
            time_t tt = static_cast<time_t>(t);
            char text[BEACON_TIME_CHARS + 1];
            ASSERT_EQ(format_beacon_time(text, tt), 0) << t;
            ASSERT_EQ(std::string(text), std::string(ctime(&tt)).substr(0, 19)) << zone << " " << t;
        }
    }
    if (saved != nullptr) {
        setenv("TZ", saved_tz.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
}

TEST(TextBuilders, BeaconRowMatchesTheFormatStringsOnRandomPayloads) {
    std::mt19937 rng(11);
    for (int i = 0; i < 20000; i++) {
        bytes payload(BEACON_MIN_PAYLOAD);
        for (auto &b : payload) {
            // Mostly random bytes; some payloads all 0x00 or 0xFF for the extremes.
            b = i % 100 == 0 ? 0x00 : i % 100 == 1 ? 0xFF : static_cast<uint8_t>(rng());
        }
        beacon_record rec;
        fill_beacon_record(&rec, payload.data());
        char row[BEACON_ROW_MAX];
        int32_t len = format_beacon_row(row, sizeof row, &rec, "Tue Dec 15 13:00:00");
        ASSERT_EQ(std::string(row, static_cast<size_t>(len)),
                  reference_row(&rec, "Tue Dec 15 13:00:00"))
            << "payload " << i;
    }
}

// Whole dump lines are written straight from tables, for a buffer and for
// ring contents; both must agree with the cell-by-cell dump on every byte
// value and length, dumps longer than memdump's block of 32 lines included,
// and ring contents that wrap around the end of the storage.
TEST(FastPaths, DumpsMatchTheCellByCellDump) {
    std::mt19937 rng(21);
    ring_buffer *rb = create_ring_buffer(2048);
    for (int round = 0; round < 600; round++) {
        bytes data(round < 256 ? 16 : rng() % (round % 4 == 0 ? 1200 : 300));
        for (size_t i = 0; i < data.size(); i++) {
            data[i] = round < 256 ? static_cast<uint8_t>(round + i) : static_cast<uint8_t>(rng());
        }
        const auto len = static_cast<int32_t>(data.size());
        const std::string expected = reference_dump(data.data(), len);
        rb->read_idx = rb->write_idx = static_cast<int32_t>(rng() % 2048);
        buf_write(rb, data.data(), len);
        std::string ring_text(69 * 76 + 1, '\0');
        memdump_ring(ring_text.data(), rb, 0, len);
        ASSERT_EQ(ring_text.c_str(), expected) << "round " << round;
        testing::internal::CaptureStdout();
        memdump(data.data(), len);
        fflush(stdout);
        ASSERT_EQ(testing::internal::GetCapturedStdout(), expected) << "round " << round;
    }
    destroy_ring_buffer(rb);
}

TEST(FastPaths, CrcMatchesTheBitwiseRegister) {
    std::mt19937 rng(7);
    bytes data(1100);
    for (auto &b : data) {
        b = static_cast<uint8_t>(rng());
    }
    for (size_t offset = 0; offset < 8; offset++) {
        for (size_t n = 0; n + offset <= data.size(); n += 1 + n / 16) {
            ASSERT_EQ(crc(data.data() + offset, static_cast<int32_t>(n)),
                      reference_crc(data.data() + offset, n))
                << "offset " << offset << " length " << n;
        }
    }
}

// Both unstuffers on the same input, output buffers prefilled with the same
// random bytes so that a touched pad bit shows.
void expect_same_unstuff(const bytes &in, std::mt19937 &rng) {
    bytes fast(in.size() + 2), slow;
    for (auto &b : fast) {
        b = static_cast<uint8_t>(rng());
    }
    slow = fast;
    int32_t fast_count = -1, slow_count = -2;
    bit_unstuff(fast.data(), in.data(), static_cast<int32_t>(in.size()), &fast_count);
    reference_unstuff(slow.data(), in.data(), static_cast<int32_t>(in.size()), &slow_count);
    ASSERT_EQ(fast_count, slow_count);
    ASSERT_EQ(fast, slow);
}

TEST(FastPaths, UnstuffingMatchesTheBitByBitRule) {
    std::mt19937 rng(5);
    for (int v = 0; v < 65536; v++) {
        expect_same_unstuff({static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)}, rng);
        if (v < 256) {
            expect_same_unstuff({static_cast<uint8_t>(v)}, rng);
        }
    }
    // Runs of ones of every length across byte and word boundaries, between
    // stretches of text and zeros that pass through eight bytes at a time.
    const uint8_t ones_heavy[] = {0xFF, 0x7E, 0xDF, 0xFB, 0x1F, 0xF8, 0x3E, 0x0F, 0xF0};
    const uint8_t quiet[] = {0x00, 0x41, 0x4F, 0x5A, 0x20, 0x0E, 0x70, 0x77, 0x92};
    for (int i = 0; i < 20000; i++) {
        bytes in(rng() % 700);
        int ones_share = static_cast<int>(rng() % 4);  // 0: none, 3: mostly
        for (auto &b : in) {
            int pick = static_cast<int>(rng() % 8);
            b = pick < 2 * ones_share ? ones_heavy[rng() % 9]
                : pick == 7           ? static_cast<uint8_t>(rng())
                                      : quiet[rng() % 9];
        }
        expect_same_unstuff(in, rng);
    }
    expect_same_unstuff({}, rng);
}

// Unstuffing takes eight bytes as one word: a run of ones placed at every bit
// offset, of every length up to two dropped bits, so that runs end on, cross
// and start at the word boundaries, the dropped bit now the last bit of a
// word and now the first of the next, over backgrounds that leave the run
// alone, extend it or carry ones in from the bits before it.
TEST(FastPaths, UnstuffingMatchesTheBitByBitRuleAcrossWordBoundaries) {
    std::mt19937 rng(15);
    struct Background {
        const char *name;
        uint8_t byte;
    };
    const Background backgrounds[] = {{"zeros", 0x00},       {"ones", 0xFF},
                                      {"alternating", 0x55}, {"stuffed ones", 0xDF},
                                      {"four ones", 0x0F},   {"flag", 0x7E}};
    for (size_t size : {7, 8, 9, 15, 16, 17, 24, 25}) {
        for (const Background &bg : backgrounds) {
            for (size_t start = 0; start < 8 * size; start++) {
                for (size_t run = 1; run <= 13; run++) {
                    bytes in(size, bg.byte);
                    for (size_t bit = start; bit < start + run && bit < 8 * size; bit++) {
                        in[bit / 8] = static_cast<uint8_t>(in[bit / 8] | 1u << (bit % 8));
                    }
                    if (start + run < 8 * size) {  // the run ends with a zero
                        size_t bit = start + run;
                        in[bit / 8] = static_cast<uint8_t>(in[bit / 8] & ~(1u << (bit % 8)));
                    }
                    SCOPED_TRACE(testing::Message() << bg.name << ", " << size << " bytes, " << run
                                                    << " ones from bit " << start);
                    expect_same_unstuff(in, rng);
                }
            }
        }
    }
}

TEST(FastPaths, FrameFinderMatchesTheWindowScan) {
    std::mt19937 rng(9);
    const uint8_t alphabet[] = {0x7E, 0xAA, 0x92, 0x00, 0x55};
    ring_buffer *fast = create_ring_buffer(2048);
    ring_buffer *slow = create_ring_buffer(2048);
    for (int round = 0; round < 3000; round++) {
        // Random fills placed anywhere in the storage, so that the held bytes
        // often wrap; every tenth a start pattern whose next flag, if any,
        // stands just inside or just past the frame buffer.
        int32_t start = static_cast<int32_t>(rng() % 2048);
        fast->read_idx = fast->write_idx = slow->read_idx = slow->write_idx = start;
        bool flagless = round % 10 == 0;
        bytes fill(rng() % 2049);
        for (auto &b : fill) {
            b = rng() % 3 ? alphabet[rng() % 5] : static_cast<uint8_t>(rng());
            if (flagless && b == 0x7E) {
                b = 0x7F;
            }
        }
        if (flagless && fill.size() >= 3) {
            fill[0] = 0x7E, fill[1] = 0xAA, fill[2] = 0x92;
        }
        if (flagless && fill.size() > 1100) {
            fill[1023 + rng() % 3] = 0x7E;  // just inside or just past the frame buffer
        }
        buf_write(fast, fill.data(), static_cast<int32_t>(fill.size()));
        buf_write(slow, fill.data(), static_cast<int32_t>(fill.size()));
        for (int call = 0; call < 4; call++) {
            uint8_t fast_frame[1024], slow_frame[1024];
            int32_t fast_len = -1, slow_len = -1;
            std::string slow_report;
            const ring_buffer held = *fast;
            testing::internal::CaptureStdout();
            int32_t fast_result = check_ax25_buffer(fast, fast_frame, &fast_len);
            std::string fast_report = testing::internal::GetCapturedStdout();
            int32_t slow_result = reference_finder(slow, slow_frame, &slow_len, &slow_report);
            ASSERT_EQ(fast_result, slow_result) << "round " << round << " call " << call;
            ASSERT_EQ(fast_len, slow_len);
            ASSERT_EQ(fast_report, slow_report);
            // The driver lists the discarded bytes after the call, from the
            // ring's record as it was before.
            int32_t discarded = bytes_in_buffer(&held) - bytes_in_buffer(fast) - fast_len;
            std::string text(static_cast<size_t>(garbage_report_chars(discarded)) + 1, '\0');
            text.resize(discarded > 0 ? static_cast<size_t>(
                                            format_garbage_report(text.data(), &held, discarded))
                                      : 0);
            ASSERT_EQ(text, slow_report);
            ASSERT_EQ(bytes(fast_frame, fast_frame + fast_len),
                      bytes(slow_frame, slow_frame + slow_len));
            ASSERT_EQ(fast->read_idx, slow->read_idx);
            ASSERT_EQ(fast->write_idx, slow->write_idx);
        }
    }
    destroy_ring_buffer(fast);
    destroy_ring_buffer(slow);
}

}  // namespace
