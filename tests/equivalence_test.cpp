// The fast paths against their straightforward forms, kept here as the
// reference: the text builders against printf over every value each field
// can take, and the beacon row against the row printed with the log's own
// format strings.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <random>
#include <string>

#include "beacon.h"
#include "capture_builder.h"
#include "textfmt.h"

namespace {

std::string printf_text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printf_text(const char *fmt, ...) {
    char buf[512];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return std::string(buf, static_cast<size_t>(n));
}

std::string fixed_text(double v, int width, int precision) {
    char buf[64];
    return std::string(buf, textfmt::put_fixed(buf, v, width, precision));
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
            if (got != expected) {
                ADD_FAILURE() << c.field << " raw " << r << ": " << got << " != " << expected;
                mismatches++;
            }
        }
    }
}

TEST(TextBuilders, IntegersAndHexMatchPrintf) {
    const int32_t values[] = {0,     1,      -1,    9,       10,        99,       100,
                              12345, -12345, 65535, 2097120, INT32_MAX, INT32_MIN};
    for (int32_t v : values) {
        for (int width : {0, 3, 4, 5, 7}) {
            char buf[32];
            std::string got(buf, textfmt::put_int(buf, v, width));
            EXPECT_EQ(got, printf_text("%*d", width, v)) << v << " width " << width;
        }
    }
    for (int b = 0; b < 256; b++) {
        char buf[4];
        EXPECT_EQ(std::string(buf, textfmt::put_hex_cell(buf, static_cast<uint8_t>(b))),
                  printf_text("%02x ", b));
        EXPECT_EQ(std::string(buf, textfmt::put_hex_upper(buf, static_cast<uint8_t>(b))),
                  printf_text("%02X", b));
    }
}

// The log row printed the straightforward way, with the seven format strings
// of the table and the header texts made safe in the same way.
std::string reference_row(const beacon_record *r, const char *logging_time) {
    auto safe = [](const char *s) {
        std::string t;
        for (; *s != '\0'; s++) {
            unsigned char c = static_cast<unsigned char>(*s);
            t += (c < 0x20 || c == 0x7F) ? '.' : *s;
        }
        return t;
    };
    auto bit = [](uint8_t b, int n) { return (b >> n) & 1; };
    char current_time[BEACON_TIME_CHARS + 1];
    format_beacon_time(current_time, static_cast<time_t>(r->current_time));
    const uint16_t *th = r->v_bat_thresholds;
    const uint16_t *w = r->v_bat_warn;
    const double k = VOLTAGE_K_BAT;
    return printf_text("%s | %s  %s  %s  %s | %d%d%d%d%d | ", logging_time, safe(r->bat).c_str(),
                       safe(r->sw).c_str(), safe(r->ham).c_str(), safe(r->sponsor).c_str(),
                       bit(r->valid, 4), bit(r->valid, 3), bit(r->valid, 2), bit(r->valid, 1),
                       bit(r->valid, 0)) +
           printf_text("%02X  %7d  %5ds  %s %7d  %7d  %2.2f  %2.2f | ", r->cdh_sw, r->boots,
                       r->uptime, current_time, convert_memory(r->cdh_free),
                       convert_memory(r->cdh_largest), convert_hundredths(r->temp1),
                       convert_hundredths(r->temp2)) +
           printf_text("%7d  %02X   | ", convert_memory(r->log_free), r->log_stat) +
           printf_text(
               "%6.2f  %4.2f  %5.2f   %5.2f   %4.2f   %6.2f  %6.2f  %4.2f  %4.2f  %5.2f  "
               "%6.2f  %6.2f  %6.2f  %6.2f  %6.2f  %d%d%d%d%d%d  %4d  %6.2f  %6.2f  %6.2f  "
               "%6.2f | ",
               convert_current(r->i_bat), convert_voltage(r->v_sa, VOLTAGE_K_V_SA),
               convert_eps_temperature(r->bat1_t), convert_eps_temperature(r->bat2_t),
               convert_voltage(r->v_bat, k), convert_current(r->i_pcu),
               convert_eps_temperature(r->t_pru), convert_voltage(r->v5_m, VOLTAGE_K_V5),
               convert_voltage(r->v3_m, VOLTAGE_K_V3), convert_eps_temperature(r->t_bat),
               convert_voltage(r->v_bats, k), convert_voltage(th[0], k), convert_voltage(th[1], k),
               convert_voltage(th[2], k), convert_voltage(th[3], k), bit(r->pdu_status, 0),
               bit(r->pdu_status, 1), bit(r->pdu_status, 2), bit(r->pdu_status, 3),
               bit(r->pdu_status, 4), bit(r->pdu_status, 5), r->eps_temp, convert_voltage(w[0], k),
               convert_voltage(w[1], k), convert_voltage(w[2], k), convert_voltage(w[3], k)) +
           printf_text(
               "%4d  %3d %3d %3d %3d %3d %3d  %3d %3d %3d %3d %3d %3d  %3d %3d %3d  %3d "
               "%3d %3d  %4d %4d %4d | ",
               r->mode, r->gyro[0], r->gyro[1], r->gyro[2], r->gyro[3], r->gyro[4], r->gyro[5],
               r->adcs_temp[0], r->adcs_temp[1], r->adcs_temp[2], r->adcs_temp[3], r->adcs_temp[4],
               r->adcs_temp[5], r->mag[0], r->mag[1], r->mag[2], r->bdot[0], r->bdot[1], r->bdot[2],
               r->act[0], r->act[1], r->act[2]) +
           printf_text("%6.1fdBm  %7d  %5d  %5d  %5d  %5.1f  %6.2f | ",
                       convert_signal_strength(r->last_rssi), r->avg_rssi, r->rx_tot, r->rx_ok,
                       r->tx, convert_frequency_error(r->hferr),
                       convert_com_temperature(r->com_temp)) +
           printf_text("%6.2f  %6.2f  %6.2f\n", convert_pl(r->pl[0]), convert_pl(r->pl[1]),
                       convert_pl(r->pl[2]));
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

}  // namespace
