// Repaired beacons checked against the pass; see pass_check.h.
#include "pass_check.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

// How a value of a repaired beacon is held against an earlier beacon.
enum class rule_kind : uint8_t {
    equal,  // the same shown value
    boots,  // the same boot count, or a reboot since the earlier beacon
    clock,  // CurrentTime - Uptime the same, unless rebooted since
    drift,  // within tolerance + per_second x the seconds between the two
};

struct value_rule {
    const beacon_field *field;
    rule_kind kind;
    double tolerance;   // drift: in the field's shown unit
    double per_second;  // drift: added for every second between the beacons
    bool restarts;      // drift: starts again at a reboot, so not compared across one
};

// Temperatures move a degree C or so within a minute at most, the battery a
// few hundredths of a volt; the regulated rails stay; memory shifts by a few
// blocks; the packet counters count up to a few packets a second.
constexpr double TEMPERATURE_C = 1.0;
constexpr double TEMPERATURE_C_PER_S = 0.02;
constexpr double BATTERY_V = 0.3;
constexpr double BATTERY_V_PER_S = 0.002;
constexpr double RAIL_V = 0.25;
constexpr double MEMORY_BYTES = 4096;
constexpr double MEMORY_BYTES_PER_S = 64;
constexpr double PACKETS = 16;
constexpr double PACKETS_PER_S = 10;
constexpr double RSSI = 20;
constexpr double RSSI_PER_S = 0.5;

consteval value_rule equal(std::string_view name) {
    return {beacon_field_named(name), rule_kind::equal, 0, 0, false};
}
consteval value_rule temperature(std::string_view name) {
    return {beacon_field_named(name), rule_kind::drift, TEMPERATURE_C, TEMPERATURE_C_PER_S, false};
}
consteval value_rule battery(std::string_view name) {
    return {beacon_field_named(name), rule_kind::drift, BATTERY_V, BATTERY_V_PER_S, false};
}
consteval value_rule rail(std::string_view name) {
    return {beacon_field_named(name), rule_kind::drift, RAIL_V, 0, false};
}
consteval value_rule memory(std::string_view name, bool restarts) {
    return {beacon_field_named(name), rule_kind::drift, MEMORY_BYTES, MEMORY_BYTES_PER_S, restarts};
}
consteval value_rule counter(std::string_view name) {
    return {beacon_field_named(name), rule_kind::drift, PACKETS, PACKETS_PER_S, true};
}

// Every value that is checked, in payload order; the rest scatter too much.
constexpr value_rule RULES[] = {
    equal("header_bat"),
    equal("header_sw"),
    equal("header_ham"),
    equal("header_sponsor"),
    equal("valid_log"),
    equal("valid_eps"),
    equal("valid_adcs"),
    equal("valid_com"),
    equal("valid_pl"),
    equal("cdh_sw"),
    {beacon_field_named("cdh_boots"), rule_kind::boots, 0, 0, false},
    {beacon_field_named("cdh_current_time"), rule_kind::clock, 0, 0, false},
    memory("cdh_free_bytes", true),
    memory("cdh_largest_bytes", true),
    temperature("cdh_temp1_c"),
    temperature("cdh_temp2_c"),
    memory("log_free_bytes", false),
    equal("log_stat"),
    temperature("eps_bat1_t_c"),
    temperature("eps_bat2_t_c"),
    battery("eps_v_bat_v"),
    temperature("eps_t_pru_c"),
    rail("eps_v5_m_v"),
    rail("eps_v3_m_v"),
    temperature("eps_t_bat_c"),
    battery("eps_v_bats_v"),
    equal("eps_threshold_v_bat0_v"),
    equal("eps_threshold_v_bat1_v"),
    equal("eps_threshold_v_bat2_v"),
    equal("eps_threshold_v_bat3_v"),
    equal("eps_pdu_1"),
    equal("eps_pdu_2"),
    equal("eps_pdu_3"),
    equal("eps_pdu_4"),
    equal("eps_pdu_5"),
    equal("eps_pdu_6"),
    temperature("eps_temp"),
    equal("eps_warn_v_bat0_v"),
    equal("eps_warn_v_bat1_v"),
    equal("eps_warn_v_bat2_v"),
    equal("eps_warn_v_bat3_v"),
    equal("adcs_mode"),
    temperature("adcs_temp_1"),
    temperature("adcs_temp_2"),
    temperature("adcs_temp_3"),
    temperature("adcs_temp_4"),
    temperature("adcs_temp_5"),
    temperature("adcs_temp_6"),
    {beacon_field_named("com_avg_rssi"), rule_kind::drift, RSSI, RSSI_PER_S, false},
    counter("com_rx_tot"),
    counter("com_rx_ok"),
    counter("com_tx"),
    temperature("com_temp_c"),
};
constexpr int32_t RULE_COUNT = static_cast<int32_t>(std::size(RULES));

// A beacon's clock: when it booted by its own counters.
int64_t boot_time(const beacon_record *b) {
    return int64_t{b->current_time} - b->uptime;
}

// True when the candidate says the satellite rebooted since the earlier
// beacon was sent: a higher boot count, and a boot not before that beacon.
bool rebooted_since(const beacon_record *c, const beacon_record *earlier) {
    return c->boots > earlier->boots &&
           boot_time(c) >= int64_t{earlier->current_time} - PASS_CLOCK_TOLERANCE_S;
}

// The value a numeric field shows, as a real.
double shown_number(const beacon_record *b, const beacon_field *f) {
    if (beacon_field_kind(f) == beacon_value_kind::real) {
        return beacon_field_real(b, f);
    }
    return static_cast<double>(beacon_field_integer(b, f));
}

// True when the two clocks agree: one boot and one boot time, or a reboot
// since the earlier beacon.
bool clocks_agree(const beacon_record *c, const beacon_record *earlier) {
    return rebooted_since(c, earlier) ||
           (c->boots == earlier->boots &&
            std::abs(boot_time(c) - boot_time(earlier)) <= PASS_CLOCK_TOLERANCE_S);
}

// The seconds between the two beacons by their CurrentTimes, when their
// clocks agree; 0 otherwise, since a wrong clock would excuse any drift.
double seconds_between(const beacon_record *c, const beacon_record *earlier) {
    if (!clocks_agree(c, earlier)) {
        return 0;
    }
    return std::fabs(static_cast<double>(int64_t{c->current_time} - earlier->current_time));
}

// True when a drifting value moved no more than its rule allows, or by one
// step of its raw value, which a reading on the edge between two steps takes
// from one beacon to the next.
bool within_drift(const value_rule *rule, const beacon_field *f, const beacon_record *c,
                  const beacon_record *earlier) {
    if (rule->restarts && rebooted_since(c, earlier)) {
        return true;
    }
    if (std::abs(beacon_field_raw(c, f) - beacon_field_raw(earlier, f)) <= 1) {
        return true;
    }
    return std::fabs(shown_number(c, f) - shown_number(earlier, f)) <=
           rule->tolerance + rule->per_second * seconds_between(c, earlier);
}

// True when the candidate's value of a field under one rule agrees with the
// earlier beacon's.
bool agrees(const value_rule *rule, const beacon_field *f, const beacon_record *c,
            const beacon_record *earlier) {
    switch (rule->kind) {
        case rule_kind::equal:
            if (beacon_field_kind(f) == beacon_value_kind::text) {
                return std::strcmp(beacon_field_text(c, f), beacon_field_text(earlier, f)) == 0;
            }
            return shown_number(c, f) == shown_number(earlier, f);
        case rule_kind::boots:
            return c->boots == earlier->boots || rebooted_since(c, earlier);
        case rule_kind::clock:
            return clocks_agree(c, earlier);
        case rule_kind::drift:
            return within_drift(rule, f, c, earlier);
    }
    return false;
}

// The remembered beacons in no particular order: every rule asks whether
// any of them agrees.
const pass_beacon *remembered(const pass_window *m, int32_t k) {
    return &m->recent[k];
}

// True when one of the remembered beacons agrees under the rule. One is
// enough: the values of a beacon received with wrong bits are wrong here and
// there, but never just as a wrong repair's are.
bool one_agrees(const pass_window *m, const value_rule *rule, const beacon_field *f,
                const beacon_record *c) {
    for (int32_t k = 0; k < m->count; k++) {
        if (agrees(rule, f, c, &remembered(m, k)->beacon)) {
            return true;
        }
    }
    return false;
}

// The place of a callsign's window, or -1 when none holds it.
int32_t window_index(const pass_memory *m, const char *callsign) {
    for (int32_t k = 0; k < m->count; k++) {
        if (std::strcmp(m->windows[k].callsign, callsign) == 0) {
            return k;
        }
    }
    return -1;
}

// The place for a callsign not held: a free window, or the one heard
// longest ago.
int32_t window_to_take(const pass_memory *m) {
    if (m->count < PASS_CALLSIGNS) {
        return m->count;
    }
    int32_t oldest = 0;
    for (int32_t k = 1; k < PASS_CALLSIGNS; k++) {
        if (m->windows[k].heard < m->windows[oldest].heard) {
            oldest = k;
        }
    }
    return oldest;
}

// The window a new beacon of a callsign goes to: its own, or one emptied
// for it.
pass_window *window_for(pass_memory *m, const char *callsign) {
    int32_t k = window_index(m, callsign);
    if (k >= 0) {
        return &m->windows[k];
    }
    k = window_to_take(m);
    m->count += k == m->count ? 1 : 0;
    pass_window *w = &m->windows[k];
    w->count = 0;
    w->first = 0;
    std::strncpy(w->callsign, callsign, sizeof w->callsign - 1);
    w->callsign[sizeof w->callsign - 1] = '\0';
    return w;
}

// The offsets of the payload bytes that no field of the layout reads,
// found by changing each byte of a payload without zero bytes and seeing
// whether the record changes, once per program; and how many there are.
struct undecoded_offsets {
    std::array<int16_t, AX25_MAX_PAYLOAD> at;
    int32_t count;
};

const undecoded_offsets &undecoded_bytes() {
    static const undecoded_offsets undecoded = [] {
        undecoded_offsets found{};
        std::array<uint8_t, AX25_MAX_PAYLOAD> payload;
        payload.fill(0x01);
        beacon_record base, changed;
        std::memset(&base, 0, sizeof base);
        std::memset(&changed, 0, sizeof changed);
        fill_beacon_record(&base, payload.data());
        for (int32_t i = 2; i < AX25_MAX_PAYLOAD; i++) {
            payload[static_cast<size_t>(i)] = 0xFE;
            fill_beacon_record(&changed, payload.data());
            if (std::memcmp(&base, &changed, sizeof base) == 0) {
                found.at[static_cast<size_t>(found.count++)] = static_cast<int16_t>(i);
            }
            payload[static_cast<size_t>(i)] = 0x01;
        }
        return found;
    }();
    return undecoded;
}

// True when an undecoded byte is steady over the remembered beacons (two
// values at most among them, so that one beacon received with a wrong bit
// does not unsettle it) and the candidate holds another value there.
bool breaks_steady_byte(const pass_window *m, const uint8_t *payload, int32_t i) {
    uint8_t seen[2];
    int32_t values = 0;
    for (int32_t k = 0; k < m->count; k++) {
        const pass_beacon *earlier = remembered(m, k);
        if (earlier->payload_len <= i) {
            continue;  // a shorter beacon has no say on this byte
        }
        uint8_t b = earlier->payload[i];
        if (b == payload[i]) {
            return false;
        }
        if (values < 2 && (values == 0 || seen[0] != b)) {
            seen[values++] = b;
        } else if (values == 2 && seen[0] != b && seen[1] != b) {
            return false;
        }
    }
    return values > 0;
}

bool one_has_payload_length(const pass_window *m, int32_t len) {
    for (int32_t k = 0; k < m->count; k++) {
        if (remembered(m, k)->payload_len == len) {
            return true;
        }
    }
    return false;
}

}  // namespace

bool looks_like_beacon(const uint8_t *payload, int32_t len) {
    return len >= 2 &&
           std::popcount(static_cast<uint32_t>(read_command_id(payload) ^ BEACON_COMMAND_ID)) <= 1;
}

void remember_beacon(pass_memory *m, const char *callsign, const uint8_t *payload, int32_t len) {
    pass_window *w = window_for(m, callsign);
    w->heard = ++m->beacons;
    int32_t slot = (w->first + w->count) % PASS_CHECK_WINDOW;
    if (w->count == PASS_CHECK_WINDOW) {
        w->first = (w->first + 1) % PASS_CHECK_WINDOW;
    } else {
        w->count++;
    }
    pass_beacon *b = &w->recent[slot];
    b->payload_len = len < AX25_MAX_PAYLOAD ? len : AX25_MAX_PAYLOAD;
    std::memcpy(b->payload, payload, static_cast<size_t>(b->payload_len));
    fill_beacon_record(&b->beacon, payload);
}

// The clock's rule reports as "clock": it holds two fields together. A
// repair is judged by the beacons of its own callsign only; one whose
// callsign no window holds is rejected on it, as a wrong bit there is far
// more likely than a satellite first heard through a repaired beacon.
const char *check_repaired_beacon(const pass_memory *m, const char *callsign,
                                  const uint8_t *payload, int32_t len) {
    if (m->count == 0) {
        return "no_earlier_beacon";
    }
    if (read_command_id(payload) != BEACON_COMMAND_ID) {
        return "command_id";
    }
    int32_t held = window_index(m, callsign);
    if (held < 0) {
        return "callsign";
    }
    const pass_window *w = &m->windows[held];
    if (!one_has_payload_length(w, len)) {
        return "payload_length";
    }
    beacon_record c;
    fill_beacon_record(&c, payload);
    for (int32_t k = 0; k < RULE_COUNT; k++) {
        const beacon_field *f = RULES[k].field;
        if (!one_agrees(w, &RULES[k], f, &c)) {
            return RULES[k].kind == rule_kind::clock ? "clock" : f->name;
        }
    }
    const undecoded_offsets &undecoded = undecoded_bytes();
    for (int32_t k = 0; k < undecoded.count && undecoded.at[static_cast<size_t>(k)] < len; k++) {
        if (breaks_steady_byte(w, payload, undecoded.at[static_cast<size_t>(k)])) {
            return "undecoded_bytes";
        }
    }
    return nullptr;
}
