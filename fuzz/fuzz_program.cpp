// The whole program's loop on an arbitrary capture: the input is the capture
// file, read through the driver's own ring of 2048 bytes, every frame found
// reported and every beacon logged to "beacon.txt" in a scratch directory.
// Standard output goes to /dev/null, so every report is still formatted.
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ax25.h"
#include "beacon.h"
#include "buffers.h"
#include "fuzz_check.h"
#include "main.h"

namespace {

// Opens the input as a read-only stream; an empty capture reads as /dev/null,
// since a memory stream of no bytes cannot be opened.
FILE *open_capture(const uint8_t *data, size_t size) {
    if (size == 0) {
        return fopen("/dev/null", "rb");
    }
    return fmemopen(const_cast<uint8_t *>(data), size, "rb");
}

// After a whole pass nothing that could be reported is left behind: one more
// finder call neither takes out a frame nor discards anything.
void check_drained(ring_buffer *rb) {
    auto frame = std::make_unique<uint8_t[]>(AX25_FRAME_BUFFER_SIZE);
    int32_t before = bytes_in_buffer(rb);
    int32_t len = 0;
    check_ax25_buffer(rb, frame.get(), &len);
    FUZZ_CHECK(len == 0);
    FUZZ_CHECK(bytes_in_buffer(rb) == before);
}

char scratch[] = "/tmp/beacon-fuzz-XXXXXX";

// The command line the fuzzer parses after the move into the scratch
// directory; it lives as long as the fuzzer.
std::vector<std::string> arg_text;
std::vector<char *> arg_ptrs;

// Options whose value is a path.
constexpr const char *PATH_OPTIONS[] = {"-artifact_prefix=", "-exact_artifact_path=", "-dict="};

// The path made absolute against dir; an absolute path stays as it is.
std::string anchored(const std::string &dir, const std::string &path) {
    return path.empty() || path[0] == '/' ? path : dir + "/" + path;
}

// One argument with its path, if it holds one, made absolute against dir:
// corpus directories and the path options.
std::string anchor_arg(const std::string &dir, const std::string &arg) {
    if (arg[0] != '-') {
        return anchored(dir, arg);
    }
    for (const char *option : PATH_OPTIONS) {
        size_t n = strlen(option);
        if (arg.compare(0, n, option) == 0) {
            return option + anchored(dir, arg.substr(n));
        }
    }
    return arg;
}

// The fuzzer runs inside the scratch directory, yet its corpus and the inputs
// it keeps after a finding stay where the command line says, relative to the
// directory it was started in; by default findings land in that directory.
void anchor_command_line(int *argc, char ***argv) {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        perror("getcwd");
        abort();
    }
    bool has_prefix = false;
    for (int i = 0; i < *argc; i++) {
        std::string arg = (*argv)[i];
        has_prefix = has_prefix || arg.compare(0, 17, "-artifact_prefix=") == 0;
        arg_text.push_back(i == 0 ? arg : anchor_arg(cwd, arg));
    }
    if (!has_prefix) {
        arg_text.push_back(std::string("-artifact_prefix=") + cwd + "/");
    }
    for (std::string &arg : arg_text) {
        arg_ptrs.push_back(arg.data());
    }
    arg_ptrs.push_back(nullptr);
    *argc = static_cast<int>(arg_text.size());
    *argv = arg_ptrs.data();
}

// The scratch directory goes when the fuzzer ends normally; after a finding
// it stays, with the beacon log of the input that caused it.
void remove_scratch() {
    remove("beacon.txt");
    rmdir(scratch);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
    anchor_command_line(argc, argv);
    if (mkdtemp(scratch) == nullptr || chdir(scratch) != 0) {
        perror("beacon fuzz scratch directory");
        abort();
    }
    atexit(remove_scratch);
    return freopen("/dev/null", "w", stdout) == nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    remove("beacon.txt");
    beaconCount = 0;
    FILE *capture = open_capture(data, size);
    FUZZ_CHECK(capture != nullptr);

    // The driver's ring, built as the driver builds it: record and storage apart.
    ring_buffer *rb = static_cast<ring_buffer *>(malloc(sizeof(ring_buffer)));
    uint8_t *storage = static_cast<uint8_t *>(malloc(CAPTURE_RING_SIZE));
    *rb = {CAPTURE_RING_SIZE, 0, 0, CAPTURE_RING_SIZE - 1, storage};

    FUZZ_CHECK(decode_capture(capture, rb) == 0);
    fclose(capture);
    check_drained(rb);
    FUZZ_CHECK(beaconCount >= 0 && beaconCount < 20);
    free(storage);
    free(rb);
    return 0;
}
