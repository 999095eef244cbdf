// The text outputs in their straightforward form: printf with the format
// strings as they read, cell by cell and field by field. The fast text
// builders, dumps and log rows are compared with these.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "beacon_text.h"

// What printf writes for fmt and its arguments (at most 511 characters).
inline std::string printf_text(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline std::string printf_text(const char *fmt, ...) {
    char buf[512];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return std::string(buf, static_cast<size_t>(n));
}

// The hex dump cell by cell: per line of 16 bytes, two groups of eight "%02x "
// cells, two spaces, two groups of eight "%c" cells (0x21 to 0x7F as
// themselves, else "."), padding past the data, and "\n".
inline std::string reference_dump(const uint8_t *bytes, int32_t len) {
    std::string out;
    for (int32_t s = 0; s < len; s += 16) {
        for (int32_t i = s; i < s + 16; i++) {
            out += i < len ? printf_text("%02x ", bytes[i]) : "   ";
            if (i == s + 7) {
                out += " ";
            }
        }
        out += "  ";
        for (int32_t i = s; i < s + 16; i++) {
            bool shown = i < len && bytes[i] >= 0x21 && bytes[i] <= 0x7F;
            out += i >= len ? " " : shown ? printf_text("%c", bytes[i]) : ".";
            if (i == s + 7) {
                out += " ";
            }
        }
        out += "\n";
    }
    return out;
}

// The log row printed the straightforward way, with the seven format strings
// of the table and the header texts made safe in the same way.
inline std::string reference_row(const beacon_record *r, const char *logging_time) {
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
