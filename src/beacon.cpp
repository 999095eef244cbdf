// The beacon's layout: where each value lies in the payload, and the checks
// that keep the field table whole. The conversions and the table itself are
// in beacon.h, so that every reader of a field inlines them.
#include "beacon.h"

#include <cstddef>
#include <cstring>
#include <string_view>

#include "beacon_log.h"

int32_t beaconCount = 0;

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
// The decoder's own log keeps beaconCount; see beacon_log.h.
void beacon_decode(const uint8_t *payload, int32_t len) {
    decoder_log_beacon(payload, len);
}
