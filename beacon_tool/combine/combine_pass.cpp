// The grouping of copies across captures and the settling of each group;
// see combine_pass.h.
#include "combine/combine_pass.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "beacon.h"
#include "buffers.h"
#include "combine.h"
#include "copy_match.h"

namespace {

using bytes = std::vector<uint8_t>;

// A beacon received whole (passed its check, repaired or combined), by the
// clock it carries.
struct trusted_beacon {
    int64_t current_time;
    std::string callsign;
    bytes payload;
};

// A station's frames, and the receptions of those that may have copies
// elsewhere: every frame but those rejected on length, in the same order.
struct station_capture {
    std::vector<heard_frame> frames;
    std::vector<reception> failed;
    std::vector<int32_t> failed_frame;  // index into frames of each reception
};

// A copy: station and place among its failed receptions.
struct copy_at {
    int32_t station;
    int32_t index;
};

// What the settling of the groups works with.
struct pass_work {
    std::vector<station_capture> stations;
    std::vector<trusted_beacon> beacons;
    pass_memory pass;  // scratch for the pass check of a combined beacon
    uint8_t combined[AX25_WORK_AREA + 2];
    std::vector<pass_frame> *out;
    combine_tally *tally;
};

std::string callsign_of(const frame_content *c) {
    std::string call(c->callsign, sizeof c->callsign);
    call.erase(call.find_last_not_of(' ') + 1);
    return call;
}

}  // namespace

bool read_capture_frames(const bytes &data, std::vector<heard_frame> *frames) {
    ring_buffer *rb = create_ring_buffer(4096);
    auto pass = std::make_unique<pass_memory>();
    auto frame = std::make_unique<uint8_t[]>(AX25_FRAME_BUFFER_SIZE);
    if (rb == nullptr) {
        return false;
    }
    repair_finder finder = {};
    int64_t consumed = 0;
    size_t fed = 0;
    for (;;) {
        while (fed < data.size() && free_cont_space(rb) > 0) {
            auto n = static_cast<int32_t>(std::min<size_t>(data.size() - fed, 512));
            n = std::min(n, free_cont_space(rb));
            buf_write(rb, data.data() + fed, n);
            fed += static_cast<size_t>(n);
        }
        heard_frame h;
        int32_t taken =
            find_frame_for_repair(&finder, pass.get(), rb, frame.get(), &h.content, &h.found);
        consumed += h.found.late_flag + h.found.discarded;
        if (taken == 0) {
            if (fed == data.size()) {
                break;
            }
            continue;
        }
        h.offset = consumed;
        h.frame.assign(frame.get(), frame.get() + h.found.length);
        h.received = h.frame;
        if (h.found.verdict == frame_verdict::repaired) {
            h.received[static_cast<size_t>(h.found.repaired_bit / 8)] ^=
                static_cast<uint8_t>(1u << (h.found.repaired_bit % 8));
        }
        frames->push_back(h);
        consumed += h.found.removed;
    }
    destroy_ring_buffer(rb);
    return true;
}

namespace {

bool trusted(const heard_frame &h) {
    return (h.found.verdict == frame_verdict::ok || h.found.verdict == frame_verdict::repaired) &&
           is_complete_beacon(h.content.payload, h.content.payload_len);
}

int64_t clock_of(const frame_content *c) {
    beacon_record b;
    fill_beacon_record(&b, c->payload);
    return b.current_time;
}

// The receptions of a station, each with the clocks of the whole beacons
// received before and after it (itself left out).
void bracket_receptions(station_capture *s) {
    int64_t before = CLOCK_OPEN_BEFORE;
    size_t first_open = 0;
    for (size_t i = 0; i < s->frames.size(); i++) {
        const heard_frame &h = s->frames[i];
        if (h.found.verdict == frame_verdict::bad_length) {
            continue;
        }
        s->failed.push_back({h.received.data(), static_cast<int32_t>(h.received.size()), before,
                             CLOCK_OPEN_AFTER, false});
        s->failed_frame.push_back(static_cast<int32_t>(i));
        if (trusted(h)) {
            int64_t t = clock_of(&h.content);
            for (size_t k = first_open; k + 1 < s->failed.size(); k++) {
                s->failed[k].not_after = t;
            }
            first_open = s->failed.size() - 1;
            before = t;
        }
    }
}

// Beacons a combined beacon is held to on either side of its clock.
constexpr long PASS_NEIGHBOURS = 2 * PASS_CHECK_WINDOW;

// The pass a combined beacon is held to: the whole beacons that any station
// heard nearest to its clock, earlier or later, remembered nearest last so
// that they stay in the window of their callsign.
void pass_around(pass_memory *m, const std::vector<trusted_beacon> &beacons, int64_t t) {
    *m = pass_memory{};
    auto at =
        std::upper_bound(beacons.begin(), beacons.end(), t,
                         [](int64_t v, const trusted_beacon &b) { return v < b.current_time; });
    auto begin = at - std::min<long>(at - beacons.begin(), PASS_NEIGHBOURS);
    auto end = at + std::min<long>(beacons.end() - at, PASS_NEIGHBOURS);
    std::vector<const trusted_beacon *> near;
    for (auto it = begin; it != end; ++it) {
        near.push_back(&*it);
    }
    std::stable_sort(near.begin(), near.end(),
                     [t](const trusted_beacon *a, const trusted_beacon *b) {
                         return std::llabs(a->current_time - t) > std::llabs(b->current_time - t);
                     });
    for (const trusted_beacon *b : near) {
        remember_beacon(m, b->callsign.c_str(), b->payload.data(),
                        static_cast<int32_t>(b->payload.size()));
    }
}

// Adds a whole beacon in the order of the clocks, once however many
// stations heard it.
void add_trusted(std::vector<trusted_beacon> *beacons, const frame_content *c) {
    trusted_beacon b{clock_of(c), callsign_of(c), bytes(c->payload, c->payload + c->payload_len)};
    auto at =
        std::upper_bound(beacons->begin(), beacons->end(), b.current_time,
                         [](int64_t t, const trusted_beacon &x) { return t < x.current_time; });
    for (auto same = at; same != beacons->begin() && (same - 1)->current_time == b.current_time;
         --same) {
        if ((same - 1)->callsign == b.callsign && (same - 1)->payload == b.payload) {
            return;
        }
    }
    beacons->insert(at, b);
}

// The reason the pass has against a combined frame, or null. A beacon is
// held to the whole beacons that any station heard around it by its own
// clock: a wrong clock agrees with none of them. The whole pass is at hand,
// so later beacons count as well as earlier ones: the first beacons of a
// pass are judged too, and the captures' order changes nothing.
const char *pass_rejects_combined(const frame_content *c, pass_work *w) {
    if (!looks_like_beacon(c->payload, c->payload_len)) {
        return nullptr;
    }
    pass_around(&w->pass, w->beacons,
                is_complete_beacon(c->payload, c->payload_len) ? clock_of(c) : CLOCK_OPEN_BEFORE);
    return pass_rejects(&w->pass, c);
}

const heard_frame &frame_of(const pass_work *w, const copy_at &g) {
    const station_capture &s = w->stations[static_cast<size_t>(g.station)];
    return s.frames[static_cast<size_t>(s.failed_frame[static_cast<size_t>(g.index)])];
}

// The wire length of a group's copies, which is one.
int32_t group_length(const pass_work *w, const std::vector<copy_at> &group) {
    return static_cast<int32_t>(frame_of(w, group[0]).received.size());
}

// Hands on one group as a frame of the pass.
void put_frame(pass_work *w, const std::vector<copy_at> &group, frame_verdict verdict,
               const heard_frame &source, const uint8_t *frame, int32_t length,
               const frame_content *content) {
    pass_frame f{verdict, bytes(frame, frame + length), *content, source.found, {}};
    for (const copy_at &g : group) {
        f.copies.push_back({g.station, frame_of(w, g).offset});
    }
    w->out->push_back(std::move(f));
}

// Combines the received copies of a group: COMBINE_DONE with content and the
// frame in w->combined, or why not.
int32_t combine_group(pass_work *w, const std::vector<copy_at> &group, frame_content *content) {
    std::vector<const uint8_t *> copies;
    std::vector<int32_t> lengths;
    for (const copy_at &g : group) {
        const heard_frame &h = frame_of(w, g);
        copies.push_back(h.received.data());
        lengths.push_back(static_cast<int32_t>(h.received.size()));
    }
    const char *rejected = nullptr;
    combine_tally *t = w->tally;
    t->groups++;
    int32_t r = combine_copies(w->combined, content, &rejected, copies.data(), lengths.data(),
                               static_cast<int32_t>(group.size()), nullptr);
    if (r == COMBINE_DONE && pass_rejects_combined(content, w) != nullptr) {
        r = COMBINE_REJECTED;
    }
    t->combined += r == COMBINE_DONE;
    t->apart += r == COMBINE_APART;
    t->no_candidate += r == COMBINE_NO_CANDIDATE;
    t->ambiguous += r == COMBINE_AMBIGUOUS;
    t->rejected += r == COMBINE_REJECTED;
    return r;
}

// The group combined whole, or else every pair of its copies, which must
// then agree: whichever capture came first, the same pairs are tried and
// the same answer is given. A group of more than COMBINE_MAX_COPIES copies
// is tried in no pair, so a run of many captures costs at most 28 pair
// searches a group. The frame combined is left in w->combined.
bool combine_any(pass_work *w, const std::vector<copy_at> &group, frame_content *content) {
    if (combine_group(w, group, content) == COMBINE_DONE) {
        return true;
    }
    bool found = false;
    frame_content pair;
    std::vector<uint8_t> first_frame;
    bool pairs = group.size() > 2 && group.size() <= static_cast<size_t>(COMBINE_MAX_COPIES);
    for (size_t i = 0; pairs && i < group.size(); i++) {
        for (size_t k = i + 1; k < group.size(); k++) {
            if (combine_group(w, {group[i], group[k]}, &pair) != COMBINE_DONE) {
                continue;
            }
            if (found && !same_content(&pair, content)) {
                return false;
            }
            if (!found) {
                first_frame.assign(w->combined, w->combined + group_length(w, group));
            }
            *content = pair;
            found = true;
        }
    }
    std::copy(first_frame.begin(), first_frame.end(), w->combined);
    return found;
}

// The first copy of a group with the given verdict, or null.
const heard_frame *first_with(const pass_work *w, const std::vector<copy_at> &group,
                              frame_verdict verdict) {
    for (const copy_at &g : group) {
        if (frame_of(w, g).found.verdict == verdict) {
            return &frame_of(w, g);
        }
    }
    return nullptr;
}

// The repair of a group, when its repaired copies all give the same content.
const heard_frame *agreed_repair(const pass_work *w, const std::vector<copy_at> &group) {
    const heard_frame *first = first_with(w, group, frame_verdict::repaired);
    for (const copy_at &g : group) {
        const heard_frame &h = frame_of(w, g);
        if (first != nullptr && h.found.verdict == frame_verdict::repaired &&
            !same_content(&h.content, &first->content)) {
            return nullptr;
        }
    }
    return first;
}

void put_as_delivered(pass_work *w, const std::vector<copy_at> &group, const heard_frame &h) {
    put_frame(w, group, h.found.verdict, h, h.frame.data(), static_cast<int32_t>(h.frame.size()),
              &h.content);
}

// Settles one group with the best verdict its copies give: ok, combined,
// repaired, or else the first copy as it failed.
void settle_group(pass_work *w, const std::vector<copy_at> &group) {
    if (const heard_frame *ok = first_with(w, group, frame_verdict::ok)) {
        put_as_delivered(w, group, *ok);
        return;
    }
    frame_content content;
    const heard_frame &first = frame_of(w, group[0]);
    if (group.size() > 1 && combine_any(w, group, &content)) {
        if (is_complete_beacon(content.payload, content.payload_len)) {
            add_trusted(&w->beacons, &content);
        }
        repair_find found = first.found;
        found.verdict = frame_verdict::combined;
        found.repaired_bit = -1;
        found.repair_rejected = nullptr;
        heard_frame source = {first.offset, found, {}, {}, content};
        put_frame(w, group, frame_verdict::combined, source, w->combined,
                  static_cast<int32_t>(first.received.size()), &content);
    } else if (const heard_frame *repaired = agreed_repair(w, group)) {
        put_as_delivered(w, group, *repaired);
    } else {
        put_as_delivered(w, group, first);
    }
}

// Each reception, in the order of the captures given, with its nearest copy
// in every later capture: together they are one frame.
void combine_all(pass_work *w) {
    std::vector<station_capture> &stations = w->stations;
    for (size_t s = 0; s < stations.size(); s++) {
        // Per later station: behind the last copy of this station's frames taken there.
        std::vector<int32_t> from(stations.size(), 0);
        for (size_t i = 0; i < stations[s].failed.size(); i++) {
            reception &r = stations[s].failed[i];
            if (r.taken) {
                continue;
            }
            r.taken = true;
            std::vector<copy_at> group = {{static_cast<int32_t>(s), static_cast<int32_t>(i)}};
            for (size_t o = s + 1; o < stations.size(); o++) {
                station_receptions other = {stations[o].failed.data(),
                                            static_cast<int32_t>(stations[o].failed.size()),
                                            from[o]};
                int32_t k = nearest_copy(&r, &other);
                if (k >= 0) {
                    from[o] = k + 1;
                    stations[o].failed[static_cast<size_t>(k)].taken = true;
                    group.push_back({static_cast<int32_t>(o), k});
                }
            }
            settle_group(w, group);
        }
    }
}

}  // namespace

void combine_stations(std::vector<std::vector<heard_frame>> stations,
                      std::vector<pass_frame> *frames, combine_tally *tally) {
    auto w = std::make_unique<pass_work>();
    w->stations.resize(stations.size());
    w->out = frames;
    w->tally = tally;
    *tally = {};
    for (size_t s = 0; s < stations.size(); s++) {
        w->stations[s].frames = std::move(stations[s]);
        bracket_receptions(&w->stations[s]);
        for (const heard_frame &h : w->stations[s].frames) {
            if (trusted(h)) {
                add_trusted(&w->beacons, &h.content);
            }
        }
    }
    combine_all(w.get());
}

int32_t combine_pass(const std::vector<std::vector<uint8_t>> &captures,
                     std::vector<pass_frame> *frames, combine_tally *tally) {
    std::vector<std::vector<heard_frame>> stations(captures.size());
    for (size_t s = 0; s < captures.size(); s++) {
        if (!read_capture_frames(captures[s], &stations[s])) {
            fprintf(stderr, "beacon_tool: out of memory\n");
            return -1;
        }
    }
    combine_stations(std::move(stations), frames, tally);
    return 0;
}
