#include "beacon.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "stdstreams.h"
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

uint16_t read_command_id(const uint8_t *payload) {
    return static_cast<uint16_t>(payload[0] | (payload[1] << 8));
}

// The length is tested first, so a short payload is never read.
bool is_complete_beacon(const uint8_t *payload, int32_t len) {
    return len >= BEACON_MIN_PAYLOAD && read_command_id(payload) == BEACON_COMMAND_ID;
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
    // The day of month is 1 to 31, blank-padded to three places as ctime pads it.
    p[7] = ' ';
    p[8] = local.tm_mday >= 10 ? static_cast<char>('0' + local.tm_mday / 10 % 10) : ' ';
    p[9] = static_cast<char>('0' + local.tm_mday % 10);
    p[10] = ' ';
    p += 11;
    p = put_two_digits(p, local.tm_hour);
    *p++ = ':';
    p = put_two_digits(p, local.tm_min);
    *p++ = ':';
    p = put_two_digits(p, local.tm_sec);
    *p = '\0';
    return 0;
}

namespace {

// The fields in payload order. Each line: telemetry name, group, unit, place
// in beacon_record, raw type and flag bit, conversion, log width, precision
// and what follows in the row, then title, header cell width and the title
// above the cell.
#define AT(member) static_cast<uint16_t>(offsetof(beacon_record, member))
constexpr std::array<beacon_field, BEACON_FIELD_COUNT> make_beacon_fields() {
    using enum beacon_group;
    using enum beacon_raw;
    using enum beacon_conversion;
    // clang-format off
    return {{
        {"header_bat",             header,    "",      AT(bat),                 chars, 0, text,            0, 0, "  ",    "Bat",         5,  ""},
        {"header_sw",              header,    "",      AT(sw),                  chars, 0, text,            0, 0, "  ",    "SW",          5,  ""},
        {"header_ham",             header,    "",      AT(ham),                 chars, 0, text,            0, 0, "  ",    "HAM",         8,  ""},
        {"header_sponsor",         header,    "",      AT(sponsor),             chars, 0, text,            0, 0, " | ",   "Sponsor",     25, ""},
        {"valid_log",              valid,     "",      AT(valid),               u8,    4, flag,            0, 0, "",      "LEACP",       6,  ""},
        {"valid_eps",              valid,     "",      AT(valid),               u8,    3, flag,            0, 0, "",      "",            0,  ""},
        {"valid_adcs",             valid,     "",      AT(valid),               u8,    2, flag,            0, 0, "",      "",            0,  ""},
        {"valid_com",              valid,     "",      AT(valid),               u8,    1, flag,            0, 0, "",      "",            0,  ""},
        {"valid_pl",               valid,     "",      AT(valid),               u8,    0, flag,            0, 0, " | ",   "",            0,  ""},
        {"cdh_sw",                 cdh,       "",      AT(cdh_sw),              u8,    0, hex,             2, 0, "  ",    "SW",          4,  ""},
        {"cdh_boots",              cdh,       "",      AT(boots),               u16,   0, integer,         7, 0, "  ",    "Boots",       7,  ""},
        {"cdh_uptime_s",           cdh,       "s",     AT(uptime),              i32,   0, integer,         5, 0, "s  ",   "Uptime",      10, ""},
        {"cdh_current_time",       cdh,       "",      AT(current_time),        i32,   0, calendar_time,   0, 0, " ",     "CurrentTime", 21, ""},
        {"cdh_free_bytes",         cdh,       "bytes", AT(cdh_free),            u16,   0, memory,          7, 0, "  ",    "Free",        9,  "Mem"},
        {"cdh_largest_bytes",      cdh,       "bytes", AT(cdh_largest),         u16,   0, memory,          7, 0, "  ",    "Largest",     9,  ""},
        {"cdh_temp1_c",            cdh,       "C",     AT(temp1),               u16,   0, hundredths,      2, 2, "  ",    "Temp1",       7,  ""},
        {"cdh_temp2_c",            cdh,       "C",     AT(temp2),               u16,   0, hundredths,      2, 2, " | ",   "Temp2",       6,  ""},
        {"log_free_bytes",         log_flash, "bytes", AT(log_free),            u16,   0, memory,          7, 0, "  ",    "Free",        9,  ""},
        {"log_stat",               log_flash, "",      AT(log_stat),            u8,    0, hex,             2, 0, "   | ", "Stat",        5,  ""},
        {"eps_i_bat_ma",           eps,       "mA",    AT(i_bat),               u16,   0, current,         6, 2, "  ",    "I_Bat",       8,  ""},
        {"eps_v_sa_v",             eps,       "V",     AT(v_sa),                u16,   0, voltage_v_sa,    4, 2, "  ",    "V_SA",        6,  ""},
        {"eps_bat1_t_c",           eps,       "C",     AT(bat1_t),              u16,   0, eps_temperature, 5, 2, "   ",   "BAT1_T",      8,  ""},
        {"eps_bat2_t_c",           eps,       "C",     AT(bat2_t),              u16,   0, eps_temperature, 5, 2, "   ",   "BAT2_T",      8,  ""},
        {"eps_v_bat_v",            eps,       "V",     AT(v_bat),               u16,   0, voltage_bat,     4, 2, "   ",   "V_BAT",       7,  ""},
        {"eps_i_pcu_ma",           eps,       "mA",    AT(i_pcu),               u16,   0, current,         6, 2, "  ",    "I_PCU",       8,  ""},
        {"eps_t_pru_c",            eps,       "C",     AT(t_pru),               u16,   0, eps_temperature, 6, 2, "  ",    "T_PRU",       8,  ""},
        {"eps_v5_m_v",             eps,       "V",     AT(v5_m),                u16,   0, voltage_v5,      4, 2, "  ",    "V5_M",        6,  ""},
        {"eps_v3_m_v",             eps,       "V",     AT(v3_m),                u16,   0, voltage_v3,      4, 2, "  ",    "V3_M",        6,  ""},
        {"eps_t_bat_c",            eps,       "C",     AT(t_bat),               u16,   0, eps_temperature, 5, 2, "  ",    "T_BAT",       7,  "Thresholds"},
        {"eps_v_bats_v",           eps,       "V",     AT(v_bats),              u16,   0, voltage_bat,     6, 2, "  ",    "V_BATs",      8,  ""},
        {"eps_threshold_v_bat0_v", eps,       "V",     AT(v_bat_thresholds[0]), u16,   0, voltage_bat,     6, 2, "  ",    "V_BAT0",      8,  ""},
        {"eps_threshold_v_bat1_v", eps,       "V",     AT(v_bat_thresholds[1]), u16,   0, voltage_bat,     6, 2, "  ",    "V_BAT1",      8,  ""},
        {"eps_threshold_v_bat2_v", eps,       "V",     AT(v_bat_thresholds[2]), u16,   0, voltage_bat,     6, 2, "  ",    "V_BAT2",      8,  ""},
        {"eps_threshold_v_bat3_v", eps,       "V",     AT(v_bat_thresholds[3]), u16,   0, voltage_bat,     6, 2, "  ",    "V_BAT3",      8,  ""},
        {"eps_pdu_1",              eps,       "",      AT(pdu_status),          u8,    0, flag,            0, 0, "",      "123456",      8,  "PDUsta"},
        {"eps_pdu_2",              eps,       "",      AT(pdu_status),          u8,    1, flag,            0, 0, "",      "",            0,  ""},
        {"eps_pdu_3",              eps,       "",      AT(pdu_status),          u8,    2, flag,            0, 0, "",      "",            0,  ""},
        {"eps_pdu_4",              eps,       "",      AT(pdu_status),          u8,    3, flag,            0, 0, "",      "",            0,  ""},
        {"eps_pdu_5",              eps,       "",      AT(pdu_status),          u8,    4, flag,            0, 0, "",      "",            0,  ""},
        {"eps_pdu_6",              eps,       "",      AT(pdu_status),          u8,    5, flag,            0, 0, "  ",    "",            0,  ""},
        {"eps_temp",               eps,       "",      AT(eps_temp),            u8,    0, integer,         4, 0, "  ",    "TEMP",        6,  ""},
        {"eps_warn_v_bat0_v",      eps,       "V",     AT(v_bat_warn[0]),       u16,   0, voltage_bat,     6, 2, "  ",    "V_BAT0",      8,  "Thresholds_CDH/Warn"},
        {"eps_warn_v_bat1_v",      eps,       "V",     AT(v_bat_warn[1]),       u16,   0, voltage_bat,     6, 2, "  ",    "V_BAT1",      8,  ""},
        {"eps_warn_v_bat2_v",      eps,       "V",     AT(v_bat_warn[2]),       u16,   0, voltage_bat,     6, 2, "  ",    "V_BAT2",      8,  ""},
        {"eps_warn_v_bat3_v",      eps,       "V",     AT(v_bat_warn[3]),       u16,   0, voltage_bat,     6, 2, " | ",   "V_BAT3",      7,  ""},
        {"adcs_mode",              adcs,      "",      AT(mode),                u8,    0, integer,         4, 0, "  ",    "Mode",        6,  ""},
        {"adcs_gyro_1",            adcs,      "",      AT(gyro[0]),             u8,    0, integer,         3, 0, " ",     "Gyro",        25, ""},
        {"adcs_gyro_2",            adcs,      "",      AT(gyro[1]),             u8,    0, integer,         3, 0, " ",     "",            0,  ""},
        {"adcs_gyro_3",            adcs,      "",      AT(gyro[2]),             u8,    0, integer,         3, 0, " ",     "",            0,  ""},
        {"adcs_gyro_4",            adcs,      "",      AT(gyro[3]),             u8,    0, integer,         3, 0, " ",     "",            0,  ""},
        {"adcs_gyro_5",            adcs,      "",      AT(gyro[4]),             u8,    0, integer,         3, 0, " ",     "",            0,  ""},
        {"adcs_gyro_6",            adcs,      "",      AT(gyro[5]),             u8,    0, integer,         3, 0, "  ",    "",            0,  ""},
        {"adcs_temp_1",            adcs,      "",      AT(adcs_temp[0]),        u8,    0, integer,         3, 0, " ",     "Temp",        25, ""},
        {"adcs_temp_2",            adcs,      "",      AT(adcs_temp[1]),        u8,    0, integer,         3, 0, " ",     "",            0,  ""},
        {"adcs_temp_3",            adcs,      "",      AT(adcs_temp[2]),        u8,    0, integer,         3, 0, " ",     "",            0,  ""},
        {"adcs_temp_4",            adcs,      "",      AT(adcs_temp[3]),        u8,    0, integer,         3, 0, " ",     "",            0,  ""},
        {"adcs_temp_5",            adcs,      "",      AT(adcs_temp[4]),        u8,    0, integer,         3, 0, " ",     "",            0,  ""},
        {"adcs_temp_6",            adcs,      "",      AT(adcs_temp[5]),        u8,    0, integer,         3, 0, "  ",    "",            0,  ""},
        {"adcs_mag_1",             adcs,      "",      AT(mag[0]),              u8,    0, integer,         3, 0, " ",     "Mag",         13, ""},
        {"adcs_mag_2",             adcs,      "",      AT(mag[1]),              u8,    0, integer,         3, 0, " ",     "",            0,  ""},
        {"adcs_mag_3",             adcs,      "",      AT(mag[2]),              u8,    0, integer,         3, 0, "  ",    "",            0,  ""},
        {"adcs_bdot_1",            adcs,      "",      AT(bdot[0]),             u8,    0, integer,         3, 0, " ",     "Bdot",        13, ""},
        {"adcs_bdot_2",            adcs,      "",      AT(bdot[1]),             u8,    0, integer,         3, 0, " ",     "",            0,  ""},
        {"adcs_bdot_3",            adcs,      "",      AT(bdot[2]),             u8,    0, integer,         3, 0, "  ",    "",            0,  ""},
        {"adcs_act_1",             adcs,      "",      AT(act[0]),              i8,    0, integer,         4, 0, " ",     "Act",         15, ""},
        {"adcs_act_2",             adcs,      "",      AT(act[1]),              i8,    0, integer,         4, 0, " ",     "",            0,  ""},
        {"adcs_act_3",             adcs,      "",      AT(act[2]),              i8,    0, integer,         4, 0, " | ",   "",            0,  ""},
        {"com_last_rssi_dbm",      com,       "dBm",   AT(last_rssi),           u8,    0, signal_strength, 6, 1, "dBm  ", "LastRSSI",    11, ""},
        {"com_avg_rssi",           com,       "",      AT(avg_rssi),            u16,   0, integer,         7, 0, "  ",    "AvgRSSI",     9,  ""},
        {"com_rx_tot",             com,       "",      AT(rx_tot),              u16,   0, integer,         5, 0, "  ",    "RXtot",       7,  "packets"},
        {"com_rx_ok",              com,       "",      AT(rx_ok),               u16,   0, integer,         5, 0, "  ",    "RXok",        7,  ""},
        {"com_tx",                 com,       "",      AT(tx),                  u16,   0, integer,         5, 0, "  ",    "TX",          7,  ""},
        {"com_hferr_khz",          com,       "kHz",   AT(hferr),               u8,    0, frequency_error, 5, 1, "  ",    "HFerr",       7,  ""},
        {"com_temp_c",             com,       "C",     AT(com_temp),            u8,    0, com_temperature, 6, 2, " | ",   "Temp",        7,  ""},
        {"pl_1",                   pl,        "",      AT(pl[0]),               i8,    0, pl_value,        6, 2, "  ",    "",            8,  ""},
        {"pl_2",                   pl,        "",      AT(pl[1]),               i8,    0, pl_value,        6, 2, "  ",    "",            8,  ""},
        {"pl_3",                   pl,        "",      AT(pl[2]),               i8,    0, pl_value,        6, 2, "\n",    "",            6,  ""},
    }};
    // clang-format on
}
#undef AT

}  // namespace

constexpr std::array<beacon_field, BEACON_FIELD_COUNT> BEACON_FIELDS = make_beacon_fields();

namespace {

// Titles of the groups in the header's first title line, by beacon_group.
constexpr std::array<const char *, 8> GROUP_TITLES = {"Header", "Valid", "CDH", "LOG/FLASH",
                                                      "EPS",    "ADCS",  "COM", "PL"};
static_assert(GROUP_TITLES.size() == static_cast<size_t>(beacon_group::pl) + 1);

// True when the name ends with "_" and the unit in lower case: it says its unit.
constexpr bool names_its_unit(std::string_view name, std::string_view unit) {
    if (unit.empty()) {
        return true;
    }
    if (name.size() <= unit.size() || name[name.size() - unit.size() - 1] != '_') {
        return false;
    }
    for (size_t i = 0; i < unit.size(); i++) {
        char u =
            unit[i] >= 'A' && unit[i] <= 'Z' ? static_cast<char>(unit[i] - 'A' + 'a') : unit[i];
        if (name[name.size() - unit.size() + i] != u) {
            return false;
        }
    }
    return true;
}

// True when a conversion can take a raw value of this type: texts are
// characters, flags and hex codes bytes, times 32-bit; the rest are numbers.
constexpr bool takes_raw(beacon_conversion c, beacon_raw raw) {
    switch (c) {
        case beacon_conversion::text:
            return raw == beacon_raw::chars;
        case beacon_conversion::flag:
        case beacon_conversion::hex:
            return raw == beacon_raw::u8;
        case beacon_conversion::calendar_time:
            return raw == beacon_raw::i32;
        default:
            return raw != beacon_raw::chars;
    }
}

// True when the table is whole and consistent: every field named, saying its
// unit and reading a raw value its conversion takes, groups in row order, and
// a row's " | " (or the final newline) exactly where the next field starts
// another group.
constexpr bool beacon_fields_consistent() {
    for (size_t i = 0; i < BEACON_FIELDS.size(); i++) {
        const beacon_field &f = BEACON_FIELDS[i];
        if (f.name == nullptr || !names_its_unit(f.name, f.unit) ||
            !takes_raw(f.conversion, f.raw)) {
            return false;
        }
        bool last = i + 1 == BEACON_FIELDS.size();
        bool group_ends = last || BEACON_FIELDS[i + 1].group != f.group;
        if (!last && BEACON_FIELDS[i + 1].group < f.group) {
            return false;
        }
        std::string_view after = f.after;
        bool ends_section = last ? after == "\n" : after.ends_with(" | ");
        if (ends_section != group_ends) {
            return false;
        }
    }
    return true;
}
static_assert(beacon_fields_consistent());

}  // namespace

// Texts, flags and times are kinds of their own; raw integers, hex codes and
// memory sizes stay integers; every other conversion gives a real.
beacon_value_kind beacon_field_kind(const beacon_field *f) {
    switch (f->conversion) {
        case beacon_conversion::text:
            return beacon_value_kind::text;
        case beacon_conversion::flag:
            return beacon_value_kind::flag;
        case beacon_conversion::calendar_time:
            return beacon_value_kind::time;
        case beacon_conversion::integer:
        case beacon_conversion::hex:
        case beacon_conversion::memory:
            return beacon_value_kind::integer;
        default:
            return beacon_value_kind::real;
    }
}

namespace {

// The raw value of a numeric field, widened with its sign or with zeros.
inline int32_t raw_value(const beacon_record *rec, const beacon_field *f) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(rec) + f->at;
    switch (f->raw) {
        case beacon_raw::u8:
            return *p;
        case beacon_raw::i8:
            return static_cast<int8_t>(*p);
        case beacon_raw::u16: {
            uint16_t v;
            std::memcpy(&v, p, sizeof v);
            return v;
        }
        case beacon_raw::i32: {
            int32_t v;
            std::memcpy(&v, p, sizeof v);
            return v;
        }
        case beacon_raw::chars:
            break;
    }
    return 0;
}

// The integer a flag, integer, hex, time or memory field shows.
inline int32_t integer_value(const beacon_record *rec, const beacon_field *f) {
    int32_t raw = raw_value(rec, f);
    switch (f->conversion) {
        case beacon_conversion::flag:
            return (raw >> f->bit) & 1;
        case beacon_conversion::memory:
            return convert_memory(raw);
        default:
            return raw;
    }
}

// The real a converted field shows: the one place where a field meets its
// conversion.
inline double real_value(const beacon_record *rec, const beacon_field *f) {
    int32_t raw = raw_value(rec, f);
    switch (f->conversion) {
        case beacon_conversion::hundredths:
            return convert_hundredths(raw);
        case beacon_conversion::voltage_v_sa:
            return convert_voltage(raw, VOLTAGE_K_V_SA);
        case beacon_conversion::voltage_bat:
            return convert_voltage(raw, VOLTAGE_K_BAT);
        case beacon_conversion::voltage_v5:
            return convert_voltage(raw, VOLTAGE_K_V5);
        case beacon_conversion::voltage_v3:
            return convert_voltage(raw, VOLTAGE_K_V3);
        case beacon_conversion::current:
            return convert_current(raw);
        case beacon_conversion::eps_temperature:
            return convert_eps_temperature(raw);
        case beacon_conversion::signal_strength:
            return convert_signal_strength(raw);
        case beacon_conversion::frequency_error:
            return convert_frequency_error(raw);
        case beacon_conversion::com_temperature:
            return convert_com_temperature(raw);
        case beacon_conversion::pl_value:
            return convert_pl(raw);
        default:
            return raw;
    }
}

}  // namespace

const char *beacon_field_text(const beacon_record *rec, const beacon_field *f) {
    return reinterpret_cast<const char *>(rec) + f->at;
}

int64_t beacon_field_integer(const beacon_record *rec, const beacon_field *f) {
    return integer_value(rec, f);
}

int32_t beacon_field_raw(const beacon_record *rec, const beacon_field *f) {
    return raw_value(rec, f);
}

double beacon_field_real(const beacon_record *rec, const beacon_field *f) {
    return real_value(rec, f);
}

namespace {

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

// Field I as the log shows it ("%s", "%d" of a flag, "%02X", the calendar
// time, "%*d" or "%*.*f" with the field's width and precision), and what
// follows it in the row. The field is a constant of the table, so only its
// own kind of conversion is compiled here, with its width and precision as
// constants. Numbers are stored with one move from a window of blanks, which
// scribbles up to FIELD_WINDOW bytes from p; the separator behind them and
// the next field cover that. Returns the end.
template <size_t I>
inline char *put_field(char *p, const beacon_record *rec) {
    constexpr const beacon_field *f = &BEACON_FIELDS[I];
    static_assert(f->width <= textfmt::FIELD_WINDOW);
    if constexpr (f->conversion == beacon_conversion::text) {
        p = put_safe_text(p, beacon_field_text(rec, f));
    } else if constexpr (f->conversion == beacon_conversion::flag) {
        *p++ = static_cast<char>('0' + integer_value(rec, f));
    } else if constexpr (f->conversion == beacon_conversion::hex) {
        p = textfmt::put_hex_upper(p, static_cast<uint8_t>(raw_value(rec, f)));
    } else if constexpr (f->conversion == beacon_conversion::calendar_time) {
        char text[BEACON_TIME_CHARS + 1];
        format_beacon_time(text, static_cast<time_t>(raw_value(rec, f)));
        p = textfmt::put_text(p, text);
    } else if constexpr (f->conversion == beacon_conversion::integer ||
                         f->conversion == beacon_conversion::memory) {
        p = textfmt::put_int_over(p, integer_value(rec, f), f->width);
    } else {
        p = textfmt::put_fixed_over<f->precision>(p, real_value(rec, f), f->width);
    }
    constexpr size_t n = std::char_traits<char>::length(f->after);
    std::memcpy(p, f->after, n);
    return p + n;
}

// Every field in table order, each call inlined here (flatten), so that the
// row is built as fast as by hand-written code.
template <size_t... I>
[[gnu::flatten]] char *put_fields(char *p, const beacon_record *rec, std::index_sequence<I...>) {
    ((p = put_field<I>(p, rec)), ...);
    return p;
}

// The logging time and " | ", then every field in table order. Every field
// of a row is bounded (texts of at most 36 characters, numbers of at most
// 12), so a whole row and the window that its last number scribbles always
// fit BEACON_ROW_MAX.
char *put_row(char *p, const beacon_record *rec, const char *logging_time) {
    size_t time_len = strnlen(logging_time, BEACON_TIME_CHARS);
    std::memcpy(p, logging_time, time_len);
    p = put_literal(p + time_len, " | ");
    return put_fields(p, rec, std::make_index_sequence<BEACON_FIELD_COUNT>());
}

}  // namespace

// The row is built in memory, one table section after another, so that it
// can be handed to the file in a single write. Plain reference: reference_row
// (tests/support/reference_text.h), the row printed with the format strings.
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

// The header block: a first title line (the groups, and labels above some
// columns), a second title line (the columns) and a rule line. Each group's
// section starts with "| " ("+-" in the rule line), so the sections line up
// in all three lines; the logging time's column before them has no label.
constexpr size_t TIME_COLUMN_WIDTH = 20;

// True when field i is the first of its group.
constexpr bool starts_group(size_t i) {
    return i == 0 || BEACON_FIELDS[i - 1].group != BEACON_FIELDS[i].group;
}

// Characters of each header line, "\n" included.
constexpr size_t header_line_width() {
    size_t n = TIME_COLUMN_WIDTH;
    for (size_t i = 0; i < BEACON_FIELDS.size(); i++) {
        n += (starts_group(i) ? 2 : 0) + BEACON_FIELDS[i].title_width;
    }
    return n + 1;
}
constexpr size_t HEADER_LINE_WIDTH = header_line_width();

struct header_block {
    std::array<char, 3 * HEADER_LINE_WIDTH> text;
    bool labels_fit;  // no label runs into another or into a section's "|"
};

// Writes label at column col of line, over blanks only.
constexpr bool put_label(char *line, size_t col, std::string_view label) {
    for (size_t k = 0; k < label.size(); k++) {
        if (col + k >= HEADER_LINE_WIDTH - 1 || line[col + k] != ' ') {
            return false;
        }
        line[col + k] = label[k];
    }
    return true;
}

// The label of field i in title line 0 (its group's title on the group's
// first field, else the label above it) or title line 1.
constexpr std::string_view label_of(size_t i, int title_line) {
    const beacon_field &f = BEACON_FIELDS[i];
    if (title_line == 1) {
        return f.title;
    }
    return starts_group(i) ? GROUP_TITLES[static_cast<size_t>(f.group)] : f.title_above;
}

// Fills one line: title line 0 or 1, or the rule line 2. The section marks
// come first, so that a label running into one is caught.
constexpr bool make_header_line(char *line, int which) {
    for (size_t k = 0; k + 1 < HEADER_LINE_WIDTH; k++) {
        line[k] = which == 2 ? '-' : ' ';
    }
    line[HEADER_LINE_WIDTH - 1] = '\n';
    std::array<size_t, BEACON_FIELD_COUNT> cells{};
    size_t col = TIME_COLUMN_WIDTH;
    for (size_t i = 0; i < BEACON_FIELDS.size(); i++) {
        if (starts_group(i)) {
            line[col] = which == 2 ? '+' : '|';
            col += 2;
        }
        cells[i] = col;
        col += BEACON_FIELDS[i].title_width;
    }
    bool fit = true;
    for (size_t i = 0; i < BEACON_FIELDS.size() && which < 2; i++) {
        fit = put_label(line, cells[i], label_of(i, which)) && fit;
    }
    return fit;
}

constexpr header_block make_header_block() {
    header_block block{};
    block.labels_fit = true;
    for (int which = 0; which < 3; which++) {
        char *line = block.text.data() + static_cast<size_t>(which) * HEADER_LINE_WIDTH;
        block.labels_fit = make_header_line(line, which) && block.labels_fit;
    }
    return block;
}
constexpr header_block HEADER_BLOCK = make_header_block();
static_assert(HEADER_BLOCK.labels_fit);
constexpr size_t HEADER_BLOCK_SIZE = HEADER_BLOCK.text.size();

// Copies the header block to dst (HEADER_BLOCK_SIZE bytes); returns the end.
char *put_header(char *dst) {
    std::memcpy(dst, HEADER_BLOCK.text.data(), HEADER_BLOCK_SIZE);
    return dst + HEADER_BLOCK_SIZE;
}

// The logging time of a row: the log's clock as format_beacon_time gives
// it, converted again only when the second has changed.
const char *logging_time(beacon_log *log) {
    time_t now = log->fixed_clock ? log->fixed_time : std::time(nullptr);
    if (now != log->stamped || log->stamp[0] == '\0') {
        format_beacon_time(log->stamp, now);
        log->stamped = now;
    }
    return log->stamp;
}

// Opens the log for appending without waiting, so a log never hangs the
// run: a FIFO without a reader fails at once, and one with a reader is
// refused by its type once open. A terminal named as the log never becomes
// the controlling one. -1 when it cannot be opened.
int open_log(const char *path) {
    return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
}

// Locks the opened log for the rest of the entry and looks at it then: no
// writer that locks it too appends between here and the close. Waits for
// the lock; a file system without locks is written unlocked.
bool lock_log(int fd, struct stat *st) {
    while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    return fstat(fd, st) == 0;
}

// What the opened log may be: a regular file other than the input, or a
// character device (/dev/null discards the rows, a terminal or a printer
// shows them), whose writes may wait again, as writes to a device do.
int32_t check_log(int fd, const struct stat *input, const struct stat *st) {
    if (stdstreams::same_regular_file(st, input)) {
        return BEACON_LOG_IS_INPUT;
    }
    if (S_ISREG(st->st_mode)) {
        return BEACON_LOGGED;
    }
    if (!S_ISCHR(st->st_mode)) {
        return BEACON_LOG_OPEN_FAILED;
    }
    int fl = fcntl(fd, F_GETFL);
    if (fl != -1) {
        fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    return BEACON_LOGGED;
}

// The last byte of the regular file st, the log opened at path, or '\n'
// when it cannot be read: the log is open for appending only, so the file
// is opened once more for reading, and read only when that is still st.
char last_byte(const char *path, const struct stat *st) {
    char last = '\n';
    int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat again;
    if (fd >= 0 && fstat(fd, &again) == 0 && stdstreams::same_regular_file(st, &again) &&
        pread(fd, &last, 1, st->st_size - 1) != 1) {
        last = '\n';
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return last;
}

// True when the regular file st does not end in a newline: a row torn by a
// writer that was killed, which must stay a line of its own. A file as this
// log's last entry left it ends in one and is not read again.
bool lacks_final_newline(const beacon_log *log, const struct stat *st) {
    if (st->st_size == 0 ||
        (stdstreams::same_regular_file(st, &log->ended) && st->st_size == log->ended.st_size)) {
        return false;
    }
    return last_byte(log->path, st) != '\n';
}

// Takes back the bytes of an entry whose write failed, so that the log only
// ever holds whole lines and the next entry does not glue onto a torn one:
// the file is cut to size, its length before them, when they are still its
// last bytes; bytes another writer appended behind them are never cut.
// Cutting a file shorter needs no room, so this holds on a full disk and
// under a file size limit. False when the torn line stays.
bool take_back(int fd, off_t size, size_t written) {
    struct stat st;
    if (written == 0) {
        return true;
    }
    return fstat(fd, &st) == 0 && st.st_size == size + static_cast<off_t>(written) &&
           ::ftruncate(fd, size) == 0;
}

// Appends text to the locked regular file st, behind a newline where its
// last line lacks one; a failed write is taken back, the newline kept.
bool append_locked(beacon_log *log, int fd, const struct stat *st, const char *text, size_t n) {
    off_t size = st->st_size;
    if (lacks_final_newline(log, st)) {
        if (!stdstreams::write_all(fd, "\n", 1)) {
            return false;
        }
        size += 1;
    }
    size_t written = 0;
    if (!stdstreams::write_all(fd, text, n, &written)) {
        take_back(fd, size, written);
        return false;
    }
    log->ended = *st;
    log->ended.st_size = size + static_cast<off_t>(n);
    return true;
}

// Appends text to the log with one open, one write and one close, so the
// entry is complete in the file when the call returns, or not there at all
// when the write fails (a full disk, a file size limit).
int32_t append_to_log(beacon_log *log, const char *text, size_t n) {
    int fd = open_log(log->path);
    if (fd < 0) {
        return BEACON_LOG_OPEN_FAILED;
    }
    struct stat st;
    int32_t status = lock_log(fd, &st) ? check_log(fd, &log->input, &st) : BEACON_LOG_OPEN_FAILED;
    if (status == BEACON_LOGGED) {
        bool whole = S_ISREG(st.st_mode) ? append_locked(log, fd, &st, text, n)
                                         : stdstreams::write_all(fd, text, n);
        status = whole ? BEACON_LOGGED : BEACON_LOG_WRITE_FAILED;
    }
    bool closed = ::close(fd) == 0;
    return status == BEACON_LOGGED && !closed ? BEACON_LOG_WRITE_FAILED : status;
}

}  // namespace

// The header block and the row are built in memory and handed to the file
// in one write. The count advances only when both reached the file.
int32_t append_beacon(beacon_log *log, const uint8_t *payload, int32_t len) {
    if (len < BEACON_MIN_PAYLOAD) {
        return BEACON_TOO_SHORT;
    }
    beacon_record rec;
    fill_beacon_record(&rec, payload);

    char entry[HEADER_BLOCK_SIZE + BEACON_ROW_MAX];
    char *row = log->rows_since_header == 0 ? put_header(entry) : entry;
    int32_t row_len = format_beacon_row(row, BEACON_ROW_MAX, &rec, logging_time(log));
    int32_t status = row_len < 0
                         ? BEACON_LOG_WRITE_FAILED
                         : append_to_log(log, entry, static_cast<size_t>(row - entry + row_len));
    if (status == BEACON_LOGGED) {
        int32_t rows = log->rows_since_header + 1;
        log->rows_since_header = rows == BEACON_ROWS_PER_HEADER ? 0 : rows;
    }
    return status;
}

// The decoder's log lives for the run; beaconCount stays the count that
// others read and set, so it is handed in and taken back on every call.
static beacon_log decoder_log = {"beacon.txt", 0, false, 0, 0, {}, {}, {}};
// The capture's name for the message about a log that is the capture.
static const char *decoder_input_name = "";

void keep_beacon_log_off(const struct stat *capture, const char *name) {
    decoder_log.input = *capture;
    decoder_input_name = name;
}

// Says once per run why beacons are missing from a log that is the capture.
static void report_log_is_input(void) {
    static bool reported = false;
    if (!reported) {
        reported = true;
        std::fprintf(stderr, "beacon_decoder: %s is the capture %s itself; no beacon logged\n",
                     decoder_log.path, decoder_input_name);
    }
}

void beacon_decode(const uint8_t *payload, int32_t len) {
    decoder_log.rows_since_header = beaconCount;
    int32_t status = append_beacon(&decoder_log, payload, len);
    beaconCount = decoder_log.rows_since_header;
    if (status == BEACON_LOG_OPEN_FAILED || status == BEACON_LOG_IS_INPUT) {
        std::printf("Could not open beacon.txt\n");
    } else if (status == BEACON_LOG_WRITE_FAILED) {
        std::printf("Could not write beacon.txt\n");
    }
    if (status == BEACON_LOG_IS_INPUT) {
        report_log_is_input();
    }
}
