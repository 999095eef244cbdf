// Frame, telemetry and KISS records of beacon_tool; see beacon_tool_records.h.
#include "beacon_tool_records.h"

#include <array>
#include <cstring>
#include <ctime>

#include "repair.h"

namespace {

// Source callsigns are blank-padded to six characters; the padding is no
// part of the callsign.
void trim_blanks(char *text) {
    size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == ' ') {
        text[--n] = '\0';
    }
}

// Lower-case hex of n bytes, two digits a byte, terminated.
void hex_of(char *dst, const uint8_t *bytes, int32_t n) {
    constexpr char digits[] = "0123456789abcdef";
    for (int32_t i = 0; i < n; i++) {
        dst[2 * i] = digits[bytes[i] >> 4];
        dst[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    dst[2 * n] = '\0';
}

// Payload bytes 0 and 1, low byte first.
uint16_t command_id(const found_frame *f) {
    return static_cast<uint16_t>(f->payload[0] | (f->payload[1] << 8));
}

// Names of the values that the beacon carries in runs, in payload order.
constexpr std::array<const char *, 4> THRESHOLD_NAMES = {
    "eps_threshold_v_bat0_v", "eps_threshold_v_bat1_v", "eps_threshold_v_bat2_v",
    "eps_threshold_v_bat3_v"};
constexpr std::array<const char *, 4> WARN_NAMES = {"eps_warn_v_bat0_v", "eps_warn_v_bat1_v",
                                                    "eps_warn_v_bat2_v", "eps_warn_v_bat3_v"};
constexpr std::array<const char *, 6> PDU_NAMES = {"eps_pdu_1", "eps_pdu_2", "eps_pdu_3",
                                                   "eps_pdu_4", "eps_pdu_5", "eps_pdu_6"};
constexpr std::array<const char *, 6> GYRO_NAMES = {"adcs_gyro_1", "adcs_gyro_2", "adcs_gyro_3",
                                                    "adcs_gyro_4", "adcs_gyro_5", "adcs_gyro_6"};
constexpr std::array<const char *, 6> ADCS_TEMP_NAMES = {
    "adcs_temp_1", "adcs_temp_2", "adcs_temp_3", "adcs_temp_4", "adcs_temp_5", "adcs_temp_6"};
constexpr std::array<const char *, 3> MAG_NAMES = {"adcs_mag_1", "adcs_mag_2", "adcs_mag_3"};
constexpr std::array<const char *, 3> BDOT_NAMES = {"adcs_bdot_1", "adcs_bdot_2", "adcs_bdot_3"};
constexpr std::array<const char *, 3> ACT_NAMES = {"adcs_act_1", "adcs_act_2", "adcs_act_3"};
constexpr std::array<const char *, 3> PL_NAMES = {"pl_1", "pl_2", "pl_3"};

// One bit of a flag byte.
bool bit(uint8_t byte, int bit_number) {
    return ((byte >> bit_number) & 1) != 0;
}

// The four Header texts as they stand, and the Valid flags, one for each of
// the groups whose initials the log heads them with (LEACP).
void header_valid_fields(out_record *rec, const beacon_record *b) {
    add_text(rec, "header_bat", b->bat);
    add_text(rec, "header_sw", b->sw);
    add_text(rec, "header_ham", b->ham);
    add_text(rec, "header_sponsor", b->sponsor);
    add_boolean(rec, "valid_log", bit(b->valid, 4));
    add_boolean(rec, "valid_eps", bit(b->valid, 3));
    add_boolean(rec, "valid_adcs", bit(b->valid, 2));
    add_boolean(rec, "valid_com", bit(b->valid, 1));
    add_boolean(rec, "valid_pl", bit(b->valid, 0));
}

// CDH and LOG/FLASH values; CurrentTime as ISO 8601 UTC, null when the host
// cannot convert it.
void cdh_log_fields(out_record *rec, const telemetry_view *v) {
    const beacon_record *b = &v->beacon;
    add_integer(rec, "cdh_sw", b->cdh_sw);
    add_integer(rec, "cdh_boots", b->boots);
    add_integer(rec, "cdh_uptime_s", b->uptime);
    add_text(rec, "cdh_current_time", v->current_time[0] != '\0' ? v->current_time : nullptr);
    add_integer(rec, "cdh_free_bytes", convert_memory(b->cdh_free));
    add_integer(rec, "cdh_largest_bytes", convert_memory(b->cdh_largest));
    add_real(rec, "cdh_temp1_c", convert_hundredths(b->temp1));
    add_real(rec, "cdh_temp2_c", convert_hundredths(b->temp2));
    add_integer(rec, "log_free_bytes", convert_memory(b->log_free));
    add_integer(rec, "log_stat", b->log_stat);
}

// EPS values in payload order; the PDU status flags from flag 1 (bit 0) up.
void eps_fields(out_record *rec, const beacon_record *b) {
    add_real(rec, "eps_i_bat_ma", convert_current(b->i_bat));
    add_real(rec, "eps_v_sa_v", convert_voltage(b->v_sa, VOLTAGE_K_V_SA));
    add_real(rec, "eps_bat1_t_c", convert_eps_temperature(b->bat1_t));
    add_real(rec, "eps_bat2_t_c", convert_eps_temperature(b->bat2_t));
    add_real(rec, "eps_v_bat_v", convert_voltage(b->v_bat, VOLTAGE_K_BAT));
    add_real(rec, "eps_i_pcu_ma", convert_current(b->i_pcu));
    add_real(rec, "eps_t_pru_c", convert_eps_temperature(b->t_pru));
    add_real(rec, "eps_v5_m_v", convert_voltage(b->v5_m, VOLTAGE_K_V5));
    add_real(rec, "eps_v3_m_v", convert_voltage(b->v3_m, VOLTAGE_K_V3));
    add_real(rec, "eps_t_bat_c", convert_eps_temperature(b->t_bat));
    add_real(rec, "eps_v_bats_v", convert_voltage(b->v_bats, VOLTAGE_K_BAT));
    for (size_t i = 0; i < THRESHOLD_NAMES.size(); i++) {
        add_real(rec, THRESHOLD_NAMES[i], convert_voltage(b->v_bat_thresholds[i], VOLTAGE_K_BAT));
    }
    for (size_t i = 0; i < PDU_NAMES.size(); i++) {
        add_boolean(rec, PDU_NAMES[i], bit(b->pdu_status, static_cast<int>(i)));
    }
    add_integer(rec, "eps_temp", b->eps_temp);
    for (size_t i = 0; i < WARN_NAMES.size(); i++) {
        add_real(rec, WARN_NAMES[i], convert_voltage(b->v_bat_warn[i], VOLTAGE_K_BAT));
    }
}

// Appends the raw values of one run under their names.
template <typename T, size_t N>
void add_run(out_record *rec, const std::array<const char *, N> &names, const T *values) {
    for (size_t i = 0; i < N; i++) {
        add_integer(rec, names[i], values[i]);
    }
}

// ADCS values as they stand; the actuator values are signed.
void adcs_fields(out_record *rec, const beacon_record *b) {
    add_integer(rec, "adcs_mode", b->mode);
    add_run(rec, GYRO_NAMES, b->gyro);
    add_run(rec, ADCS_TEMP_NAMES, b->adcs_temp);
    add_run(rec, MAG_NAMES, b->mag);
    add_run(rec, BDOT_NAMES, b->bdot);
    add_run(rec, ACT_NAMES, b->act);
}

// COM values and the three PL values.
void com_pl_fields(out_record *rec, const beacon_record *b) {
    add_real(rec, "com_last_rssi_dbm", convert_signal_strength(b->last_rssi));
    add_integer(rec, "com_avg_rssi", b->avg_rssi);
    add_integer(rec, "com_rx_tot", b->rx_tot);
    add_integer(rec, "com_rx_ok", b->rx_ok);
    add_integer(rec, "com_tx", b->tx);
    add_real(rec, "com_hferr_khz", convert_frequency_error(b->hferr));
    add_real(rec, "com_temp_c", convert_com_temperature(b->com_temp));
    for (size_t i = 0; i < PL_NAMES.size(); i++) {
        add_real(rec, PL_NAMES[i], convert_pl(b->pl[i]));
    }
}

// With --repair, the bits that were flipped back: an empty list for a frame
// taken as received.
void repaired_bits_field(out_record *rec, const found_frame *f) {
    if (f->with_repair) {
        add_integer_list(rec, "repaired_bits", f->repaired_bits, f->repaired_count);
    }
}

// KISS special bytes: frame end, frame escape and their transposed forms.
constexpr uint8_t KISS_FEND = 0xC0;
constexpr uint8_t KISS_FESC = 0xDB;
constexpr uint8_t KISS_TFEND = 0xDC;
constexpr uint8_t KISS_TFESC = 0xDD;
// Data frame on port 0: port in the high nibble, command 0 in the low one.
constexpr uint8_t KISS_DATA_PORT0 = 0x00;

// Unstuffed body sizes the decoder accepts, check sequence included.
constexpr int32_t BODY_MIN = AX25_HEADER_LEN + 4;
constexpr int32_t BODY_MAX = AX25_HEADER_LEN + AX25_MAX_PAYLOAD + 4;
// The decoder unstuffs at most this many bytes between the flags.
constexpr int32_t STUFFED_MAX = 600;

// Appends one body byte, FEND and FESC replaced by their escape pairs.
int32_t kiss_escape(uint8_t *dst, uint8_t byte) {
    if (byte == KISS_FEND || byte == KISS_FESC) {
        dst[0] = KISS_FESC;
        dst[1] = byte == KISS_FEND ? KISS_TFEND : KISS_TFESC;
        return 2;
    }
    dst[0] = byte;
    return 1;
}

}  // namespace

// The callsign buffer is cleared first so that it is terminated whatever the
// decoder writes; the payload is read only as far as the decoder filled it.
void decode_found_frame(found_frame *f, const uint8_t *frame, int32_t length, int64_t offset) {
    std::memset(f, 0, sizeof *f);
    f->offset = offset;
    f->length = length;
    f->result =
        decode_ax25(f->payload, frame, length, &f->payload_len, &f->rssi, &f->hferr, f->callsign);
    trim_blanks(f->callsign);
    hex_of(f->payload_hex, f->payload, f->payload_len);
}

// A repaired frame is decoded again from its repaired bytes, so its record
// shows what the satellite sent.
int32_t repair_found_frame(found_frame *f, uint8_t *repaired, const uint8_t *frame) {
    f->with_repair = true;
    int32_t bit = 0;
    if (f->result != -1 || repair_ax25(repaired, &bit, frame, f->length) != REPAIR_DONE) {
        return -1;
    }
    decode_found_frame(f, repaired, f->length, f->offset);
    f->result = FRAME_REPAIRED;
    f->with_repair = true;
    f->repaired_bits[0] = bit;
    f->repaired_count = 1;
    return 0;
}

const char *frame_verdict(int32_t result) {
    switch (result) {
        case 0:
            return "ok";
        case FRAME_REPAIRED:
            return "repaired";
        case -1:
            return "crc_mismatch";
        default:
            return "bad_length";
    }
}

// A beacon with a bad check sequence still counts, as in the beacon log.
bool holds_telemetry(const found_frame *f) {
    return f->result != -2 && f->payload_len >= BEACON_MIN_PAYLOAD &&
           command_id(f) == BEACON_COMMAND_ID;
}

// The trailer bytes are converted as the console report converts them.
void frame_fields(out_record *rec, const found_frame *f) {
    rec->count = 0;
    add_integer(rec, "offset", f->offset);
    add_integer(rec, "length", f->length);
    add_text(rec, "verdict", frame_verdict(f->result));
    add_text(rec, "callsign", f->callsign);
    if (f->result == -2) {
        add_null(rec, "uplink_rssi_dbm");
        add_null(rec, "uplink_hferr_khz");
    } else {
        add_real(rec, "uplink_rssi_dbm", convert_signal_strength(f->rssi));
        add_real(rec, "uplink_hferr_khz", convert_frequency_error(f->hferr));
    }
    if (f->payload_len >= 2) {
        add_integer(rec, "command_id", command_id(f));
    } else {
        add_null(rec, "command_id");
    }
    add_integer(rec, "payload_length", f->payload_len);
    add_text(rec, "payload_hex", f->payload_hex);
    repaired_bits_field(rec, f);
}

// The beacon is filled with the beacon module's own layout and converted with
// its conversions, so these values are the ones "beacon.txt" shows.
void telemetry_fields(out_record *rec, const found_frame *f, telemetry_view *view) {
    fill_beacon_record(&view->beacon, f->payload);
    format_iso_utc(view->current_time, view->beacon.current_time);
    rec->count = 0;
    add_integer(rec, "offset", f->offset);
    add_text(rec, "verdict", frame_verdict(f->result));
    add_text(rec, "callsign", f->callsign);
    header_valid_fields(rec, &view->beacon);
    cdh_log_fields(rec, view);
    eps_fields(rec, &view->beacon);
    adcs_fields(rec, &view->beacon);
    com_pl_fields(rec, &view->beacon);
    repaired_bits_field(rec, f);
}

// gmtime_r is thread-safe and independent of the local time zone.
int32_t format_iso_utc(char *dst, int64_t t) {
    dst[0] = '\0';
    time_t when = static_cast<time_t>(t);
    struct tm utc;
    if (gmtime_r(&when, &utc) == nullptr) {
        return -1;
    }
    if (std::strftime(dst, 21, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
        dst[0] = '\0';
        return -1;
    }
    return 0;
}

// The body is unstuffed with the link layer's own bit_unstuff, exactly as
// the decoder takes it, and sent without its check sequence.
int32_t kiss_encode(uint8_t *dst, const uint8_t *frame, int32_t length) {
    uint8_t body[STUFFED_MAX] = {};
    int32_t stuffed = length - 2 < STUFFED_MAX ? length - 2 : STUFFED_MAX;
    int32_t u = 0;
    bit_unstuff(body, frame + 1, stuffed, &u);
    if (u < BODY_MIN || u > BODY_MAX) {
        return 0;
    }
    int32_t n = 0;
    dst[n++] = KISS_FEND;
    dst[n++] = KISS_DATA_PORT0;
    for (int32_t i = 0; i < u - 2; i++) {
        n += kiss_escape(dst + n, body[i]);
    }
    dst[n++] = KISS_FEND;
    return n;
}
