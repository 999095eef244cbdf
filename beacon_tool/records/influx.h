// A live feed of the beacons for a time-series database: each beacon as one
// line of the InfluxDB line protocol, which its HTTP /write endpoint takes
// with precision=s.
//
//   beacon,callsign=OE3XYZ,station=graz eps_v_bat_v=8.58,cdh_uptime_s=1234i,... 1765800000
//
// Measurement `beacon`; tags callsign, station (when the run names one) and
// verdict=repaired for a repaired beacon, an empty tag left out; a field for
// every telemetry field with its type: integers with the suffix i, reals in
// the shortest form that reads back to the same double, flags as true and
// false, texts quoted; the beacon's CurrentTime, in seconds, as the
// timestamp, and as nothing else (it is the only time field). A value that
// cannot be carried, a real that is not finite, is left out.
//
// Only beacons whose check sequence matched, or that were repaired, are
// written: a beacon that failed its check carries garbage, and a database
// would keep it as a point at a random time.
//
// Texts: the protocol cannot carry a line feed, so control bytes and DEL are
// written as "." (as in CSV); a text from the radio has its bytes from 0x80 up
// written as the UTF-8 of their Latin-1 character (the character JSON's
// \u00XX names), any other text keeps its bytes. In tag keys and values a
// comma, an equals sign and a blank get a backslash before them; a backslash
// stands for itself, except that one ending a tag key or value would escape
// the character after it, so it is written as ".". In a quoted text a double
// quote and a backslash get a backslash before them.
#pragma once

#include <cstdint>
#include <cstdio>

#include "records/records.h"
#include "records/writers.h"

// What kind of text of a line a text is written as.
enum class influx_text { tag, quoted };

// Appends text as the protocol's text of that kind; from_radio: a text as
// the radio sent it (bytes from 0x80 up as Latin-1).
void out_influx_text(console *t, const char *text, influx_text kind, bool from_radio);

// True for a beacon that the feed carries: it holds telemetry and its check
// sequence matched or it was repaired.
bool feeds_influx(const found_frame *f);

// Writes the line of f's beacon when the feed carries it, nothing
// otherwise. station: the receiving station's name; null or empty for no
// station tag. Returns 0, or -1 when the stream has failed.
int32_t write_influx_beacon(FILE *out, const found_frame *f, const char *station);
