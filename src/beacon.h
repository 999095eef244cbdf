// Telemetry beacons (command ID 0x7777): where each value lies in the
// payload, how a raw value becomes the value shown, and the table of fields
// that every place showing a beacon reads. The decoder's entry point,
// beacon_decode, is declared here; the text of the log's rows and header is
// beacon_text.h, and the log file itself (append, lock, take-back) is
// beacon_log.h.
//
// The programs use all of it. The decoder calls read_command_id,
// is_complete_beacon, beacon_decode and the two uplink conversions; its log
// fills a record with fill_beacon_record and reads the field table through
// the beacon_field_* functions, which call the other conversions.
// beacon_tool reads beacons the same way, and the repair's pass check too.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

inline constexpr uint16_t BEACON_COMMAND_ID = 0x7777;
// Bytes 0..184 hold every decoded field; a shorter payload is not a beacon.
inline constexpr int32_t BEACON_MIN_PAYLOAD = 185;

// The command ID of a payload of at least two bytes: bytes 0 and 1, low byte first.
uint16_t read_command_id(const uint8_t *payload);
// True for a telemetry beacon that holds every field: command ID
// BEACON_COMMAND_ID and at least BEACON_MIN_PAYLOAD bytes. Only such a
// payload is decoded and logged.
bool is_complete_beacon(const uint8_t *payload, int32_t len);

// One decoded beacon, raw values as they stand in the payload. The texts are
// terminated; the conversions into shown values are the beacon_* functions below.
struct beacon_record {
    // Header texts
    char bat[4];
    char sw[4];
    char ham[7];
    char sponsor[25];
    // Valid flags (bit 4 L, 3 E, 2 A, 1 C, 0 P)
    uint8_t valid;
    // CDH
    uint8_t cdh_sw;
    uint16_t boots;
    int32_t uptime;
    int32_t current_time;
    uint16_t cdh_free;
    uint16_t cdh_largest;
    uint16_t temp1;
    uint16_t temp2;
    // LOG/FLASH
    uint16_t log_free;
    uint8_t log_stat;
    // EPS
    uint16_t i_bat;
    uint16_t v_sa;
    uint16_t bat1_t;
    uint16_t bat2_t;
    uint16_t v_bat;
    uint16_t i_pcu;
    uint16_t t_pru;
    uint16_t v5_m;
    uint16_t v3_m;
    uint16_t t_bat;
    uint16_t v_bats;
    uint16_t v_bat_thresholds[4];
    uint8_t pdu_status;
    uint8_t eps_temp;
    uint16_t v_bat_warn[4];
    // ADCS
    uint8_t mode;
    uint8_t gyro[6];
    uint8_t adcs_temp[6];
    uint8_t mag[3];
    uint8_t bdot[3];
    int8_t act[3];
    // COM
    uint8_t last_rssi;
    uint16_t avg_rssi;
    uint16_t rx_tot;
    uint16_t rx_ok;
    uint16_t tx;
    uint8_t hferr;
    uint8_t com_temp;
    // PL
    int8_t pl[3];
};

// Rows written since the last header block, 0..19; 0 at program start.
extern int32_t beaconCount;

// Conversions from a raw telemetry value, widened to int32_t, to the value
// shown. The double steps run strictly left to right, one constant at a time
// (the build forbids fused multiply-add), so the printed decimals are the same
// on every host. The driver's frame report uses the signal strength and
// frequency error conversions for a frame's two trailer bytes as well.

// The voltage divider factors of the EPS channels, as single constants.
inline constexpr double VOLTAGE_K_V_SA = 1.5185185185185186;  // 41/27
inline constexpr double VOLTAGE_K_BAT = 2.6;
inline constexpr double VOLTAGE_K_V5 = 1.6666666666666667;  // 5/3
inline constexpr double VOLTAGE_K_V3 = 1.10989010989011;    // 101/91
static_assert(VOLTAGE_K_V_SA == 41.0 / 27.0 && VOLTAGE_K_V5 == 5.0 / 3.0 &&
              VOLTAGE_K_V3 == 101.0 / 91.0);

// Each conversion keeps the order of its formula: the raw integer becomes a
// double at its first floating step, and every later step rounds once. They
// are defined here so that the row builder inlines them.

// EPS voltages: r * 3.3 / 1023 * k.
inline double convert_voltage(int32_t raw, double k) {
    return raw * 3.3 / 1023 * k;
}
// EPS currents I_Bat and I_PCU: (r - 320) in integers, then * 3.3 / 1023 *
// 1000; raw values below 320 go negative.
inline double convert_current(int32_t raw) {
    return (raw - 320) * 3.3 / 1023 * 1000;
}
// EPS temperatures: (r * 3.3 / 1023 - 0.5) * 100; 0.5 V is 0 degrees.
inline double convert_eps_temperature(int32_t raw) {
    return (raw * 3.3 / 1023 - 0.5) * 100;
}
// CDH temperatures: r / 100; unsigned raw values stay positive.
inline double convert_hundredths(int32_t raw) {
    return raw / 100.0;
}
// Memory sizes in bytes from 32-byte blocks: r * 32, an integer.
inline int32_t convert_memory(int32_t raw) {
    return raw * 32;
}
// Uplink signal strength in dBm: r * 3.3 / 256 * 54 - 172.
inline double convert_signal_strength(int32_t raw) {
    return raw * 3.3 / 256 * 54 - 172;
}
// Uplink frequency error in kHz: r * 3.3 / 256 * 28.3019 - 73.
inline double convert_frequency_error(int32_t raw) {
    return raw * 3.3 / 256 * 28.3019 - 73;
}
// COM temperature: (r * 3.3 / 256 - 0.425) / 0.00625.
inline double convert_com_temperature(int32_t raw) {
    return (raw * 3.3 / 256 - 0.425) / 0.00625;
}
// PL values from a signed byte: (r * 3300 / 512 - 424) / 6.25; 0x80 is -128.
inline double convert_pl(int32_t raw) {
    return (raw * 3300.0 / 512 - 424) / 6.25;
}

// The beacon's fields, one table for every place that shows them: the log's
// rows and header block, and beacon_tool's telemetry records and CSV header.

// The groups of the log table, in row order; each heads a section of it.
enum class beacon_group : uint8_t { header, valid, cdh, log_flash, eps, adcs, com, pl };

// How a field's raw value is stored in beacon_record.
enum class beacon_raw : uint8_t { chars, u8, i8, u16, i32 };

// What a field shows, from its raw value r widened to int32_t.
enum class beacon_conversion : uint8_t {
    text,             // the terminated text as it stands
    flag,             // one bit of r, 0 or 1
    integer,          // r
    hex,              // r; two uppercase hexadecimal digits in the log
    calendar_time,    // r seconds since 1970-01-01 00:00:00 UTC
    memory,           // convert_memory: an integer
    hundredths,       // convert_hundredths
    voltage_v_sa,     // convert_voltage with VOLTAGE_K_V_SA
    voltage_bat,      // convert_voltage with VOLTAGE_K_BAT
    voltage_v5,       // convert_voltage with VOLTAGE_K_V5
    voltage_v3,       // convert_voltage with VOLTAGE_K_V3
    current,          // convert_current
    eps_temperature,  // convert_eps_temperature
    signal_strength,  // convert_signal_strength
    frequency_error,  // convert_frequency_error
    com_temperature,  // convert_com_temperature
    pl_value,         // convert_pl
};

// What a shown value is: a text, a flag, an integer, a real or a time in seconds.
enum class beacon_value_kind : uint8_t { text, flag, integer, real, time };

// One column of the beacon: where its raw value is, how it is converted, and
// how the log and beacon_tool show it.
struct beacon_field {
    const char *name;  // as beacon_tool's telemetry records name it: group_column_unit
    beacon_group group;
    const char *unit;  // of the shown value; "" for texts, flags, counts and codes
    uint16_t at;       // offset of the raw value in beacon_record
    beacon_raw raw;
    uint8_t bit;  // of a flag
    beacon_conversion conversion;
    uint8_t width;            // least width of the value in a log row
    uint8_t precision;        // decimals of a real in a log row
    const char *after;        // what follows the value in a log row
    const char *title;        // label in the header's second title line, or ""
    uint8_t title_width;      // columns of the field's cell in the header
    const char *title_above;  // label above it in the first title line, or ""
};

// The fields in payload order, which is also the order of the log's columns.
// The count is a constant so that records holding every field can be sized
// at compile time; the table holds exactly this many. It is defined here, so
// that code naming a field is checked when compiling (beacon_field_at).
inline constexpr int32_t BEACON_FIELD_COUNT = 77;

// Each line: telemetry name, group, unit, place
// in beacon_record, raw type and flag bit, conversion, log width, precision
// and what follows in the row, then title, header cell width and the title
// above the cell.
#define AT(member) static_cast<uint16_t>(offsetof(beacon_record, member))
consteval std::array<beacon_field, BEACON_FIELD_COUNT> make_beacon_fields() {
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

inline constexpr std::array<beacon_field, BEACON_FIELD_COUNT> BEACON_FIELDS = make_beacon_fields();

// Where the field of that name stands in BEACON_FIELDS. Only for a name
// written in the code: a name that no field has is refused when compiling.
void no_beacon_field_has_this_name();
consteval int32_t beacon_field_at(std::string_view name) {
    for (size_t i = 0; i < BEACON_FIELDS.size(); i++) {
        if (name == BEACON_FIELDS[i].name) {
            return static_cast<int32_t>(i);
        }
    }
    no_beacon_field_has_this_name();
    return -1;
}
// The field of that name, refused when compiling as beacon_field_at is.
consteval const beacon_field *beacon_field_named(std::string_view name) {
    return &BEACON_FIELDS[static_cast<size_t>(beacon_field_at(name))];
}

// The kind of value a field shows: texts, flags and times are kinds of their
// own; raw integers, hex codes and memory sizes stay integers; every other
// conversion gives a real.
constexpr beacon_value_kind beacon_field_kind(const beacon_field *f) {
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

// The value that field f of rec shows: the text of a text field; 0 or 1 for a
// flag, the integer, or the time in seconds; the real. Each is meant only for
// its own kinds of field. Inline, so that a field known when compiling costs
// only its own conversion.
inline const char *beacon_field_text(const beacon_record *rec, const beacon_field *f) {
    return reinterpret_cast<const char *>(rec) + f->at;
}

// The raw value of a numeric field as it stands in the payload, widened with
// its sign or with zeros: a count of the field's own steps.
inline int32_t beacon_field_raw(const beacon_record *rec, const beacon_field *f) {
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
inline int64_t beacon_field_integer(const beacon_record *rec, const beacon_field *f) {
    int32_t raw = beacon_field_raw(rec, f);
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
inline double beacon_field_real(const beacon_record *rec, const beacon_field *f) {
    int32_t raw = beacon_field_raw(rec, f);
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

// Fills rec from a payload of at least BEACON_MIN_PAYLOAD bytes. Validates nothing.
void fill_beacon_record(beacon_record *rec, const uint8_t *payload);

// The beacon decoder: appends one row for the beacon to "beacon.txt" in the
// working directory, with beaconCount as its row count (decoder_log_beacon,
// beacon_log.h, says what it writes and prints when it cannot).
void beacon_decode(const uint8_t *payload, int32_t len);
