// The one interface of the archive's stores; see archive_store.h. Which
// store a --db value opens is decided here, by its prefix, and every
// operation goes through the store's table.
#include "archive/archive_store.h"

#include <cstring>
#include <string_view>

#include "archive/pg_store.h"
#include "archive/sqlite_store.h"

namespace {

// A kind of --db value: the prefix it begins with, its store (null: not in
// this build) and the store's name for messages.
struct store_kind {
    // Compared byte for byte, case included. An empty prefix also marks the file store:
    // store_is_file, store_available and store_shown_name all test for it.
    const char *prefix;
    // May be null, so store_available has to pass before anything is called through it.
    const store_ops *ops;
    const char *name;
};

// Checked in order; the last entry's empty prefix takes every file.
constexpr store_kind STORE_KINDS[] = {
    {"postgresql://", &PG_STORE, "PostgreSQL"},
    {"postgres://", &PG_STORE, "PostgreSQL"},
    {"", &SQLITE_STORE, "SQLite"},
};

const store_kind *kind_of(const char *where) {
    for (const store_kind &kind : STORE_KINDS) {
        // Only the prefix's own length is compared, so the empty prefix compares zero bytes and
        // matches whatever is left. An entry placed after it would never be reached.
        if (strncmp(where, kind.prefix, strlen(kind.prefix)) == 0) {
            return &kind;
        }
    }
    // The loop has already returned at the empty prefix; this gives the function a result on every
    // path, so callers need no null check.
    return &STORE_KINDS[std::size(STORE_KINDS) - 1];
}

// A connection URI with the password of its user part (USER:PASSWORD@) and
// of a password= parameter hidden.
std::string hide_passwords(std::string uri, size_t after_prefix) {
    // The user part can only stand before the first slash or question mark, so an @ in the path or
    // the query is not taken for its end.
    size_t authority_end = uri.find_first_of("/?", after_prefix);
    // The last @ of that stretch ends the user part, so a password that itself holds an @ is
    // hidden whole.
    size_t at = uri.rfind('@', authority_end == std::string::npos ? uri.size() : authority_end);
    if (at != std::string::npos && at >= after_prefix) {
        size_t colon = uri.find(':', after_prefix);
        if (colon != std::string::npos && colon < at) {
            uri.replace(colon + 1, at - colon - 1, "***");
        }
    }
    // Searched for only now, because the replacement above may have changed the length of the text
    // and moved the query.
    size_t query = uri.find('?', after_prefix);
    // p stands on the separator before a parameter, first the question mark and then each
    // ampersand, so the name begins at p + 1.
    for (size_t p = query; p != std::string::npos; p = uri.find('&', p + 1)) {
        if (uri.compare(p + 1, 9, "password=") == 0) {
            // One separator and the nine characters of the name and its equals sign come before
            // the value.
            size_t begin = p + 10;
            // The value runs to the next ampersand or to the end of the text:
            // ?password=pw&user=ann becomes ?password=***&user=ann.
            size_t end = uri.find('&', begin);
            uri.replace(begin, (end == std::string::npos ? uri.size() : end) - begin, "***");
        }
    }
    return uri;
}

}  // namespace

// Looks only at the text of where and the table of kinds, and connects to nothing. On STORE_OK why
// is left untouched.
int32_t store_available(const char *where, char *why, size_t cap) {
    const store_kind *kind = kind_of(where);
    if (kind->ops == nullptr) {
        snprintf(why, cap, "this build has no %s store yet", kind->name);
        return STORE_UNAVAILABLE;
    }
    // A password comes from the server's client library's own places, never
    // from the command line, where every user of the machine may read it.
    if (kind->prefix[0] != '\0' && store_shown_name(where) != where) {
        // Reached when hiding changed the text, which is how a password is detected. Even an empty
        // one counts, since ann:@host is shown as ann:***@host. The message does not quote where.
        snprintf(why, cap,
                 "a password on the command line is readable by every user of this machine:"
                 " put it in ~/.pgpass or PGPASSWORD");
        return STORE_UNAVAILABLE;
    }
    return STORE_OK;
}

// Judged by the text alone, so a path that does not exist yet counts as a file too.
bool store_is_file(const char *where) {
    return kind_of(where)->prefix[0] == '\0';
}

std::string store_shown_name(const char *where) {
    const store_kind *kind = kind_of(where);
    // A file name is returned unchanged even if it holds an @ or password=, which is why
    // store_available tests the prefix before comparing.
    return kind->prefix[0] == '\0' ? std::string(where)
                                   : hide_passwords(where, strlen(kind->prefix));
}

namespace {

// Opens where with the store its kind names, through open or open_read of
// its table; a failed open leaves nothing to close.
int32_t open_store(archive_store *s, const char *where, bool reads_only) {
    *s = {};
    // Set before the check and possibly null; nothing is called through it until store_available
    // has agreed.
    s->ops = kind_of(where)->ops;
    if (int32_t r = store_available(where, s->error, sizeof s->error); r != STORE_OK) {
        // A refused store has no table, so no operation may be called on it, store_close included.
        // The reason stays in s->error.
        s->ops = nullptr;
        return r;
    }
    int32_t r = reads_only ? s->ops->open_read(s, where) : s->ops->open(s, where);
    if (r != STORE_OK) {
        // The store may have taken resources before it failed. They are freed here, so the caller
        // must not close again after a failure.
        s->ops->close(s);
    }
    return r;
}

}  // namespace

int32_t store_open(archive_store *s, const char *path) {
    return open_store(s, path, false);
}

int32_t store_open_read(archive_store *s, const char *path) {
    return open_store(s, path, true);
}

// Goes through the table like the other operations, so it needs a store whose opening succeeded.
void store_close(archive_store *s) {
    s->ops->close(s);
}

// Reads the field and not the table, so it also works after a refused open. The text lives inside
// *s, and a later failure may overwrite it.
const char *store_error(const archive_store *s) {
    return s->error;
}

int32_t store_begin(archive_store *s) {
    return s->ops->begin(s);
}

int32_t store_commit(archive_store *s) {
    return s->ops->commit(s);
}

int32_t store_begin_read(archive_store *s) {
    return s->ops->begin_read(s);
}

// Also the end of a transaction begun with store_begin_read, which has nothing to commit.
void store_rollback(archive_store *s) {
    s->ops->rollback(s);
}

int32_t store_find_capture_by_hash(archive_store *s, const char *sha256, int64_t size,
                                   stored_capture *found) {
    return s->ops->find_capture_by_hash(s, sha256, size, found);
}

int32_t store_holds_capture_of_size(archive_store *s, int64_t size, bool *holds) {
    return s->ops->holds_capture_of_size(s, size, holds);
}

int32_t store_captures_by_name(archive_store *s, const char *name, const char *station,
                               capture_row *rows, int32_t cap, int32_t *count) {
    return s->ops->captures_by_name(s, name, station, rows, cap, count);
}

int32_t store_put_capture(archive_store *s, capture_row *row) {
    return s->ops->put_capture(s, row);
}

int32_t store_add_reception(archive_store *s, int64_t capture_id, const found_frame *f,
                            const uint8_t *raw, int32_t raw_length, bool may_be_stored,
                            reception_outcome *out) {
    return s->ops->add_reception(s, capture_id, f, raw, raw_length, may_be_stored, out);
}

int32_t store_flush(archive_store *s, int64_t *new_frames) {
    return s->ops->flush(s, new_frames);
}

int32_t store_lacks_repair(archive_store *s, int64_t capture_id, bool *lacks) {
    return s->ops->lacks_repair(s, capture_id, lacks);
}

int32_t store_redecode(archive_store *s, int64_t *count) {
    return s->ops->redecode(s, count);
}

int32_t store_redecode_repair(archive_store *s, int64_t *repaired, int64_t *rejected) {
    return s->ops->redecode_repair(s, repaired, rejected);
}

int32_t store_verify(archive_store *s, FILE *report, const char *prefix, int64_t *mismatches) {
    return s->ops->verify(s, report, prefix, mismatches);
}

// Only starts the selection; the beacons are then fetched one at a time with store_next_beacon.
int32_t store_select_beacons(archive_store *s, const store_window *w) {
    return s->ops->select_beacons(s, w);
}

int32_t store_summarise(archive_store *s, const store_window *w, pass_summary *out,
                        std::vector<heard_beacon> *heard) {
    return s->ops->summarise(s, w, out, heard);
}

int32_t store_count_failed(archive_store *s, const store_window *w, int64_t *n) {
    return s->ops->count_failed(s, w, n);
}

// A beacon is reported as 1 and the end as 0, which equals STORE_OK, so a caller loops while the
// result is 1 and then tells the end from a failure.
int32_t store_next_beacon(archive_store *s, found_frame *f) {
    return s->ops->next_beacon(s, f);
}

int32_t store_combining_group(archive_store *s, int64_t capture_id, int32_t cap,
                              std::vector<combining_capture> *group) {
    return s->ops->combining_group(s, capture_id, cap, group);
}

// An empty list of frames still has an effect: what an earlier combining gave for these captures
// is dropped. combine_in_archive therefore calls this even when nothing combined.
int32_t store_put_combined(archive_store *s, const int64_t *capture_ids, int32_t n,
                           const std::vector<combined_frame> *frames) {
    return s->ops->put_combined(s, capture_ids, n, frames);
}

int32_t store_wait_for_server(archive_store *s, int64_t ms) {
    return s->ops->wait_for_server(s, ms);
}

int32_t store_read_captures(archive_store *s, std::vector<capture_copy> *out) {
    return s->ops->read_captures(s, out);
}

int32_t store_read_receptions(archive_store *s, int64_t capture_id,
                              std::vector<reception_copy> *out) {
    return s->ops->read_receptions(s, capture_id, out);
}
