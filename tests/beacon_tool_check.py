#!/usr/bin/env python3
"""beacon_tool's output read back with real parsers and held against
beacon_decoder for the same captures.

Run from CTest as `beacon_tool_check.py CLASS` with the built programs in
BEACON_TOOL, BEACON_DECODER and MAKE_CAPTURE, the example capture in
EXAMPLE_CAPTURE, and TZ=UTC.

- Agreement: `frames` against the decoder's console report (same frames, same
  offsets, verdicts, values to the printed precision) and `telemetry` against
  the rows of beacon.txt, re-formatted from the JSON values; `summary` against
  the counts and ranges of `frames` and `telemetry`.
- Parsers: JSON Lines through json, CSV through csv; both give the same values.
- Kiss: the KISS stream decoded back into frames that re-encode to the very
  bytes of the capture.
- Repair: --repair on a capture through a noisy channel: every repaired frame,
  its listed bits flipped back in the capture, passes its check sequence and
  carries the payload of the record; every other record is the one without
  --repair, and the records only --repair gives are frames that a flipped bit
  in a flag or start pattern hid; CSV and KISS agree.
- PassCheck: a pass made by make_capture --pass with a wrong repair and a
  true one planted: the wrong one stays crc_mismatch with its reason in
  `frames` and `telemetry`, and `kiss` and `plot` leave it out, in file and
  follow mode alike.

The crafted capture is built here with a small encoder of its own (CRC-16
CCITT-FALSE, bit stuffing), independent of the encoder under test.
"""

import calendar
import csv
import io
import json
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

TOOL = os.environ["BEACON_TOOL"]
DECODER = os.environ["BEACON_DECODER"]
MAKE_CAPTURE = os.environ["MAKE_CAPTURE"]
EXAMPLE = os.environ["EXAMPLE_CAPTURE"]

# ---- an independent frame encoder for the crafted capture


def crc16(data):
    crc = 0xFFFF
    for byte in data:
        crc ^= byte << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def stuff(body):
    """Least significant bit first, a 0 after every five 1s, zero pad bits."""
    bits, ones = [], 0
    for byte in body:
        for k in range(8):
            bit = (byte >> k) & 1
            bits.append(bit)
            ones = ones + 1 if bit else 0
            if ones == 5:
                bits.append(0)
                ones = 0
    bits += [0] * (-len(bits) % 8)
    return bytes(sum(bits[i + k] << k for k in range(8)) for i in range(0, len(bits), 8))


def unstuff(stuffed):
    """The bit after every five ones dropped, whatever it is; whole bytes only."""
    bits, ones, skip = [], 0, False
    for byte in stuffed:
        for k in range(8):
            bit = (byte >> k) & 1
            if skip:
                skip, ones = False, 0
                continue
            ones = ones + 1 if bit else 0
            bits.append(bit)
            if ones == 5:
                skip, ones = True, 0
    return bytes(sum(bits[i + k] << k for k in range(8)) for i in range(0, len(bits) - 7, 8))


def ui_body(payload, rssi, hferr, callsign):
    """Header (command frame), payload and trailer bytes, without the FCS."""
    source = bytes((c << 1) & 0xFF for c in callsign)
    return (bytes([0xAA, 0x92, 0x40, 0x40, 0x40, 0x40, 0xE0]) + source +
            bytes([0x61, 0x03, 0xF0]) + payload + bytes([rssi, hferr]))


def flagged(body_with_fcs):
    return b"\x7e" + stuff(body_with_fcs) + b"\x7e"


def with_fcs(body):
    fcs = crc16(body)
    return body + bytes([fcs & 0xFF, fcs >> 8])


def frame(payload, rssi=100, hferr=128, callsign=b"Q9ZXW ", corrupt=False):
    sealed = bytearray(with_fcs(ui_body(payload, rssi, hferr, callsign)))
    if corrupt:
        sealed[-4] ^= 0x01  # the RSSI byte changes after the FCS was computed
    return flagged(bytes(sealed))


def beacon_payload(rng, length=186, texts=None):
    p = bytearray(rng.randrange(256) for _ in range(length))
    p[0:2] = b"\x77\x77"
    for offset, text in (texts or {}).items():
        p[offset:offset + len(text)] = text
    return bytes(p)


def noise(rng, n, flags=False):
    """Random bytes; without 0x7E unless flags is set."""
    out = bytes(rng.randrange(256) for _ in range(n))
    return out if flags else out.replace(b"\x7e", b"\x7f")


HOSTILE_SPONSOR = b'a"b,c\\d\ne\rf\x01\x7f\xe9\xff'
HOSTILE_CALLSIGN = b'"\x01,\\\x7f '


def crafted_capture():
    """Good, bad-CRC and bad-length frames, short and regular beacons, hostile
    texts, noise with and without flag bytes, a frame that lost its flag."""
    rng = random.Random(20251215)
    parts = [noise(rng, 5)]
    parts.append(frame(beacon_payload(rng, texts={61: HOSTILE_SPONSOR + b"\0"}),
                       callsign=HOSTILE_CALLSIGN))
    parts.append(frame(b"\xc0\xdb\xc0" + bytes(range(256))[:40], rssi=0xC0, hferr=0xDB))
    for i in range(60):
        kind = i % 10
        call = bytes(rng.choice(b"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 ") for _ in range(6))
        if kind in (0, 1, 2):
            parts.append(frame(beacon_payload(rng), rng.randrange(256), rng.randrange(256), call))
        elif kind == 3:
            parts.append(frame(beacon_payload(rng), callsign=call, corrupt=True))
        elif kind == 4:
            parts.append(frame(beacon_payload(rng, length=rng.choice([12, 184, 185, 296]))))
        elif kind == 5:
            parts.append(frame(bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 2, 77])))))
        elif kind == 6:  # 297 payload bytes: one too many, rejected on length
            parts.append(frame(beacon_payload(rng, length=297)))
        elif kind == 7:  # too short for a header
            parts.append(flagged(with_fcs(ui_body(b"", 0, 0, call)[:10])))
        elif kind == 8:
            parts.append(noise(rng, rng.randrange(1, 300), flags=True))
        else:  # a lost closing flag, then enough noise to leave it behind
            parts.append(frame(bytes(30))[:-1] + noise(rng, 1100))
        parts.append(noise(rng, rng.randrange(0, 6)))
    return b"".join(parts)


# ---- running the programs


def run_tool(args, capture):
    result = subprocess.run([TOOL] + args + [capture], capture_output=True, timeout=60)
    if result.returncode != 0 or result.stderr:
        raise AssertionError("beacon_tool %s failed: %r" % (args, result.stderr))
    return result.stdout


def jsonl(args, capture):
    text = run_tool(args + ["--format", "jsonl"], capture)
    return [json.loads(line) for line in text.decode("ascii").splitlines()]


def csv_rows(args, capture):
    text = run_tool(args + ["--format", "csv"], capture).decode("utf-8")
    return list(csv.reader(io.StringIO(text, newline="")))


def run_decoder(capture):
    """The decoder's console output and beacon.txt, as Latin-1 text."""
    with tempfile.TemporaryDirectory() as d:
        shutil.copy(capture, os.path.join(d, "raw_beacon_data.bin"))
        result = subprocess.run([DECODER], cwd=d, capture_output=True, timeout=60)
        if result.returncode != 0:
            raise AssertionError("beacon_decoder failed: %r" % result.stderr)
        log_path = os.path.join(d, "beacon.txt")
        log = open(log_path, "rb").read() if os.path.exists(log_path) else b""
    return result.stdout.decode("latin-1"), log.decode("latin-1")


def decoder_frames(out):
    """The frames of the decoder's report, with each frame's offset worked out
    from the garbage counts and frame lengths before it."""
    lines = out.split("\n")
    frames, pos, i = [], 0, 0
    while i < len(lines):
        garbage = re.fullmatch(r"MODEM_API: Removing garbage from ax25 buffer: (\d+)", lines[i])
        found = re.fullmatch(r"(\d+) ax25 bytes read from ring buffer", lines[i])
        if garbage:
            pos += int(garbage[1])
            i += 2
            continue
        if not found:
            i += 1
            continue
        verdict = re.fullmatch(r"Checksum (match|mismatch), raw_length (\d+) ", lines[i + 1])
        rssi = re.fullmatch(r"Last uplink RSSI (\S+) dBm ", lines[i + 2])
        hferr = re.fullmatch(r"Last uplink HFERR (\S+) kHz ", lines[i + 3])
        callsign = re.fullmatch(r"Last uplink callsign: (.*)  ", lines[i + 4])
        i += 5
        cells = []
        while not lines[i].startswith("Command ID: 0x"):
            cells += lines[i][:49].split()
            i += 1
        frames.append({"offset": pos, "length": int(found[1]), "match": verdict[1] == "match",
                       "payload_length": int(verdict[2]), "rssi": rssi[1], "hferr": hferr[1],
                       "callsign": callsign[1], "payload_hex": "".join(cells),
                       "command_id": int(lines[i][len("Command ID: 0x"):], 16)})
        pos += int(found[1])
        i += 1
    return frames


def console_safe(text):
    return "".join("." if ord(c) < 0x20 or ord(c) == 0x7F else c for c in text)


RADIO_TEXTS = ("callsign", "header_bat", "header_sw", "header_ham", "header_sponsor")


def spreadsheet_safe(text):
    """A radio text as CSV carries it: control bytes as ".", and an
    apostrophe before a leading character that would start a formula."""
    safe = console_safe(text)
    return "'" + safe if safe[:1] in ("=", "+", "-", "@") else safe


def log_rows(log):
    """The rows of beacon.txt, header blocks left out."""
    return [line for line in log.split("\n") if line and not line.startswith(" " * 20 + "|")
            and not line.startswith("-" * 20 + "+")]


def log_time(iso):
    if iso is None:
        return "??? ??? ?? ??:??:??"
    return time.ctime(calendar.timegm(time.strptime(iso, "%Y-%m-%dT%H:%M:%SZ")))[:19]


def expected_row_tail(t):
    """The beacon.txt row after its logging time, formatted from a telemetry
    record with the log's own formats."""
    flags = lambda names: "".join("1" if t[n] else "0" for n in names)
    valid = flags(["valid_log", "valid_eps", "valid_adcs", "valid_com", "valid_pl"])
    texts = [console_safe(t[n]) for n in ("header_bat", "header_sw", "header_ham", "header_sponsor")]
    row = " | %s  %s  %s  %s | %s | " % (*texts, valid)
    row += "%02X  %7d  %5ds  %s %7d  %7d  %2.2f  %2.2f | " % (
        t["cdh_sw"], t["cdh_boots"], t["cdh_uptime_s"], log_time(t["cdh_current_time"]),
        t["cdh_free_bytes"], t["cdh_largest_bytes"], t["cdh_temp1_c"], t["cdh_temp2_c"])
    row += "%7d  %02X   | " % (t["log_free_bytes"], t["log_stat"])
    thresholds = [t["eps_threshold_v_bat%d_v" % k] for k in range(4)]
    warnings = [t["eps_warn_v_bat%d_v" % k] for k in range(4)]
    row += ("%6.2f  %4.2f  %5.2f   %5.2f   %4.2f   %6.2f  %6.2f  %4.2f  %4.2f  %5.2f  %6.2f  "
            "%6.2f  %6.2f  %6.2f  %6.2f  %s  %4d  %6.2f  %6.2f  %6.2f  %6.2f | ") % (
        t["eps_i_bat_ma"], t["eps_v_sa_v"], t["eps_bat1_t_c"], t["eps_bat2_t_c"], t["eps_v_bat_v"],
        t["eps_i_pcu_ma"], t["eps_t_pru_c"], t["eps_v5_m_v"], t["eps_v3_m_v"], t["eps_t_bat_c"],
        t["eps_v_bats_v"], *thresholds, flags(["eps_pdu_%d" % k for k in range(1, 7)]),
        t["eps_temp"], *warnings)
    adcs = [t["adcs_mode"]] + [t["adcs_%s_%d" % (g, k)] for g, n in
                               (("gyro", 6), ("temp", 6), ("mag", 3), ("bdot", 3), ("act", 3))
                               for k in range(1, n + 1)]
    row += ("%4d  %3d %3d %3d %3d %3d %3d  %3d %3d %3d %3d %3d %3d  %3d %3d %3d  %3d %3d %3d  "
            "%4d %4d %4d | ") % tuple(adcs)
    row += "%6.1fdBm  %7d  %5d  %5d  %5d  %5.1f  %6.2f | " % (
        t["com_last_rssi_dbm"], t["com_avg_rssi"], t["com_rx_tot"], t["com_rx_ok"], t["com_tx"],
        t["com_hferr_khz"], t["com_temp_c"])
    row += "%6.2f  %6.2f  %6.2f" % (t["pl_1"], t["pl_2"], t["pl_3"])
    return row


def span(values):
    """The smallest and largest of values, or two nulls for none."""
    return (min(values), max(values)) if values else (None, None)


def captures():
    return [("example", EXAMPLE), ("mixed", MIXED), ("crafted", CRAFTED)]


def setUpModule():
    global WORK, MIXED, CRAFTED, NOISY
    WORK = tempfile.mkdtemp(prefix="beacon-tool-check-")
    MIXED = os.path.join(WORK, "mixed.bin")
    CRAFTED = os.path.join(WORK, "crafted.bin")
    NOISY = os.path.join(WORK, "noisy.bin")
    subprocess.run([MAKE_CAPTURE, "-o", MIXED, "--size", "300K", "--seed", "7"], check=True,
                   capture_output=True, timeout=60)
    subprocess.run([MAKE_CAPTURE, "-o", NOISY, "--frames", "400", "--ber", "1e-3", "--seed", "9"],
                   check=True, capture_output=True, timeout=60)
    with open(CRAFTED, "wb") as f:
        f.write(crafted_capture())


def tearDownModule():
    shutil.rmtree(WORK)


class Agreement(unittest.TestCase):
    def test_frames_match_the_decoders_report_frame_for_frame(self):
        for name, capture in captures():
            data = open(capture, "rb").read()
            tool = jsonl(["frames"], capture)
            decoder = decoder_frames(run_decoder(capture)[0])
            self.assertEqual(len(tool), len(decoder), name)
            self.assertGreater(len(tool), 3, name)
            for t, d in zip(tool, decoder):
                where = "%s at %d" % (name, d["offset"])
                self.assertEqual(t["offset"], d["offset"], where)
                self.assertEqual(data[t["offset"]:t["offset"] + 3], b"\x7e\xaa\x92", where)
                self.assertEqual(data[t["offset"] + t["length"] - 1], 0x7E, where)
                self.assertEqual(t["length"], d["length"], where)
                self.assertIn(t["verdict"], ["ok"] if d["match"] else ["crc_mismatch", "bad_length"])
                self.assertEqual(t["payload_length"], d["payload_length"], where)
                # A frame rejected on length carries no trailer; the decoder shows raw 0.
                rssi, hferr = t["uplink_rssi_dbm"], t["uplink_hferr_khz"]
                self.assertEqual("%f" % (-172 if rssi is None else rssi), d["rssi"], where)
                self.assertEqual("%f" % (-73 if hferr is None else hferr), d["hferr"], where)
                self.assertEqual(console_safe(t["callsign"]), d["callsign"].rstrip(" "), where)
                self.assertEqual(t["payload_hex"], d["payload_hex"], where)
                if t["command_id"] is None:
                    self.assertLess(t["payload_length"], 2, where)
                else:
                    self.assertEqual(t["command_id"], d["command_id"], where)

    def test_telemetry_matches_the_beacon_log_row_for_row(self):
        for name, capture in captures():
            tool = jsonl(["telemetry"], capture)
            rows = log_rows(run_decoder(capture)[1])
            self.assertEqual(len(tool), len(rows), name)
            self.assertGreater(len(tool), 3, name)
            for t, row in zip(tool, rows):
                self.assertEqual(expected_row_tail(t), row[19:], "%s at %d" % (name, t["offset"]))

    def test_summary_is_what_frames_and_telemetry_add_up_to(self):
        ranges = ["eps_v_bat_v", "eps_i_bat_ma", "eps_v_sa_v", "eps_t_bat_c", "eps_t_pru_c",
                  "cdh_temp1_c", "com_temp_c"]
        for name, capture in captures() + [("noisy", NOISY)]:
            for repair in ([], ["--repair"]):
                where = "%s %s" % (name, repair)
                s = json.loads(run_tool(["summary", "--format", "jsonl"] + repair, capture))
                frames = jsonl(["frames"] + repair, capture)
                passed = [f for f in frames if f["verdict"] in ("ok", "repaired")]
                beacons = [t for t in jsonl(["telemetry"] + repair, capture)
                           if t["verdict"] in ("ok", "repaired")]
                self.assertEqual(s["capture"], capture, where)
                self.assertEqual(s["bytes"], os.path.getsize(capture), where)
                self.assertEqual(s["frames"], len(frames), where)
                for verdict in ("ok", "repaired", "crc_mismatch", "bad_length"):
                    self.assertEqual(s[verdict], sum(f["verdict"] == verdict for f in frames), where)
                self.assertEqual(s["repair_rejected"],
                                 sum(f.get("repair_rejected") is not None for f in frames), where)
                ends = [0] + [f["offset"] + f["length"] for f in frames]
                gaps = sum(max(0, f["offset"] - end) for f, end in zip(frames, ends))
                self.assertGreaterEqual(s["bytes_discarded"], gaps, where)
                self.assertLessEqual(s["bytes_discarded"],
                                     s["bytes"] - sum(f["length"] for f in frames) + len(frames), where)
                self.assertEqual(s["beacons"], len(beacons), where)
                times = [t["cdh_current_time"] for t in beacons]
                self.assertEqual((s["first_beacon_time"], s["last_beacon_time"]), span(times), where)
                for field, stem in (("uplink_rssi_dbm", "rssi_dbm"), ("uplink_hferr_khz", "hferr_khz")):
                    self.assertEqual((s[stem + "_min"], s[stem + "_max"]),
                                     span([f[field] for f in passed]), where)
                for field in ranges:
                    self.assertEqual((s[field + "_min"], s[field + "_max"]),
                                     span([t[field] for t in beacons]), where)

    def test_every_kind_of_frame_is_in_the_crafted_capture(self):
        records = jsonl(["frames"], CRAFTED)
        verdicts = {r["verdict"] for r in records}
        self.assertEqual(verdicts, {"ok", "crc_mismatch", "bad_length"})
        short_beacons = [r for r in records if r["command_id"] == 0x7777 and r["payload_length"] < 185]
        self.assertTrue(short_beacons)
        telemetry_offsets = {t["offset"] for t in jsonl(["telemetry"], CRAFTED)}
        self.assertFalse(telemetry_offsets & {r["offset"] for r in short_beacons})


class Parsers(unittest.TestCase):
    def check_csv_equals_jsonl(self, command, capture, options=()):
        records = jsonl([command] + list(options), capture)
        rows = csv_rows([command] + list(options), capture)
        self.assertEqual(len(rows), len(records) + 1)
        header = rows[0]
        for record, row in zip(records, rows[1:]):
            self.assertEqual(list(record), header)
            for name, text in zip(header, row):
                value = record[name]
                if value is None:
                    self.assertEqual(text, "", name)
                elif isinstance(value, list):
                    self.assertEqual(text, " ".join(str(v) for v in value), name)
                elif isinstance(value, bool):
                    self.assertEqual(text, "true" if value else "false", name)
                elif isinstance(value, (int, float)):
                    self.assertEqual(float(text), value, name)
                elif name in RADIO_TEXTS:
                    self.assertEqual(text, spreadsheet_safe(value), name)
                else:
                    self.assertEqual(text, value, name)
        return records

    def test_frames_and_telemetry_read_the_same_through_json_and_csv(self):
        for name, capture in captures():
            with self.subTest(capture=name):
                self.check_csv_equals_jsonl("frames", capture)
                self.check_csv_equals_jsonl("telemetry", capture)

    def test_field_types_and_names(self):
        frames = jsonl(["frames"], MIXED)
        for r in frames:
            self.assertIsInstance(r["offset"], int)
            self.assertIn(r["verdict"], ("ok", "crc_mismatch", "bad_length"))
            self.assertEqual(len(r["payload_hex"]), 2 * r["payload_length"])
        offsets = [r["offset"] for r in frames]
        self.assertEqual(offsets, sorted(set(offsets)))
        t = jsonl(["telemetry"], EXAMPLE)[0]
        for key in ("eps_v_bat_v", "eps_i_bat_ma", "com_last_rssi_dbm", "cdh_current_time"):
            self.assertIn(key, t)
        self.assertEqual(t["cdh_current_time"], "2025-12-15T12:00:00Z")
        self.assertIs(t["valid_pl"], True)
        self.assertIsInstance(t["eps_v_bat_v"], float)
        self.assertEqual(t["header_sponsor"], "Ground Station Club")

    def test_hostile_radio_texts_are_exact_in_json_and_defused_in_csv(self):
        beacon = jsonl(["telemetry"], CRAFTED)[0]
        self.assertEqual(beacon["header_sponsor"], HOSTILE_SPONSOR.decode("latin-1"))
        self.assertEqual(beacon["callsign"], HOSTILE_CALLSIGN.decode("latin-1").rstrip(" "))
        rows = csv_rows(["telemetry"], CRAFTED)
        sponsor = rows[0].index("header_sponsor")
        self.assertEqual(rows[1][sponsor], spreadsheet_safe(HOSTILE_SPONSOR.decode("latin-1")))
        raw = run_tool(["telemetry"], CRAFTED)
        self.assertTrue(all(b < 0x80 for b in raw), "JSON Lines output is plain ASCII")


class Kiss(unittest.TestCase):
    @staticmethod
    def kiss_frames(stream):
        """Splits a KISS stream at FEND and undoes the escapes."""
        frames = []
        for chunk in stream.split(b"\xc0"):
            if not chunk:
                continue
            out, escaped = bytearray(), False
            for b in chunk:
                if escaped:
                    out.append({0xDC: 0xC0, 0xDD: 0xDB}[b])
                    escaped = False
                elif b == 0xDB:
                    escaped = True
                else:
                    out.append(b)
            frames.append(bytes(out))
        return frames

    def test_kiss_frames_decode_back_into_the_captures_good_frames(self):
        for name, capture in captures():
            data = open(capture, "rb").read()
            stream = run_tool(["kiss"], capture)
            self.assertTrue(stream.startswith(b"\xc0\x00") and stream.endswith(b"\xc0"), name)
            good = [r for r in jsonl(["frames"], capture) if r["verdict"] == "ok"]
            decoded = self.kiss_frames(stream)
            self.assertEqual(len(decoded), len(good), name)
            for k, r in zip(decoded, good):
                self.assertEqual(k[0], 0x00, "data frame on port 0")
                body = k[1:]
                self.assertEqual(body[16:-2].hex(), r["payload_hex"])
                original = data[r["offset"]:r["offset"] + r["length"]]
                self.assertEqual(flagged(with_fcs(body)), original, "%s at %d" % (name, r["offset"]))

    def test_fend_and_fesc_in_a_body_are_escaped(self):
        stream = run_tool(["kiss"], CRAFTED)
        self.assertIn(b"\xdb\xdc\xdb\xdd\xdb\xdc", stream)


def flipped(frame, bits):
    out = bytearray(frame)
    for b in bits:
        out[b // 8] ^= 1 << (b % 8)
    return bytes(out)


class Repair(unittest.TestCase):
    def test_repaired_frames_pass_their_check_with_the_listed_bits_flipped_back(self):
        data = open(NOISY, "rb").read()
        records = jsonl(["frames", "--repair"], NOISY)
        repaired = [r for r in records if r["verdict"] == "repaired"]
        self.assertGreater(len(repaired), 20)
        for r in records:
            if r["verdict"] != "repaired":
                self.assertEqual(r["repaired_bits"], [], r["offset"])
                continue
            self.assertEqual(len(r["repaired_bits"]), 1, r["offset"])
            bit = r["repaired_bits"][0]
            self.assertTrue(0 <= bit < 8 * r["length"], r["offset"])
            frame = flipped(data[r["offset"]:r["offset"] + r["length"]], r["repaired_bits"])
            body = unstuff(frame[1:-1])
            self.assertEqual(crc16(body[:-2]), body[-2] | body[-1] << 8, r["offset"])
            self.assertEqual(body[16:-4].hex(), r["payload_hex"], r["offset"])

    def test_other_records_are_those_without_repair(self):
        plain = jsonl(["frames"], NOISY)
        repaired = {r["offset"]: r for r in jsonl(["frames", "--repair"], NOISY)}
        # Closing flags that 0xAA 0x92 follow: --repair finds a frame there.
        flags = {p["offset"] + p["length"] - 1 for p in plain}
        for p in plain:
            r = repaired.pop(p["offset"])
            self.assertNotIn("repaired_bits", p)
            self.assertEqual(list(r)[-2:], ["repaired_bits", "repair_rejected"])
            if r["verdict"] == "repaired":
                self.assertEqual(p["verdict"], "crc_mismatch")
                # A closing flag found again ends the frame before the next flag.
                self.assertLessEqual(r["length"], p["length"], r["offset"])
            else:
                del r["repaired_bits"], r["repair_rejected"]
                self.assertEqual(p, r)
        for r in repaired.values():
            # Behind a start pattern with a flipped bit, or behind a frame that
            # ran on to this one's opening flag.
            starts = r["verdict"] == "repaired" and r["repaired_bits"][0] < 24
            self.assertTrue(starts or r["offset"] in flags, r)
        self.assertGreater(len(repaired), 0)

    def test_a_flipped_bit_in_a_flag_or_start_pattern_loses_no_frame(self):
        rng = random.Random(4)
        # Command frames: repaired beacons answer to the pass as well.
        frames = [frame(b"\x34\x12" + beacon_payload(rng)[2:]) for _ in range(4)]
        damaged = [flipped(frames[0], [2]),                           # opening flag
                   flipped(frames[1], [8 * 2 + 4]),                   # 0x92 of the start pattern
                   flipped(frames[2], [8 * (len(frames[2]) - 1) + 6]),  # closing flag
                   frames[3]]
        capture = os.path.join(WORK, "flags.bin")
        with open(capture, "wb") as f:
            f.write(b"".join(d + b"\x00" for d in damaged))
        offsets = [sum(len(d) + 1 for d in damaged[:k]) for k in range(4)]
        got = [(r["offset"], r["length"], r["verdict"], r["repaired_bits"])
               for r in jsonl(["frames", "--repair"], capture)]
        self.assertEqual(got, [
            (offsets[0], len(frames[0]), "repaired", [2]),
            (offsets[1], len(frames[1]), "repaired", [20]),
            (offsets[2], len(frames[2]), "repaired", [8 * (len(frames[2]) - 1) + 6]),
            (offsets[3], len(frames[3]), "ok", []),
        ])
        # Without --repair the finder sees only the third frame, run on to the
        # fourth one's opening flag, which it takes as the closing flag.
        plain = [(r["offset"], r["length"], r["verdict"]) for r in jsonl(["frames"], capture)]
        self.assertEqual(plain, [(offsets[2], len(frames[2]) + 2, "crc_mismatch")])

    def test_two_sound_frames_that_share_a_flag_are_taken_as_without_repair(self):
        rng = random.Random(5)
        first, second = frame(beacon_payload(rng)), frame(beacon_payload(rng))
        capture = os.path.join(WORK, "shared.bin")
        with open(capture, "wb") as f:
            f.write(first + second[1:] + b"\x00")
        plain = jsonl(["frames"], capture)
        repaired = jsonl(["frames", "--repair"], capture)
        self.assertEqual(len(plain), 1)
        self.assertEqual([dict(r, repaired_bits=None, repair_rejected=None) for r in repaired],
                         [dict(r, repaired_bits=None, repair_rejected=None) for r in plain])

    def test_csv_and_jsonl_agree(self):
        Parsers.check_csv_equals_jsonl(self, "frames", NOISY, ["--repair"])
        Parsers.check_csv_equals_jsonl(self, "telemetry", EXAMPLE, ["--repair"])

    def test_kiss_carries_the_repaired_frames_too(self):
        data = open(NOISY, "rb").read()
        good = [r for r in jsonl(["frames", "--repair"], NOISY)
                if r["verdict"] in ("ok", "repaired")]
        decoded = Kiss.kiss_frames(run_tool(["kiss", "--repair"], NOISY))
        self.assertEqual(len(decoded), len(good))
        for k, r in zip(decoded, good):
            # Bodies, not stuffed frames: noise on the pad bits behind a body
            # changes no decode, but a frame encoded again has them clear.
            sent = flipped(data[r["offset"]:r["offset"] + r["length"]], r["repaired_bits"])
            self.assertEqual(with_fcs(k[1:]), unstuff(sent[1:-1]), r["offset"])


def planted_pass(path):
    """A pass of 30 beacons made by make_capture, framed again here, with two
    repairs planted: beacon 12 is sent with its boot count 256 higher and
    received with one more flipped bit, so the repair gives back content that
    contradicts the pass; beacon 20 is received with one flipped bit. Returns
    the offsets of the two and the payloads sent."""
    truth = os.path.join(WORK, "pass_truth.jsonl")
    subprocess.run([MAKE_CAPTURE, "--pass", "30", "--seed", "11", "-o", os.devnull,
                    "--truth", truth], check=True, capture_output=True, timeout=60)
    payloads = [bytes.fromhex(json.loads(line)["payload_hex"]) for line in open(truth)]
    rng = random.Random(12)
    capture, offsets = b"", {}
    flip = 8 * 150 + 3  # in the payload, away from any run of ones
    for k, p in enumerate(payloads):
        capture += noise(rng, 5)
        offsets[k] = len(capture)
        if k == 12:
            wrong = bytearray(p)
            wrong[89] ^= 0x01
            capture += flipped(frame(bytes(wrong)), [flip])
        elif k == 20:
            capture += flipped(frame(p), [flip])
        else:
            capture += frame(p)
    with open(path, "wb") as f:
        f.write(capture + noise(rng, 4))
    return offsets[12], offsets[20], payloads


def follow_output(args, capture, chunk=700):
    """The output of beacon_tool ARGS --follow while the capture grows in
    chunks, stopped with SIGINT once everything is written."""
    growing = capture + ".growing"
    out = growing + ".out"
    data = open(capture, "rb").read()
    open(growing, "wb").close()
    child = subprocess.Popen([TOOL] + args + ["--follow", "-o", out, growing],
                             stderr=subprocess.PIPE)
    try:
        for start in range(0, len(data), chunk):
            with open(growing, "ab") as f:
                f.write(data[start:start + chunk])
            time.sleep(0.01)
        time.sleep(0.5)
        child.send_signal(signal.SIGINT)
        child.wait(timeout=20)
    finally:
        child.kill()
        child.wait()
    if child.returncode != 0:
        raise AssertionError("follow ended with %d" % child.returncode)
    return open(out, "rb").read()


class PassCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.capture = os.path.join(WORK, "planted.bin")
        cls.wrong, cls.true, cls.sent = planted_pass(cls.capture)

    def test_the_wrong_repair_stays_as_received_with_its_reason(self):
        for command in ("frames", "telemetry"):
            records = {r["offset"]: r for r in jsonl([command, "--repair"], self.capture)}
            wrong, true = records[self.wrong], records[self.true]
            self.assertEqual((wrong["verdict"], wrong["repaired_bits"], wrong["repair_rejected"]),
                             ("crc_mismatch", [], "cdh_boots"), command)
            self.assertEqual((true["verdict"], true["repair_rejected"]), ("repaired", None),
                             command)
            others = [r for o, r in records.items() if o not in (self.wrong, self.true)]
            self.assertEqual({(r["verdict"], r["repair_rejected"]) for r in others},
                             {("ok", None)}, command)
        frames = {r["offset"]: r for r in jsonl(["frames", "--repair"], self.capture)}
        self.assertEqual(frames[self.true]["payload_hex"], self.sent[20].hex())
        self.assertNotEqual(frames[self.wrong]["payload_hex"][178:180], "%02x" % self.sent[12][89])

    def test_kiss_and_plot_leave_the_wrong_repair_out(self):
        kept = [r for r in jsonl(["frames", "--repair"], self.capture)
                if r["verdict"] in ("ok", "repaired")]
        self.assertEqual(len(kept), 29)
        self.assertEqual(len(Kiss.kiss_frames(run_tool(["kiss", "--repair"], self.capture))), 29)
        if shutil.which("gnuplot"):
            sheet = os.path.join(WORK, "planted.svg")
            run_tool(["plot", "--repair", "-o", sheet], self.capture)
            self.assertIn("29 beacons", open(sheet, encoding="utf-8").read())

    def test_follow_gives_the_records_of_the_whole_file(self):
        for args in (["frames", "--repair"], ["telemetry", "--repair", "--format", "csv"]):
            self.assertEqual(follow_output(args, self.capture), run_tool(args, self.capture),
                             args)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1] + sys.argv[1:], verbosity=2)
