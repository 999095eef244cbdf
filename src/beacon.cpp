#include "beacon.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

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

// The text's first 19 characters, or the placeholder when the host's
// conversion fails (ctime gives null, or a text too short to hold them).
int32_t format_beacon_time(char *dst, time_t t) {
    const char *text = std::ctime(&t);
    if (text == nullptr || std::strlen(text) < BEACON_TIME_CHARS) {
        std::memcpy(dst, BEACON_TIME_PLACEHOLDER, sizeof BEACON_TIME_PLACEHOLDER);
        return -1;
    }
    std::memcpy(dst, text, BEACON_TIME_CHARS);
    dst[BEACON_TIME_CHARS] = '\0';
    return 0;
}

namespace {

// A caller's character buffer that a row is appended to piece by piece.
struct row_text {
    char *dst;
    int32_t cap;
    int32_t len;
    bool overflow;
};

// Appends formatted text; once a piece does not fit the row is marked
// overflowed and nothing more is appended.
__attribute__((format(printf, 2, 3))) void append_row(row_text *row, const char *fmt, ...) {
    if (row->overflow) {
        return;
    }
    va_list args;
    va_start(args, fmt);
    int n =
        std::vsnprintf(row->dst + row->len, static_cast<size_t>(row->cap - row->len), fmt, args);
    va_end(args);
    if (n < 0 || n >= row->cap - row->len) {
        row->overflow = true;
        return;
    }
    row->len += n;
}

// Header texts come from the radio: control bytes and DEL become "." so a
// beacon can neither break the one-row-per-line table nor drive a terminal.
// Bytes from 0x80 up pass unchanged. dst has room for strlen(src) + 1.
void make_text_safe(char *dst, const char *src) {
    for (; *src != '\0'; src++, dst++) {
        unsigned char c = static_cast<unsigned char>(*src);
        *dst = (c < 0x20 || c == 0x7F) ? '.' : *src;
    }
    *dst = '\0';
}

// One bit of a flag byte as the digit 0 or 1.
int flag(uint8_t byte, int bit) {
    return (byte >> bit) & 1;
}

// Logging time, Header texts and the Valid flags, L (bit 4) down to P (bit 0).
void append_header_valid(row_text *row, const beacon_record *rec, const char *logging_time) {
    char bat[sizeof rec->bat], sw[sizeof rec->sw], ham[sizeof rec->ham],
        sponsor[sizeof rec->sponsor];
    make_text_safe(bat, rec->bat);
    make_text_safe(sw, rec->sw);
    make_text_safe(ham, rec->ham);
    make_text_safe(sponsor, rec->sponsor);
    uint8_t v = rec->valid;
    append_row(row, "%s | %s  %s  %s  %s | %d%d%d%d%d | ", logging_time, bat, sw, ham, sponsor,
               flag(v, 4), flag(v, 3), flag(v, 2), flag(v, 1), flag(v, 0));
}

// CDH values, with CurrentTime as local calendar time without the year.
void append_cdh(row_text *row, const beacon_record *rec) {
    char current_time[BEACON_TIME_CHARS + 1];
    format_beacon_time(current_time, static_cast<time_t>(rec->current_time));
    append_row(row, "%02X  %7d  %5ds  %s %7d  %7d  %2.2f  %2.2f | ", rec->cdh_sw, rec->boots,
               rec->uptime, current_time, convert_memory(rec->cdh_free),
               convert_memory(rec->cdh_largest), convert_hundredths(rec->temp1),
               convert_hundredths(rec->temp2));
}

// LOG/FLASH free space in bytes and its status in hex.
void append_log(row_text *row, const beacon_record *rec) {
    append_row(row, "%7d  %02X   | ", convert_memory(rec->log_free), rec->log_stat);
}

// EPS values, then the PDU status flags from flag 1 (bit 0) up to flag 6 (bit 5).
void append_eps(row_text *row, const beacon_record *rec) {
    const uint16_t *th = rec->v_bat_thresholds;
    const uint16_t *warn = rec->v_bat_warn;
    uint8_t pdu = rec->pdu_status;
    append_row(row,
               "%6.2f  %4.2f  %5.2f   %5.2f   %4.2f   %6.2f  %6.2f  %4.2f  %4.2f  %5.2f  %6.2f  "
               "%6.2f  %6.2f  %6.2f  %6.2f  %d%d%d%d%d%d  %4d  %6.2f  %6.2f  %6.2f  %6.2f | ",
               convert_current(rec->i_bat), convert_voltage(rec->v_sa, VOLTAGE_K_V_SA),
               convert_eps_temperature(rec->bat1_t), convert_eps_temperature(rec->bat2_t),
               convert_voltage(rec->v_bat, VOLTAGE_K_BAT), convert_current(rec->i_pcu),
               convert_eps_temperature(rec->t_pru), convert_voltage(rec->v5_m, VOLTAGE_K_V5),
               convert_voltage(rec->v3_m, VOLTAGE_K_V3), convert_eps_temperature(rec->t_bat),
               convert_voltage(rec->v_bats, VOLTAGE_K_BAT), convert_voltage(th[0], VOLTAGE_K_BAT),
               convert_voltage(th[1], VOLTAGE_K_BAT), convert_voltage(th[2], VOLTAGE_K_BAT),
               convert_voltage(th[3], VOLTAGE_K_BAT), flag(pdu, 0), flag(pdu, 1), flag(pdu, 2),
               flag(pdu, 3), flag(pdu, 4), flag(pdu, 5), rec->eps_temp,
               convert_voltage(warn[0], VOLTAGE_K_BAT), convert_voltage(warn[1], VOLTAGE_K_BAT),
               convert_voltage(warn[2], VOLTAGE_K_BAT), convert_voltage(warn[3], VOLTAGE_K_BAT));
}

// ADCS values in payload order; the actuator values may be negative.
void append_adcs(row_text *row, const beacon_record *rec) {
    const uint8_t *g = rec->gyro;
    const uint8_t *t = rec->adcs_temp;
    append_row(row,
               "%4d  %3d %3d %3d %3d %3d %3d  %3d %3d %3d %3d %3d %3d  %3d %3d %3d  %3d %3d %3d  "
               "%4d %4d %4d | ",
               rec->mode, g[0], g[1], g[2], g[3], g[4], g[5], t[0], t[1], t[2], t[3], t[4], t[5],
               rec->mag[0], rec->mag[1], rec->mag[2], rec->bdot[0], rec->bdot[1], rec->bdot[2],
               rec->act[0], rec->act[1], rec->act[2]);
}

// COM values: uplink RSSI and frequency error, packet counters, temperature.
void append_com(row_text *row, const beacon_record *rec) {
    append_row(row, "%6.1fdBm  %7d  %5d  %5d  %5d  %5.1f  %6.2f | ",
               convert_signal_strength(rec->last_rssi), rec->avg_rssi, rec->rx_tot, rec->rx_ok,
               rec->tx, convert_frequency_error(rec->hferr),
               convert_com_temperature(rec->com_temp));
}

// The three PL values; this piece ends the row.
void append_pl(row_text *row, const beacon_record *rec) {
    append_row(row, "%6.2f  %6.2f  %6.2f\n", convert_pl(rec->pl[0]), convert_pl(rec->pl[1]),
               convert_pl(rec->pl[2]));
}

}  // namespace

// The row is built in seven pieces, one per table section, so that it can be
// handed to the file in a single write.
int32_t format_beacon_row(char *dst, int32_t cap, const beacon_record *rec,
                          const char *logging_time) {
    if (cap <= 0) {
        return -1;
    }
    row_text row{dst, cap, 0, false};
    dst[0] = '\0';
    append_header_valid(&row, rec, logging_time);
    append_cdh(&row, rec);
    append_log(&row, rec);
    append_eps(&row, rec);
    append_adcs(&row, rec);
    append_com(&row, rec);
    append_pl(&row, rec);
    return row.overflow ? -1 : row.len;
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

// Writes the header block; false when the stream refused a piece.
bool write_header(FILE *f) {
    bool ok = true;
    for (std::string_view piece : HEADER_PIECES) {
        ok = std::fwrite(piece.data(), 1, piece.size(), f) == piece.size() && ok;
    }
    return ok;
}

// Writes the header when the count asks for it, then the row stamped with
// the current time; false when any piece or the row could not be written.
bool write_log_entry(FILE *f, const beacon_record *rec) {
    bool ok = beaconCount != 0 || write_header(f);
    char logging_time[BEACON_TIME_CHARS + 1];
    format_beacon_time(logging_time, std::time(nullptr));
    char row[BEACON_ROW_MAX];
    int32_t len = format_beacon_row(row, sizeof row, rec, logging_time);
    if (len < 0) {
        return false;
    }
    return std::fwrite(row, 1, static_cast<size_t>(len), f) == static_cast<size_t>(len) && ok;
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
    FILE *f = std::fopen("beacon.txt", "a");
    if (f == nullptr) {
        std::printf("Could not open beacon.txt\n");
        return;
    }
    // Appending writes at the end whatever the position; a failed seek
    // (a pipe, say) does not stop the row.
    (void)std::fseek(f, 0, SEEK_END);
    bool written = write_log_entry(f, &rec);
    bool closed = std::fclose(f) == 0;
    if (!written || !closed) {
        std::printf("Could not write beacon.txt\n");
        return;
    }
    beaconCount = beaconCount + 1 == 20 ? 0 : beaconCount + 1;
}
