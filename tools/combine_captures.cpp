// combine_captures: the frames that several stations' captures of one pass
// give back only together. Each capture is read with the repairing finder;
// its frames that still fail their check are matched across the captures
// (copy_match.h) and combined (combine.h). Writes one JSON line per
// combined frame: the capture (0 for the first given) and offset of its
// copy in the first capture that holds one, verdict "combined", the
// callsign, payload_hex and every copy as [capture, offset]. A summary of
// the attempts goes to standard error. Used to measure combining against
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
    int32_t result;
    bytes frame;
    frame_content content;
};

// A beacon received whole (passed its check, repaired or combined), by the
// clock it carries.
struct trusted_beacon {
    int64_t current_time;
    std::string callsign;
    bytes payload;
};

struct station_capture {
    std::vector<heard_frame> frames;
    std::vector<reception> failed;
    std::vector<int32_t> failed_frame;  // index into frames of each failed one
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
        h.result = found.result;
        h.frame.assign(frame, frame + found.length);
        frames->push_back(h);
        consumed += found.removed;
    }
    delete pass;
    destroy_ring_buffer(rb);
    return true;
}

bool trusted(const heard_frame &h) {
    return (h.result == AX25_FCS_OK || h.result == FRAME_REPAIRED) &&
           is_complete_beacon(h.content.payload, h.content.payload_len);
}

int64_t clock_of(const frame_content *c) {
    beacon_record b;
    fill_beacon_record(&b, c->payload);
    return b.current_time;
}

// The failed receptions of a station with the clocks of the whole beacons
// around them.
void bracket_failed(station_capture *s) {
    int64_t before = CLOCK_OPEN_BEFORE;
    size_t first_open = 0;
    for (size_t i = 0; i < s->frames.size(); i++) {
        const heard_frame &h = s->frames[i];
        if (trusted(h)) {
            int64_t t = clock_of(&h.content);
            for (size_t k = first_open; k < s->failed.size(); k++) {
                s->failed[k].not_after = t;
            }
            first_open = s->failed.size();
            before = t;
        } else if (h.result == AX25_FCS_MISMATCH) {
            s->failed.push_back({h.frame.data(), static_cast<int32_t>(h.frame.size()), before,
                                 CLOCK_OPEN_AFTER, false});
            s->failed_frame.push_back(static_cast<int32_t>(i));
        }
    }
}

// The pass a combined beacon is held to: the whole beacons heard, by any
// station, before the copy's bracket begins.
void pass_before(pass_memory *m, const std::vector<trusted_beacon> &beacons, int64_t not_before) {
    *m = pass_memory{};
    auto end =
        std::upper_bound(beacons.begin(), beacons.end(), not_before,
                         [](int64_t t, const trusted_beacon &b) { return t < b.current_time; });
    auto begin = end - std::min<long>(end - beacons.begin(), 4 * PASS_CHECK_WINDOW);
    for (auto it = begin; it != end; ++it) {
        remember_beacon(m, it->callsign.c_str(), it->payload.data(),
                        static_cast<int32_t>(it->payload.size()));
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

void print_combined(const std::vector<station_capture> &stations, const std::vector<copy_at> &group,
                    const frame_content *c) {
    auto offset_of = [&](const copy_at &g) {
        const station_capture &s = stations[static_cast<size_t>(g.station)];
        return static_cast<long long>(
            s.frames[static_cast<size_t>(s.failed_frame[static_cast<size_t>(g.index)])].offset);
    };
    printf(
        "{\"capture\":%d,\"offset\":%lld,\"verdict\":\"combined\",\"callsign\":\"%s\","
        "\"payload_hex\":\"",
        group[0].station, offset_of(group[0]), callsign_of(c).c_str());
    for (int32_t k = 0; k < c->payload_len; k++) {
        printf("%02x", c->payload[k]);
    }
    printf("\",\"copies\":[");
    for (size_t k = 0; k < group.size(); k++) {
        printf("%s[%d,%lld]", k > 0 ? "," : "", group[k].station, offset_of(group[k]));
    }
    printf("]}\n");
}

// Combines one group of copies; true when it gave a frame.
bool try_group(std::vector<station_capture> &stations, const std::vector<copy_at> &group,
               std::vector<trusted_beacon> *beacons, pass_memory *pass, tally *t) {
    std::vector<const uint8_t *> copies;
    std::vector<int32_t> lengths;
    for (const copy_at &g : group) {
        const reception &r =
            stations[static_cast<size_t>(g.station)].failed[static_cast<size_t>(g.index)];
        copies.push_back(r.frame);
        lengths.push_back(r.length);
    }
    const reception &anchor =
        stations[static_cast<size_t>(group[0].station)].failed[static_cast<size_t>(group[0].index)];
    pass_before(pass, *beacons, anchor.not_before);
    static uint8_t combined[AX25_WORK_AREA + 2];
    frame_content content;
    const char *rejected = nullptr;
    t->groups++;
    int32_t r = combine_copies(combined, &content, &rejected, copies.data(), lengths.data(),
                               static_cast<int32_t>(group.size()), pass);
    t->apart += r == COMBINE_APART;
    t->no_candidate += r == COMBINE_NO_CANDIDATE;
    t->ambiguous += r == COMBINE_AMBIGUOUS;
    t->rejected += r == COMBINE_REJECTED;
    if (r != COMBINE_DONE) {
        return false;
    }
    t->combined++;
    for (const copy_at &g : group) {
        stations[static_cast<size_t>(g.station)].failed[static_cast<size_t>(g.index)].combined =
            true;
    }
    if (is_complete_beacon(content.payload, content.payload_len)) {
        add_trusted(beacons, &content);
    }
    print_combined(stations, group, &content);
    return true;
}

// Each failed reception, in the order of the captures given, with its
// nearest copy in every later capture: all of them together, and when that
// gives nothing, each copy alone with it.
void combine_all(std::vector<station_capture> &stations, std::vector<trusted_beacon> *beacons,
                 tally *t) {
    pass_memory *pass = new pass_memory{};
    for (size_t s = 0; s < stations.size(); s++) {
        for (size_t i = 0; i < stations[s].failed.size(); i++) {
            const reception &r = stations[s].failed[i];
            if (r.combined) {
                continue;
            }
            std::vector<copy_at> group = {{static_cast<int32_t>(s), static_cast<int32_t>(i)}};
            for (size_t o = s + 1; o < stations.size(); o++) {
                station_receptions other = {stations[o].failed.data(),
                                            static_cast<int32_t>(stations[o].failed.size())};
                int32_t k = nearest_copy(&r, &other);
                if (k >= 0) {
                    group.push_back({static_cast<int32_t>(o), k});
                }
            }
            if (group.size() < 2 || try_group(stations, group, beacons, pass, t) ||
                group.size() == 2) {
                continue;
            }
            for (size_t k = 1; k < group.size(); k++) {
                if (try_group(stations, {group[0], group[k]}, beacons, pass, t)) {
                    break;
                }
            }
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
        bracket_failed(&stations[s]);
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
