// make_capture: writes a capture file the way the ground modem would, with the
// link layer's own encoder. By default a short pass: stray bytes, a handful of
// beacons, one command frame and one frame with a bad check sequence. With
// --size, a mixed capture of about that many bytes for stress and timing runs.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "beacon.h"
#include "capture_builder.h"

namespace {

const char *const usage_text =
    "usage: make_capture [-o FILE] [-n BEACONS] [--seed N] [--size BYTES]\n"
    "\n"
    "Writes a downlink capture of AX.25 UI frames, flagged and bit-stuffed.\n"
    "  -o FILE        output file (default raw_beacon_data.bin)\n"
    "  -n BEACONS     beacons in a short pass (default 5)\n"
    "  --seed N       seed for noise and frame mix (default 1)\n"
    "  --size BYTES   instead of a short pass, a mixed capture of at least BYTES\n"
    "                 (suffixes K, M): beacons, command frames, bad check sequences,\n"
    "                 over-long and unterminated runs, back-to-back frames, noise\n"
    "  --help         this text\n"
    "A summary of what was written goes to standard error.\n";

struct options {
    std::string out = "raw_beacon_data.bin";
    long beacons = 5;
    unsigned long seed = 1;
    long long size = 0;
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
        } else {
            fprintf(stderr, "make_capture: bad option %s %s\n%s", a.c_str(), value, usage_text);
            return 2;
        }
    }
    return 0;
}

void append(bytes &out, const bytes &b) {
    out.insert(out.end(), b.begin(), b.end());
}

const char *const callsigns[] = {"Q9ZXW ", "Q9ZXW ", "DL0GS ", "G7ABC "};

// The default pass: stray bytes, the beacons, a command frame and a bad frame.
bytes short_pass(const options &opt, std::mt19937 &rng, tally *t) {
    bytes out;
    append(out, make_noise(rng, 7));
    for (long i = 0; i < opt.beacons; i++) {
        append(out, make_frame(make_beacon_payload(static_cast<uint32_t>(i)),
                               static_cast<uint8_t>(96 + i), 128, "Q9ZXW "));
        t->good++, t->beacons++;
        if (i == 1) {
            append(out, make_frame(make_command_payload(0x1234, 24), 110, 130, "DL0GS "));
            t->good++;
        }
        if (i == 2) {
            append(out, make_bad_crc_frame(make_beacon_payload(100), 90, 127, "Q9ZXW "));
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
void mixed_piece(std::mt19937 &rng, uint32_t index, bytes &out, tally *t) {
    const char *callsign = callsigns[rng() % 4];
    uint8_t rssi = static_cast<uint8_t>(rng());
    uint8_t hferr = static_cast<uint8_t>(rng());
    uint32_t kind = rng() % 100;
    if (kind < 30) {
        append(out, make_frame(make_beacon_payload(index), rssi, hferr, callsign));
        t->good++, t->beacons++;
    } else if (kind < 68) {
        int32_t n = static_cast<int32_t>(rng() % 297);
        append(out,
               make_frame(make_command_payload(non_beacon_id(rng()), n), rssi, hferr, callsign));
        t->good++;
    } else if (kind < 75) {
        append(out, make_bad_crc_frame(make_beacon_payload(index), rssi, hferr, callsign));
        t->bad_crc++;
    } else if (kind < 80) {
        append(out, make_overlong_frame(rng, 317 + static_cast<int32_t>(rng() % 200)));
        t->bad_length++;
    } else if (kind < 83) {
        bytes f = make_frame(make_command_payload(0x4242, 40), rssi, hferr, callsign);
        f.pop_back();  // the closing flag is lost
        append(out, f);
        append(out, make_noise(rng, 2100));
        t->unterminated++;
    } else {
        append(out, make_noise(rng, 1 + static_cast<int32_t>(rng() % 120)));
    }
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

int main(int argc, char **argv) {
    options opt;
    int parsed = parse_args(argc, argv, &opt);
    if (parsed != 0) {
        fputs(parsed < 0 ? usage_text : "", stdout);
        return parsed < 0 ? 0 : parsed;
    }
    std::mt19937 rng(static_cast<uint32_t>(opt.seed));
    tally t;
    if (opt.size == 0) {
        if (!write_file(opt.out, short_pass(opt, rng, &t))) {
            return 1;
        }
    } else {
        // Written in blocks so that a large capture needs little memory.
        FILE *f = fopen(opt.out.c_str(), "wb");
        if (f == nullptr) {
            fprintf(stderr, "make_capture: cannot open %s: %s\n", opt.out.c_str(), strerror(errno));
            return 1;
        }
        long long written = 0;
        uint32_t index = 0;
        bytes block;
        while (written < opt.size) {
            block.clear();
            while (block.size() < (1u << 20) &&
                   written + static_cast<long long>(block.size()) < opt.size) {
                mixed_piece(rng, index++, block, &t);
            }
            if (fwrite(block.data(), 1, block.size(), f) != block.size()) {
                fprintf(stderr, "make_capture: cannot write %s: %s\n", opt.out.c_str(),
                        strerror(errno));
                fclose(f);
                return 1;
            }
            written += static_cast<long long>(block.size());
        }
        if (fclose(f) != 0) {
            fprintf(stderr, "make_capture: cannot write %s: %s\n", opt.out.c_str(),
                    strerror(errno));
            return 1;
        }
    }
    fprintf(stderr,
            "make_capture: %s: %lld good frames (%lld beacons), %lld bad check sequence, "
            "%lld bad length, %lld unterminated\n",
            opt.out.c_str(), t.good, t.beacons, t.bad_crc, t.bad_length, t.unterminated);
    return 0;
}
