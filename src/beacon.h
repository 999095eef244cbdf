// Telemetry beacons (command ID 0x7777): the payload layout and the log table
// "beacon.txt", one row per beacon.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <ctime>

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
// at compile time; the table holds exactly this many.
inline constexpr int32_t BEACON_FIELD_COUNT = 77;
extern const std::array<beacon_field, BEACON_FIELD_COUNT> BEACON_FIELDS;

// The kind of value a field shows.
beacon_value_kind beacon_field_kind(const beacon_field *f);
// The value that field f of rec shows: the text of a text field; 0 or 1 for a
// flag, the integer, or the time in seconds; the real. Each is meant only for
// its own kinds of field.
const char *beacon_field_text(const beacon_record *rec, const beacon_field *f);
int64_t beacon_field_integer(const beacon_record *rec, const beacon_field *f);
double beacon_field_real(const beacon_record *rec, const beacon_field *f);
// The raw value of a numeric field as it stands in the payload, widened with
// its sign or with zeros: a count of the field's own steps.
int32_t beacon_field_raw(const beacon_record *rec, const beacon_field *f);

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

// A beacon log: the file its rows are appended to, the rows written since
// its last header block, the clock that stamps each row with its logging
// time, and the input that the log must never be. Set path,
// rows_since_header, the clock and the input; the rest starts zeroed.
struct beacon_log {
    const char *path;
    int32_t rows_since_header;  // 0 to 19; a row written at 0 gets the header block first
    bool fixed_clock;           // stamp every row with fixed_time, not the system time
    time_t fixed_time;
    // The logging time last converted, kept so that a second is converted once.
    time_t stamped;
    char stamp[BEACON_TIME_CHARS + 1];
    // fstat of the input the rows come from (the capture): a log that is
    // this regular file, under any name, is refused. Zeroed for none.
    struct stat input;
    // The file as the last entry left it, its size then: found so, it ends
    // in a newline without a look at its last byte.
    struct stat ended;
};

// A header block heads at most this many rows.
inline constexpr int32_t BEACON_ROWS_PER_HEADER = 20;

// Results of append_beacon.
inline constexpr int32_t BEACON_LOGGED = 0;
inline constexpr int32_t BEACON_LOG_OPEN_FAILED = -1;   // the file cannot be opened
inline constexpr int32_t BEACON_LOG_WRITE_FAILED = -2;  // writing or closing it failed
inline constexpr int32_t BEACON_TOO_SHORT = -3;         // shorter than BEACON_MIN_PAYLOAD
inline constexpr int32_t BEACON_LOG_IS_INPUT = -4;      // the file is the log's input

// Appends one row for the beacon to the log's file, preceded by the header
// block when rows_since_header is 0, with one open, one write and one close,
// so the entry is complete in the file when the call returns, or not there at
// all when the write fails (what a failed write left is cut off again, so the
// file holds whole lines only). Prints nothing.
// Only a regular file (created when missing) or a character device such as
// /dev/null is written; the open never waits, so a FIFO, a directory or a
// block device fails as BEACON_LOG_OPEN_FAILED, and the log's input under
// any name as BEACON_LOG_IS_INPUT. A regular file is locked (flock,
// exclusive) while it is written, so that writers that lock it too append
// whole entries, and a failed write takes back only its own bytes. One that
// does not end in a newline (a row torn by a killed writer) gets one first,
// so the torn row stays a line of its own; nothing already there is removed.
// On BEACON_LOGGED the count advances, back to 0 after the twentieth row; on
// any failure it keeps its value. A short payload is not read.
int32_t append_beacon(beacon_log *log, const uint8_t *payload, int32_t len);

// The decoder's log: "beacon.txt" in the working directory, on the system
// clock, with beaconCount as its row count. Appends one row for the beacon
// (append_beacon); when the file cannot be opened, or a write or the close
// fails, it prints "Could not open beacon.txt" or "Could not write
// beacon.txt" and beaconCount keeps its value. A payload shorter than
// BEACON_MIN_PAYLOAD is not read and not logged. A "beacon.txt" that is the
// capture set by keep_beacon_log_off gets "Could not open beacon.txt" too,
// and the first time in a run a line on standard error that says why.
void beacon_decode(const uint8_t *payload, int32_t len);

// Tells beacon_decode the capture it must never write to: capture is fstat of
// the opened capture, name its name for the message.
void keep_beacon_log_off(const struct stat *capture, const char *name);
