// The Prometheus text exposition format (version 0.0.4), for a monitoring
// system that scrapes a file: each metric as a family, its "# HELP" and
// "# TYPE" lines once, before its samples, one sample a line:
//
//   # HELP beacon_latest_age_seconds Age of the latest beacon.
//   # TYPE beacon_latest_age_seconds gauge
//   beacon_latest_age_seconds{callsign="Q9ZXW",station="north"} 42
//
// Metric and label names are this program's own and match
// [a-zA-Z_:][a-zA-Z0-9_:]*. Label values are escaped as the format says: a
// backslash, a double quote and a line feed as \\, \" and \n. Beyond that,
// other control bytes and DEL are written as "." (as in CSV), and a text
// from the radio has its bytes from 0x80 up written as the UTF-8 of their
// Latin-1 character, so the file is valid UTF-8 whatever a frame held.
#pragma once

#include <cstdint>
#include <cstdio>

// One label of a sample; a null value leaves the label out.
struct prom_label {
    const char *name;
    const char *value;
    bool from_radio;  // a text as the radio sent it
};

// Writes the family's HELP and TYPE lines (type: gauge, counter, ...).
void write_prom_family(FILE *out, const char *name, const char *help, const char *type);

// Writes one sample of the family name with its labels and an integer value.
void write_prom_sample(FILE *out, const char *name, const prom_label *labels, int32_t count,
                       int64_t value);

// Writes text as a label value, without its quotes.
void write_prom_label_value(FILE *out, const char *text, bool from_radio);
