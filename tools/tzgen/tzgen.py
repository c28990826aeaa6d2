#!/usr/bin/env python3
"""Generates the Windows time-zone table served as the registry's
"Time Zones" key, and the Olson-name map that Dayvex carries as a resource.

Inputs (Debian packages tzdata and unicode-cldr-core; only this script needs
them, the generated files are committed):
  /usr/share/unicode/cldr/common/supplemental/windowsZones.xml
      the Windows zone keys, their display names (the comment above each
      group) and the tz database names of each key;
  /usr/share/zoneinfo/<Area/Location>
      the TZif file of each zone: its POSIX TZ footer (the rule in force
      now) and its transitions (to find the year of its last rule change);
  /usr/share/zoneinfo/tzdata.zi
      the tz database's links, so that old names become current ones
      (Asia/Calcutta -> Asia/Kolkata).

Outputs:
  platform/data/timezones_table.inc   rows of qb::TimeZoneRecord
  platform/data/timezones_olson.inc   the map text (UTF-16 literal, BOM first)

Usage: tools/tzgen/tzgen.py [--cldr FILE] [--zoneinfo DIR] [--out DIR]
Standard library only.
"""

import argparse
import calendar
import datetime
import os
import re
import struct
import sys

AREAS = ("Africa", "America", "Antarctica", "Arctic", "Asia", "Atlantic",
         "Australia", "Europe", "Indian", "Pacific")


# ---- POSIX TZ strings -----------------------------------------------------------

class Rule:
    """A POSIX TZ string: std name/offset, optional dst name/offset and the
    two transition rules. Offsets are seconds EAST of UTC (POSIX writes them
    west-positive; they are negated on reading)."""

    def __init__(self, text):
        self.text = text
        pos = 0

        def name():
            nonlocal pos
            if text[pos] == "<":
                end = text.index(">", pos)
                n = text[pos + 1:end]
                pos = end + 1
                return n
            m = re.match(r"[A-Za-z]+", text[pos:])
            pos += m.end()
            return m.group(0)

        def offset():
            nonlocal pos
            m = re.match(r"([+-]?)(\d+)(?::(\d+))?(?::(\d+))?", text[pos:])
            pos += m.end()
            sign = -1 if m.group(1) == "-" else 1
            secs = int(m.group(2)) * 3600 + int(m.group(3) or 0) * 60 + int(m.group(4) or 0)
            return sign * secs

        self.std_name = name()
        self.std_east = -offset()
        self.dst_name = None
        self.dst_east = None
        self.start = self.end = None
        if pos < len(text) and text[pos] != ",":
            self.dst_name = name()
            if pos < len(text) and text[pos] != ",":
                self.dst_east = -offset()
            else:
                self.dst_east = self.std_east + 3600
        if pos < len(text) and text[pos] == ",":
            parts = text[pos + 1:].split(",")
            self.start = self._date_rule(parts[0])
            self.end = self._date_rule(parts[1])
        elif self.dst_name:
            raise ValueError("DST without rules: " + text)

    @staticmethod
    def _date_rule(s):
        rule, _, time = s.partition("/")
        m = re.fullmatch(r"M(\d+)\.(\d)\.(\d)", rule)
        if not m:
            raise ValueError("unsupported rule form: " + s)
        secs = 7200
        if time:
            t = re.fullmatch(r"([+-]?)(\d+)(?::(\d+))?(?::(\d+))?", time)
            sign = -1 if t.group(1) == "-" else 1
            secs = sign * (int(t.group(2)) * 3600 + int(t.group(3) or 0) * 60 + int(t.group(4) or 0))
        return (int(m.group(1)), int(m.group(2)), int(m.group(3)), secs)

    @property
    def has_dst(self):
        return self.start is not None

    def transitions(self, year):
        """The rule's offset changes in a year: (utc seconds, new east offset)."""
        if not self.has_dst:
            return []
        out = []
        for rule, before, after in ((self.start, self.std_east, self.dst_east),
                                    (self.end, self.dst_east, self.std_east)):
            day = mwd_day(year, rule[0], rule[1], rule[2])
            local = calendar.timegm((year, rule[0], 1, 0, 0, 0)) + (day - 1) * 86400 + rule[3]
            out.append((local - before, after))
        return sorted(out)


def mwd_day(year, month, week, weekday):
    """Day of the month of the week-th weekday (0 = Sunday; week 5 = last)."""
    first_wd = (datetime.date(year, month, 1).weekday() + 1) % 7  # 0 = Sunday
    day = 1 + (weekday - first_wd) % 7
    last = calendar.monthrange(year, month)[1]
    if week >= 5:
        while day + 7 <= last:
            day += 7
    else:
        day += 7 * (week - 1)
    return day


# ---- TZif files -----------------------------------------------------------------

def read_tzif(path):
    """Transitions (utc seconds, east offset after) with offset changes only,
    the offset before the first one, and the POSIX footer."""
    data = open(path, "rb").read()
    if data[:4] != b"TZif":
        raise ValueError("not a TZif file: " + path)
    version = data[4]

    def counts(at):
        return struct.unpack(">6l", data[at + 20:at + 44])

    isut, isstd, leap, timecnt, typecnt, charcnt = counts(0)
    at = 44 + timecnt * 5 + typecnt * 6 + charcnt + leap * 8 + isstd + isut
    if version < ord("2"):
        raise ValueError("TZif version 1 has no footer: " + path)
    isut, isstd, leap, timecnt, typecnt, charcnt = counts(at)
    at += 44
    times = struct.unpack(">%dq" % timecnt, data[at:at + 8 * timecnt])
    at += 8 * timecnt
    idx = data[at:at + timecnt]
    at += timecnt
    types = [struct.unpack(">lBB", data[at + 6 * i:at + 6 * i + 6]) for i in range(typecnt)]
    at += 6 * typecnt + charcnt + leap * 12 + isstd + isut
    footer = data[at:].strip(b"\n").decode("ascii")
    initial = types[0][0]
    prev = initial
    changes = []
    for t, i in zip(times, idx):
        off = types[i][0]
        if off != prev:
            changes.append((t, off))
            prev = off
    return changes, initial, footer


def since_year(changes, rule):
    """The first year from which the zone's offsets follow its footer rule."""
    if not changes:
        return 1970
    by_year = {}
    for t, off in changes:
        y = datetime.datetime.fromtimestamp(t, datetime.timezone.utc).year
        by_year.setdefault(y, []).append((t, off))
    last = max(by_year)
    for y in range(last, min(by_year) - 1, -1):
        if sorted(by_year.get(y, [])) != rule.transitions(y):
            return y + 1
    return min(by_year)


# ---- Windows TZI ----------------------------------------------------------------

def tzi_date(rule, year_range):
    """A TIME_ZONE_INFORMATION day-in-month date (month, week, weekday, h, m,
    s, ms) for a POSIX rule, and whether it gives the same day (and, but for
    one second at most, the same time) in every year of year_range. Times
    outside 0..24h move the weekday; 24:00 becomes 23:59:59.999 of the day
    before, as the registry writes it."""
    month, week, weekday, secs = rule

    def real_day(y):
        return datetime.date(y, month, mwd_day(y, month, week, weekday)) + datetime.timedelta(seconds=secs) \
            if secs >= 0 else datetime.datetime(y, month, mwd_day(y, month, week, weekday)) + datetime.timedelta(seconds=secs)

    if 0 <= secs < 86400:
        return (month, week, weekday, secs // 3600, secs // 60 % 60, secs % 60, 0), True
    if secs % 86400 == 0 and secs == 86400:
        return (month, week, weekday, 23, 59, 59, 999), True
    shift = secs // 86400
    rest = secs - shift * 86400
    best, best_hits = None, -1
    for cand_week in sorted({week, week - 1, week + 1, 5} - {0, 6}):
        cand_wd = (weekday + shift) % 7
        hits = 0
        for y in year_range:
            true_day = datetime.date(y, month, mwd_day(y, month, week, weekday)) + datetime.timedelta(days=shift)
            cand = datetime.date(y, month, 1)
            try:
                cand = datetime.date(y, month, mwd_day(y, month, cand_week, cand_wd))
            except ValueError:
                continue
            hits += cand == true_day
        if hits > best_hits:
            best, best_hits = cand_week, hits
    exact = best_hits == len(year_range)
    return (month, best, (weekday + shift) % 7, rest // 3600, rest // 60 % 60, rest % 60, 0), exact


def windows_rule(rule, years):
    """Bias, StandardBias, DaylightBias (minutes), StandardDate, DaylightDate
    and whether they express the rule exactly."""
    if not rule.has_dst:
        return -rule.std_east // 60, 0, 0, (0,) * 7, (0,) * 7, True
    std_east, dst_east, to_dst, to_std = rule.std_east, rule.dst_east, rule.start, rule.end
    if dst_east < std_east:
        # Negative daylight saving (Europe/Dublin): winter is the standard time.
        std_east, dst_east, to_dst, to_std = dst_east, std_east, to_std, to_dst
    std_date, exact_std = tzi_date(to_std, years)
    dst_date, exact_dst = tzi_date(to_dst, years)
    return (-std_east // 60, 0, -(dst_east - std_east) // 60, std_date, dst_date, exact_std and exact_dst)


# ---- CLDR -----------------------------------------------------------------------

def read_cldr(path):
    """[(key, display, [tz names], 001 zone)] in file order."""
    text = open(path, encoding="utf-8").read()
    keys = []
    by_key = {}
    display = None
    for m in re.finditer(r"<!--\s*(.*?)\s*-->|<mapZone\s+([^>]*)/>", text, re.S):
        if m.group(1) is not None:
            if m.group(1).startswith("(UTC"):
                display = m.group(1)
            continue
        attrs = dict(re.findall(r'(\w+)="([^"]*)"', m.group(2)))
        key = attrs["other"]
        if key not in by_key:
            by_key[key] = {"display": display, "names": [], "main": None}
            keys.append(key)
        entry = by_key[key]
        if attrs["territory"] == "001":
            entry["main"] = attrs["type"]
        entry["names"].extend(attrs["type"].split())
    return [(k, by_key[k]["display"], by_key[k]["names"], by_key[k]["main"]) for k in keys]


def read_links(path):
    links = {}
    for line in open(path, encoding="utf-8"):
        parts = line.split()
        if len(parts) == 3 and parts[0] == "L":
            links[parts[2]] = parts[1]
    return links


def canonical(name, links):
    seen = set()
    while name in links and name not in seen:
        seen.add(name)
        name = links[name]
    return name


# ---- Output ---------------------------------------------------------------------

def c16(s):
    out = []
    for ch in s:
        if ch in '\\"':
            out.append("\\" + ch)
        elif ch == "\t":
            out.append("\\t")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\n":
            out.append("\\n")
        elif 32 <= ord(ch) < 127:
            out.append(ch)
        else:
            out.append("\\u%04X" % ord(ch))
    return 'u"' + "".join(out) + '"'


def systemtime(d):
    return "{0, %d, %d, %d, %d, %d, %d, %d}" % (d[0], d[2], d[1], d[3], d[4], d[5], d[6])


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--cldr", default="/usr/share/unicode/cldr/common/supplemental/windowsZones.xml")
    ap.add_argument("--zoneinfo", default="/usr/share/zoneinfo")
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--out", default=os.path.join(here, "..", "..", "platform", "data"))
    args = ap.parse_args()

    links = read_links(os.path.join(args.zoneinfo, "tzdata.zi"))
    version = "unknown"
    for line in open(os.path.join(args.zoneinfo, "tzdata.zi"), encoding="utf-8"):
        if line.startswith("# version"):
            version = line.split()[2]
            break
    zones = read_cldr(args.cldr)
    rows = []
    olson = {}
    inexact = []
    for key, display, names, main in zones:
        main = canonical(main, links)
        changes, _, footer = read_tzif(os.path.join(args.zoneinfo, main))
        rule = Rule(footer)
        since = since_year(changes, rule)
        years = range(max(since, 1970), 2101)
        bias, std_bias, dlt_bias, std_date, dst_date, exact = windows_rule(rule, years)
        if not exact:
            inexact.append(main)
        std = key
        dlt = key.replace("Standard", "Daylight") if "Standard" in key else key
        rows.append("    {%s, %s, %s, %s, %d, %d, %d, %s, %s, %s, %d, %s, %s}," % (
            c16(key), c16(display or key), c16(std), c16(dlt), bias, std_bias, dlt_bias,
            systemtime(std_date), systemtime(dst_date), c16(main), since, "true" if exact else "false",
            c16(footer)))
        for n in names:
            n = canonical(n, links)
            if n.split("/")[0] not in AREAS or "/" not in n:
                continue
            olson.setdefault(n, key)  # the first key that names a zone keeps it

    header = ("// Generated by tools/tzgen/tzgen.py from tzdata %s and CLDR windowsZones.xml;\n"
              "// do not edit. Regenerate with: python3 tools/tzgen/tzgen.py\n" % version)
    with open(os.path.join(args.out, "timezones_table.inc"), "w", encoding="ascii", newline="\n") as f:
        f.write(header)
        f.write("// key, display, Std, Dlt, Bias, StandardBias, DaylightBias, StandardDate,\n"
                "// DaylightDate, tz zone of the rule, first year of the rule, whether the\n"
                "// day-in-month dates express the rule exactly, the rule (POSIX TZ).\n")
        f.write("\n".join(rows) + "\n")
    with open(os.path.join(args.out, "timezones_olson.inc"), "w", encoding="ascii", newline="\n") as f:
        f.write(header)
        f.write('u"\\uFEFF"\n')
        for n in sorted(olson):
            f.write("%s\n" % c16(n + "\t" + olson[n] + "\r\n"))
    print("%d zones, %d Olson names -> %d keys; not exact: %s" % (
        len(rows), len(olson), len(set(olson.values())), ", ".join(inexact) or "none"))


if __name__ == "__main__":
    sys.exit(main())
