// make_fuzz_seeds DIR: writes the small seed corpus of each harness into
// DIR/<harness>/, every frame made with the link layer's own encoder.
#include <sys/stat.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "capture_builder.h"

namespace {

std::string root;

// Writes one corpus input; false when it cannot be written.
bool seed(const char *harness, const char *name, const bytes &data) {
    std::string dir = root + "/" + harness;
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + name;
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        perror(path.c_str());
        return false;
    }
    bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
    return fclose(f) == 0 && ok;
}

// The parts one after another, as they follow each other on the air.
bytes concat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A beacon, a short command and an empty and a full payload: the frames every
// harness starts from.
const bytes beacon = make_frame(make_beacon_payload(3), 96, 128, "Q9ZXW ");
const bytes command = make_frame(make_command_payload(0x1234, 24), 110, 130, "DL0GS ");
const bytes empty = make_frame({}, 0, 255, "G7ABC ");
const bytes full = make_frame(make_command_payload(0x5555, 296), 200, 1, "Q9ZXW ");
const bytes bad_crc = make_bad_crc_frame(make_beacon_payload(4), 90, 127, "Q9ZXW ");

// frame with the bits at the given frame bit positions flipped.
bytes flipped(bytes frame, std::initializer_list<int32_t> bits) {
    for (int32_t b : bits) {
        frame[static_cast<size_t>(b / 8)] ^= static_cast<uint8_t>(1u << (b % 8));
    }
    return frame;
}

// A frame whose closing flag lost a bit, so that it runs on over the 0x00
// behind it to the next flag.
bytes with_hidden_flag(const bytes &frame) {
    return concat({flipped(frame, {8 * static_cast<int32_t>(frame.size() - 1) + 4}), {0x00}});
}

// The frame finder's script for a byte stream: appends of the driver's
// 50-byte chunks, each followed by one finder call (the byte call), from ring
// index start.
bytes finder_script(const bytes &stream, uint16_t start, uint8_t call = 0x80) {
    bytes out{static_cast<uint8_t>(start), static_cast<uint8_t>(start >> 8)};
    for (size_t at = 0; at < stream.size(); at += 50) {
        size_t n = stream.size() - at < 50 ? stream.size() - at : 50;
        out.push_back(static_cast<uint8_t>(n - 1));
        out.insert(out.end(), stream.begin() + static_cast<long>(at),
                   stream.begin() + static_cast<long>(at + n));
        out.push_back(call);
    }
    return out;
}

// The round trip's input: RSSI, HFERR, six callsign characters, payload.
bytes roundtrip_input(uint8_t rssi, uint8_t hferr, const char *callsign, const bytes &payload) {
    bytes out{rssi, hferr};
    out.insert(out.end(), callsign, callsign + 6);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Single frames for the decoder: good, bad check sequence, too long, smallest;
// a short one with a bad check sequence that the plain repair search also
// takes; one that ran on past its closing flag, which a flipped bit hid.
bool decode_seeds(std::mt19937 &rng) {
    return seed("fuzz_decode_ax25", "beacon", beacon) &&
           seed("fuzz_decode_ax25", "command", command) &&
           seed("fuzz_decode_ax25", "empty", empty) && seed("fuzz_decode_ax25", "full", full) &&
           seed("fuzz_decode_ax25", "bad_crc", bad_crc) &&
           seed("fuzz_decode_ax25", "short_bad_crc",
                make_bad_crc_frame(make_command_payload(0x0F1F, 20), 31, 248, "DL0GS ")) &&
           seed("fuzz_decode_ax25", "overlong", make_overlong_frame(rng, 400)) &&
           seed("fuzz_decode_ax25", "smallest", {0x7E, 0xAA, 0x92, 0x7E}) &&
           seed("fuzz_decode_ax25", "hidden_flag", concat({with_hidden_flag(command), {0x7E}}));
}

// Payloads of the lengths that matter: a beacon, a short command, 0 and 296.
bool roundtrip_seeds() {
    return seed("fuzz_roundtrip", "beacon",
                roundtrip_input(96, 128, "Q9ZXW ", make_beacon_payload(3))) &&
           seed("fuzz_roundtrip", "command",
                roundtrip_input(110, 130, "DL0GS ", make_command_payload(0x1234, 24))) &&
           seed("fuzz_roundtrip", "empty", roundtrip_input(0, 255, "G7ABC ", {})) &&
           seed("fuzz_roundtrip", "full",
                roundtrip_input(200, 1, "Q9ZXW ", make_command_payload(0x5555, 296)));
}

// Streams in driver-sized chunks: noise between frames, back-to-back frames
// across the ring's wrap, idle and shared flags, an unterminated run.
bool finder_seeds(std::mt19937 &rng) {
    bytes unterminated = command;
    unterminated.pop_back();
    return seed("fuzz_frame_finder", "noise_frames",
                finder_script(concat({make_noise(rng, 7), beacon, make_noise(rng, 3), command}),
                              0)) &&
           seed("fuzz_frame_finder", "back_to_back_wrapping",
                finder_script(concat({empty, empty, command, empty, bad_crc}), 2040)) &&
           seed("fuzz_frame_finder", "idle_flags_shared_flag",
                finder_script(
                    concat({{0x7E, 0x7E}, command, bytes(empty.begin() + 1, empty.end())}), 100)) &&
           seed("fuzz_frame_finder", "unterminated",
                finder_script(concat({unterminated, make_noise(rng, 1100), command}), 7));
}

// The follow harness's input: the options byte, then the stream in pieces
// that end at cuts (ascending) and at the stream's end, none longer than 256.
bytes follow_script(uint8_t options, const bytes &stream, std::vector<size_t> cuts) {
    bytes out{options};
    cuts.push_back(stream.size());
    size_t at = 0;
    for (size_t cut : cuts) {
        while (at < cut) {
            size_t n = cut - at < 256 ? cut - at : 256;
            out.push_back(static_cast<uint8_t>(n - 1));
            out.insert(out.end(), stream.begin() + static_cast<long>(at),
                       stream.begin() + static_cast<long>(at + n));
            at += n;
        }
    }
    return out;
}

// The offsets right behind every flag of a stream.
std::vector<size_t> behind_flags(const bytes &stream) {
    std::vector<size_t> cuts;
    for (size_t k = 0; k + 1 < stream.size(); k++) {
        if (stream[k] == 0x7E) {
            cuts.push_back(k + 1);
        }
    }
    return cuts;
}

// Captures cut behind their flags: frames whose check fails sharing their
// closing flags with the next ones, and frames behind a flipped bit in a start
// pattern or closing flag, for each command; a pass of beacons in random
// pieces, as telemetry CSV; an unterminated run as KISS.
bool follow_seeds(std::mt19937 &rng) {
    const bytes two_flips = flipped(command, {200, 230});
    const bytes shared =
        concat({two_flips, bytes(two_flips.begin() + 1, two_flips.end()),
                bytes(beacon.begin() + 1, beacon.end()), bytes(empty.begin() + 1, empty.end())});
    const bytes flipped_flags = concat({flipped(empty, {2}),
                                        {0x00},
                                        flipped(command, {17}),
                                        {0x00},
                                        with_hidden_flag(empty),
                                        beacon,
                                        {0x00}});
    const bytes pass = concat({make_noise(rng, 5), beacon, make_noise(rng, 2), bad_crc, command,
                               make_frame(make_beacon_payload(6), 99, 128, "Q9ZXW ")});
    std::vector<size_t> random_cuts;
    for (size_t at = 17; at < pass.size(); at += 1 + rng() % 120) {
        random_cuts.push_back(at);
    }
    bytes unterminated = command;
    unterminated.pop_back();
    return seed("fuzz_follow", "shared_flags", follow_script(0, shared, behind_flags(shared))) &&
           seed("fuzz_follow", "flipped_flags_telemetry",
                follow_script(1, flipped_flags, behind_flags(flipped_flags))) &&
           seed("fuzz_follow", "flipped_flags_kiss",
                follow_script(2, flipped_flags, behind_flags(flipped_flags))) &&
           seed("fuzz_follow", "pass_telemetry_csv", follow_script(5, pass, random_cuts)) &&
           seed("fuzz_follow", "unterminated_kiss",
                follow_script(2, concat({unterminated, make_noise(rng, 1100), command}), {300}));
}

// Small captures: a short pass, an unterminated run before a beacon, and
// short frames back to back, more than one per chunk.
bool program_seeds(std::mt19937 &rng) {
    bytes unterminated = command;
    unterminated.pop_back();
    return seed("fuzz_program", "short_pass",
                concat({make_noise(rng, 7), beacon, command, make_noise(rng, 4), bad_crc,
                        make_frame(make_beacon_payload(5), 97, 128, "Q9ZXW ")})) &&
           seed("fuzz_program", "unterminated_then_beacon",
                concat({unterminated, make_noise(rng, 1100), beacon})) &&
           seed("fuzz_program", "back_to_back_short",
                concat({empty, empty, empty, empty, empty, empty, command, empty, empty}));
}

// The combine harness's input with copies given as flips: the options byte,
// per copy its flipped frame bits (behind the opening flag), then the frame.
bytes flips_input(uint8_t options, const std::vector<std::vector<int32_t>> &flips,
                  const bytes &frame) {
    bytes out{options};
    for (const std::vector<int32_t> &f : flips) {
        out.push_back(static_cast<uint8_t>(f.size()));
        for (int32_t w : f) {
            out.push_back(static_cast<uint8_t>(w - 8));
            out.push_back(static_cast<uint8_t>((w - 8) >> 8));
        }
    }
    return concat({out, frame});
}

// The combine harness's input with copies given whole: the options byte and
// the copies one after another, as stations received them.
bytes stations_input(uint8_t options, std::mt19937 &rng, const std::vector<bytes> &sent,
                     int32_t errors) {
    bytes out{options};
    for (bytes frame : sent) {
        flip_frame_bits(frame, rng, errors, false);
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

// Two beacons of one pass ten seconds apart with frames of one length.
std::vector<bytes> consecutive_beacons(std::mt19937 &rng) {
    satellite sat = make_satellite(rng);
    bytes before = make_frame(make_satellite_beacon(&sat, rng), 0x80, 0x40, "Q9ZXW ");
    for (;;) {
        advance_satellite(&sat, rng, 10);
        bytes after = make_frame(make_satellite_beacon(&sat, rng), 0x80, 0x40, "Q9ZXW ");
        if (after.size() == before.size()) {
            return {before, after};
        }
        before = after;
    }
}

// Copies of one beacon of a pass as two, three and four stations heard it,
// with and without the pass, given whole and as flips; copies of two
// consecutive beacons, which must not merge.
bool combine_seeds(std::mt19937 &rng) {
    satellite sat = make_satellite(rng);
    const bytes sent = make_frame(make_satellite_beacon(&sat, rng), 0x80, 0x40, "Q9ZXW ");
    const bytes cmd = make_frame(make_command_payload(0x1234, 40), 110, 130, "DL0GS ");
    return seed("fuzz_combine", "two_stations", stations_input(0x00, rng, {sent, sent}, 3)) &&
           seed("fuzz_combine", "three_stations_pass",
                stations_input(0x05, rng, {sent, sent, sent}, 4)) &&
           seed("fuzz_combine", "four_stations_command",
                stations_input(0x02, rng, {cmd, cmd, cmd, cmd}, 2)) &&
           seed("fuzz_combine", "two_beacons",
                stations_input(0x00, rng, consecutive_beacons(rng), 2)) &&
           seed("fuzz_combine", "flips_two_apart",
                flips_input(0x08, {{300, 911}, {450, 1200, 1201}}, sent)) &&
           seed("fuzz_combine", "flips_three_one_shared",
                flips_input(0x09, {{300, 640}, {300, 1500}, {900}}, sent)) &&
           seed("fuzz_combine", "flips_two_pass",
                flips_input(0x0C, {{30, 100}, {8 * static_cast<int32_t>(sent.size()) - 20}}, sent));
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_fuzz_seeds DIR\n");
        return 2;
    }
    root = argv[1];
    mkdir(root.c_str(), 0755);
    std::mt19937 rng(1);
    bool ok = decode_seeds(rng) && roundtrip_seeds() && finder_seeds(rng) && program_seeds(rng) &&
              follow_seeds(rng) && combine_seeds(rng);
    return ok ? 0 : 1;
}
