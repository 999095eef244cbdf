// beacon_tool archive and the commands that read the archive back; see archive.h.
#include "archive/archive.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "archive/archive_combine.h"
#include "archive/archive_files.h"
#include "archive/sha256.h"
#include "ax25.h"
#include "plot/sheet.h"
#include "reader/capture_reader.h"

namespace {

constexpr char DEFAULT_ARCHIVE[] = "archive.sqlite";
// The capture's bytes are hashed in blocks of this size before decoding.
constexpr size_t HASH_BLOCK = 1 << 20;
// A follower commits at most this often.
constexpr int64_t FOLLOW_COMMIT_MS = 1000;

// Reports a failure of the archive, with the store's reason.
int32_t archive_failed(const char *db, archive_store *store) {
    fprintf(stderr, "beacon_tool: %s: %s\n", db, store_error(store));
    return EXIT_RUNTIME;
}

// The lower-case hex of a finished digest.
void hex_digest(char *dst, const uint8_t *digest, unsigned n) {
    for (unsigned i = 0; i < n; i++) {
        snprintf(dst + 2 * i, 3, "%02x", digest[i]);
    }
    dst[2 * n] = '\0';
}

// The hex digest of what ctx has hashed so far; ctx keeps going.
bool digest_so_far(EVP_MD_CTX *ctx, char *hex) {
    EVP_MD_CTX *copy = EVP_MD_CTX_new();
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    bool ok = copy != nullptr && EVP_MD_CTX_copy_ex(copy, ctx) == 1 &&
              EVP_DigestFinal_ex(copy, digest, &n) == 1;
    EVP_MD_CTX_free(copy);
    if (ok) {
        hex_digest(hex, digest, n);
    }
    return ok;
}

// The stored captures of a name and station that a capture may continue:
// the newest ones.
constexpr int32_t MAX_CANDIDATES = 64;

// A capture file's bytes as they stand: their size and SHA-256 when it was
// hashed whole (otherwise size counts the bytes hashed and all is empty),
// and the SHA-256 of its first bytes at each candidate's size (empty when
// the file is shorter).
struct file_hashes {
    int64_t size;
    bool whole;
    char all[SHA256_HEX_SIZE];
    char prefix[MAX_CANDIDATES][SHA256_HEX_SIZE];
};

// The next candidate size after what has been hashed, or -1.
int64_t next_prefix(const capture_row *candidates, int32_t n, int64_t hashed) {
    int64_t next = -1;
    for (int32_t i = 0; i < n; i++) {
        if (candidates[i].size > hashed && (next < 0 || candidates[i].size < next)) {
            next = candidates[i].size;
        }
    }
    return next;
}

// Hashes a regular file from its start without moving its position, in one
// read, with the digest of its start at each candidate's size, with sha256
// from sha256_fetch; to its end when whole is asked for, otherwise only as
// far as the largest candidate. The decoding hashes the bytes it reads, so a
// capture that cannot be archived already is hashed once, while decoded.
bool hash_file(int fd, const capture_row *candidates, int32_t n, bool whole, const EVP_MD *sha256,
               file_hashes *h) {
    std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[HASH_BLOCK]);
    *h = {};
    if (block == nullptr) {
        errno = ENOMEM;
        return false;
    }
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    bool ok = sha256_start(ctx, sha256);
    for (;;) {
        for (int32_t i = 0; i < n && ok; i++) {
            if (candidates[i].size == h->size) {
                ok = digest_so_far(ctx, h->prefix[i]);
            }
        }
        size_t want = HASH_BLOCK;
        int64_t prefix_size = next_prefix(candidates, n, h->size);
        if (!whole && prefix_size < 0) {
            break;
        }
        if (prefix_size > 0 && prefix_size - h->size < static_cast<int64_t>(want)) {
            want = static_cast<size_t>(prefix_size - h->size);
        }
        ssize_t n = ok ? pread(fd, block.get(), want, h->size) : -1;
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            h->whole = ok && n == 0 && whole;
            ok = ok && n == 0 && (!whole || digest_so_far(ctx, h->all));
            break;
        }
        ok = EVP_DigestUpdate(ctx, block.get(), static_cast<size_t>(n)) == 1;
        h->size += n;
    }
    EVP_MD_CTX_free(ctx);
    return ok;
}

// The size of an open regular file now, or -1 when it cannot be told.
int64_t file_size(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Counts one frame in what this run added; the capture's own figures are
// its summary's, which the reader keeps.
void count_frame(archive_run *run, const found_frame *f, const reception_outcome *o) {
    if (!o->added) {
        return;
    }
    run->added++;
    run->beacons += o->has_frame && holds_telemetry(f);
    run->passed += o->has_frame;
}

// Stores the capture's row as the bytes read so far describe it.
int32_t put_row(archive_run *run) {
    capture_row *row = &run->row;
    row->size = run->hashed;
    row->summary.bytes = run->hashed;
    if (!digest_so_far(run->hash, row->sha256)) {
        fprintf(stderr, "beacon_tool: SHA-256 failed\n");
        run->failed = true;
        return -1;
    }
    return store_put_capture(run->store, row);
}

// Says what one capture added: its frames, those that passed their check
// (repaired ones included: each is either new content or content stored
// already) and those that failed it; and the frames its group of captures
// gives combined, when there are any.
void report(const archive_run *run) {
    long long passed = run->passed;
    char combined[64] = "";
    if (run->combined > 0) {
        snprintf(combined, sizeof combined, "; %lld combined with other stations' copies",
                 static_cast<long long>(run->combined));
    }
    fprintf(stderr,
            "beacon_tool: %s: %lld frames: %lld ok, %lld failed; %lld new, %lld already stored%s\n",
            run->row.name, static_cast<long long>(run->added), passed,
            static_cast<long long>(run->added) - passed, static_cast<long long>(run->new_frames),
            passed - static_cast<long long>(run->new_frames), combined);
}

// A new capture's row, so that its receptions have one to refer to; its
// figures are written when the capture is finished.
int32_t start_new_capture(archive_run *run) {
    run->row.id = 0;
    run->known_size = 0;
    return put_row(run);
}

// Begins a write transaction, waiting for another run's to end.
int32_t begin_transaction(archive_run *run) {
    if (store_begin(run->store) != STORE_OK) {
        return STORE_FAILED;
    }
    run->in_transaction = true;
    return STORE_OK;
}

// Opens a transaction when none is open (a follower holds none while it
// waits for bytes), with the row of a capture begun since the last commit.
int32_t begin_storing(archive_run *run) {
    if (run->in_transaction) {
        return STORE_OK;
    }
    if (begin_transaction(run) != STORE_OK) {
        return STORE_FAILED;
    }
    return run->row.id == 0 ? put_row(run) : STORE_OK;
}

// Commits what was stored, the capture's row brought up to date, and counts
// the new frame contents it brought.
int32_t commit_stored(archive_run *run) {
    int64_t new_frames = 0;
    if (begin_storing(run) != STORE_OK || store_flush(run->store, &new_frames) != STORE_OK ||
        put_row(run) != STORE_OK || store_commit(run->store) != STORE_OK) {
        return STORE_FAILED;
    }
    run->new_frames += new_frames;
    run->in_transaction = false;
    run->committed_ms = monotonic_ms();
    run->committed_bytes = run->hashed;
    return STORE_OK;
}

// True when something was stored or read since the last commit.
bool uncommitted(const archive_run *run) {
    return run->in_transaction || run->hashed != run->committed_bytes;
}

// Resets what the run counts for the next capture under the same name.
void reset_run(archive_run *run) {
    capture_row fresh = {};
    fresh.name = run->row.name;
    fresh.station = run->row.station;
    run->row = fresh;
    summary_begin(&run->row.summary);
    run->known_size = 0;
    run->added = run->new_frames = run->beacons = run->passed = run->combined = 0;
    run->hashed = 0;
    run->committed_bytes = 0;
    sha256_start(run->hash, run->sha256);
}

// The largest of the candidates whose bytes begin the file: the stored
// capture it continues, or -1.
int32_t grown_from(const capture_row *candidates, int32_t n, const file_hashes *h) {
    int32_t best = -1;
    for (int32_t i = 0; i < n; i++) {
        bool begins =
            candidates[i].size <= h->size && strcmp(candidates[i].sha256, h->prefix[i]) == 0;
        if (begins && (best < 0 || candidates[i].size > candidates[best].size)) {
            best = i;
        }
    }
    return best;
}

// Settles which stored capture, if any, this one continues: the same bytes
// (archived already, under any name and at any station: two stations never
// record the same bytes), or whichever capture of the same name and station
// has bytes that begin these. The same bytes of this station archived
// without --repair are decoded again when repair is asked for, to add what
// the repair gives. Only a regular file can be hashed before it is decoded.
// Returns 1 when the capture is archived already and nothing is to be done,
// 0 to decode it, -1 on failure.
int32_t identify_capture(archive_run *run, int fd, bool repair) {
    // Both are large: the candidates hold their summaries, the hashes one
    // digest per candidate.
    std::unique_ptr<capture_row[]> candidates(new (std::nothrow) capture_row[MAX_CANDIDATES]);
    std::unique_ptr<file_hashes> hashes(new (std::nothrow) file_hashes);
    if (candidates == nullptr || hashes == nullptr) {
        fprintf(stderr, "beacon_tool: %s: %s\n", run->row.name, strerror(ENOMEM));
        return -1;
    }
    const file_hashes &h = *hashes;
    int32_t n = 0;
    if (store_captures_by_name(run->store, run->row.name, run->row.station, candidates.get(),
                               MAX_CANDIDATES, &n) != STORE_OK) {
        return -1;
    }
    bool may_be_archived = false;
    if (store_holds_capture_of_size(run->store, file_size(fd), &may_be_archived) != STORE_OK) {
        return -1;
    }
    if (!hash_file(fd, candidates.get(), n, may_be_archived, run->sha256, hashes.get())) {
        fprintf(stderr, "beacon_tool: %s: %s\n", run->row.name, strerror(errno));
        return -1;
    }
    stored_capture *same = &run->known;
    *same = {};
    if (h.whole && store_find_capture_by_hash(run->store, h.all, h.size, same) != STORE_OK) {
        return -1;
    }
    bool this_station = same->id > 0 && strcmp(same->station, run->row.station) == 0;
    bool lacks_repair = false;
    if (this_station && repair &&
        store_lacks_repair(run->store, same->id, &lacks_repair) != STORE_OK) {
        return -1;
    }
    if (same->id > 0 && !((run->follow || lacks_repair) && this_station)) {
        return 1;
    }
    int32_t grown = grown_from(candidates.get(), n, &h);
    if (same->id > 0) {
        run->row.id = same->id;
        run->known_size = h.size;
    } else if (grown >= 0) {
        run->row.id = candidates[grown].id;
        run->known_size = candidates[grown].size;
    }
    return 0;
}

// After a new capture was decoded: true when the archive holds these very
// bytes already under another row (a capture from standard input, or one
// that changed while it was hashed); run->known names it.
bool archived_elsewhere(archive_run *run) {
    char hex[SHA256_HEX_SIZE];
    return digest_so_far(run->hash, hex) &&
           store_find_capture_by_hash(run->store, hex, run->hashed, &run->known) == STORE_OK &&
           run->known.id > 0 && run->known.id != run->row.id;
}

// Combines the capture's failed receptions with the other stations' copies,
// within its transaction (opened when a follower holds none), unless
// --no-combine. Returns STORE_OK or the store's failure.
int32_t combine_stored(archive_run *run) {
    if (!run->combine) {
        return STORE_OK;
    }
    if (begin_storing(run) != STORE_OK) {
        return STORE_FAILED;
    }
    return combine_in_archive(run->store, run->row.id, &run->combined);
}

// Ends the capture's transaction: its failed receptions combined with the
// other stations' copies, its row brought up to date and committed; or
// nothing at all when these bytes were archived already.
int32_t finish_capture(archive_run *run, bool was_new, bool *already) {
    *already = was_new && archived_elsewhere(run);
    if (*already) {
        store_rollback(run->store);
        return 0;
    }
    if (combine_stored(run) != STORE_OK) {
        return -1;
    }
    return commit_stored(run) != STORE_OK ? -1 : 0;
}

// Archives one decoded frame; raw is the frame as the finder received it.
// Returns 0, or -1 when the archive failed.
int32_t archive_frame(archive_run *run, const found_frame *f, const uint8_t *raw,
                      int32_t raw_length) {
    bool may_be_stored = run->row.id > 0 && f->offset < run->known_size;
    reception_outcome o;
    if (begin_storing(run) != STORE_OK ||
        store_add_reception(run->store, run->row.id, f, raw, raw_length, may_be_stored, &o) !=
            STORE_OK) {
        run->failed = true;
        return -1;
    }
    count_frame(run, f, &o);
    return 0;
}

// The bytes just read from the capture, for its hash.
void archive_bytes(archive_run *run, const uint8_t *bytes, int64_t n) {
    EVP_DigestUpdate(run->hash, bytes, static_cast<size_t>(n));
    run->hashed += n;
}

// Following, what was read and stored is committed once a second while the
// capture is read through; a read that caught up with the capture leaves
// the commit to the wait that follows. Returns 0 or -1.
int32_t archive_progress(archive_run *run, bool caught_up) {
    if (!run->follow || caught_up || !uncommitted(run) ||
        monotonic_ms() - run->committed_ms < FOLLOW_COMMIT_MS) {
        return 0;
    }
    if (commit_stored(run) != STORE_OK) {
        run->failed = true;
        return -1;
    }
    return 0;
}

// A follower about to wait for bytes commits what it holds, so that no
// transaction stays open while it waits, and then rests for the commit
// interval (a stop cuts it short), so that a capture that grows by a little
// at a time is committed at most once a second, too. Nothing new, nothing
// committed. Returns 0 or -1.
int32_t archive_waiting(archive_run *run) {
    if (!uncommitted(run)) {
        return 0;
    }
    if (commit_stored(run) != STORE_OK) {
        run->failed = true;
        return -1;
    }
    pause_ms(FOLLOW_COMMIT_MS);
    return 0;
}

// In follow mode, a new file stands under the capture's name, or the file
// was written anew: the old capture is finished and the new one starts as a
// capture of its own, its row stored with its first transaction.
// Returns 0 or -1.
int32_t archive_rotated(archive_run *run) {
    if (combine_stored(run) != STORE_OK || commit_stored(run) != STORE_OK) {
        run->failed = true;
        return -1;
    }
    report(run);
    reset_run(run);
    return 0;
}

// The run as the finder received it: the frame as delivered with the bit
// that the repair flipped flipped back, over all received_length bytes
// (behind a cut frame the run stayed as received).
const uint8_t *received_run(uint8_t *copy, const capture_frame *frame, const found_frame *f) {
    if (f->verdict != frame_verdict::repaired) {
        return frame->bytes;
    }
    int32_t bit = f->repaired_bits[0];
    std::memcpy(copy, frame->bytes, static_cast<size_t>(frame->received_length));
    copy[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    return copy;
}

// The capture's figures count every frame; the archive keeps each reception.
int32_t archive_on_frame(void *self, const capture_frame *frame) {
    auto *run = static_cast<archive_run *>(self);
    const found_frame *f = decoded_frame(frame, &run->found);
    summary_add_frame(&run->row.summary, f);
    uint8_t copy[AX25_FRAME_BUFFER_SIZE];
    const uint8_t *received = received_run(copy, frame, f);
    return archive_frame(run, f, received, frame->received_length) != 0 ? EXIT_RUNTIME : 0;
}

// The bytes read go into the capture's hash, and in follow mode what was
// added is committed now and then.
int32_t archive_on_progress(void *self, const capture_progress *progress) {
    auto *run = static_cast<archive_run *>(self);
    summary_add_discarded(&run->row.summary, progress->discarded);
    archive_bytes(run, progress->bytes, progress->size);
    return archive_progress(run, caught_up(progress)) != 0 ? EXIT_RUNTIME : 0;
}

// A followed capture that has nothing more for now has all it brought committed.
int32_t archive_on_idle(void *self, capture_idle why) {
    auto *run = static_cast<archive_run *>(self);
    return why == capture_idle::waiting && archive_waiting(run) != 0 ? EXIT_RUNTIME : 0;
}

// The archive goes on with the new file as a capture of its own.
int32_t archive_on_rotate(void *self) {
    return archive_rotated(static_cast<archive_run *>(self)) != 0 ? EXIT_RUNTIME : 0;
}

// The archive's failure is said once the read has ended; the capture's
// transaction is settled by its caller.
int32_t archive_on_finish(void *self, const capture_state *, int32_t status) {
    auto *run = static_cast<archive_run *>(self);
    if (run->failed) {
        archive_failed(run->db, run->store);
    }
    return status;
}

constexpr frame_consumer_ops ARCHIVE_OPS = {
    .on_frame = archive_on_frame,
    .on_progress = archive_on_progress,
    .on_idle = archive_on_idle,
    .on_rotate = archive_on_rotate,
    .finish = archive_on_finish,
};

// Opens a capture as the other commands do: standard input for "-", and in
// follow mode a capture that does not exist yet is waited for.
int open_for_archive(const char *name, bool follow) {
    int fd = open_capture(name);
    if (fd < 0 && errno == ENOENT && follow && strcmp(name, "-") != 0) {
        fd = await_capture(name);
    }
    return fd;
}

// Decodes the open capture into the archive within the run's transaction.
int32_t decode_into(archive_run *run, capture_reader *reader) {
    const frame_consumer consumer = {.ops = &ARCHIVE_OPS, .self = run};
    ring_buffer *rb = create_ring_buffer(RING_SIZE);
    if (rb == nullptr) {
        fprintf(stderr, "beacon_tool: out of memory\n");
        return EXIT_RUNTIME;
    }
    int32_t status = run_capture(reader, rb, &consumer);
    destroy_ring_buffer(rb);
    return status;
}

// Archives one capture in one transaction. Returns the exit status.
int32_t archive_capture(archive_store *store, const char *name, const tool_options *opt,
                        const char *station, const char *db) {
    bool from_stdin = strcmp(name, "-") == 0;
    int fd = open_for_archive(name, opt->follow);
    if (fd < 0) {
        return errno == 0 ? EXIT_OK : runtime_error(from_stdin ? STDIN_NAME : name, errno);
    }
    // With --repair, repaired beacons are checked against the capture's pass.
    capture_reader reader = {.cap = {}, .repair = opt->repair, .pass = {}, .scratch = {}};
    capture_state &cap = reader.cap;
    begin_capture(&cap, fd, from_stdin ? STDIN_NAME : name, from_stdin ? nullptr : name,
                  opt->follow);
    archive_run run = {
        .store = store,
        .db = db,
        .row = {.id = 0, .name = name, .station = station, .sha256 = {}, .size = 0, .summary = {}},
        .known_size = 0,
        .sha256 = sha256_fetch(),
        .hash = EVP_MD_CTX_new(),
        .hashed = 0,
        .follow = cap.follow,
        .in_transaction = false,
        .committed_ms = monotonic_ms(),
        .committed_bytes = 0,
        .added = 0,
        .new_frames = 0,
        .beacons = 0,
        .passed = 0,
        .failed = false,
        .found = {},
        .known = {},
        .combine = !opt->no_combine,
        .combined = 0};
    summary_begin(&run.row.summary);
    int32_t status = EXIT_RUNTIME;
    int32_t known = 0;
    bool already = false;
    if (!sha256_start(run.hash, run.sha256)) {
        fprintf(stderr, "beacon_tool: SHA-256 is not available\n");
    } else if (begin_transaction(&run) != STORE_OK) {
        archive_failed(db, store);
    } else if (cap.start >= 0 && (known = identify_capture(&run, fd, opt->repair)) != 0) {
        store_rollback(store);
        if (known < 0 && store_error(store)[0] != '\0') {
            archive_failed(db, store);
        }
        already = known > 0;
        status = known > 0 ? EXIT_OK : EXIT_RUNTIME;
    } else {
        bool was_new = run.row.id == 0;
        if (was_new && start_new_capture(&run) != STORE_OK) {
            archive_failed(db, store);
        } else if ((status = decode_into(&run, &reader)) == EXIT_OK &&
                   finish_capture(&run, was_new, &already) != 0) {
            status = archive_failed(db, store);
        }
        if (status != EXIT_OK) {
            store_rollback(store);
        }
    }
    if (already) {
        fprintf(stderr, "beacon_tool: %s: archived already as %s of station %s, nothing added\n",
                name, run.known.name, run.known.station);
    } else if (status == EXIT_OK) {
        report(&run);
    }
    EVP_MD_CTX_free(run.hash);
    EVP_MD_free(run.sha256);
    end_capture(&cap);
    return status;
}

// Refuses a capture that is the archive or a file SQLite keeps beside it:
// SQLite would write into, cut or delete the only record of a pass. Checked
// before SQLite opens anything. Returns KEEP_GOING, or the usage status.
int32_t refuse_capture_as_archive(const tool_options *opt, const char *db) {
    for (const char *name : opt->captures) {
        struct stat capture;
        bool from_stdin = strcmp(name, "-") == 0;
        if ((from_stdin ? fstat(STDIN_FILENO, &capture) : stat(name, &capture)) != 0) {
            continue;
        }
        std::string file = archive_file_of_capture(db, from_stdin ? nullptr : name, &capture);
        if (!file.empty()) {
            fprintf(stderr, "beacon_tool: %s is the capture %s; the archive must go elsewhere\n",
                    file.c_str(), from_stdin ? STDIN_NAME : name);
            return EXIT_USAGE;
        }
    }
    return KEEP_GOING;
}

// Refuses, before anything is opened or created, a --db value that names a
// store this build does not have. Returns KEEP_GOING, or the exit status
// with the message printed (any password in db hidden).
int32_t refuse_unavailable_store(const char *db) {
    char why[STORE_ERROR_SIZE];
    if (store_available(db, why, sizeof why) == STORE_OK) {
        return KEEP_GOING;
    }
    fprintf(stderr, "beacon_tool: %s: %s\n", store_shown_name(db).c_str(), why);
    return EXIT_RUNTIME;
}

// Opens the archive for writing, refusing what it must not touch; or, for
// a run that only verifies, for reading.
int32_t open_archive(archive_store *store, const char *db, bool reads_only) {
    int32_t r = reads_only ? store_open_read(store, db) : store_open(store, db);
    if (r != STORE_OK) {
        fprintf(stderr, "beacon_tool: %s: %s; left untouched\n", store_shown_name(db).c_str(),
                store_error(store));
        return EXIT_RUNTIME;
    }
    return EXIT_OK;
}

// Every capture's failed receptions combined again, after repairs changed
// what they hold: the archive then stands as if each capture had been
// archived with those repairs. Returns STORE_OK or the store's failure.
int32_t combine_all_again(archive_store *store) {
    std::vector<capture_copy> captures;
    if (store_read_captures(store, &captures) != STORE_OK) {
        return STORE_FAILED;
    }
    for (const capture_copy &c : captures) {
        int64_t combined = 0;
        if (combine_in_archive(store, c.id, &combined) != STORE_OK) {
            return STORE_FAILED;
        }
    }
    return STORE_OK;
}

// --redecode: the beacons table rebuilt from the frames, with --repair the
// repair of this build applied to failed receptions stored without it, and
// every capture combined again (what it gives is derived as the beacons
// are), in one transaction.
int32_t redecode(archive_store *store, const char *db, bool repair) {
    int64_t count = 0;
    int64_t repaired = 0;
    int64_t rejected = 0;
    if (store_begin(store) != STORE_OK || store_redecode(store, &count) != STORE_OK ||
        (repair && store_redecode_repair(store, &repaired, &rejected) != STORE_OK) ||
        combine_all_again(store) != STORE_OK || store_commit(store) != STORE_OK) {
        store_rollback(store);
        return archive_failed(db, store);
    }
    fprintf(stderr, "beacon_tool: %s: %lld beacons decoded again\n", db,
            static_cast<long long>(count));
    if (repair) {
        fprintf(stderr, "beacon_tool: %s: %lld failed receptions repaired, %lld repairs rejected\n",
                db, static_cast<long long>(repaired), static_cast<long long>(rejected));
    }
    return EXIT_OK;
}

// --verify: every stored frame held to its digest and every beacon to its
// frame's decoding, in one read transaction; each mismatch is reported.
int32_t verify(archive_store *store, const char *db) {
    int64_t mismatches = 0;
    char prefix[PATH_MAX + 16];
    snprintf(prefix, sizeof prefix, "beacon_tool: %s", db);
    if (store_begin_read(store) != STORE_OK ||
        store_verify(store, stderr, prefix, &mismatches) != STORE_OK) {
        store_rollback(store);
        return archive_failed(db, store);
    }
    store_rollback(store);
    fprintf(stderr, "beacon_tool: %s: %lld mismatches\n", db, static_cast<long long>(mismatches));
    return mismatches > 0 ? EXIT_RUNTIME : EXIT_OK;
}

// Copies one capture of source into store in a transaction of its own, as
// an upload of its bytes stores it, its failed receptions combined with the
// other stations' copies: nothing when the archive holds these bytes
// already (*added false). Its figures are counted from its receptions
// as the decoding counted them. STORE_OK, or STORE_FAILED with the failing
// store's error (*failing).
int32_t import_capture(archive_store *store, archive_store *source, const capture_copy *c,
                       bool *added, archive_store **failing) {
    *added = false;
    *failing = source;
    std::vector<reception_copy> receptions;
    if (store_read_receptions(source, c->id, &receptions) != STORE_OK) {
        return STORE_FAILED;
    }
    capture_row row = {.id = 0,
                       .name = c->name.c_str(),
                       .station = c->station.c_str(),
                       .sha256 = {},
                       .size = c->size,
                       .summary = {}};
    snprintf(row.sha256, sizeof row.sha256, "%s", c->sha256);
    summary_begin(&row.summary);
    for (reception_copy &r : receptions) {
        r.frame.repair_rejected = r.rejected.empty() ? nullptr : r.rejected.c_str();
        summary_add_frame(&row.summary, &r.frame);
    }
    row.summary.bytes = c->size;
    row.summary.bytes_discarded = c->bytes_discarded;
    *failing = store;
    stored_capture same;
    if (store_begin(store) != STORE_OK ||
        store_find_capture_by_hash(store, row.sha256, row.size, &same) != STORE_OK) {
        store_rollback(store);
        return STORE_FAILED;
    }
    if (same.id > 0) {
        store_rollback(store);
        return STORE_OK;
    }
    int32_t r = store_put_capture(store, &row);
    for (size_t i = 0; r == STORE_OK && i < receptions.size(); i++) {
        const reception_copy &copy = receptions[i];
        reception_outcome o;
        r = store_add_reception(store, row.id, &copy.frame, copy.received.data(),
                                static_cast<int32_t>(copy.received.size()), false, &o);
    }
    int64_t new_frames = 0;
    int64_t combined = 0;
    if (r != STORE_OK || store_flush(store, &new_frames) != STORE_OK ||
        combine_in_archive(store, row.id, &combined) != STORE_OK ||
        store_commit(store) != STORE_OK) {
        store_rollback(store);
        return STORE_FAILED;
    }
    *added = true;
    return STORE_OK;
}

// --import: every capture of the archive `from` (opened read-only) copied
// into store, one transaction each. Returns the exit status.
int32_t import_archive(archive_store *store, const char *db, const char *from) {
    if (int32_t refused = refuse_unavailable_store(from); refused != KEEP_GOING) {
        return refused;
    }
    std::string shown = store_shown_name(from);
    archive_store source;
    if (store_open_read(&source, from) != STORE_OK) {
        fprintf(stderr, "beacon_tool: %s: %s\n", shown.c_str(), store_error(&source));
        return EXIT_RUNTIME;
    }
    std::vector<capture_copy> captures;
    int32_t status = EXIT_OK;
    if (store_read_captures(&source, &captures) != STORE_OK) {
        status = archive_failed(shown.c_str(), &source);
    }
    long long imported = 0;
    for (size_t i = 0; status == EXIT_OK && i < captures.size(); i++) {
        bool added = false;
        archive_store *failing = nullptr;
        if (import_capture(store, &source, &captures[i], &added, &failing) != STORE_OK) {
            status = archive_failed(failing == store ? db : shown.c_str(), failing);
        }
        imported += added ? 1 : 0;
    }
    if (status == EXIT_OK) {
        fprintf(stderr, "beacon_tool: %s: %lld captures imported from %s, %lld archived already\n",
                db, imported, shown.c_str(), static_cast<long long>(captures.size()) - imported);
    }
    store_close(&source);
    return status;
}

// Room for the machine's host name and its terminator.
constexpr size_t HOST_NAME_SIZE = HOST_NAME_MAX + 1;

// The station's name: the one given, or the machine's host name, written
// into host (HOST_NAME_SIZE bytes).
const char *station_name(const tool_options *opt, char *host) {
    if (opt->station != nullptr) {
        return opt->station;
    }
    if (gethostname(host, HOST_NAME_SIZE) != 0) {
        snprintf(host, HOST_NAME_SIZE, "unknown");
    }
    host[HOST_NAME_MAX] = '\0';
    return host;
}

// The sheet's title counts the archive's failed receptions in the window
// among its frames, as a capture's sheet counts the capture's.
int32_t count_failed(archive_store *store, const store_window *w, plot_sheet *sheet) {
    int64_t n = 0;
    if (store_count_failed(store, w, &n) != STORE_OK) {
        return STORE_FAILED;
    }
    sheet->frames += static_cast<size_t>(n);
    sheet->failed += static_cast<size_t>(n);
    return STORE_OK;
}

}  // namespace

int32_t run_archive(const tool_options *opt) {
    const char *db = opt->db != nullptr ? opt->db : DEFAULT_ARCHIVE;
    if (int32_t refused = refuse_unavailable_store(db); refused != KEEP_GOING) {
        return refused;
    }
    if (int32_t refused = refuse_capture_as_archive(opt, db); refused != KEEP_GOING) {
        return refused;
    }
    if (opt->follow) {
        install_stop_handlers();
    }
    archive_store store;
    bool reads_only = opt->verify && !opt->redecode && opt->captures.empty();
    if (int32_t status = open_archive(&store, db, reads_only); status != EXIT_OK) {
        return status;
    }
    int32_t status = EXIT_OK;
    std::string shown = store_shown_name(db);  // for messages
    if (opt->follow) {
        store_wait_for_server(&store, opt->retry_for * 1000);
    }
    if (opt->redecode) {
        status = redecode(&store, shown.c_str(), opt->repair);
    }
    if (opt->import != nullptr && status == EXIT_OK) {
        status = import_archive(&store, shown.c_str(), opt->import);
    }
    if (opt->verify && status == EXIT_OK) {
        status = verify(&store, shown.c_str());
    }
    char host[HOST_NAME_SIZE];
    const char *station = station_name(opt, host);
    for (const char *capture : opt->captures) {
        int32_t s = archive_capture(&store, capture, opt, station, shown.c_str());
        status = s > status ? s : status;
    }
    store_close(&store);
    return status;
}

int32_t refuse_archive_to_read(const tool_options *opt) {
    if (opt->db == nullptr) {
        return KEEP_GOING;
    }
    if (int32_t refused = refuse_unavailable_store(opt->db); refused != KEEP_GOING) {
        return refused;
    }
    struct stat st;
    if (stat(opt->db, &st) != 0 || S_ISREG(st.st_mode)) {
        return KEEP_GOING;
    }
    fprintf(stderr, "beacon_tool: %s: not a regular file\n", opt->db);
    return EXIT_RUNTIME;
}

int32_t archive_records(const tool_options *opt, const frame_consumer *consumer,
                        const archive_reading *reading) {
    if (int32_t refused = refuse_unavailable_store(opt->db); refused != KEEP_GOING) {
        return consumer->ops->finish(consumer->self, nullptr, refused);
    }
    archive_store store;
    std::string shown = store_shown_name(opt->db);  // for messages
    const char *db = shown.c_str();
    if (store_open_read(&store, opt->db) != STORE_OK) {
        fprintf(stderr, "beacon_tool: %s: %s\n", db, store_error(&store));
        return consumer->ops->finish(consumer->self, nullptr, EXIT_RUNTIME);
    }
    store_window w = archive_window(opt);
    if (reading->summary != nullptr) {
        int32_t r = store_summarise(&store, &w, reading->summary, reading->heard);
        int32_t status = r == STORE_OK ? EXIT_OK : archive_failed(db, &store);
        store_close(&store);
        return consumer->ops->finish(consumer->self, nullptr, status);
    }
    found_frame f;
    int32_t status = EXIT_OK;
    int64_t handed = 0;
    int32_t r = store_select_beacons(&store, &w) == STORE_OK ? 1 : -1;
    while (r == 1 && (r = store_next_beacon(&store, &f)) == 1) {
        handed++;
        capture_frame frame = {.bytes = nullptr,
                               .length = f.length,
                               .offset = f.offset,
                               .found = &f,
                               .received_length = f.length};
        if ((status = consumer->ops->on_frame(consumer->self, &frame)) != 0) {
            break;
        }
    }
    if (r < 0) {
        status = archive_failed(db, &store);
    } else if (reading->sheet != nullptr && count_failed(&store, &w, reading->sheet) != STORE_OK) {
        status = archive_failed(db, &store);
    } else if (reading->sheet == nullptr && handed == 0 && !w.whole) {
        fprintf(stderr, "beacon_tool: %s: no beacon in the window --from/--to\n", db);
    }
    store_close(&store);
    return consumer->ops->finish(consumer->self, nullptr, status);
}

store_window archive_window(const tool_options *opt) {
    bool whole = opt->from == PLOT_NO_FROM && opt->to == PLOT_NO_TO;
    return {opt->from, opt->to, whole, opt->stations.data(),
            static_cast<int32_t>(opt->stations.size())};
}
