// The judging engine of limits; the rules are in limits_judge.h.
#include "limits/limits_judge.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr int32_t STATES = 3;

limit_state worse(limit_state a, limit_state b) {
    return a > b ? a : b;
}

// The index of CurrentTime in BEACON_FIELDS, found once.
int32_t current_time_field() {
    static const int32_t index = [] {
        for (int32_t i = 0; i < BEACON_FIELD_COUNT; i++) {
            if (std::strcmp(BEACON_FIELDS[static_cast<size_t>(i)].name, "cdh_current_time") == 0) {
                return i;
            }
        }
        return -1;
    }();
    return index;
}

// What a bound stands for in this beacon.
double bound_value(const limit_bound *b, const beacon_record *beacon) {
    return b->ref_field >= 0 ? judged_value(beacon, b->ref_field) : b->number;
}

// True when v lies beyond bound key of fl, the limit moved `inside` further
// in: a low bound is passed below it, a high bound above it.
bool beyond(const field_limits *fl, int32_t key, const beacon_record *beacon, double v,
            double inside) {
    const limit_bound *b = &fl->bounds[key];
    if (!b->set) {
        return false;
    }
    double limit = bound_value(b, beacon);
    bool low = key == RED_LOW || key == YELLOW_LOW;
    return low ? v < limit + inside : v > limit - inside;
}

// The state of v against the bounds alone, each moved `inside` further in.
limit_state bounds_state(const field_limits *fl, const beacon_record *beacon, double v,
                         double inside) {
    if (beyond(fl, RED_LOW, beacon, v, inside) || beyond(fl, RED_HIGH, beacon, v, inside)) {
        return limit_state::red;
    }
    if (beyond(fl, YELLOW_LOW, beacon, v, inside) || beyond(fl, YELLOW_HIGH, beacon, v, inside)) {
        return limit_state::yellow;
    }
    return limit_state::green;
}

bool misses_expect(const field_limits *fl, double v) {
    return fl->has_expect && v != fl->expect;
}

// This beacon's own state, before persistence: a worse state by the limits
// themselves, a better one only past the hysteresis.
limit_state beacon_state(const field_limits *fl, const field_track *t, const beacon_record *beacon,
                         double v) {
    limit_state plain = bounds_state(fl, beacon, v, 0);
    limit_state s = plain;
    if (plain < t->level) {
        s = std::min(t->level, bounds_state(fl, beacon, v, fl->hysteresis));
    }
    return misses_expect(fl, v) ? limit_state::red : s;
}

// Counts the streaks and moves the level once a streak is long enough: to
// the worst state that persistence beacons in a row reached, or else to the
// best state that they all kept to.
void follow_streaks(field_track *t, limit_state own, int32_t persistence) {
    for (int32_t s = 0; s < STATES; s++) {
        t->at_least[s] = own >= static_cast<limit_state>(s) ? t->at_least[s] + 1 : 0;
        t->at_most[s] = own <= static_cast<limit_state>(s) ? t->at_most[s] + 1 : 0;
    }
    for (int32_t s = STATES - 1; s > static_cast<int32_t>(t->level); s--) {
        if (t->at_least[s] >= persistence) {
            t->level = static_cast<limit_state>(s);
            return;
        }
    }
    for (int32_t s = 0; s < static_cast<int32_t>(t->level); s++) {
        if (t->at_most[s] >= persistence) {
            t->level = static_cast<limit_state>(s);
            return;
        }
    }
}

// The limit that puts v at state s: its own bounds first, then the worse
// ones, by the limits themselves or past the hysteresis; then expect.
int32_t reason_for(const field_limits *fl, limit_state s, const beacon_record *beacon, double v) {
    static constexpr std::array<int32_t, 4> yellow_keys = {YELLOW_LOW, YELLOW_HIGH, RED_LOW,
                                                           RED_HIGH};
    static constexpr std::array<int32_t, 2> red_keys = {RED_LOW, RED_HIGH};
    const int32_t *keys = s == limit_state::red ? red_keys.data() : yellow_keys.data();
    size_t count = s == limit_state::red ? red_keys.size() : yellow_keys.size();
    for (double inside : {0.0, fl->hysteresis}) {
        for (size_t k = 0; k < count; k++) {
            if (beyond(fl, keys[k], beacon, v, inside)) {
                return keys[k];
            }
        }
    }
    return misses_expect(fl, v) ? LIMIT_REASON_EXPECT : LIMIT_REASON_NONE;
}

// The number a reason stood for in this beacon.
double threshold_of(const field_limits *fl, int32_t reason, const beacon_record *beacon,
                    double previous) {
    if (reason == LIMIT_REASON_RISE) {
        return previous;
    }
    if (reason == LIMIT_REASON_EXPECT) {
        return fl->expect;
    }
    return reason == LIMIT_REASON_NONE ? NAN : bound_value(&fl->bounds[reason], beacon);
}

// Judges one field of one beacon; fills change and returns true when its
// shown state changed.
bool judge_field(const field_limits *fl, field_track *t, const beacon_record *beacon,
                 limit_change *change) {
    double v = judged_value(beacon, fl->field);
    limit_state before = t->shown;
    follow_streaks(t, beacon_state(fl, t, beacon, v), fl->persistence);
    bool rose = fl->rise != limit_state::green && t->has_value && v > t->value;
    limit_state rise = rose ? fl->rise : limit_state::green;
    t->shown = worse(t->level, rise);
    double previous = t->value;
    t->has_value = true;
    t->value = v;
    if (t->shown == before) {
        return false;
    }
    int32_t reason = t->shown == limit_state::green ? LIMIT_REASON_NONE
                     : rise > t->level              ? LIMIT_REASON_RISE
                                                    : reason_for(fl, t->shown, beacon, v);
    change->value = v;
    change->from = before;
    change->to = t->shown;
    change->reason = reason;
    change->threshold = threshold_of(fl, reason, beacon, previous);
    return true;
}

// Remembers a payload; false when it was among the recent ones already.
bool first_copy(callsign_track *track, const uint8_t *payload, int32_t len) {
    std::string key(reinterpret_cast<const char *>(payload), static_cast<size_t>(len));
    if (track->recent_set.count(key) != 0) {
        return false;
    }
    if (track->recent.size() == RECENT_BEACONS) {
        track->recent_set.erase(track->recent.front());
        track->recent.pop_front();
    }
    track->recent.push_back(key);
    track->recent_set.insert(std::move(key));
    return true;
}

}  // namespace

double judged_value(const beacon_record *b, int32_t field) {
    const beacon_field *f = &BEACON_FIELDS[static_cast<size_t>(field)];
    return beacon_field_kind(f) == beacon_value_kind::real
               ? beacon_field_real(b, f)
               : static_cast<double>(beacon_field_integer(b, f));
}

void judge_begin(limits_judge *j, const limits_config *cfg) {
    j->cfg = cfg;
    j->tracks.clear();
    j->worst = limit_state::green;
    j->judged = 0;
    j->duplicates = 0;
}

int32_t judge_beacon(limits_judge *j, const judged_beacon *b, std::vector<limit_change> *changes) {
    changes->clear();
    if (!j->cfg->callsign.empty() && j->cfg->callsign != b->callsign) {
        return 0;
    }
    auto [it, added] = j->tracks.try_emplace(b->callsign);
    callsign_track *track = &it->second;
    if (added) {
        track->fields.assign(j->cfg->fields.size(), field_track{});
    }
    if (!first_copy(track, b->payload, b->payload_len)) {
        j->duplicates++;
        return 0;
    }
    j->judged++;
    auto time = static_cast<int64_t>(judged_value(b->beacon, current_time_field()));
    for (size_t i = 0; i < j->cfg->fields.size(); i++) {
        limit_change change = {time,
                               it->first.c_str(),
                               static_cast<int32_t>(i),
                               0,
                               limit_state::green,
                               limit_state::green,
                               LIMIT_REASON_NONE,
                               NAN,
                               b->verdict};
        if (judge_field(&j->cfg->fields[i], &track->fields[i], b->beacon, &change)) {
            changes->push_back(change);
        }
        j->worst = worse(j->worst, track->fields[i].shown);
    }
    return 1;
}
