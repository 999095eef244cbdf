#include "beacon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

#include "textfmt.h"

int32_t beaconCount = 0;

// The factor literals in beacon.h are exactly the doubles nearest the fractions.
static_assert(VOLTAGE_K_V_SA == 41.0 / 27.0);
static_assert(VOLTAGE_K_V5 == 5.0 / 3.0);
static_assert(VOLTAGE_K_V3 == 101.0 / 91.0);

// Each conversion keeps the order of its formula: the raw integer becomes a
// double at its first floating step, and every later step rounds once.
double convert_voltage(int32_t raw, double k) {
    return raw * 3.3 / 1023 * k;
}

// The offset of 320 is taken in integers, so raw values below it go negative.
double convert_current(int32_t raw) {
    return (raw - 320) * 3.3 / 1023 * 1000;
}

// 0.5 V is 0 degrees, 10 mV a degree.
double convert_eps_temperature(int32_t raw) {
    return (raw * 3.3 / 1023 - 0.5) * 100;
}

// Unsigned raw values stay positive: 65535 is 655.35.
double convert_hundredths(int32_t raw) {
    return raw / 100.0;
}

// 32-byte blocks to bytes; a 16-bit count gives at most 2097120.
int32_t convert_memory(int32_t raw) {
    return raw * 32;
}

// Shared with the frame report for a frame's trailer bytes.
double convert_signal_strength(int32_t raw) {
    return raw * 3.3 / 256 * 54 - 172;
}

// Shared with the frame report for a frame's trailer bytes.
double convert_frequency_error(int32_t raw) {
    return raw * 3.3 / 256 * 28.3019 - 73;
}

// 0.425 V is 0 degrees, 6.25 mV a degree.
double convert_com_temperature(int32_t raw) {
    return (raw * 3.3 / 256 - 0.425) / 0.00625;
}

// The raw byte is signed: 0x80 is -128, not 128.
double convert_pl(int32_t raw) {
    return (raw * 3300.0 / 512 - 424) / 6.25;
}

namespace {

// Payload layout: fixed places of the Header texts, then the six blocks one
// after another from BLOCKS_START.
constexpr int32_t BAT_AT = 33;
constexpr int32_t SW_AT = 41;
constexpr int32_t HAM_AT = 54;
constexpr int32_t SPONSOR_AT = 61;
constexpr int32_t BLOCKS_START = 86;
constexpr int32_t CDH_LEN = 20;
constexpr int32_t LOG_LEN = 3;
constexpr int32_t EPS_LEN = 40;
constexpr int32_t ADCS_LEN = 22;
constexpr int32_t COM_LEN = 11;
// The PL block is 4 bytes on air, but only its first 3 are decoded.
constexpr int32_t PL_DECODED = 3;
static_assert(BLOCKS_START + CDH_LEN + LOG_LEN + EPS_LEN + ADCS_LEN + COM_LEN + PL_DECODED ==
              BEACON_MIN_PAYLOAD);

// Little-endian 16 bits, unsigned.
uint16_t read_u16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Little-endian 32 bits as a signed value: FF FF FF FF is -1.
int32_t read_i32(const uint8_t *p) {
    uint32_t u = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                 (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return static_cast<int32_t>(u);
}

// Copies an n-byte text field into dst (n + 1 bytes) as it stands: a zero
// byte ends it early, a full field gets a terminator after its n-th byte.
void copy_text(char *dst, const uint8_t *src, int32_t n) {
    int32_t i = 0;
    for (; i < n && src[i] != 0; i++) {
        dst[i] = static_cast<char>(src[i]);
    }
    dst[i] = '\0';
}

// CDH block, 20 bytes; its first byte holds the Valid flags.
void fill_cdh(beacon_record *rec, const uint8_t *p) {
    rec->valid = p[0];
    rec->cdh_sw = p[1];
    rec->boots = read_u16(p + 2);
    rec->uptime = read_i32(p + 4);
    rec->current_time = read_i32(p + 8);
    rec->cdh_free = read_u16(p + 12);
    rec->cdh_largest = read_u16(p + 14);
    rec->temp1 = read_u16(p + 16);
    rec->temp2 = read_u16(p + 18);
}

// LOG/FLASH block, 3 bytes.
void fill_log(beacon_record *rec, const uint8_t *p) {
    rec->log_free = read_u16(p);
    rec->log_stat = p[2];
}

// EPS block, 40 bytes: two sets of four battery voltages around the PDU
// status and temperature bytes.
void fill_eps(beacon_record *rec, const uint8_t *p) {
    rec->i_bat = read_u16(p);
    rec->v_sa = read_u16(p + 2);
    rec->bat1_t = read_u16(p + 4);
    rec->bat2_t = read_u16(p + 6);
    rec->v_bat = read_u16(p + 8);
    rec->i_pcu = read_u16(p + 10);
    rec->t_pru = read_u16(p + 12);
    rec->v5_m = read_u16(p + 14);
    rec->v3_m = read_u16(p + 16);
    rec->t_bat = read_u16(p + 18);
    rec->v_bats = read_u16(p + 20);
    for (int32_t i = 0; i < 4; i++) {
        rec->v_bat_thresholds[i] = read_u16(p + 22 + 2 * i);
    }
    rec->pdu_status = p[30];
    rec->eps_temp = p[31];
    for (int32_t i = 0; i < 4; i++) {
        rec->v_bat_warn[i] = read_u16(p + 32 + 2 * i);
    }
}

// ADCS block, 22 bytes; only the three actuator bytes are signed.
void fill_adcs(beacon_record *rec, const uint8_t *p) {
    rec->mode = p[0];
    std::memcpy(rec->gyro, p + 1, 6);
    std::memcpy(rec->adcs_temp, p + 7, 6);
    std::memcpy(rec->mag, p + 13, 3);
    std::memcpy(rec->bdot, p + 16, 3);
    for (int32_t i = 0; i < 3; i++) {
        rec->act[i] = static_cast<int8_t>(p[19 + i]);
    }
}

// COM block, 11 bytes.
void fill_com(beacon_record *rec, const uint8_t *p) {
    rec->last_rssi = p[0];
    rec->avg_rssi = read_u16(p + 1);
    rec->rx_tot = read_u16(p + 3);
    rec->rx_ok = read_u16(p + 5);
    rec->tx = read_u16(p + 7);
    rec->hferr = p[9];
    rec->com_temp = p[10];
}

// PL block: three signed bytes; the block's fourth byte is never read.
void fill_pl(beacon_record *rec, const uint8_t *p) {
    for (int32_t i = 0; i < PL_DECODED; i++) {
        rec->pl[i] = static_cast<int8_t>(p[i]);
    }
}

}  // namespace

// Reads the four texts at their fixed places and the six blocks at the
// running offset; never touches a byte at or past BEACON_MIN_PAYLOAD.
void fill_beacon_record(beacon_record *rec, const uint8_t *payload) {
    copy_text(rec->bat, payload + BAT_AT, 3);
    copy_text(rec->sw, payload + SW_AT, 3);
    copy_text(rec->ham, payload + HAM_AT, 6);
    copy_text(rec->sponsor, payload + SPONSOR_AT, 24);
    const uint8_t *block = payload + BLOCKS_START;
    fill_cdh(rec, block);
    block += CDH_LEN;
    fill_log(rec, block);
    block += LOG_LEN;
    fill_eps(rec, block);
    block += EPS_LEN;
    fill_adcs(rec, block);
    block += ADCS_LEN;
    fill_com(rec, block);
    block += COM_LEN;
    fill_pl(rec, block);
}

namespace {

// Two digits of a clock field, "%.2d".
char *put_two_digits(char *p, int v) {
    p[0] = static_cast<char>('0' + v / 10 % 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

}  // namespace

// The first 19 characters of the ctime text of t, "Www Mmm dd hh:mm:ss"
// (the day of month space-padded, as ctime pads it), or the placeholder when
// the host cannot convert t. localtime_r reads the time zone once per run
// instead of on every call, as ctime does.
int32_t format_beacon_time(char *dst, time_t t) {
    static constexpr char WEEKDAYS[] = "SunMonTueWedThuFriSat";
    static constexpr char MONTHS[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    struct tm local;
    if (localtime_r(&t, &local) == nullptr || local.tm_wday < 0 || local.tm_wday > 6 ||
        local.tm_mon < 0 || local.tm_mon > 11) {
        std::memcpy(dst, BEACON_TIME_PLACEHOLDER, sizeof BEACON_TIME_PLACEHOLDER);
        return -1;
    }
    char *p = dst;
    std::memcpy(p, WEEKDAYS + 3 * local.tm_wday, 3);
    p[3] = ' ';
    std::memcpy(p + 4, MONTHS + 3 * local.tm_mon, 3);
    p = textfmt::put_int(p + 7, local.tm_mday, 3);
    *p++ = ' ';
    p = put_two_digits(p, local.tm_hour);
    *p++ = ':';
    p = put_two_digits(p, local.tm_min);
    *p++ = ':';
    p = put_two_digits(p, local.tm_sec);
    *p = '\0';
    return 0;
}

namespace {

using textfmt::put_fixed;
using textfmt::put_int;
using textfmt::put_literal;

// Header texts come from the radio: control bytes and DEL become "." so a
// beacon can neither break the one-row-per-line table nor drive a terminal.
// Bytes from 0x80 up pass unchanged. Returns the end of the copy at p.
char *put_safe_text(char *p, const char *src) {
    for (; *src != '\0'; src++) {
        unsigned char c = static_cast<unsigned char>(*src);
        *p++ = (c < 0x20 || c == 0x7F) ? '.' : *src;
    }
    return p;
}

// The digits 0 or 1 of count bits of a flag byte, from bit first, stepping
// by step (-1: highest bit first, +1: lowest bit first).
char *put_flags(char *p, uint8_t byte, int first, int step, int count) {
    for (int i = 0, bit = first; i < count; i++, bit += step) {
        *p++ = static_cast<char>('0' + ((byte >> bit) & 1));
    }
    return p;
}

// "%s | %s  %s  %s  %s | %d%d%d%d%d | ": logging time, the Header texts and
// the Valid flags, L (bit 4) down to P (bit 0).
char *put_header_valid(char *p, const beacon_record *rec, const char *logging_time) {
    size_t time_len = strnlen(logging_time, BEACON_TIME_CHARS);
    std::memcpy(p, logging_time, time_len);
    p = put_literal(p + time_len, " | ");
    p = put_safe_text(p, rec->bat);
    p = put_literal(p, "  ");
    p = put_safe_text(p, rec->sw);
    p = put_literal(p, "  ");
    p = put_safe_text(p, rec->ham);
    p = put_literal(p, "  ");
    p = put_safe_text(p, rec->sponsor);
    p = put_literal(p, " | ");
    p = put_flags(p, rec->valid, 4, -1, 5);
    return put_literal(p, " | ");
}

// "%02X  %7d  %5ds  %s %7d  %7d  %2.2f  %2.2f | ": CDH values, CurrentTime
// as local calendar time without the year.
char *put_cdh(char *p, const beacon_record *rec) {
    char current_time[BEACON_TIME_CHARS + 1];
    format_beacon_time(current_time, static_cast<time_t>(rec->current_time));
    p = textfmt::put_hex_upper(p, rec->cdh_sw);
    p = put_literal(p, "  ");
    p = put_int(p, rec->boots, 7);
    p = put_literal(p, "  ");
    p = put_int(p, rec->uptime, 5);
    p = put_literal(p, "s  ");
    p = textfmt::put_text(p, current_time);
    p = put_literal(p, " ");
    p = put_int(p, convert_memory(rec->cdh_free), 7);
    p = put_literal(p, "  ");
    p = put_int(p, convert_memory(rec->cdh_largest), 7);
    p = put_literal(p, "  ");
    p = put_fixed(p, convert_hundredths(rec->temp1), 2, 2);
    p = put_literal(p, "  ");
    p = put_fixed(p, convert_hundredths(rec->temp2), 2, 2);
    return put_literal(p, " | ");
}

// "%7d  %02X   | ": LOG/FLASH free space in bytes and its status in hex.
char *put_log(char *p, const beacon_record *rec) {
    p = put_int(p, convert_memory(rec->log_free), 7);
    p = put_literal(p, "  ");
    p = textfmt::put_hex_upper(p, rec->log_stat);
    return put_literal(p, "   | ");
}

// One EPS voltage of a battery channel as "%6.2f" with its two-blank gap.
char *put_battery(char *p, uint16_t raw) {
    p = put_fixed(p, convert_voltage(raw, VOLTAGE_K_BAT), 6, 2);
    return put_literal(p, "  ");
}

// "%6.2f  %4.2f  %5.2f   %5.2f   %4.2f   %6.2f  %6.2f  %4.2f  %4.2f  %5.2f  "
// "%6.2f  " four thresholds "%d%d%d%d%d%d  %4d  " four warnings "| ": EPS
// values, the PDU status flags from flag 1 (bit 0) up to flag 6 (bit 5).
char *put_eps(char *p, const beacon_record *rec) {
    p = put_fixed(p, convert_current(rec->i_bat), 6, 2);
    p = put_literal(p, "  ");
    p = put_fixed(p, convert_voltage(rec->v_sa, VOLTAGE_K_V_SA), 4, 2);
    p = put_literal(p, "  ");
    p = put_fixed(p, convert_eps_temperature(rec->bat1_t), 5, 2);
    p = put_literal(p, "   ");
    p = put_fixed(p, convert_eps_temperature(rec->bat2_t), 5, 2);
    p = put_literal(p, "   ");
    p = put_fixed(p, convert_voltage(rec->v_bat, VOLTAGE_K_BAT), 4, 2);
    p = put_literal(p, "   ");
    p = put_fixed(p, convert_current(rec->i_pcu), 6, 2);
    p = put_literal(p, "  ");
    p = put_fixed(p, convert_eps_temperature(rec->t_pru), 6, 2);
    p = put_literal(p, "  ");
    p = put_fixed(p, convert_voltage(rec->v5_m, VOLTAGE_K_V5), 4, 2);
    p = put_literal(p, "  ");
    p = put_fixed(p, convert_voltage(rec->v3_m, VOLTAGE_K_V3), 4, 2);
    p = put_literal(p, "  ");
    p = put_fixed(p, convert_eps_temperature(rec->t_bat), 5, 2);
    p = put_literal(p, "  ");
    p = put_battery(p, rec->v_bats);
    for (uint16_t raw : rec->v_bat_thresholds) {
        p = put_battery(p, raw);
    }
    p = put_flags(p, rec->pdu_status, 0, 1, 6);
    p = put_literal(p, "  ");
    p = put_int(p, rec->eps_temp, 4);
    p = put_literal(p, "  ");
    for (int i = 0; i < 4; i++) {
        p = put_fixed(p, convert_voltage(rec->v_bat_warn[i], VOLTAGE_K_BAT), 6, 2);
        p = i < 3 ? put_literal(p, "  ") : put_literal(p, " | ");
    }
    return p;
}

// n values as "%3d", one blank before each but the first.
char *put_bytes3(char *p, const uint8_t *v, int n) {
    for (int i = 0; i < n; i++) {
        p = i > 0 ? put_literal(p, " ") : p;
        p = put_int(p, v[i], 3);
    }
    return p;
}

// "%4d  " six "%3d", "  " six "%3d", "  " three "%3d", "  " three "%3d",
// "  %4d %4d %4d | ": ADCS values in payload order; the actuators are signed.
char *put_adcs(char *p, const beacon_record *rec) {
    p = put_int(p, rec->mode, 4);
    p = put_literal(p, "  ");
    p = put_bytes3(p, rec->gyro, 6);
    p = put_literal(p, "  ");
    p = put_bytes3(p, rec->adcs_temp, 6);
    p = put_literal(p, "  ");
    p = put_bytes3(p, rec->mag, 3);
    p = put_literal(p, "  ");
    p = put_bytes3(p, rec->bdot, 3);
    p = put_literal(p, "  ");
    p = put_int(p, rec->act[0], 4);
    p = put_literal(p, " ");
    p = put_int(p, rec->act[1], 4);
    p = put_literal(p, " ");
    p = put_int(p, rec->act[2], 4);
    return put_literal(p, " | ");
}

// "%6.1fdBm  %7d  %5d  %5d  %5d  %5.1f  %6.2f | ": uplink RSSI and frequency
// error, packet counters, temperature.
char *put_com(char *p, const beacon_record *rec) {
    p = put_fixed(p, convert_signal_strength(rec->last_rssi), 6, 1);
    p = put_literal(p, "dBm  ");
    p = put_int(p, rec->avg_rssi, 7);
    p = put_literal(p, "  ");
    p = put_int(p, rec->rx_tot, 5);
    p = put_literal(p, "  ");
    p = put_int(p, rec->rx_ok, 5);
    p = put_literal(p, "  ");
    p = put_int(p, rec->tx, 5);
    p = put_literal(p, "  ");
    p = put_fixed(p, convert_frequency_error(rec->hferr), 5, 1);
    p = put_literal(p, "  ");
    p = put_fixed(p, convert_com_temperature(rec->com_temp), 6, 2);
    return put_literal(p, " | ");
}

// "%6.2f  %6.2f  %6.2f\n": the three PL values; this piece ends the row.
char *put_pl(char *p, const beacon_record *rec) {
    p = put_fixed(p, convert_pl(rec->pl[0]), 6, 2);
    p = put_literal(p, "  ");
    p = put_fixed(p, convert_pl(rec->pl[1]), 6, 2);
    p = put_literal(p, "  ");
    p = put_fixed(p, convert_pl(rec->pl[2]), 6, 2);
    return put_literal(p, "\n");
}

// Every field of a row is bounded (texts of at most 36 characters, numbers of
// at most 12), so a whole row always fits this room.
char *put_row(char *p, const beacon_record *rec, const char *logging_time) {
    p = put_header_valid(p, rec, logging_time);
    p = put_cdh(p, rec);
    p = put_log(p, rec);
    p = put_eps(p, rec);
    p = put_adcs(p, rec);
    p = put_com(p, rec);
    return put_pl(p, rec);
}

}  // namespace

// The row is built in memory, one table section after another, so that it
// can be handed to the file in a single write.
int32_t format_beacon_row(char *dst, int32_t cap, const beacon_record *rec,
                          const char *logging_time) {
    char row[BEACON_ROW_MAX];
    int32_t len = static_cast<int32_t>(put_row(row, rec, logging_time) - row);
    if (len >= cap) {
        return -1;
    }
    std::memcpy(dst, row, static_cast<size_t>(len));
    dst[len] = '\0';
    return len;
}

namespace {

// The header block: a first title line, a second title line and a rule line,
// seven pieces each, one per table section. Each section has the same width
// in all three lines, so "|" and "+" stand at the same columns.
constexpr std::array<std::string_view, 21> HEADER_PIECES = {
    "                    | Header                                     | Valid | ",
    "CDH                                       Mem                            | ",
    "LOG/FLASH     | ",
    "EPS                                                              Thresholds              "
    "                       PDUsta        Thresholds_CDH/Warn            | ",
    "ADCS                                                                                     "
    "        | ",
    "COM                 packets                            | ",
    "PL                    \n",
    "                    | Bat  SW   HAM     Sponsor                  | LEACP | ",
    "SW  Boots  Uptime    CurrentTime          Free     Largest  Temp1  Temp2 | ",
    "Free     Stat | ",
    "I_Bat   V_SA  BAT1_T  BAT2_T  V_BAT  I_PCU   T_PRU   V5_M  V3_M  T_BAT  V_BATs  V_BAT0  "
    "V_BAT1  V_BAT2  V_BAT3  123456  TEMP  V_BAT0  V_BAT1  V_BAT2  V_BAT3 | ",
    "Mode  Gyro                     Temp                     Mag          Bdot         Act    "
    "        | ",
    "LastRSSI   AvgRSSI  RXtot  RXok   TX     HFerr  Temp   | ",
    "                      \n",
    "--------------------+--------------------------------------------+-------+-",
    "-------------------------------------------------------------------------+-",
    "--------------+-",
    "---------------------------------------------------------------------------------------"
    "----------------------------------------------------------------------+-",
    "---------------------------------------------------------------------------------------"
    "----------+-",
    "-------------------------------------------------------+-",
    "----------------------\n",
};

// Section widths shared by the three lines, "\n" counted as one.
constexpr std::array<size_t, 7> SECTION_WIDTHS = {75, 75, 16, 159, 99, 57, 23};

// True when every header piece has its section's width.
constexpr bool header_sections_line_up() {
    for (size_t i = 0; i < HEADER_PIECES.size(); i++) {
        if (HEADER_PIECES[i].size() != SECTION_WIDTHS[i % SECTION_WIDTHS.size()]) {
            return false;
        }
    }
    return true;
}
static_assert(header_sections_line_up());

// Width of the header block, all 21 pieces.
constexpr size_t header_block_size() {
    size_t n = 0;
    for (std::string_view piece : HEADER_PIECES) {
        n += piece.size();
    }
    return n;
}
constexpr size_t HEADER_BLOCK_SIZE = header_block_size();

// Copies the header block to dst (HEADER_BLOCK_SIZE bytes); returns the end.
char *put_header(char *dst) {
    for (std::string_view piece : HEADER_PIECES) {
        std::memcpy(dst, piece.data(), piece.size());
        dst += piece.size();
    }
    return dst;
}

// Writes all n bytes, resuming after partial writes and interruptions.
bool write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// The logging time of a row: the current time as format_beacon_time gives
// it, converted again only when the second has changed.
const char *logging_time_now(void) {
    static time_t last = -1;
    static char text[BEACON_TIME_CHARS + 1];
    time_t now = std::time(nullptr);
    if (now != last || text[0] == '\0') {
        format_beacon_time(text, now);
        last = now;
    }
    return text;
}

// The length of the open log, or -1 when it is no regular file (a device
// such as /dev/full has no length to go back to).
off_t regular_file_size(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : -1;
}

// Takes back what a failed write left of an entry, so that the log only ever
// holds whole lines and the next entry does not glue onto a torn one. Cutting
// a file shorter needs no room, so this holds on a full disk and under a file
// size limit. False when the torn line stays; the beacon is reported as not
// written either way.
bool take_back(int fd, off_t size_before) {
    return size_before < 0 || ::ftruncate(fd, size_before) == 0;
}

// Appends text to "beacon.txt" with one open, one write and one close, so
// the entry is complete in the file when the call returns, or not there at
// all when the write fails (a full disk, a file size limit). 0 on success,
// -1 when the file cannot be opened, -2 when writing or closing fails.
int32_t append_to_log(const char *text, size_t n) {
    int fd = ::open("beacon.txt", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return -1;
    }
    off_t size_before = regular_file_size(fd);
    bool written = write_all(fd, text, n);
    if (!written) {
        take_back(fd, size_before);
    }
    bool closed = ::close(fd) == 0;
    return written && closed ? 0 : -2;
}

}  // namespace

// One row a call, the file opened and closed within it. The count advances
// only when header and row reached the file; a beacon too short to hold
// every field is neither read nor logged.
void beacon_decode(const uint8_t *payload, int32_t len) {
    if (len < BEACON_MIN_PAYLOAD) {
        return;
    }
    beacon_record rec;
    fill_beacon_record(&rec, payload);

    char entry[HEADER_BLOCK_SIZE + BEACON_ROW_MAX];
    char *row = beaconCount == 0 ? put_header(entry) : entry;
    const char *logging_time = logging_time_now();
    int32_t row_len = format_beacon_row(row, BEACON_ROW_MAX, &rec, logging_time);
    int32_t status =
        row_len < 0 ? -2 : append_to_log(entry, static_cast<size_t>(row - entry + row_len));
    if (status == -1) {
        std::printf("Could not open beacon.txt\n");
        return;
    }
    if (status < 0) {
        std::printf("Could not write beacon.txt\n");
        return;
    }
    beaconCount = beaconCount + 1 == 20 ? 0 : beaconCount + 1;
}
