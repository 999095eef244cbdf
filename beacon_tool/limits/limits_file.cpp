// Reading the limits file; see limits_file.h. The TOML syntax is toml++'s
// job; this file checks what the keys mean and turns them into plain records,
// stopping at the first thing wrong with a message that says where it is.
#include "limits/limits_file.h"

#include <toml++/toml.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "beacon.h"

namespace {

// The order must match limit_bound_key: read_field_table uses a name's position here as its index
// in field_limits::bounds, and check_bound_order walks the positions from lowest bound to highest.
// "yellow_high" is at position 2, which is YELLOW_HIGH.
constexpr std::array<const char *, BOUND_COUNT> BOUND_NAMES = {"red_low", "yellow_low",
                                                               "yellow_high", "red_high"};

// Where the reading stands: the file's name for messages, and the message
// buffer.
struct reading {
    const char *name;
    // Borrowed from the caller, with room for LIMITS_ERROR_SIZE bytes, since fail may fill all of
    // them.
    char *error;
};

// Writes "FILE:LINE: KEY: what" (the line and key where known) and returns -1.
__attribute__((format(printf, 4, 5))) int32_t fail(const reading *r, const toml::source_region &at,
                                                   const std::string &key, const char *what, ...) {
    char message[LIMITS_ERROR_SIZE];
    va_list args;
    va_start(args, what);
    vsnprintf(message, sizeof message, what, args);
    va_end(args);
    std::string text = r->name;
    // Line numbers start at 1, so 0 means that no position is known and the message names the file
    // alone.
    if (at.begin.line > 0) {
        text += ":" + std::to_string(at.begin.line);
    }
    text += ": " + key + (key.empty() ? "" : ": ") + message;
    // A longer message is cut, not refused: with 600 characters n is 511, and the closing zero
    // goes into byte 511, the last of the buffer.
    size_t n = std::min(text.size(), LIMITS_ERROR_SIZE - 1);
    std::memcpy(r->error, text.data(), n);
    r->error[n] = '\0';
    // The constant result lets a caller report and give up in one statement, "return fail(...)".
    return -1;
}

// The index of the beacon field of that name, or -1.
int32_t find_field(std::string_view name) {
    for (int32_t i = 0; i < BEACON_FIELD_COUNT; i++) {
        if (name == BEACON_FIELDS[static_cast<size_t>(i)].name) {
            return i;
        }
    }
    return -1;
}

// The index is not checked, so callers must have ruled out the -1 of find_field first.
beacon_value_kind kind_of(int32_t field) {
    return beacon_field_kind(&BEACON_FIELDS[static_cast<size_t>(field)]);
}

bool is_numeric(int32_t field) {
    beacon_value_kind k = kind_of(field);
    return k == beacon_value_kind::integer || k == beacon_value_kind::real;
}

// A table's entries in the order the file gives them: toml++ keeps a
// table's keys sorted by name.
std::vector<std::pair<const toml::key *, const toml::node *>> in_file_order(const toml::table &t) {
    // The entries point into t, so the table must outlive the returned vector.
    std::vector<std::pair<const toml::key *, const toml::node *>> entries;
    for (auto &&[key, node] : t) {
        entries.emplace_back(&key, &node);
    }
    // The order decides which of several errors is reported, the earliest in the file, and the
    // order of cfg->fields. The column settles keys that share a line, as in an inline table.
    std::stable_sort(entries.begin(), entries.end(), [](const auto &a, const auto &b) {
        const toml::source_position &x = a.first->source().begin;
        const toml::source_position &y = b.first->source().begin;
        return x.line != y.line ? x.line < y.line : x.column < y.column;
    });
    return entries;
}

// A finite number, integer or real.
bool number_of(const toml::node &node, double *out) {
    std::optional<double> v = node.value<double>();
    // TOML can write inf and nan. A nan limit would make every comparison with it false, so the
    // bound would never trip. When the node is refused, *out keeps its old value.
    if (!node.is_number() || !v || !std::isfinite(*v)) {
        return false;
    }
    *out = *v;
    return true;
}

// One bound: a number, or the name of another numeric field.
int32_t read_bound(const reading *r, const toml::node &node, const std::string &key,
                   limit_bound *b) {
    b->set = true;
    // -1 marks a plain number; it is replaced below only when the node is a string.
    b->ref_field = -1;
    if (number_of(node, &b->number)) {
        return 0;
    }
    if (!node.is_string()) {
        return fail(r, node.source(), key, "must be a number or the name of a beacon field");
    }
    const std::string &name = node.as_string()->get();
    // The name is looked up among all the beacon's fields, so a bound may refer to a field that
    // has no limits table of its own.
    b->ref_field = find_field(name);
    if (b->ref_field < 0) {
        return fail(r, node.source(), key, "no beacon field named %s", name.c_str());
    }
    if (!is_numeric(b->ref_field)) {
        return fail(r, node.source(), key, "%s is not a number field", name.c_str());
    }
    return 0;
}

// The other keys of a field's table, by name; a bound is read by read_bound.
int32_t read_field_key(const reading *r, std::string_view name, const toml::node &node,
                       const std::string &key, field_limits *fl) {
    // fl->field must already hold a valid index; read_field_table sets it before it reads any key.
    bool flag = kind_of(fl->field) == beacon_value_kind::flag;
    if (name == "persistence") {
        std::optional<int64_t> v = node.value_exact<int64_t>();
        // The upper limit keeps the cast to int32_t below from changing the value: 2147483647 is
        // accepted, 2147483648 refused. So is 2.0, which is not a TOML integer.
        if (!node.is_integer() || !v || *v < 1 || *v > INT32_MAX) {
            return fail(r, node.source(), key, "must be a whole number of beacons, 1 or more");
        }
        fl->persistence = static_cast<int32_t>(*v);
        return 0;
    }
    // Handled before the flag refusal further down because expect, like persistence, is open to
    // flags and numbers alike.
    if (name == "expect") {
        if (flag) {
            if (!node.is_boolean()) {
                return fail(r, node.source(), key, "must be true or false for a flag");
            }
            // The same 1 and 0 that judged_value gives for a flag, so the judge can compare both
            // kinds of field as doubles.
            fl->expect = node.as_boolean()->get() ? 1.0 : 0.0;
        } else if (!number_of(node, &fl->expect)) {
            return fail(r, node.source(), key, "must be a number");
        }
        fl->has_expect = true;
        return 0;
    }
    // Persistence and expect have returned by now, so whatever key is left is wrong for a flag,
    // even one that a numeric field could have.
    if (flag) {
        return fail(r, node.source(), key, "a flag takes only expect and persistence");
    }
    if (name == "hysteresis") {
        if (!number_of(node, &fl->hysteresis) || fl->hysteresis < 0) {
            return fail(r, node.source(), key, "must be a number, 0 or more");
        }
        return 0;
    }
    if (name == "rise") {
        std::optional<std::string_view> v = node.value<std::string_view>();
        if (!v || (*v != "yellow" && *v != "red")) {
            return fail(r, node.source(), key, "must be \"yellow\" or \"red\"");
        }
        // Only two words get this far. Green cannot be written: it is what the cleared record
        // holds, and it means that no rise rule applies.
        fl->rise = *v == "red" ? limit_state::red : limit_state::yellow;
        return 0;
    }
    return fail(r, node.source(), key,
                "unknown key (known: red_low, yellow_low, yellow_high, "
                "red_high, persistence, hysteresis, rise, expect)");
}

// Bounds given as numbers must not cross: a value cannot be red and green at once.
int32_t check_bound_order(const reading *r, const field_limits *fl, const std::string &table,
                          const toml::table &t) {
    // The position of the latest bound given as a number, or -1 before the first. Comparing each
    // with the one before it is enough to put them all in order.
    int32_t last = -1;
    for (int32_t k = 0; k < BOUND_COUNT; k++) {
        const limit_bound &b = fl->bounds[k];
        // A bound that names a field has a value only once a beacon is there, so it is skipped.
        // With red_low = 6, yellow_low naming a field and yellow_high = 5, the 5 is compared with
        // the 6 and refused; equal numbers pass.
        if (!b.set || b.ref_field >= 0) {
            continue;
        }
        if (last >= 0 && b.number < fl->bounds[last].number) {
            // The key is sure to be found: a bound is set only while reading this same table.
            const toml::node *node = t.get(BOUND_NAMES[static_cast<size_t>(k)]);
            return fail(r, node->source(), table + "." + BOUND_NAMES[static_cast<size_t>(k)],
                        "%g is below %s = %g", b.number, BOUND_NAMES[static_cast<size_t>(last)],
                        fl->bounds[last].number);
        }
        last = k;
    }
    return 0;
}

// One [limits.FIELD] table.
int32_t read_field_table(const reading *r, const toml::key &field, const toml::node &node,
                         field_limits *fl) {
    std::string table = "limits." + std::string(field.str());
    *fl = {};
    // Clearing the record left 0 here, but a field without the key must change state on a single
    // beacon.
    fl->persistence = 1;
    fl->line = static_cast<int32_t>(field.source().begin.line);
    fl->field = find_field(field.str());
    if (fl->field < 0) {
        return fail(r, field.source(), table, "no beacon field named %s",
                    std::string(field.str()).c_str());
    }
    beacon_value_kind kind = kind_of(fl->field);
    if (kind == beacon_value_kind::text || kind == beacon_value_kind::time) {
        return fail(r, field.source(), table, "a %s has no limits",
                    kind == beacon_value_kind::text ? "text" : "time");
    }
    const toml::table *t = node.as_table();
    if (t == nullptr) {
        return fail(r, node.source(), table, "must be a table of limits");
    }
    for (auto [key, value] : in_file_order(*t)) {
        std::string name(key->str());
        std::string full = table + "." + name;
        auto bound = std::find(BOUND_NAMES.begin(), BOUND_NAMES.end(), name);
        if (bound != BOUND_NAMES.end() && kind == beacon_value_kind::flag) {
            return fail(r, key->source(), full, "a flag takes only expect and persistence");
        }
        // The distance from the start of BOUND_NAMES is the limit_bound_key, so "red_high" fills
        // bounds[3].
        int32_t status = bound != BOUND_NAMES.end()
                             ? read_bound(r, *value, full, &fl->bounds[bound - BOUND_NAMES.begin()])
                             : read_field_key(r, name, *value, full, fl);
        if (status != 0) {
            return status;
        }
    }
    // This waits until every key is read, because the file may give the bounds in any order.
    return check_bound_order(r, fl, table, *t);
}

int32_t read_limits_table(const reading *r, const toml::node &node, limits_config *cfg) {
    const toml::table *t = node.as_table();
    if (t == nullptr) {
        return fail(r, node.source(), "limits", "must be a table of fields");
    }
    for (auto [key, value] : in_file_order(*t)) {
        field_limits fl;
        if (read_field_table(r, *key, *value, &fl) != 0) {
            return -1;
        }
        // TOML refuses a key defined twice, so a field cannot be added a second time. After a
        // later failure the fields already added stay in cfg, so a refused config must not be
        // used.
        cfg->fields.push_back(fl);
    }
    return 0;
}

int32_t read_stale_table(const reading *r, const toml::node &node, limits_config *cfg) {
    const toml::table *t = node.as_table();
    if (t == nullptr) {
        return fail(r, node.source(), "stale", "must be a table");
    }
    for (auto [key, value] : in_file_order(*t)) {
        std::string full = "stale." + std::string(key->str());
        if (key->str() != "after_s") {
            return fail(r, key->source(), full, "unknown key (known: after_s)");
        }
        if (!number_of(*value, &cfg->stale_after_s) || cfg->stale_after_s <= 0) {
            return fail(r, value->source(), full, "must be a number of seconds above 0");
        }
        // Set only once a value has passed, so an empty stale table is accepted and leaves the
        // alarm off.
        cfg->has_stale = true;
    }
    return 0;
}

// A callsign as the tool shows it: one to six characters, no blanks.
int32_t read_callsign(const reading *r, const toml::node &node, limits_config *cfg) {
    std::optional<std::string_view> v = node.value<std::string_view>();
    // The size counts bytes. The range leaves printable ASCII without the blank; bytes of other
    // UTF-8 characters fail one end of it, whether char is signed or not. An empty name is refused
    // because empty in cfg stands for every callsign.
    bool plain = v && !v->empty() && v->size() <= 6 &&
                 std::all_of(v->begin(), v->end(), [](char c) { return c > ' ' && c < 0x7F; });
    if (!plain) {
        return fail(r, node.source(), "callsign", "must be a callsign of 1 to 6 characters");
    }
    // Copied, because v only views text owned by the parsed document, which is gone once
    // parse_limits_text returns.
    cfg->callsign = std::string(*v);
    return 0;
}

int32_t read_document(const reading *r, const toml::table &doc, limits_config *cfg) {
    for (auto [key, value] : in_file_order(doc)) {
        std::string_view name = key->str();
        // Only the chosen branch runs, so fail writes its message just for a name that matches
        // none of the three. An empty document passes and sets no limits.
        int32_t status = name == "limits"     ? read_limits_table(r, *value, cfg)
                         : name == "stale"    ? read_stale_table(r, *value, cfg)
                         : name == "callsign" ? read_callsign(r, *value, cfg)
                                              : fail(r, key->source(), std::string(name),
                                                     "unknown key (known: limits, stale, "
                                                     "callsign)");
        if (status != 0) {
            return status;
        }
    }
    return 0;
}

}  // namespace

// The key must be a bound, 0 to 3. The judge's other reasons, such as LIMIT_REASON_NONE at -1, lie
// outside the array and need their own wording from the caller.
const char *limit_bound_name(int32_t key) {
    return BOUND_NAMES[static_cast<size_t>(key)];
}

const char *limit_state_name(limit_state s) {
    static constexpr std::array<const char *, 3> names = {"green", "yellow", "red"};
    return names[static_cast<size_t>(s)];
}

// toml++ reports a syntax error as an exception; it ends here, as a message.
int32_t parse_limits_text(limits_config *cfg, const std::string &text, const char *name,
                          char *error) {
    *cfg = {};
    cfg->file = name;
    reading r = {name, error};
    toml::table doc;
    try {
        doc = toml::parse(std::string_view(text), std::string_view(name));
    } catch (const toml::parse_error &e) {
        // The description goes through "%s" so that a percent sign in it is not taken as a format.
        // The empty key leaves just file, line and description.
        return fail(&r, e.source(), "", "%s", std::string(e.description()).c_str());
    }
    return read_document(&r, doc, cfg);
}

int32_t read_limits_file(limits_config *cfg, const char *path, char *error) {
    *cfg = {};
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        snprintf(error, LIMITS_ERROR_SIZE, "%s: %s", path, strerror(errno));
        return -1;
    }
    // One byte more than the largest file allowed, so that a file that is too large shows itself
    // by filling it, without its size being asked first.
    std::string text(LIMITS_FILE_MAX + 1, '\0');
    size_t n = fread(text.data(), 1, text.size(), f);
    // Saved before fclose, which may change errno.
    int read_error = ferror(f) ? errno : 0;
    fclose(f);
    if (read_error != 0) {
        snprintf(error, LIMITS_ERROR_SIZE, "%s: %s", path, strerror(read_error));
        return -1;
    }
    if (n > static_cast<size_t>(LIMITS_FILE_MAX)) {
        snprintf(error, LIMITS_ERROR_SIZE, "%s: larger than %ld bytes; not a limits file", path,
                 LIMITS_FILE_MAX);
        return -1;
    }
    // Cuts off the unused zero bytes, which would otherwise reach the parser as part of the
    // document.
    text.resize(n);
    return parse_limits_text(cfg, text, path, error);
}

int32_t load_limits(limits_config *cfg, const char *path) {
    *cfg = {};
    char error[LIMITS_ERROR_SIZE];
    // A null path ends the test before anything is read and counts as success; error is filled
    // only when the read fails.
    if (path == nullptr || read_limits_file(cfg, path, error) == 0) {
        return 0;
    }
    fprintf(stderr, "beacon_tool: %s\n", error);
    return -1;
}
