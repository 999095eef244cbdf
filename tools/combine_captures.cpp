// combine_captures: one pass heard by several stations, as the stations
// together give it. Each capture is read with the repairing finder. Every
// frame a station delivered (passed its check, repaired, or failed it) is
// matched with its copies in the other captures (copy_match.h), and each
// frame is reported once, with the best verdict its copies give: ok over
// combined over repaired. Copies that no station received whole are
// combined (combine.h); so are those that a station repaired, and a
// combination that gives other content than a repair overrules it, since a
// wrong repair fits the copies of the other stations only by chance. Writes
// one JSON line per frame: the capture (0 for the first given) and offset of
// its copy in the first capture that holds one, the verdict, the callsign,
// payload_hex and every copy as [capture, offset]. A summary of the
// combinations goes to standard error. Used to measure combining against
// the truth of make_capture --station.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "beacon.h"
#include "buffers.h"
#include "combine.h"
#include "copy_match.h"
#include "repair_finder.h"

namespace {

using bytes = std::vector<uint8_t>;

// A frame one station delivered, as received or repaired.
struct heard_frame {
    int64_t offset;
    frame_verdict verdict;
    bytes frame;     // as delivered: repaired, when it was
    bytes received;  // as received: the wire the copies are matched on
    frame_content content;
};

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

struct tally {
    int64_t groups = 0, combined = 0, apart = 0, no_candidate = 0, ambiguous = 0, rejected = 0;
};

bool read_file(const char *path, bytes *out) {
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        fprintf(stderr, "combine_captures: cannot open %s: %s\n", path, strerror(errno));
        return false;
    }
    uint8_t buf[65536];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) {
        out->insert(out->end(), buf, buf + n);
    }
    bool ok = ferror(f) == 0;
    fclose(f);
    if (!ok) {
        fprintf(stderr, "combine_captures: cannot read %s\n", path);
    }
    return ok;
}

std::string callsign_of(const frame_content *c) {
    std::string call(c->callsign, sizeof c->callsign);
    call.erase(call.find_last_not_of(' ') + 1);
    return call;
}

// Every frame of a capture, as beacon_tool frames --repair delivers them.
bool read_frames(const bytes &data, std::vector<heard_frame> *frames) {
    ring_buffer *rb = create_ring_buffer(4096);
    if (rb == nullptr) {
        return false;
    }
    pass_memory *pass = new pass_memory{};
    repair_finder finder = {};
    static uint8_t frame[AX25_FRAME_BUFFER_SIZE];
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
        repair_find found;
        int32_t taken = find_frame_for_repair(&finder, pass, rb, frame, &h.content, &found);
        consumed += found.late_flag + found.discarded;
        if (taken == 0) {
            if (fed == data.size()) {
                break;
            }
            continue;
        }
        h.offset = consumed;
        h.verdict = found.verdict;
        h.frame.assign(frame, frame + found.length);
        h.received = h.frame;
        if (found.verdict == frame_verdict::repaired) {
            h.received[static_cast<size_t>(found.repaired_bit / 8)] ^=
                static_cast<uint8_t>(1u << (found.repaired_bit % 8));
        }
        frames->push_back(h);
        consumed += found.removed;
    }
    delete pass;
    destroy_ring_buffer(rb);
    return true;
}

bool trusted(const heard_frame &h) {
    return (h.verdict == frame_verdict::ok || h.verdict == frame_verdict::repaired) &&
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
        if (h.verdict == frame_verdict::bad_length) {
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

// A copy: station and place among its failed receptions.
struct copy_at {
    int32_t station;
    int32_t index;
};

// The reason the pass has against a combined frame, or null. A beacon is
// held to the whole beacons that any station heard around it by its own
// clock: a wrong clock agrees with none of them. The whole pass is at hand,
// so later beacons count as well as earlier ones: the first beacons of a
// pass are judged too, and the captures' order changes nothing.
const char *pass_rejects_combined(const frame_content *c,
                                  const std::vector<trusted_beacon> &beacons, pass_memory *pass) {
    if (!looks_like_beacon(c->payload, c->payload_len)) {
        return nullptr;
    }
    pass_around(pass, beacons,
                is_complete_beacon(c->payload, c->payload_len) ? clock_of(c) : CLOCK_OPEN_BEFORE);
    return pass_rejects(pass, c);
}

const heard_frame &frame_of(const std::vector<station_capture> &stations, const copy_at &g) {
    const station_capture &s = stations[static_cast<size_t>(g.station)];
    return s.frames[static_cast<size_t>(s.failed_frame[static_cast<size_t>(g.index)])];
}

void print_frame(const std::vector<station_capture> &stations, const std::vector<copy_at> &group,
                 const char *verdict, const frame_content *c) {
    printf(
        "{\"capture\":%d,\"offset\":%lld,\"verdict\":\"%s\",\"callsign\":\"%s\","
        "\"payload_hex\":\"",
        group[0].station, static_cast<long long>(frame_of(stations, group[0]).offset), verdict,
        callsign_of(c).c_str());
    static const char digits[] = "0123456789abcdef";
    char hex[2 * AX25_MAX_PAYLOAD];
    for (int32_t k = 0; k < c->payload_len; k++) {
        hex[2 * k] = digits[c->payload[k] >> 4];
        hex[2 * k + 1] = digits[c->payload[k] & 15];
    }
    fwrite(hex, 1, static_cast<size_t>(2 * c->payload_len), stdout);
    printf("\",\"copies\":[");
    for (size_t k = 0; k < group.size(); k++) {
        printf("%s[%d,%lld]", k > 0 ? "," : "", group[k].station,
               static_cast<long long>(frame_of(stations, group[k]).offset));
    }
    printf("]}\n");
}

// Combines the received copies of a group: COMBINE_DONE with content, or why not.
int32_t combine_group(const std::vector<station_capture> &stations,
                      const std::vector<copy_at> &group, const std::vector<trusted_beacon> &beacons,
                      pass_memory *pass, frame_content *content, tally *t) {
    std::vector<const uint8_t *> copies;
    std::vector<int32_t> lengths;
    for (const copy_at &g : group) {
        const heard_frame &h = frame_of(stations, g);
        copies.push_back(h.received.data());
        lengths.push_back(static_cast<int32_t>(h.received.size()));
    }
    static uint8_t combined[AX25_WORK_AREA + 2];
    const char *rejected = nullptr;
    t->groups++;
    int32_t r = combine_copies(combined, content, &rejected, copies.data(), lengths.data(),
                               static_cast<int32_t>(group.size()), nullptr);
    if (r == COMBINE_DONE && pass_rejects_combined(content, beacons, pass) != nullptr) {
        r = COMBINE_REJECTED;
    }
    t->combined += r == COMBINE_DONE;
    t->apart += r == COMBINE_APART;
    t->no_candidate += r == COMBINE_NO_CANDIDATE;
    t->ambiguous += r == COMBINE_AMBIGUOUS;
    t->rejected += r == COMBINE_REJECTED;
    return r;
}

// The group combined whole, or else its first copy with each other in turn.
bool combine_any(const std::vector<station_capture> &stations, const std::vector<copy_at> &group,
                 const std::vector<trusted_beacon> &beacons, pass_memory *pass,
                 frame_content *content, tally *t) {
    if (combine_group(stations, group, beacons, pass, content, t) == COMBINE_DONE) {
        return true;
    }
    for (size_t k = 1; group.size() > 2 && k < group.size(); k++) {
        if (combine_group(stations, {group[0], group[k]}, beacons, pass, content, t) ==
            COMBINE_DONE) {
            return true;
        }
    }
    return false;
}

// The first copy of a group with the given verdict, or null.
const heard_frame *first_with(const std::vector<station_capture> &stations,
                              const std::vector<copy_at> &group, frame_verdict verdict) {
    for (const copy_at &g : group) {
        if (frame_of(stations, g).verdict == verdict) {
            return &frame_of(stations, g);
        }
    }
    return nullptr;
}

// The repair of a group, when its repaired copies all give the same content.
const heard_frame *agreed_repair(const std::vector<station_capture> &stations,
                                 const std::vector<copy_at> &group) {
    const heard_frame *first = first_with(stations, group, frame_verdict::repaired);
    for (const copy_at &g : group) {
        const heard_frame &h = frame_of(stations, g);
        if (first != nullptr && h.verdict == frame_verdict::repaired &&
            !same_content(&h.content, &first->content)) {
            return nullptr;
        }
    }
    return first;
}

// Reports one group as the frame its best verdict gives: ok, combined, or
// repaired; a group of failed copies that do not combine gives none.
void settle_group(const std::vector<station_capture> &stations, const std::vector<copy_at> &group,
                  std::vector<trusted_beacon> *beacons, pass_memory *pass, tally *t) {
    if (const heard_frame *ok = first_with(stations, group, frame_verdict::ok)) {
        print_frame(stations, group, "ok", &ok->content);
        return;
    }
    frame_content content;
    if (group.size() > 1 && combine_any(stations, group, *beacons, pass, &content, t)) {
        if (is_complete_beacon(content.payload, content.payload_len)) {
            add_trusted(beacons, &content);
        }
        print_frame(stations, group, "combined", &content);
    } else if (const heard_frame *repaired = agreed_repair(stations, group)) {
        print_frame(stations, group, "repaired", &repaired->content);
    }
}

// Each reception, in the order of the captures given, with its nearest copy
// in every later capture: together they are one frame.
void combine_all(std::vector<station_capture> &stations, std::vector<trusted_beacon> *beacons,
                 tally *t) {
    pass_memory *pass = new pass_memory{};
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
            settle_group(stations, group, beacons, pass, t);
        }
    }
    delete pass;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: combine_captures CAPTURE CAPTURE...\n");
        return 2;
    }
    std::vector<bytes> data(static_cast<size_t>(argc - 1));
    std::vector<station_capture> stations(static_cast<size_t>(argc - 1));
    std::vector<trusted_beacon> beacons;
    for (int i = 1; i < argc; i++) {
        auto s = static_cast<size_t>(i - 1);
        if (!read_file(argv[i], &data[s]) || !read_frames(data[s], &stations[s].frames)) {
            return 1;
        }
        bracket_receptions(&stations[s]);
        for (const heard_frame &h : stations[s].frames) {
            if (trusted(h)) {
                add_trusted(&beacons, &h.content);
            }
        }
    }
    tally t;
    combine_all(stations, &beacons, &t);
    if (fflush(stdout) != 0) {
        fprintf(stderr, "combine_captures: cannot write the output: %s\n", strerror(errno));
        return 1;
    }
    fprintf(stderr,
            "combine_captures: %lld groups tried: %lld combined, %lld apart, %lld without a "
            "candidate, %lld ambiguous, %lld rejected by the pass\n",
            static_cast<long long>(t.groups), static_cast<long long>(t.combined),
            static_cast<long long>(t.apart), static_cast<long long>(t.no_candidate),
            static_cast<long long>(t.ambiguous), static_cast<long long>(t.rejected));
    return 0;
}
