// make_capture: writes a capture file the way the ground modem would, with the
// link layer's own encoder. By default a short pass: stray bytes, a handful of
// beacons, one command frame and one frame with a bad check sequence. With
// --size, a mixed capture of about that many bytes for stress and timing runs;
// with --frames, frames of random payloads for measuring the bit-error
// repair; with --pass, the beacons of a whole pass as the satellite sends
// them, for measuring what the repair gives back in a pass; with --start, a
// mission: several passes a day over days, the satellite's clock, boot count
// and draining battery carried from pass to pass. A noisy channel can flip bits of every
// frame (--flips) or of the whole capture (--ber), and --truth records what was sent.
// With --station, the same capture as several ground stations receive it,
// each with bit errors of its own.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "beacon.h"
#include "capture_builder.h"

namespace {

const char *const usage_text =
    "usage: make_capture [-o FILE] [-n BEACONS] [--seed N] [--size BYTES]\n"
    "                    [--frames N [--payload-length N] | --pass N]\n"
    "                    [--start TIME [--days N] [--passes-per-day N] [--drain V]]\n"
    "                    [--flips K | --adjacent-flips K] [--ber P] [--truth FILE]\n"
    "                    [--station FILE:SEED:P]...\n"
    "\n"
    "Writes a downlink capture of AX.25 UI frames, flagged and bit-stuffed.\n"
    "  -o FILE        output file (default raw_beacon_data.bin)\n"
    "  -n BEACONS     beacons in a short pass (default 5)\n"
    "  --seed N       seed for noise and frame mix (default 1)\n"
    "  --size BYTES   instead of a short pass, a mixed capture of at least BYTES\n"
    "                 (suffixes K, M): beacons, command frames, bad check sequences,\n"
    "                 over-long and unterminated runs, back-to-back frames, noise\n"
    "  --frames N     instead of a short pass, N frames of 20 to 296 random payload\n"
    "                 bytes, each behind 1 to 8 stray bytes\n"
    "  --payload-length N  with --frames, every payload N bytes (0 to 296)\n"
    "  --pass N       instead of a short pass, N beacons as the satellite sends them:\n"
    "                 one every 5 s behind a few stray bytes, fixed texts and boot\n"
    "                 count, a clock running with the uptime, slowly drifting values\n"
    "  --start TIME   instead of a short pass, a mission from TIME (2025-12-15T06:00:00Z):\n"
    "                 --passes-per-day passes (default 4) a day for --days days\n"
    "                 (default 1), each of --pass beacons (default 120) as above; the\n"
    "                 first pass starts at TIME, the others a day's share apart and up\n"
    "                 to 10 minutes late. Clock, boot count and battery last from pass\n"
    "                 to pass: the battery starts at 7.45 V and drains --drain volts a\n"
    "                 day (default 0.05), and the satellite restarts once, between the\n"
    "                 middle pass and the one before\n"
    "  --flips K      flip K distinct bits of every frame, anywhere after its start\n"
    "                 pattern and before its closing flag\n"
    "  --adjacent-flips K  the same with K neighbouring bits\n"
    "  --ber P        flip every bit of the finished capture with probability P\n"
    "  --truth FILE   one JSON line per frame sent: offset of its opening flag,\n"
    "                 payload_hex, callsign (without padding blanks)\n"
    "  --station FILE:SEED:P  instead of -o, the capture as one more ground station\n"
    "                 receives it: the same frames and stray bytes, written to FILE,\n"
    "                 with every bit flipped with probability P by a noise of its own\n"
    "                 seed (not with --size, --flips or --ber)\n"
    "  --help         this text\n"
    "A summary of what was written goes to standard error: the frames as built and,\n"
    "with --flips or --ber, the bits flipped and the good frames they damaged.\n";

// A ground station: where its capture goes, and the noise it receives.
struct station {
    std::string out;
    unsigned long seed;
    double ber;
};

struct options {
    std::string out = "raw_beacon_data.bin";
    long beacons = 5;
    unsigned long seed = 1;
    long long size = 0;
    long long frames = 0;
    long long payload_length = -1;  // random, 20 to 296
    long long pass = 0;
    long long flips = 0;
    bool adjacent = false;
    double ber = 0.0;
    std::string truth;
    // --start: a mission from this CurrentTime (-1: none).
    long long start = -1;
    long long days = 1;
    long long passes_per_day = 4;
    double drain = 0.05;
    std::vector<station> stations;
};

struct tally {
    long long good = 0, beacons = 0, bad_crc = 0, bad_length = 0, unterminated = 0;
};

bool parse_count(const char *s, long long *out) {
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(s, &end, 10);
    if (errno != 0 || end == s || v < 0) {
        return false;
    }
    if (*end == 'K' || *end == 'k') {
        v *= 1024, end++;
    } else if (*end == 'M' || *end == 'm') {
        v *= 1024 * 1024, end++;
    }
    *out = v;
    return *end == '\0';
}

// A probability from 0 to 1.
bool parse_probability(const char *s, double *out) {
    char *end = nullptr;
    double p = strtod(s, &end);
    *out = p;
    return end != s && *end == '\0' && p >= 0.0 && p <= 1.0;
}

// A time as "2025-12-15T06:00:00Z", in seconds since 1970 that a beacon's
// signed 32-bit clock can hold.
bool parse_time(const char *s, long long *out) {
    struct tm t = {};
    char z = 0;
    int n = 0;
    if (sscanf(s, "%4d-%2d-%2dT%2d:%2d:%2d%c%n", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
               &t.tm_min, &t.tm_sec, &z, &n) != 7 ||
        z != 'Z' || s[n] != '\0') {
        return false;
    }
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    time_t when = timegm(&t);
    *out = static_cast<long long>(when);
    return when >= 0 && when <= INT32_MAX;
}

// Volts a day, 0 to 1.
bool parse_drain(const char *s, double *out) {
    char *end = nullptr;
    *out = strtod(s, &end);
    return end != s && *end == '\0' && *out >= 0.0 && *out <= 1.0;
}

// FILE:SEED:P of --station; the file name may hold colons itself.
bool parse_station(const char *s, station *out) {
    std::string text = s;
    size_t p_at = text.rfind(':');
    if (p_at == std::string::npos || p_at == 0) {
        return false;
    }
    size_t seed_at = text.rfind(':', p_at - 1);
    long long seed = 0;
    if (seed_at == std::string::npos || seed_at == 0 ||
        !parse_count(text.substr(seed_at + 1, p_at - seed_at - 1).c_str(), &seed) ||
        !parse_probability(text.c_str() + p_at + 1, &out->ber)) {
        return false;
    }
    out->out = text.substr(0, seed_at);
    out->seed = static_cast<unsigned long>(seed);
    return true;
}

// Returns 0 on success, 2 on a usage error (message printed), -1 for --help.
int parse_args(int argc, char **argv, options *opt) {
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        long long v = 0;
        if (a == "--help" || a == "-h") {
            return -1;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "make_capture: %s needs a value\n%s", a.c_str(), usage_text);
            return 2;
        }
        const char *value = argv[++i];
        if (a == "-o") {
            opt->out = value;
        } else if (a == "-n" && parse_count(value, &v)) {
            opt->beacons = static_cast<long>(v);
        } else if (a == "--seed" && parse_count(value, &v)) {
            opt->seed = static_cast<unsigned long>(v);
        } else if (a == "--size" && parse_count(value, &v)) {
            opt->size = v;
        } else if (a == "--frames" && parse_count(value, &v)) {
            opt->frames = v;
        } else if (a == "--pass" && parse_count(value, &v)) {
            opt->pass = v;
        } else if (a == "--payload-length" && parse_count(value, &v) && v <= 296) {
            opt->payload_length = v;
        } else if ((a == "--flips" || a == "--adjacent-flips") && parse_count(value, &v)) {
            opt->flips = v;
            opt->adjacent = a == "--adjacent-flips";
        } else if (a == "--ber" && parse_probability(value, &opt->ber)) {
        } else if (a == "--start" && parse_time(value, &opt->start)) {
        } else if (a == "--days" && parse_count(value, &v) && v >= 1 && v <= 366) {
            opt->days = v;
        } else if (a == "--passes-per-day" && parse_count(value, &v) && v >= 1 && v <= 24) {
            opt->passes_per_day = v;
        } else if (a == "--drain" && parse_drain(value, &opt->drain)) {
        } else if (a == "--truth") {
            opt->truth = value;
        } else if (station st; a == "--station" && parse_station(value, &st)) {
            opt->stations.push_back(st);
        } else {
            fprintf(stderr, "make_capture: bad option %s %s\n%s", a.c_str(), value, usage_text);
            return 2;
        }
    }
    if (opt->start >= 0 && (opt->size > 0 || opt->frames > 0)) {
        fprintf(stderr,
                "make_capture: --start makes a mission; it goes with neither --size nor "
                "--frames\n");
        return 2;
    }
    if (opt->start >= 0 && opt->start + opt->days * 86400 > INT32_MAX) {
        fprintf(stderr,
                "make_capture: a mission from --start ends after 2038, beyond the "
                "satellite's clock\n");
        return 2;
    }
    return 0;
}

void append(bytes &out, const bytes &b) {
    out.insert(out.end(), b.begin(), b.end());
}

const char *const callsigns[] = {"Q9ZXW ", "Q9ZXW ", "DL0GS ", "G7ABC "};

// Where a good frame lies in the buffer being built, and whether --flips
// damaged it already.
struct frame_span {
    size_t start, end;
    bool damaged;
};

// What happens to each frame on its way out: the bits that --flips damages,
// and the --truth line of what was sent. The damage draws from a stream of its
// own, so the frames and noise of a seed are the same with or without it.
struct frame_channel {
    int32_t flips = 0;
    bool adjacent = false;
    std::mt19937 damage;
    int64_t flipped = 0;
    FILE *truth = nullptr;
    long long base = 0;  // capture offset of the buffer being built
    // The good frames of the buffer being built, and how many of all good
    // frames arrive damaged.
    std::vector<frame_span> good_frames;
    long long damaged = 0;
};

// Appends a frame: its truth line first, then its damaged bytes. good: it
// is sent with a matching check sequence.
void append_frame(bytes &out, bytes frame, const bytes &payload, const char *callsign, bool good,
                  frame_channel *ch) {
    if (ch->truth != nullptr) {
        std::string call(callsign, 6);
        call.erase(call.find_last_not_of(' ') + 1);
        fprintf(ch->truth, "{\"offset\":%lld,\"payload_hex\":\"",
                ch->base + static_cast<long long>(out.size()));
        for (uint8_t b : payload) {
            fprintf(ch->truth, "%02x", b);
        }
        fprintf(ch->truth, "\",\"callsign\":\"%s\"}\n", call.c_str());
    }
    auto flips =
        static_cast<int64_t>(flip_frame_bits(frame, ch->damage, ch->flips, ch->adjacent).size());
    ch->flipped += flips;
    if (good) {
        ch->good_frames.push_back({out.size(), out.size() + frame.size(), flips > 0});
    }
    append(out, frame);
}

// The noisy channel over a whole buffer: flips its bits with probability
// --ber and counts the good frames that arrive damaged, by --flips or here.
void send_through_channel(bytes &data, std::mt19937 &channel, double ber, frame_channel *ch) {
    const bytes built = data;
    ch->flipped += flip_bits(data, channel, ber);
    for (const frame_span &s : ch->good_frames) {
        ch->damaged += s.damaged || !std::equal(data.begin() + static_cast<long>(s.start),
                                                data.begin() + static_cast<long>(s.end),
                                                built.begin() + static_cast<long>(s.start));
    }
    ch->good_frames.clear();
}

// The default pass: stray bytes, the beacons, a command frame and a bad frame.
bytes short_pass(const options &opt, std::mt19937 &rng, frame_channel *ch, tally *t) {
    bytes out;
    append(out, make_noise(rng, 7));
    for (long i = 0; i < opt.beacons; i++) {
        bytes beacon = make_beacon_payload(static_cast<uint32_t>(i));
        append_frame(out, make_frame(beacon, static_cast<uint8_t>(96 + i), 128, "Q9ZXW "), beacon,
                     "Q9ZXW ", true, ch);
        t->good++, t->beacons++;
        if (i == 1) {
            bytes command = make_command_payload(0x1234, 24);
            append_frame(out, make_frame(command, 110, 130, "DL0GS "), command, "DL0GS ", true, ch);
            t->good++;
        }
        if (i == 2) {
            bytes beacon_bad = make_beacon_payload(100);
            append_frame(out, make_bad_crc_frame(beacon_bad, 90, 127, "Q9ZXW "), beacon_bad,
                         "Q9ZXW ", false, ch);
            t->bad_crc++;
        }
        append(out, make_noise(rng, 3 + static_cast<int32_t>(rng() % 5)));
    }
    return out;
}

// A random command ID that is never the beacon's: a command frame drawn as
// 0x7777 would be logged as a beacon and the summary's beacon count be short.
uint16_t non_beacon_id(uint32_t random) {
    uint16_t id = static_cast<uint16_t>(random);
    return id == BEACON_COMMAND_ID ? static_cast<uint16_t>(id ^ 1) : id;
}

// One random piece of a mixed capture. Over-long and unterminated runs are
// followed by enough flag-free noise that the finder discards them before the
// next frame starts, so every good frame stays findable.
void mixed_piece(std::mt19937 &rng, uint32_t index, bytes &out, frame_channel *ch, tally *t) {
    const char *callsign = callsigns[rng() % 4];
    uint8_t rssi = static_cast<uint8_t>(rng());
    uint8_t hferr = static_cast<uint8_t>(rng());
    uint32_t kind = rng() % 100;
    if (kind < 30) {
        bytes beacon = make_beacon_payload(index);
        append_frame(out, make_frame(beacon, rssi, hferr, callsign), beacon, callsign, true, ch);
        t->good++, t->beacons++;
    } else if (kind < 68) {
        int32_t n = static_cast<int32_t>(rng() % 297);
        bytes command = make_command_payload(non_beacon_id(rng()), n);
        append_frame(out, make_frame(command, rssi, hferr, callsign), command, callsign, true, ch);
        t->good++;
    } else if (kind < 75) {
        bytes beacon = make_beacon_payload(index);
        append_frame(out, make_bad_crc_frame(beacon, rssi, hferr, callsign), beacon, callsign,
                     false, ch);
        t->bad_crc++;
    } else if (kind < 80) {
        append(out, make_overlong_frame(rng, 317 + static_cast<int32_t>(rng() % 200)));
        t->bad_length++;
    } else if (kind < 83) {
        bytes command = make_command_payload(0x4242, 40);
        bytes f = make_frame(command, rssi, hferr, callsign);
        f.pop_back();  // the closing flag is lost
        append_frame(out, f, command, callsign, false, ch);
        append(out, make_noise(rng, 2100));
        t->unterminated++;
    } else {
        append(out, make_noise(rng, 1 + static_cast<int32_t>(rng() % 120)));
    }
}

// --frames: frames of 20 to 296 random payload bytes (or --payload-length),
// each behind a few stray bytes, and a few more at the end.
bytes frames_pass(const options &opt, std::mt19937 &rng, frame_channel *ch, tally *t) {
    bytes out;
    for (long long i = 0; i < opt.frames; i++) {
        append(out, make_noise(rng, 1 + static_cast<int32_t>(rng() % 8)));
        const char *callsign = callsigns[rng() % 4];
        uint8_t rssi = static_cast<uint8_t>(rng());
        uint8_t hferr = static_cast<uint8_t>(rng());
        auto n = static_cast<int32_t>(20 + rng() % 277);
        bytes payload = make_random_payload(
            rng, opt.payload_length < 0 ? n : static_cast<int32_t>(opt.payload_length));
        append_frame(out, make_frame(payload, rssi, hferr, callsign), payload, callsign, true, ch);
        t->good++;
    }
    append(out, make_noise(rng, 4));
    return out;
}

// Seconds between two beacons of a pass.
constexpr int32_t BEACON_PERIOD_S = 5;

// One beacon of a pass behind a few stray bytes; then the satellite one
// period on.
void send_beacon(bytes &out, satellite *sat, std::mt19937 &rng, frame_channel *ch, tally *t) {
    append(out, make_noise(rng, 3 + static_cast<int32_t>(rng() % 5)));
    bytes beacon = make_satellite_beacon(sat, rng);
    auto rssi = static_cast<uint8_t>(90 + rng() % 20);
    auto hferr = static_cast<uint8_t>(125 + rng() % 6);
    append_frame(out, make_frame(beacon, rssi, hferr, "Q9ZXW "), beacon, "Q9ZXW ", true, ch);
    t->good++, t->beacons++;
    advance_satellite(sat, rng, BEACON_PERIOD_S);
}

// --pass: the satellite's beacons one period apart, each behind a few stray
// bytes, and a few more at the end.
bytes satellite_pass(const options &opt, std::mt19937 &rng, frame_channel *ch, tally *t) {
    bytes out;
    satellite sat = make_satellite(rng);
    for (long long i = 0; i < opt.pass; i++) {
        send_beacon(out, &sat, rng, ch, t);
    }
    append(out, make_noise(rng, 4));
    return out;
}

// A mission's battery when it starts, in volts, and the beacons of a pass
// unless --pass says otherwise.
constexpr double MISSION_BATTERY_V = 7.45;
constexpr long long MISSION_PASS_BEACONS = 120;
// The latest a pass starts after its share of the day begins, in seconds.
constexpr uint32_t MISSION_LATE_S = 600;

// Runs the satellite for seconds and drains its battery for that time.
void drain_battery(satellite *s, double volts_per_day, int32_t seconds) {
    s->v_bat -= volts_per_day * seconds / 86400.0;
}

// --start: the passes of the mission, each one as --pass makes it, the
// satellite idle and draining between them; one restart halfway between the
// pass before the middle one and the middle one.
bytes mission(const options &opt, std::mt19937 &rng, frame_channel *ch, tally *t) {
    bytes out;
    satellite sat = make_satellite(rng);
    sat.v_bat = MISSION_BATTERY_V;
    sat.boot_time = static_cast<int32_t>(opt.start) - sat.uptime;
    long long beacons = opt.pass > 0 ? opt.pass : MISSION_PASS_BEACONS;
    long long passes = opt.days * opt.passes_per_day;
    long long share = 86400 / opt.passes_per_day;
    for (long long k = 0; k < passes; k++) {
        long long late = k == 0 ? 0 : rng() % MISSION_LATE_S;
        auto idle =
            static_cast<int32_t>(opt.start + k * share + late - (sat.boot_time + sat.uptime));
        idle = std::max(idle, 0);
        bool restart = k == passes / 2 && k > 0;
        idle_satellite(&sat, restart ? idle / 2 : idle);
        if (restart) {
            reboot_satellite(&sat);
            idle_satellite(&sat, idle - idle / 2);
        }
        drain_battery(&sat, opt.drain, idle);
        for (long long i = 0; i < beacons; i++) {
            send_beacon(out, &sat, rng, ch, t);
            drain_battery(&sat, opt.drain, BEACON_PERIOD_S);
        }
    }
    append(out, make_noise(rng, 4));
    fprintf(stderr,
            "make_capture: mission of %lld passes of %lld beacons; battery %.3f V at the end\n",
            passes, beacons, sat.v_bat);
    return out;
}

bool write_file(const std::string &path, const bytes &data) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        fprintf(stderr, "make_capture: cannot open %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    ok = fclose(f) == 0 && ok;
    if (!ok) {
        fprintf(stderr, "make_capture: cannot write %s: %s\n", path.c_str(), strerror(errno));
    }
    return ok;
}

}  // namespace

// The mixed capture of --size, written in blocks so that a large capture
// needs little memory; each block goes through the noisy channel on its own.
bool write_sized(const options &opt, std::mt19937 &rng, frame_channel *ch, std::mt19937 &channel,
                 tally *t) {
    FILE *f = fopen(opt.out.c_str(), "wb");
    if (f == nullptr) {
        fprintf(stderr, "make_capture: cannot open %s: %s\n", opt.out.c_str(), strerror(errno));
        return false;
    }
    long long written = 0;
    uint32_t index = 0;
    bytes block;
    while (written < opt.size) {
        block.clear();
        ch->base = written;
        while (block.size() < (1u << 20) &&
               written + static_cast<long long>(block.size()) < opt.size) {
            mixed_piece(rng, index++, block, ch, t);
        }
        send_through_channel(block, channel, opt.ber, ch);
        if (fwrite(block.data(), 1, block.size(), f) != block.size()) {
            fprintf(stderr, "make_capture: cannot write %s: %s\n", opt.out.c_str(),
                    strerror(errno));
            fclose(f);
            return false;
        }
        written += static_cast<long long>(block.size());
    }
    if (fclose(f) != 0) {
        fprintf(stderr, "make_capture: cannot write %s: %s\n", opt.out.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// The built capture as each --station receives it, through a noisy channel
// of its own; a summary line per station.
bool write_stations(const options &opt, const bytes &data, frame_channel *ch, const tally *t) {
    const std::vector<frame_span> good = ch->good_frames;
    for (const station &st : opt.stations) {
        bytes received = data;
        std::mt19937 noise(static_cast<uint32_t>(st.seed));
        ch->good_frames = good;
        ch->flipped = 0;
        ch->damaged = 0;
        send_through_channel(received, noise, st.ber, ch);
        if (!write_file(st.out, received)) {
            return false;
        }
        fprintf(stderr,
                "make_capture: station %s: %lld bits flipped; %lld of the %lld good frames "
                "damaged\n",
                st.out.c_str(), static_cast<long long>(ch->flipped), ch->damaged, t->good);
    }
    return true;
}

// A short pass, the frames of --frames, the mission of --start or the pass of --pass, built whole,
// then through the channel.
bool write_whole(const options &opt, std::mt19937 &rng, frame_channel *ch, std::mt19937 &channel,
                 tally *t) {
    bytes data = opt.frames > 0   ? frames_pass(opt, rng, ch, t)
                 : opt.start >= 0 ? mission(opt, rng, ch, t)
                 : opt.pass > 0   ? satellite_pass(opt, rng, ch, t)
                                  : short_pass(opt, rng, ch, t);
    if (!opt.stations.empty()) {
        return write_stations(opt, data, ch, t);
    }
    send_through_channel(data, channel, opt.ber, ch);
    return write_file(opt.out, data);
}

// Opens the --truth file, which must not be the capture itself.
bool open_truth(const options &opt, frame_channel *ch) {
    if (opt.truth.empty()) {
        return true;
    }
    if (opt.truth == opt.out) {
        fprintf(stderr, "make_capture: --truth %s is the capture itself\n", opt.truth.c_str());
        return false;
    }
    ch->truth = fopen(opt.truth.c_str(), "w");
    if (ch->truth == nullptr) {
        fprintf(stderr, "make_capture: cannot open %s: %s\n", opt.truth.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// Closes the --truth file; false when its lines did not all reach it.
bool close_truth(const options &opt, frame_channel *ch) {
    if (ch->truth != nullptr && fclose(ch->truth) != 0) {
        fprintf(stderr, "make_capture: cannot write %s: %s\n", opt.truth.c_str(), strerror(errno));
        return false;
    }
    return true;
}

int main(int argc, char **argv) {
    options opt;
    int parsed = parse_args(argc, argv, &opt);
    if (parsed != 0) {
        fputs(parsed < 0 ? usage_text : "", stdout);
        return parsed < 0 ? 0 : parsed;
    }
    std::mt19937 rng(static_cast<uint32_t>(opt.seed));
    // The channel's own streams: the capture of a seed stays the same whatever it flips.
    std::mt19937 channel(static_cast<uint32_t>(opt.seed) ^ 0x9E3779B9u);
    frame_channel ch;
    ch.flips = static_cast<int32_t>(opt.flips);
    ch.adjacent = opt.adjacent;
    ch.damage.seed(static_cast<uint32_t>(opt.seed) ^ 0x7F4A7C15u);
    tally t;
    if (!opt.stations.empty() && (opt.size > 0 || opt.flips > 0 || opt.ber > 0.0)) {
        fprintf(stderr, "make_capture: --station goes without --size, --flips and --ber\n%s",
                usage_text);
        return 2;
    }
    if (!open_truth(opt, &ch)) {
        return 1;
    }
    bool ok = opt.size == 0 ? write_whole(opt, rng, &ch, channel, &t)
                            : write_sized(opt, rng, &ch, channel, &t);
    if (!close_truth(opt, &ch) || !ok) {
        return 1;
    }
    fprintf(stderr,
            "make_capture: %s: %lld good frames (%lld beacons), %lld bad check sequence, "
            "%lld bad length, %lld unterminated\n",
            (opt.stations.empty() ? opt.out.c_str() : "every station"), t.good, t.beacons,
            t.bad_crc, t.bad_length, t.unterminated);
    if (opt.flips > 0 || opt.ber > 0.0) {
        fprintf(stderr,
                "make_capture: after the noise: %lld bits flipped; %lld of the %lld good frames "
                "damaged, %lld as sent\n",
                static_cast<long long>(ch.flipped), ch.damaged, t.good, t.good - ch.damaged);
    }
    return 0;
}
