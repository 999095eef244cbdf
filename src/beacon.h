// Telemetry beacons (command ID 0x7777): the payload layout and the log table
// "beacon.txt", one row per beacon.
#pragma once

#include <cstdint>
#include <ctime>

inline constexpr uint16_t BEACON_COMMAND_ID = 0x7777;
// Bytes 0..184 hold every decoded field; a shorter payload is not a beacon.
inline constexpr int32_t BEACON_MIN_PAYLOAD = 185;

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

// EPS voltages: r * 3.3 / 1023 * k.
double convert_voltage(int32_t raw, double k);
// EPS currents I_Bat and I_PCU: (r - 320) in integers, then * 3.3 / 1023 * 1000.
double convert_current(int32_t raw);
// EPS temperatures: (r * 3.3 / 1023 - 0.5) * 100.
double convert_eps_temperature(int32_t raw);
// CDH temperatures: r / 100.
double convert_hundredths(int32_t raw);
// Memory sizes in bytes from 32-byte blocks: r * 32, an integer.
int32_t convert_memory(int32_t raw);
// Uplink signal strength in dBm: r * 3.3 / 256 * 54 - 172.
double convert_signal_strength(int32_t raw);
// Uplink frequency error in kHz: r * 3.3 / 256 * 28.3019 - 73.
double convert_frequency_error(int32_t raw);
// COM temperature: (r * 3.3 / 256 - 0.425) / 0.00625.
double convert_com_temperature(int32_t raw);
// PL values from a signed byte: (r * 3300 / 512 - 424) / 6.25.
double convert_pl(int32_t raw);

// Characters of a logging or CurrentTime text, without the terminator.
inline constexpr int32_t BEACON_TIME_CHARS = 19;
// Shown for a time that the host cannot convert to local calendar time.
inline constexpr char BEACON_TIME_PLACEHOLDER[] = "??? ??? ?? ??:??:??";
static_assert(sizeof BEACON_TIME_PLACEHOLDER == BEACON_TIME_CHARS + 1);

// Writes the first 19 characters of ctime(t) (weekday, month, day and time of
// day in local time, no year) and a terminator into dst (20 bytes), or the
// placeholder when the host cannot convert t. Returns 0, or -1 for the placeholder.
int32_t format_beacon_time(char *dst, time_t t);

// Room for any row: a row with every field at its widest is well below this.
inline constexpr int32_t BEACON_ROW_MAX = 1024;

// Formats the whole log row of rec, "\n" included, into dst (cap bytes) with
// logging_time as its first column. Header texts are made safe for the table:
// bytes below 0x20 and 0x7F become ".". Returns the row's length, or -1 when
// it does not fit in cap (dst then holds no usable row).
int32_t format_beacon_row(char *dst, int32_t cap, const beacon_record *rec,
                          const char *logging_time);

// Fills rec from a payload of at least BEACON_MIN_PAYLOAD bytes. Validates nothing.
void fill_beacon_record(beacon_record *rec, const uint8_t *payload);

// Appends one row for the beacon to "beacon.txt" (with the header block when
// beaconCount is 0), opening and closing the file within the call. When the
// file cannot be opened, or a write or the close fails, it prints "Could not
// open beacon.txt" or "Could not write beacon.txt" and beaconCount keeps its
// value; what a failed write left of the entry is cut off again, so the log
// holds whole lines only. A payload shorter than BEACON_MIN_PAYLOAD is not
// read and not logged.
void beacon_decode(const uint8_t *payload, int32_t len);
