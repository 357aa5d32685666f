#!/usr/bin/env python3
"""Writes docs/benchmarks.md from the JSON output of poll_bench.

Usage: report.py --command CMD --machine FILE --notes FILE
                 --before-native FILE --before-wine FILE
                 [--previous-native FILE --previous-wine FILE] NATIVE.json WINE.json

Each goal is a ratio of two figures that one benchmark took in the same
run, alternating its loops; the report shows both figures beside the ratio
and whether the goal is met.
"""
import argparse
import json
import sys

KIB = 1024
MIB = 1024 * 1024
SIZES = [(100, "100 B"), (64 * KIB, "64 KiB"), (16 * MIB, "16 MiB"), (256 * MIB, "256 MiB")]
# The changed poll against the plainest full read: the limit at each size.
READ_LIMITS = {100: 1.7, 64 * KIB: 1.5, 16 * MIB: 1.2, 256 * MIB: 1.2}
FGETS_MIN_SPEEDUP = 8.0
# The changed poll that reads a file renamed over the path whole, against the
# plainest full read: its sizes and limit.
REWRITTEN_SIZES = [(16 * MIB, "16 MiB"), (256 * MIB, "256 MiB")]
REWRITTEN_LIMIT = 1.2
# The calls that BM_HandleCalls measures on an open file, with what they are.
HANDLE_CALLS = [
    ("path_status", "status call of the path (stat, GetFileAttributesExW)"),
    ("open_file_status", "status of the open file (fstat; GetFileSizeEx and GetFileTime)"),
    ("file_index", "file index alone (fstat; NtQueryInformationFile, FileInternalInformation)"),
    ("volume", "volume (fstat; GetFileInformationByHandle)"),
    ("read_4k", "read of 4 KiB at an offset, the module's way (pread; SetFilePointerEx, then ReadFile)"),
    ("read_4k_overlapped", "the same, the earlier way (pread; ReadFile with an OVERLAPPED offset)"),
]
# Last lines scanned whole: their lengths in BM_LongLinePoll, and the limit
# of each against one plain read natively (under Wine the figure is shown).
# A 60 KiB line is checked after its read at the bytes that decided the
# reading and its end, not read twice; a 300-character line is read again
# whole, as before (1.79 to 1.91 in earlier runs: its previous ratio is
# shown beside it).
LONG_LINES = [(300, "300 characters", 2.0), (60 * KIB, "60 KiB", 2.0)]
# The file systems of BM_RacyLooks: its argument and what it stands for.
RACY_FILE_SYSTEMS = [(0, "fine times"), (1, "whole seconds")]
# The writers of BM_WriterScenario, in the order of its kWriterScenarios; its
# argument is twice the index, plus 1 for whole seconds.
WRITER_SCENARIOS = ["tee -a, a line every 2 ms, polls 20 ms", "echo >>, a line every 100 ms, polls 100 ms",
                    "cp over, every 100 ms, polls 100 ms", "rename over, every 50 ms, polls 100 ms",
                    "a rewrite every 1 s, polls 1 s", "newline first, every 100 ms, polls 100 ms",
                    "times an hour ahead, every 200 ms, polls 200 ms",
                    "times 10 s behind, every 300 ms, polls 250 ms"]
# Folder entries of the unchanged pattern poll, and its limit against one status call
# natively (under Wine the earlier limit, 3).
PATTERN_ENTRIES = [10, 1000, 10000]
PATTERN_LIMIT = 2.0
PATTERN_LIMIT_WINE = 3.0
# The poll after a new match older than the pick against one status call, and
# after a new newest match against a changed poll of that file alone (native
# limits; shown under Wine).
NEW_MATCH_LIMIT = 3.0
NEW_NEWEST_LIMIT = 1.5
# Many pattern channels, per channel against one status call (native limit;
# shown under Wine): the benchmark, what it runs.
PATTERN_CHANNELS = [("BM_PatternChannelFolders/1000", "1,000 channels on 1,000 folders"),
                    ("BM_PatternChannelsOnOneFolder/300", "300 channels on one folder of 10,000 entries")]
PATTERN_CHANNELS_LIMIT = 3.0
# The first poll of a pattern against a bare listing, at these counts of matches, in both builds.
FIRST_POLL_MATCHES = [10, 1000, 10000]
FIRST_POLL_LIMIT = 1.2
# The appended poll of a CSV file with a named Column against the same poll
# with a ScanFormat that skips the columns before it: sizes and limit.
COLUMN_SIZES = [(1 * MIB, "1 MiB"), (64 * MIB, "64 MiB")]
COLUMN_LIMIT = 1.1


def load(path):
    with open(path, encoding="utf-8") as f:
        data = json.load(f)
    runs = {}
    for b in data["benchmarks"]:
        name = b["name"].replace("/manual_time", "")
        runs[name] = b
    return data["context"], runs


def ns(value):
    """A time in nanoseconds, in the unit that suits it."""
    if value is None:
        return "n/a"
    for unit, scale in (("s", 1e9), ("ms", 1e6), ("µs", 1e3)):
        if value >= scale:
            return f"{value / scale:.3g} {unit}"
    return f"{value:.3g} ns"


def ratio(value):
    return "n/a" if value is None else f"{value:.3f}"


def verdict(value, limit, at_most=True):
    if value is None:
        return "not measured"
    ok = value <= limit if at_most else value >= limit
    return "met" if ok else "**not met**"


class Build:
    def __init__(self, title, path):
        self.title = title
        self.context, self.runs = load(path)

    def get(self, name, key):
        run = self.runs.get(name)
        if run is None or run.get("error_occurred"):
            return None
        return run.get(key)

    def error(self, name):
        run = self.runs.get(name)
        if run is None:
            return "not run"
        return run.get("error_message") if run.get("error_occurred") else None


def goal_rows(b):
    rows = []
    rows.append(("Unchanged poll vs one bare status call", "BM_UnchangedPoll",
                 ns(b.get("BM_UnchangedPoll", "poll_ns")), ns(b.get("BM_UnchangedPoll", "stat_ns")),
                 b.get("BM_UnchangedPoll", "ratio"), "≤ 1.1", verdict(b.get("BM_UnchangedPoll", "ratio"), 1.1)))
    for size, label in SIZES:
        name = f"BM_ChangedPoll/{size}"
        r = b.get(name, "ratio")
        rows.append((f"Changed poll vs plain read, {label}", name, ns(b.get(name, "poll_ns")),
                     ns(b.get(name, "read_ns")), r, f"≤ {READ_LIMITS[size]}", verdict(r, READ_LIMITS[size])))
    for size, label in REWRITTEN_SIZES:
        name = f"BM_RewrittenPoll/{size}"
        r = b.get(name, "ratio")
        rows.append((f"Whole read of a file renamed over the path vs plain read, {label}", name,
                     ns(b.get(name, "poll_ns")), ns(b.get(name, "read_ns")), r, f"≤ {REWRITTEN_LIMIT:g}",
                     verdict(r, REWRITTEN_LIMIT)))
    r = b.get("BM_SecondLook", "look_ratio")
    rows.append(("First unchanged poll after a value (the second look) vs one status call", "BM_SecondLook",
                 ns(b.get("BM_SecondLook", "look_ns")), ns(b.get("BM_SecondLook", "stat_ns")), r, "shown", "—"))
    r = b.get("BM_SecondLook", "steady_ratio")
    rows.append(("Unchanged polls after the second look vs one status call", "BM_SecondLook",
                 ns(b.get("BM_SecondLook", "steady_ns")), ns(b.get("BM_SecondLook", "stat_ns")), r, "≤ 1.1",
                 verdict(r, 1.1)))
    for fs, label in RACY_FILE_SYSTEMS:
        name = f"BM_RacyLooks/{fs}"
        rows.append((f"Polls of the first resolution after a racy change ({label}), vs as many status calls", name,
                     ns(b.get(name, "change_polls_ns")), ns(b.get(name, "status_calls_ns")), b.get(name, "ratio"),
                     "shown", "—"))
    for size, label in SIZES:
        name = f"BM_ChangedPollVsFgets/{size}"
        s = b.get(name, "speedup")
        need = f"≥ {FGETS_MIN_SPEEDUP:g}" if size >= 16 * MIB else "shown"
        met = verdict(s, FGETS_MIN_SPEEDUP, at_most=False) if size >= 16 * MIB else "—"
        rows.append((f"Speed-up over fopen + fgets + sscanf, {label}", name, ns(b.get(name, "fgets_ns")),
                     ns(b.get(name, "poll_ns")), s, need, met))
    native = "native" in b.title.lower()
    for length, label, limit in LONG_LINES:
        name = f"BM_LongLinePoll/{length}"
        r = b.get(name, "ratio")
        need, met = (f"≤ {limit:g}", verdict(r, limit)) if native else ("shown", "—")
        rows.append((f"Changed poll of a file whose last line is {label}, vs plain read", name,
                     ns(b.get(name, "poll_ns")), ns(b.get(name, "read_ns")), r, need, met))
    name = f"BM_FirstLine/{256 * MIB}"
    r = b.get(name, "ratio")
    rows.append(("FirstLine poll, 256 MiB vs 100 B", name, ns(b.get(name, "large_ns")), ns(b.get(name, "small_ns")),
                 r, "≤ 1.2", verdict(r, 1.2)))
    for count, key in ((1000, "ratio_tenth"), (10000, "ratio_all")):
        name = "BM_ChannelCount/10000"
        per = "ns_per_channel_tenth" if key == "ratio_tenth" else "ns_per_channel_all"
        r = b.get(name, key)
        rows.append((f"Unchanged poll per channel, {count:,} vs 100 channels", name, ns(b.get(name, per)),
                     ns(b.get(name, "ns_per_channel_100")), r, "≤ 1.3", verdict(r, 1.3)))

    def limited(value, limit):
        """A native-only limit: under Wine the figure is shown."""
        return (f"≤ {limit:g}", verdict(value, limit)) if native else ("shown", "—")

    pattern_limit = PATTERN_LIMIT if native else PATTERN_LIMIT_WINE
    for entries in PATTERN_ENTRIES:
        name = f"BM_UnchangedPatternPoll/{entries}"
        r = b.get(name, "ratio")
        rows.append((f"Unchanged pattern poll, 10 matches among {entries:,} entries, vs one status call", name,
                     ns(b.get(name, "poll_ns")), ns(b.get(name, "stat_ns")), r, f"≤ {pattern_limit:g}",
                     verdict(r, pattern_limit)))
    for entries in PATTERN_ENTRIES:
        name = f"BM_NewMatchPatternPoll/{entries}"
        r = b.get(name, "ratio")
        rows.append((f"Pattern poll after a new match, among {entries:,} entries, vs one status call", name,
                     ns(b.get(name, "poll_ns")), ns(b.get(name, "stat_ns")), r) + limited(r, NEW_MATCH_LIMIT))
    for entries in PATTERN_ENTRIES:
        name = f"BM_NewNewestMatchPatternPoll/{entries}"
        r = b.get(name, "ratio")
        rows.append((f"Pattern poll after a new newest match, among {entries:,} entries, vs a changed poll of "
                     "that file alone", name, ns(b.get(name, "poll_ns")), ns(b.get(name, "alone_ns")), r)
                    + limited(r, NEW_NEWEST_LIMIT))
    for name, what in PATTERN_CHANNELS:
        r = b.get(name, "ratio")
        rows.append((f"Unchanged pattern poll per channel, {what}, vs one status call", name,
                     ns(b.get(name, "poll_ns")), ns(b.get(name, "stat_ns")), r) + limited(r, PATTERN_CHANNELS_LIMIT))
        seen = b.get(name, "new_match_seen")
        rows.append((f"A new match delivered at the next poll, {what}: share of the channels", name,
                     "n/a" if seen is None else f"{seen * 100:.0f} %", "100 %", seen, "= 1", verdict(seen, 1.0, at_most=False)))
    for matches in FIRST_POLL_MATCHES:
        name = f"BM_FirstPatternPoll/{matches}"
        r = b.get(name, "ratio")
        rows.append((f"First poll of a pattern, {matches:,} matches, vs a bare listing of the folder", name,
                     ns(b.get(name, "poll_ns")), ns(b.get(name, "list_ns")), r, f"≤ {FIRST_POLL_LIMIT:g}",
                     verdict(r, FIRST_POLL_LIMIT)))
    for size, label in COLUMN_SIZES:
        name = f"BM_AppendedColumnPoll/{size}"
        r = b.get(name, "ratio")
        rows.append((f"Poll after an append with a named Column vs with a ScanFormat that skips the columns, {label}",
                     name, ns(b.get(name, "column_ns")), ns(b.get(name, "format_ns")), r,
                     f"≤ {COLUMN_LIMIT:g}", verdict(r, COLUMN_LIMIT)))
    return rows


def table(headers, rows):
    out = ["| " + " | ".join(headers) + " |", "|" + "|".join("---" for _ in headers) + "|"]
    for row in rows:
        out.append("| " + " | ".join(str(c) for c in row) + " |")
    return "\n".join(out)


def previous_ratios(previous):
    """Each goal's ratio in the previous version's run, by the goal's words."""
    if previous is None:
        return {}
    try:
        rows = goal_rows(previous)
    except TypeError:  # a goal whose figures the previous version did not take
        return {}
    return {row[0]: row[4] for row in rows}


def build_section(b, previous=None):
    lines = [f"## {b.title}", ""]
    ctx = b.context
    lines.append(f"Run {ctx.get('date', '?')} on {ctx.get('system', '?')}; byte search: "
                 f"{ctx.get('byte_search', '?')}; the module's heap calls counted: "
                 f"{ctx.get('module_heap_counted', '?')}.")
    lines.append("")
    lines.append("### Goals")
    lines.append("")
    before = previous_ratios(previous)
    if previous is None:
        rows = [(g, f"`{n}`", a, c, ratio(r), lim, v) for g, n, a, c, r, lim, v in goal_rows(b)]
        lines.append(table(["goal", "benchmark", "first figure", "second figure", "ratio", "limit", ""], rows))
    else:
        rows = [(g, f"`{n}`", a, c, ratio(r), ratio(before.get(g)), lim, v)
                for g, n, a, c, r, lim, v in goal_rows(b)]
        lines.append(table(["goal", "benchmark", "first figure", "second figure", "ratio",
                            "ratio, previous version", "limit", ""], rows))
    lines.append("")
    lines.append("The first figure is the module's (the fgets loop's, for the speed-ups), the second the "
                 "one it is measured against; each is the mean per operation over the same run.")
    lines.append("")

    lines.append("### Where a changed poll's time goes")
    lines.append("")
    lines.append("`bare` makes the module's system calls for a changed poll and nothing else: the status "
                 "call, the open with its regular-file check, reads of the file's size through a 256 KiB "
                 "buffer with one pass over every byte for byte 26, the close, the second status call. "
                 "`lean` is `bare` with the second status call taken on the open file, as the module takes it "
                 "(fstat; GetFileSizeEx and GetFileTime), and no separate check after the open.")
    lines.append("")
    rows = []
    for size, label in SIZES:
        name = f"BM_ChangedPoll/{size}"
        rows.append((label, ns(b.get(name, "read_ns")), ns(b.get(name, "poll_ns")), ratio(b.get(name, "ratio")),
                     ns(b.get(name, "bare_ns")), ratio(b.get(name, "bare_ratio")), ns(b.get(name, "lean_ns")),
                     ratio(b.get(name, "lean_ratio")), ratio(none_div(b.get(name, "poll_ns"), b.get(name, "bare_ns")))))
    lines.append(table(["size", "plain read", "poll", "poll / read", "bare", "bare / read", "lean", "lean / read",
                        "poll / bare"], rows))
    lines.append("")

    lines.append("### Pattern channels at scale")
    lines.append("")
    lines.append("The inotify instances the process holds with all the channels of `BM_PatternChannelFolders` or "
                 "`BM_PatternChannelsOnOneFolder` open (natively; Win32 has none), and the first poll of a "
                 "pattern beside a bare listing followed by a plain read of the newest match (open, read, close), "
                 "which any first poll makes.")
    lines.append("")
    rows = []
    for name, what in PATTERN_CHANNELS:
        v = b.get(name, "instances")
        rows.append((what, "n/a" if v is None or v < 0 else f"{v:g}"))
    lines.append(table(["channels", "inotify instances"], rows))
    lines.append("")
    rows = []
    for matches in FIRST_POLL_MATCHES:
        name = f"BM_FirstPatternPoll/{matches}"
        rows.append((f"{matches:,}", ns(b.get(name, "poll_ns")), ns(b.get(name, "list_ns")),
                     ns(b.get(name, "list_read_ns")), ratio(b.get(name, "ratio_list_read"))))
    lines.append(table(["matches", "first poll", "bare listing", "listing and read", "poll / listing and read"],
                       rows))
    lines.append("")

    lines.append("### Where the poll after a new match goes")
    lines.append("")
    lines.append("`BM_NewMatchCalls` writes a match older than the pick, times the module's poll, then each call "
                 "of that poll made bare after the same change. *The system's calls* sums those the module makes "
                 "on this platform (natively no status call of the folder); *the module adds* is the rest of the "
                 "poll. The type check is what a Win32 listing made of each provisional best entry before.")
    lines.append("")
    name = "BM_NewMatchCalls"
    lines.append(table(["poll", "pick's status", "folder's status", "taking the records", "new match's status",
                        "type check", "the system's calls", "the module adds"],
                       [tuple(ns(b.get(name, k)) for k in ("poll_ns", "pick_status_ns", "folder_status_ns",
                                                            "take_records_ns", "new_status_ns", "type_check_ns",
                                                            "calls_ns", "added_ns"))]))
    lines.append("")

    lines.append("### The calls on an open file, and the second look")
    lines.append("")
    lines.append("`BM_HandleCalls` times each call in batches of 32 on one open 64 KiB file, the calls taking "
                 "turns; the first column of what each call is names the native call, the second the Win32 "
                 "one. `BM_SecondLook` times, after each change, the first unchanged poll (which opens the "
                 "file, reads the bytes of the last value once more and closes it) and the unchanged polls "
                 "after it; *bare* is an open, one read of the last line and the close.")
    lines.append("")
    rows = [(what, ns(b.get("BM_HandleCalls", key + "_ns")), ratio(b.get("BM_HandleCalls", key + "_ratio")))
            for key, what in HANDLE_CALLS]
    lines.append(table(["call", "time", "vs the status call of the path"], rows))
    lines.append("")
    name = "BM_SecondLook"
    lines.append(table(["first unchanged poll", "later unchanged poll", "what the look adds", "the look made bare"],
                       [(ns(b.get(name, "look_ns")), ns(b.get(name, "steady_ns")), ns(b.get(name, "look_added_ns")),
                         ns(b.get(name, "bare_look_ns")))]))
    lines.append("")

    lines.append("### Racy readings: looks after a change, and how long values wait")
    lines.append("")
    lines.append("`BM_RacyLooks` drives the fault-injection build of the module, whose wall clock and status "
                 "times are inputs: the clock's tick is 4 ms and polls come every 100 ms of that clock. Each "
                 "change rewrites the file in place (the same size) and is polled 1 ms later, so the read is "
                 "racy and its reading waits; the polls after it look until a look begins after the "
                 "resolution, and the next makes the status call alone. The writer row writes once per poll "
                 "interval, at a random moment within it, for 400 intervals.")
    lines.append("")
    rows = []
    for fs, label in RACY_FILE_SYSTEMS:
        name = f"BM_RacyLooks/{fs}"
        rows.append((label, fmt(b.get(name, "polls_per_change")), fmt(b.get(name, "looks_per_change")),
                     ns(b.get(name, "change_polls_ns")), ns(b.get(name, "added_ns")),
                     fmt(b.get(name, "writer_values_delivered")), fmt(b.get(name, "writer_mean_wait_polls"))))
    lines.append(table(["file system", "polls that open the file, per change", "of them looks",
                        "their time", "added over as many status calls", "writer's values delivered (share)",
                        "polls a delivered value waited (mean)"], rows))
    lines.append("")

    lines.append("### Writers at their own pace")
    lines.append("")
    lines.append("`BM_WriterScenario` drives the fault-injection build with the writers of the settling tests, "
                 "300 polls each on the module's clock (tick 4 ms): a reading the channel can deliver is one "
                 "that stood in the file at a poll (one a poll at most; a rewrite comes at a random moment "
                 "within its period). The share of those delivered, and how many polls a delivered one waited "
                 "after the first poll that could see it.")
    lines.append("")
    rows = []
    for i, label in enumerate(WRITER_SCENARIOS):
        fine, whole = f"BM_WriterScenario/{2 * i}", f"BM_WriterScenario/{2 * i + 1}"
        rows.append((label, fmt(b.get(fine, "share_delivered")), fmt(b.get(fine, "mean_wait_polls")),
                     fmt(b.get(whole, "share_delivered")), fmt(b.get(whole, "mean_wait_polls"))))
    lines.append(table(["writer", "fine times: share delivered", "polls waited (mean)",
                        "whole seconds: share delivered", "polls waited (mean)"], rows))
    lines.append("")

    lines.append("### Heap and memory")
    lines.append("")
    rows = [
        ("unchanged poll", ratio_or_na(b.get("BM_UnchangedPoll", "module_allocs_per_poll"))),
        ("unchanged pattern poll, 10,000 entries",
         ratio_or_na(b.get("BM_UnchangedPatternPoll/10000", "module_allocs_per_poll"))),
    ]
    for size, label in SIZES:
        rows.append((f"changed poll, {label}",
                     ratio_or_na(b.get(f"BM_ChangedPoll/{size}", "module_allocs_per_poll"))))
    rows.append(("FirstLine poll (100 B and 256 MiB)",
                 ratio_or_na(b.get(f"BM_FirstLine/{256 * MIB}", "module_allocs_per_poll"))))
    lines.append(table(["module heap allocations per poll", "count"], rows))
    lines.append("")
    name = "BM_ChannelCount/10000"
    lines.append(f"Per channel: `sizeof(FileChannel)` = {fmt(b.get(name, 'channel_struct_bytes'))} bytes; the "
                 f"module keeps {fmt(b.get(name, 'module_blocks_per_channel'))} heap block of "
                 f"{fmt(b.get(name, 'module_bytes_per_channel'))} bytes (as the heap sizes it) per channel "
                 f"of 10,000. Per-channel cost of an unchanged poll: "
                 f"{ns(b.get(name, 'ns_per_channel_100'))} with 100 channels, "
                 f"{ns(b.get(name, 'ns_per_channel_tenth'))} with 1,000, "
                 f"{ns(b.get(name, 'ns_per_channel_all'))} with 10,000.")
    lines.append("")

    lines.append("### Buffer size for large files")
    lines.append("")
    lines.append("`BM_ReadBlock` does what the reader does with a large file, through one page-aligned heap "
                 "buffer taken for the read: open, read block by block, search each block for byte 26 and "
                 "the last newline, close, free; the four buffer sizes alternate.")
    lines.append("")
    rows = []
    for size, label in ((64 * KIB, "64 KiB"), (16 * MIB, "16 MiB"), (256 * MIB, "256 MiB")):
        name = f"BM_ReadBlock/{size}"
        rows.append((label,) + tuple(f"{ns(b.get(name, 'ns_' + k))} ({gbps(b.get(name, 'GBps_' + k))})"
                                     for k in ("64k", "128k", "256k", "1m")))
    lines.append(table(["file", "64 KiB", "128 KiB", "256 KiB", "1 MiB"], rows))
    lines.append("")

    errors = [(n, b.error(n)) for n in sorted(b.runs) if b.error(n)]
    if errors:
        lines.append("Benchmarks that failed: " + "; ".join(f"`{n}`: {e}" for n, e in errors))
        lines.append("")
    return "\n".join(lines)


def none_div(a, b):
    return None if a is None or b is None or b == 0 else a / b


def ratio_or_na(v):
    return "n/a" if v is None or v < 0 else f"{v:g}"


def fmt(v):
    return "n/a" if v is None else f"{v:g}"


def gbps(v):
    return "n/a" if v is None else f"{v:.2f} GB/s"


# ---------------------------------------------------------------------------
# Growing files: BM_AppendedPoll and BM_PollStack, against the same
# benchmarks run on the module before the resumed read (the baseline files).

APPENDED_SIZES = [(MIB, "1 MiB"), (16 * MIB, "16 MiB"), (64 * MIB, "64 MiB"), (256 * MIB, "256 MiB")]
# The appended poll against the tail floor, natively and under Wine.
APPENDED_LIMITS = {"native": 1.4, "wine": 1.2}
# A poll's stack: any poll, and an unchanged one, which must not hold the
# reader's 32 KiB block.
STACK_LIMIT = 64 * KIB
UNCHANGED_STACK_LIMIT = 32 * KIB
HOUR_POLLS = 3600
GIB = 1024 * MIB


def size_text(value):
    """A byte count in the unit that suits it."""
    if value is None or value < 0:
        return "n/a"
    for unit, scale in (("GiB", GIB), ("MiB", MIB)):
        if value >= scale:
            return f"{value / scale:.3g} {unit}"
    if value >= 10 * KIB:
        return f"{value / KIB:.3g} KiB"
    return f"{value:,.0f} B"


def seconds_text(value_ns):
    return "n/a" if value_ns is None else f"{value_ns / 1e9:.3g} s"


def counted(value):
    """A count that the build may not have taken (-1)."""
    return None if value is None or value < 0 else value


def appended_cause(b, name):
    """The measured cause of a missed appended-poll goal, from the run's own loops."""
    poll, bare = b.get(name, "poll_ns"), b.get(name, "bare_ns")
    calls, plain = b.get(name, "calls_ns"), b.get(name, "calls_unidentified_ns")
    if None in (poll, bare, calls, plain) or bare == 0 or calls == 0:
        return "not measured"
    return (f"the poll costs {poll / calls:.2f} times its own system calls made bare ({ns(calls)}), which cost "
            f"{calls / bare:.2f} times the bare figure; taking the open file's identity is {ns(calls - plain)} "
            f"of them (the same calls without it: {ns(plain)})")


def appended_section(b, before, limit):
    lines = [f"### {b.title}", ""]
    rows = []
    for size, label in APPENDED_SIZES:
        name = f"BM_AppendedPoll/{size}"
        r = b.get(name, "ratio")
        met = verdict(r, limit)
        cause = appended_cause(b, name) if r is not None and r > limit else "—"
        rows.append((label, ns(before.get(name, "poll_ns")), ratio(before.get(name, "ratio")),
                     ns(b.get(name, "poll_ns")), ns(b.get(name, "bare_ns")), ratio(r), f"≤ {limit:g}",
                     met, cause))
    lines.append(table(["file", "poll before", "ratio before", "poll after", "bare after", "ratio after", "limit",
                        "", "cause of a miss"], rows))
    lines.append("")
    rows = []
    for size, label in APPENDED_SIZES:
        name = f"BM_AppendedPoll/{size}"
        rows.append((label, ns(b.get(name, "calls_ns")), ns(b.get(name, "calls_unidentified_ns")),
                     size_text(counted(before.get(name, "bytes_read_per_poll"))),
                     size_text(counted(b.get(name, "bytes_read_per_poll"))),
                     ratio_or_na(before.get(name, "module_allocs_per_poll")),
                     ratio_or_na(b.get(name, "module_allocs_per_poll")),
                     f"{ratio_or_na(b.get(name, 'whole_allocs_per_poll'))} ({fmt(b.get(name, 'whole_reads'))})"))
    lines.append(table(["file", "the poll's calls bare", "the same, no identity", "bytes read per poll before",
                        "after", "heap allocations per poll before", "after",
                        "after, whole reads after a cut (their count)"], rows))
    lines.append("")
    name = f"BM_AppendedPoll/{256 * MIB}"
    rows = []
    for title, run in (("before", before), ("after", b)):
        poll, read = run.get(name, "poll_ns"), counted(run.get(name, "bytes_read_per_poll"))
        rows.append((title, seconds_text(None if poll is None else poll * HOUR_POLLS),
                     size_text(None if read is None else read * HOUR_POLLS)))
    lines.append("The hour of polling a 256 MiB daily file, once a second with a 30-byte append a second:")
    lines.append("")
    lines.append(table(["module", "CPU time on the polling thread", "bytes read"], rows))
    lines.append("")
    rows = []
    for key, label, limit in (("unchanged_stack_bytes", "unchanged poll", UNCHANGED_STACK_LIMIT),
                              ("appended_stack_bytes", "changed poll after an append", STACK_LIMIT),
                              ("whole_stack_bytes", "changed poll reading a 1 MiB file whole", STACK_LIMIT)):
        after = b.get("BM_PollStack", key)
        rows.append((label, size_text(before.get("BM_PollStack", key)), size_text(after), f"< {size_text(limit)}",
                     verdict(after, limit - 1)))
    lines.append(table(["stack used by", "before", "after", "limit", ""], rows))
    lines.append("")
    return "\n".join(lines)


def growing_section(builds, befores):
    lines = ["## A poll of a growing file", "",
             "`BM_AppendedPoll/SIZE` appends a 30-byte line outside the timed region and then times a changed "
             "last-line poll against `bare`: a status call of the path, an open, one read of the file's last "
             "4 KiB and the close. Every 256 appends the file is cut back to SIZE; the poll after a cut reads "
             "the whole file, untimed. *Before* is the same benchmark against the module as it was before the "
             "resumed read (commit 113db45), whose figures are kept in `bench/baseline/`; *after* is this "
             "run's. *The poll's calls bare* makes the system calls that the poll makes and nothing else (the "
             "status call, the open with its regular-file check and the open file's status and index, one "
             "read of 4 KiB before the old end and the new line, the status call on the open file, the read "
             "of the line again, the close); *no identity* leaves out the open file's status and index, which "
             "natively come with the same `fstat` and on Win32 are three more calls (GetFileSizeEx, "
             "GetFileTime, NtQueryInformationFile).",
             "",
             "Bytes read are what the module's own read calls returned (`read` and `pread` natively, `ReadFile` "
             "on Win32), counted by hooks on its calls as its heap calls are; the hour multiplies the measured "
             "time and bytes of one poll by 3,600 (the file grows by 105 KiB in the hour, 0.04 % of it). The "
             "poll's time counts as CPU time: it reads from the page cache and waits for nothing.",
             "",
             "`BM_PollStack` runs each poll on a thread of its own, with 192 KiB of the stack below the "
             "calling frame painted, and counts from the top down to the deepest byte overwritten (the host's "
             "slot call included). Any poll must stay under 64 KiB; an unchanged poll must not hold the "
             "changed poll's stack, so it must stay under the reader's 32 KiB block.",
             ""]
    for b, before, limit in zip(builds, befores, (APPENDED_LIMITS["native"], APPENDED_LIMITS["wine"])):
        lines.append(appended_section(b, before, limit))
    return "\n".join(lines)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--command", required=True)
    p.add_argument("--machine", required=True)
    p.add_argument("--notes", required=True, help="Markdown file with the findings, appended as written")
    p.add_argument("--before-native", required=True, help="poll_bench JSON of the module before the resumed read")
    p.add_argument("--before-wine", required=True)
    p.add_argument("--previous-native", help="poll_bench JSON of the previous version, for its ratios")
    p.add_argument("--previous-wine")
    p.add_argument("native")
    p.add_argument("wine")
    args = p.parse_args()
    with open(args.machine, encoding="utf-8") as f:
        machine = f.read().strip()
    with open(args.notes, encoding="utf-8") as f:
        notes = f.read().strip()
    builds = [Build("Native (Linux x86-64, Release, no sanitizers)", args.native),
              Build("Win32 under Wine (mingw i686, Release)", args.wine)]
    out = ["# Benchmarks", "",
           f"Written by `{args.command}`; do not edit by hand. The benchmark program is `bench/poll_bench.cc`, "
           "the same source in both builds: natively with Google Benchmark, on Win32 with the small harness in "
           "`bench/harness/` (Debian ships no mingw build of the library).", "",
           "Machine:", "", "```", machine, "```", ""]
    previous = [Build("previous, native", args.previous_native) if args.previous_native else None,
                Build("previous, Win32", args.previous_wine) if args.previous_wine else None]
    if args.previous_native:
        out += [f"*Ratio, previous version* is the same goal's ratio in a run of the version before this one "
                f"({previous[0].context.get('date', '?')}), from `bench/baseline/previous-*.json`; "
                "see `bench/baseline/README.md`.", ""]
    for b, prev in zip(builds, previous):
        out.append(build_section(b, prev))
    befores = [Build("before, native", args.before_native), Build("before, Win32", args.before_wine)]
    out.append(growing_section(builds, befores))
    out.append(notes)
    out.append("")
    sys.stdout.write("\n".join(out))


if __name__ == "__main__":
    main()
