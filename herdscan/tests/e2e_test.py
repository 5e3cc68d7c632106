"""End-to-end tests: the real herdscan-replica binary against the loopback archive replica.

Each test starts tests/replica/replica.py on HERDSCAN_REPLICA_PORT (default 18431, the port the
binary was built for) with one fixture site of tests/fixtures/replica/, runs the binary named by
HERDSCAN_REPLICA_BIN, stops the server, and checks standard output byte for byte, standard
error, the exit status, and every request the server saw: order, target, Range header, the
User-Agent, and the pauses between them (lower bounds only).

    HERDSCAN_REPLICA_BIN=build/herdscan/herdscan-replica python3 -m unittest herdscan/tests/e2e_test.py -v
"""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPLICA = HERE / "replica" / "replica.py"
SITES = HERE / "fixtures" / "replica"
COWS = SITES / "cows"
REFERENCE = COWS / "reference.txt"
PORT = int(os.environ.get("HERDSCAN_REPLICA_PORT", "18431"))
BASE = f"http://127.0.0.1:{PORT}"
USER_AGENT = "Herdscan/1.0 (looking for cow.txt; contact: replica@herdscan.example)"
RUN_TIME_LIMIT = 120  # seconds; generous, a stuck run fails instead of hanging the suite
# libcurl honours these; the replica must be reached directly.
PROXY_VARIABLES = {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}

# Request targets of the archives.
COLLECTION_LIST = "/cc-index/collinfo.json"
WAYBACK_QUERY = ("/wayback/cdx/search/cdx?url=*.*/cow.txt&output=json"
                 "&fl=original,timestamp,statuscode,mimetype,digest&collapse=urlkey&limit=1000")
REFERENCE_TARGET = "/reference/cow.txt"


def collection_query(collection_id: str) -> str:
    return f"/cc-index/{collection_id}-index?url=*.*/cow.txt&output=json&limit=500"


def capture(timestamp: str, url: str) -> str:
    return f"/wayback/web/{timestamp}id_/{url}"


def warc_request(site: str, collection_id: str, url: str) -> tuple[str, str]:
    """The WARC request (target, Range) for the record of `url` in a site's CDX answer."""
    lines = (SITES / site / "cdx" / f"{collection_id}.jsonl").read_bytes().splitlines()
    for line in lines:
        try:
            record = json.loads(line)
        except ValueError:
            continue
        if record.get("url") == url:
            first = int(record["offset"])
            return (f"/cc-data/{record['filename']}",
                    f"bytes={first}-{first + int(record['length']) - 1}")
    raise LookupError(f"{url} not in {site}/{collection_id}")


# The report's texts.
EQUALS_RULE = "=" * 60
DASH_RULE = "-" * 60
BANNER = f"{EQUALS_RULE}\n  Herdscan -- powered by Common Crawl + Wayback Machine\n{EQUALS_RULE}\n\n"
INVALID_SOURCES = "[!] Invalid --sources value. Use 'cc', 'wayback', or 'all'.\n"
NOTHING_FOUND = "No cow.txt files found. Moo.\n"
COMPARISON_HEADER = f"{DASH_RULE}\n  Fetching and comparing against reference cow...\n{DASH_RULE}\n\n"
# SHA-256 of the normalised reference cow, first 16 hex digits; its LF and CRLF copies agree.
REFERENCE_HASH = "a247605e8984647a"
REFERENCE_SIZE = 255  # cows/reference.txt; cows/reference-crlf.txt has 281 bytes
NO_CONTENT = "[!] Could not retrieve content"


def sources(value: str) -> str:
    return f"[*] Sources: {value}\n"


def reference_lines(first_line: str, size: int) -> str:
    return (f"{first_line}\n    Reference cow hash: {REFERENCE_HASH}...\n"
            f"    Reference cow size: {size} bytes\n\n")


def loaded_reference(path: Path) -> str:
    return reference_lines(f"[*] Loading reference cow from {path}", REFERENCE_SIZE)


def fetched_reference(size: int) -> str:
    return reference_lines(f"[*] Fetching reference cow from {BASE}{REFERENCE_TARGET}", size)


def collection_list(found: int, latest: int | None = None, kept: tuple[str, ...] = ()) -> str:
    text = f"[*] Fetching Common Crawl index list...\n    Found {found} crawl indices\n"
    if latest is not None:
        text += f"    Using latest {latest}: {', '.join(kept)}\n"
    return text + "\n"


def collection_searches(*found: tuple[str, int]) -> str:
    return "".join(f"[{i}/{len(found)}] Searching {collection_id}... found {n} URL(s)\n"
                   for i, (collection_id, n) in enumerate(found, 1)) + "\n"


def wayback_search(found: int, warning: str = "") -> str:
    return f"[*] Searching Wayback Machine CDX... {warning}found {found} URL(s)\n\n"


def unique_total(n: int) -> str:
    return f"[*] Total unique cow.txt URLs found: {n}\n\n"


def listing(*entries: tuple[str, str, str, str]) -> str:
    """entries: (url, status, capture timestamp, mime)."""
    return (f"{DASH_RULE}\n  Discovered cow.txt URLs:\n{DASH_RULE}\n"
            + "".join(f"  [{status}] {url}\n        crawled: {timestamp}  mime: {mime}\n"
                      for url, status, timestamp, mime in entries) + "\n")


def fetched(url: str, source: str, verdict: str) -> str:
    return f"  [fetch] {url} [{source}]\n        {verdict}\n"


def exact(method: str) -> str:
    return f">>> EXACT MATCH (via {method})"


def close(percent: str, method: str) -> str:
    return f">>> Close match: similarity={percent}% (via {method})"


def different(percent: str) -> str:
    return f"[x] Different cow (similarity={percent}%)"


def skipped_ours(url: str) -> str:
    return f"  [skip] {url} (that's us)\n"


def skipped_status(url: str, status: str) -> str:
    return f"  [skip] {url} (status {status})\n"


def results(*matches: tuple[str, str]) -> str:
    """matches: ("EXACT" or a percentage such as "96.8%", url), in the order processed."""
    text = f"\n{EQUALS_RULE}\n  Results\n{EQUALS_RULE}\n"
    if not matches:
        return text + "  No matching cows found. Your cow is one of a kind.\n\n"
    text += f"  Found {len(matches)} matching cow(s)!\n"
    return text + "".join(f"  [{label}] {url}\n" for label, url in matches) + "\n"


@dataclass
class Run:
    stdout: str
    stderr: str
    status: int
    requests: list[dict]
    left_files: list[str]


class Replica:
    """The replica serving one fixture site on PORT for the length of a with-block."""

    def __init__(self, site: str):
        self.site = site

    def __enter__(self) -> "Replica":
        self.scratch = tempfile.TemporaryDirectory(prefix="herdscan-replica-")
        self.log = Path(self.scratch.name) / "requests.jsonl"
        ready = Path(self.scratch.name) / "port"
        self.process = subprocess.Popen(
            [sys.executable, str(REPLICA), "--port", str(PORT), "--site", str(SITES / self.site),
             "--log", str(self.log), "--ready-file", str(ready)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while not ready.exists():
            if self.process.poll() is not None:
                message = self.process.stderr.read().decode(errors="replace")
                self.scratch.cleanup()
                raise AssertionError(f"replica for site {self.site} did not start: {message}")
            if time.monotonic() > deadline:
                self.stop()
                raise AssertionError(f"replica for site {self.site} not ready after 20 s")
            time.sleep(0.02)
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def stop(self) -> None:
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stderr.close()
        self.scratch.cleanup()

    def take_requests(self) -> list[dict]:
        """The requests logged since the last call; every request of a finished run is logged,
        because the server logs a request before it answers."""
        if not self.log.exists():
            return []
        entries = [json.loads(line) for line in self.log.read_text().splitlines()]
        self.log.write_text("")
        return entries


def setUpModule():
    binary = os.environ.get("HERDSCAN_REPLICA_BIN")
    if not binary:
        raise RuntimeError("HERDSCAN_REPLICA_BIN is not set: point it at the herdscan-replica "
                           "binary (build/herdscan/herdscan-replica)")
    if not os.access(binary, os.X_OK):
        raise RuntimeError(f"HERDSCAN_REPLICA_BIN={binary} is not an executable file")


class HerdscanTest(unittest.TestCase):
    maxDiff = None

    def herdscan(self, *args: str, replica: Replica | None = None) -> Run:
        env = {k: v for k, v in os.environ.items() if k.lower() not in PROXY_VARIABLES}
        with tempfile.TemporaryDirectory(prefix="herdscan-cwd-") as cwd:
            done = subprocess.run([os.environ["HERDSCAN_REPLICA_BIN"], *args], cwd=cwd, env=env,
                                  capture_output=True, timeout=RUN_TIME_LIMIT)
            left_files = sorted(os.listdir(cwd))
        return Run(done.stdout.decode("utf-8", errors="backslashreplace"),
                   done.stderr.decode("utf-8", errors="backslashreplace"), done.returncode,
                   replica.take_requests() if replica else [], left_files)

    def assertFinished(self, run: Run, stdout: str) -> None:
        """A run that ended normally: exact output, nothing on stderr, status 0, no files."""
        self.assertEqual(run.stdout, stdout)
        self.assertEqual(run.stderr, "")
        self.assertEqual(run.status, 0)
        self.assertEqual(run.left_files, [])

    def assertStopped(self, run: Run, stdout: str, message: str) -> None:
        """A fatal stop: the output so far, "<message>: <description>" on stderr, status != 0."""
        self.assertEqual(run.stdout, stdout)
        self.assertTrue(run.stderr.startswith(message + ": "), run.stderr)
        self.assertGreater(len(run.stderr.rstrip("\n")), len(message) + 2,
                           "the underlying error's description is missing")
        self.assertNotEqual(run.status, 0)

    def assertRequests(self, run: Run, expected: list) -> None:
        """expected: targets, or (target, Range value) pairs for requests with a Range."""
        want = [(e, None) if isinstance(e, str) else e for e in expected]
        self.assertEqual([(r["target"], r["range"]) for r in run.requests], want)
        for r in run.requests:
            self.assertEqual((r["method"], r["user_agent"]), ("GET", USER_AGENT), r["target"])

    def assertPaced(self, run: Run, candidate_requests: list[int]) -> None:
        """The driver's pauses, as lower bounds on the gaps between request arrivals: 0.3 s
        after each collection query (the last one included) and 0.5 s after each fetched
        candidate. candidate_requests: how many requests each fetched candidate makes, in
        order (0 when it makes none); they are the last requests of the run."""
        slack = 0.002  # clock granularity only; sleeps never end early
        times = [r["time"] for r in run.requests]
        queries = [i for i, r in enumerate(run.requests) if "-index?" in r["target"]]
        for i in queries:
            if i + 1 < len(times):
                self.assertGreaterEqual(times[i + 1] - times[i], 0.3 - slack,
                                        f"no pause after {run.requests[i]['target']}")
        start = len(times) - sum(candidate_requests)
        self.assertGreater(start, 0)
        anchor_time, anchor = times[start - 1], 0
        for k, count in enumerate(candidate_requests):
            if count == 0:
                continue
            self.assertGreaterEqual(times[start] - anchor_time, 0.5 * (k - anchor) - slack,
                                    f"candidate {k} ({run.requests[start]['target']}) came too soon")
            start += count
            anchor_time, anchor = times[start - 1], k


# Listing entries of the archives site, (url, status, capture timestamp, mime).
ARCHIVES_LISTING = {
    "http://badoffset.example/cow.txt": ("200", "20240229130100", "text/plain"),
    "http://bare.example/cow.txt": ("200", "20240229120000", "text/plain"),
    "http://barn.example/cow.txt": ("200", "20240612083015", "text/plain"),  # Wayback, newer
    "http://beyond.example/cow.txt": ("200", "20240229120000", "text/plain"),
    "http://dairy.example/cow.txt": ("200", "20240521093412", "text/plain"),  # CC-MAIN-2024-22
    "http://farm.example/cow.txt": ("206", "20240416120733", "text/plain"),
    "http://four.example/cow.txt": ("200", "20230708091011", "text/plain"),
    "http://inner.example/cow.txt": ("200", "20240229120000", "text/plain"),
    "http://mirror.example/herdscan.example/cow.txt": ("200", "20240521120300", "text/plain"),
    "http://myherdscan.example.org/cow.txt": ("200", "20240521120200", "text/plain"),
    "http://nostatus.example/cow.txt": ("?", "20240521120000", "text/plain"),
    "http://notmodified.example/cow.txt": ("304", "20240521120100", "text/plain"),
    "http://plain.example/cow.txt": ("200", "20240229120000", "text/plain"),  # the timestamped one
    "http://q.example/cow.txt?v=2": ("200", "20221111111111", "text/plain"),
    "http://revisit.example/cow.txt": ("-", "20210202020202", "warc/revisit"),
    "http://twice.example/cow.txt": ("200", "20240229120000", "text/plain"),
    "http://zerolength.example/cow.txt": ("200", "20240229130000", "text/plain"),
}
ARCHIVES_COLLECTIONS = ("CC-MAIN-2024-33", "CC-MAIN-2024-26", "CC-MAIN-2024-22", "CC-MAIN-2024-10")
WAYBACK_ONLY = ("http://four.example/cow.txt", "http://q.example/cow.txt?v=2",
                "http://revisit.example/cow.txt")


class FullRunTest(HerdscanTest):
    """Both archives, every kind of record, merged, listed, fetched and compared."""

    def test_both_archives_discovery_merge_and_retrieval(self):
        with Replica("archives") as replica:
            run = self.herdscan("--reference", str(REFERENCE), replica=replica)

        def entry(url):
            return (url, *ARCHIVES_LISTING[url])

        self.assertFinished(run, "".join([
            BANNER, sources("all"), loaded_reference(REFERENCE),
            collection_list(4),
            # 404 and 503 answers are silent; CRLF, blank and unreadable lines are dropped
            collection_searches(("CC-MAIN-2024-33", 0), ("CC-MAIN-2024-26", 0),
                                ("CC-MAIN-2024-22", 7), ("CC-MAIN-2024-10", 10)),
            # the header row is skipped, the four-column row kept, the three-column row dropped
            wayback_search(5),
            # the record without a URL is not counted
            unique_total(17),
            listing(*map(entry, sorted(ARCHIVES_LISTING))),
            COMPARISON_HEADER,
            # offset "-5": no request at all
            fetched("http://badoffset.example/cow.txt", "CC", NO_CONTENT),
            # no "\r\n\r\n" in the decompressed bytes: the whole text is the body
            fetched("http://bare.example/cow.txt", "CC", exact("CC WARC")),
            # Wayback's newer capture replaced Common Crawl's; its redirect is followed
            fetched("http://barn.example/cow.txt", "WB", close("96.8", "Wayback")),
            # range beyond the end of the file: 416
            fetched("http://beyond.example/cow.txt", "CC", NO_CONTENT),
            # a real crawler's record, whose CRLF body holds an empty line
            fetched("http://dairy.example/cow.txt", "CC", exact("CC WARC")),
            fetched("http://farm.example/cow.txt", "CC", close("96.8", "CC WARC")),
            # the capture's body cannot be read
            fetched("http://four.example/cow.txt", "WB", NO_CONTENT),
            # the body starts with "\r\n\r\n": everything after the response head counts
            fetched("http://inner.example/cow.txt", "CC", exact("CC WARC")),
            skipped_ours("http://mirror.example/herdscan.example/cow.txt"),
            skipped_ours("http://myherdscan.example.org/cow.txt"),
            skipped_status("http://nostatus.example/cow.txt", "0"),
            skipped_status("http://notmodified.example/cow.txt", "304"),
            # an uncompressed record answered with 200
            fetched("http://plain.example/cow.txt", "CC", exact("CC WARC")),
            fetched("http://q.example/cow.txt?v=2", "WB", exact("Wayback")),
            skipped_status("http://revisit.example/cow.txt", "-"),
            # two gzip members in the range: the goat in the second is never read
            fetched("http://twice.example/cow.txt", "CC", exact("CC WARC")),
            fetched("http://zerolength.example/cow.txt", "CC", NO_CONTENT),
            results(("EXACT", "http://bare.example/cow.txt"),
                    ("96.8%", "http://barn.example/cow.txt"),
                    ("EXACT", "http://dairy.example/cow.txt"),
                    ("96.8%", "http://farm.example/cow.txt"),
                    ("EXACT", "http://inner.example/cow.txt"),
                    ("EXACT", "http://plain.example/cow.txt"),
                    ("EXACT", "http://q.example/cow.txt?v=2"),
                    ("EXACT", "http://twice.example/cow.txt")),
        ]))

        def edge(url):
            return warc_request("archives", "CC-MAIN-2024-10", url)

        self.assertRequests(run, [
            COLLECTION_LIST,
            *map(collection_query, ARCHIVES_COLLECTIONS),
            WAYBACK_QUERY,
            edge("http://bare.example/cow.txt"),
            capture("20240612083015", "http://barn.example/cow.txt"),
            capture("20240612083016", "http://barn.example/cow.txt"),
            ("/cc-data/edge/no-separator.warc.gz", "bytes=99999-100098"),
            # the first collection's record, not the older one of CC-MAIN-2024-10
            warc_request("archives", "CC-MAIN-2024-22", "http://dairy.example/cow.txt"),
            warc_request("archives", "CC-MAIN-2024-22", "http://farm.example/cow.txt"),
            capture("20230708091011", "http://four.example/cow.txt"),
            edge("http://inner.example/cow.txt"),
            edge("http://plain.example/cow.txt"),
            capture("20221111111111", "http://q.example/cow.txt?v=2"),
            edge("http://twice.example/cow.txt"),
        ])
        self.assertEqual(edge("http://bare.example/cow.txt")[1], "bytes=0-138")
        self.assertPaced(run, [0, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 0])

    def test_latest_and_list_only(self):
        cc_only = {url: entry for url, entry in ARCHIVES_LISTING.items() if url not in WAYBACK_ONLY}
        cc_only["http://barn.example/cow.txt"] = ("200", "20240228081930", "text/plain")
        missing_reference = "/nonexistent/herdscan/cow.txt"
        cases = [
            # --latest 0 reads the collection list and searches nothing
            (["--latest", "0"], [COLLECTION_LIST],
             collection_list(4, 0) + "\n" + unique_total(0) + NOTHING_FOUND),
            (["--latest", "2"], [COLLECTION_LIST, *map(collection_query, ARCHIVES_COLLECTIONS[:2])],
             collection_list(4, 2, ARCHIVES_COLLECTIONS[:2])
             + collection_searches(("CC-MAIN-2024-33", 0), ("CC-MAIN-2024-26", 0))
             + unique_total(0) + NOTHING_FOUND),
            # more than there are: all kept, the requested number shown; a reference that does
            # not exist is no error in list-only mode
            (["--latest", "9", "--reference", missing_reference],
             [COLLECTION_LIST, *map(collection_query, ARCHIVES_COLLECTIONS)],
             collection_list(4, 9, ARCHIVES_COLLECTIONS)
             + collection_searches(("CC-MAIN-2024-33", 0), ("CC-MAIN-2024-26", 0),
                                   ("CC-MAIN-2024-22", 7), ("CC-MAIN-2024-10", 10))
             + unique_total(14)
             + listing(*((url, *cc_only[url]) for url in sorted(cc_only)))),
        ]
        with Replica("archives") as replica:
            for extra, requests, report in cases:
                with self.subTest(args=extra):
                    run = self.herdscan("--sources", "cc", "--list-only", *extra, replica=replica)
                    self.assertFinished(run, BANNER + sources("cc") + report)
                    self.assertRequests(run, requests)  # never the Wayback Machine
                    self.assertPaced(run, [])


class ComparisonTest(HerdscanTest):
    """The reference from the reference URL, and the verdicts at several thresholds."""

    def test_thresholds(self):
        bull, digits = "http://bull.example/cow.txt", "http://digits.example/cow.txt"
        exact_copy, farm = "http://exact.example/cow.txt", "http://farm.example/cow.txt"
        # similarities: bull 0.79545... (35/44), digits 0.0 (no byte in common), farm 0.968...
        cases = {
            None: ([different("79.5"), different("0.0"), close("96.8", "Wayback")],
                   [("EXACT", exact_copy), ("96.8%", farm)]),
            "1.5": ([different("79.5"), different("0.0"), different("96.8")],
                    [("EXACT", exact_copy)]),
            "0": ([close("79.5", "Wayback"), close("0.0", "Wayback"), close("96.8", "Wayback")],
                  [("79.5%", bull), ("0.0%", digits), ("EXACT", exact_copy), ("96.8%", farm)]),
            # a similarity equal to the threshold is a close match
            "0.7954545454545454": ([close("79.5", "Wayback"), different("0.0"),
                                    close("96.8", "Wayback")],
                                   [("79.5%", bull), ("EXACT", exact_copy), ("96.8%", farm)]),
        }
        timestamps = {bull: "20230101000000", digits: "20230102000000",
                      exact_copy: "20230103000000", farm: "20230104000000"}
        with Replica("thresholds") as replica:
            for threshold, (verdicts, matches) in cases.items():
                with self.subTest(threshold=threshold):
                    extra = [] if threshold is None else ["--threshold", threshold]
                    run = self.herdscan("--sources", "wayback", *extra, replica=replica)
                    self.assertFinished(run, "".join([
                        BANNER, sources("wayback"),
                        # served with CRLF line ends: the size counts them, the hash does not
                        fetched_reference(281),
                        wayback_search(4), unique_total(4),
                        listing(*((url, "200", timestamps[url], "text/plain")
                                  for url in (bull, digits, exact_copy, farm))),
                        COMPARISON_HEADER,
                        fetched(bull, "WB", verdicts[0]),
                        fetched(digits, "WB", verdicts[1]),
                        # exact wins over close, whatever the threshold
                        fetched(exact_copy, "WB", exact("Wayback")),
                        fetched(farm, "WB", verdicts[2]),
                        results(*matches),
                    ]))
                    self.assertRequests(run, [REFERENCE_TARGET, WAYBACK_QUERY] + [
                        capture(timestamps[url], url) for url in (bull, digits, exact_copy, farm)])
                    self.assertPaced(run, [1, 1, 1, 1])


class LiveFetchTest(HerdscanTest):
    """--fetch-live asks the candidate's own URL only when the archive gave nothing usable."""

    def test_live_fetch_only_for_missing_or_blank_archived_bodies(self):
        blank, dairy = f"{BASE}/live/blank/cow.txt", f"{BASE}/live/dairy/cow.txt"
        gone, kept = f"{BASE}/live/gone/cow.txt", f"{BASE}/live/kept/cow.txt"
        unparsable = "http://[bad/cow.txt"
        head = "".join([
            BANNER, sources("all"), loaded_reference(REFERENCE),
            collection_list(1), collection_searches(("CC-MAIN-2024-10", 2)),
            wayback_search(3), unique_total(5),
            listing((blank, "200", "20240101000000", "text/plain"),
                    (dairy, "200", "20240301120000", "text/plain"),
                    (gone, "200", "20240102000000", "text/plain"),
                    (kept, "200", "20240103000000", "text/plain"),
                    (unparsable, "200", "20240302120000", "text/plain")),
            COMPARISON_HEADER,
        ])
        discovery = [COLLECTION_LIST, collection_query("CC-MAIN-2024-10"), WAYBACK_QUERY]
        blank_capture = capture("20240101000000", blank)
        gone_capture = capture("20240102000000", gone)
        kept_capture = capture("20240103000000", kept)
        with Replica("live") as replica:
            with self.subTest("with --fetch-live"):
                run = self.herdscan("--reference", str(REFERENCE), "--fetch-live", replica=replica)
                self.assertFinished(run, head + "".join([
                    # the capture is white space only
                    fetched(blank, "WB", close("96.8", "live fetch")),
                    # the record names no WARC file
                    fetched(dairy, "CC", exact("live fetch")),
                    # capture and live URL both answer 404
                    fetched(gone, "WB", NO_CONTENT),
                    # a usable capture: the live URL (serving a goat) is never asked
                    fetched(kept, "WB", exact("Wayback")),
                    # an address the HTTP client refuses: nothing, and the run goes on
                    fetched(unparsable, "CC", NO_CONTENT),
                    results(("96.8%", blank), ("EXACT", dairy), ("EXACT", kept)),
                ]))
                self.assertRequests(run, discovery + [
                    blank_capture, "/live/blank/cow.txt", "/live/dairy/cow.txt",
                    gone_capture, "/live/gone/cow.txt", kept_capture])
                self.assertPaced(run, [2, 1, 2, 1, 0])

            with self.subTest("without --fetch-live"):
                run = self.herdscan("--reference", str(REFERENCE), replica=replica)
                self.assertFinished(run, head + "".join([
                    fetched(blank, "WB", NO_CONTENT),
                    fetched(dairy, "CC", NO_CONTENT),
                    fetched(gone, "WB", NO_CONTENT),
                    fetched(kept, "WB", exact("Wayback")),
                    fetched(unparsable, "CC", NO_CONTENT),
                    results(("EXACT", kept)),
                ]))
                self.assertRequests(run, discovery + [blank_capture, gone_capture, kept_capture])
                self.assertPaced(run, [1, 0, 1, 1, 0])


class WaybackAnswerTest(HerdscanTest):
    """Wayback answers that give no record; the run goes on to the nothing-found line."""

    def test_answers_without_records(self):
        parse_failure = "    [!] Failed to parse Wayback response: "
        cases = [
            ("wayback-503", "    [!] Wayback Machine returned status 503\n"),
            ("wayback-empty-array", ""),
            ("wayback-header-only", ""),
            ("wayback-null-cell", parse_failure),  # one null cell spoils the whole answer
            ("wayback-empty-body", parse_failure),
        ]
        for site, warning in cases:
            with self.subTest(site=site), Replica(site) as replica:
                run = self.herdscan("--sources", "wayback", "--reference", str(REFERENCE),
                                    replica=replica)
                head = BANNER + sources("wayback") + loaded_reference(REFERENCE)
                tail = "found 0 URL(s)\n\n" + unique_total(0) + NOTHING_FOUND
                self.assertEqual(run.stderr, "")
                self.assertEqual(run.status, 0)
                if warning == parse_failure:
                    progress = head + "[*] Searching Wayback Machine CDX... " + parse_failure
                    self.assertTrue(run.stdout.startswith(progress), run.stdout)
                    self.assertTrue(run.stdout.endswith("\n" + tail), run.stdout)
                    description = run.stdout[len(progress):-len(tail)]
                    self.assertRegex(description, r"^[^\n]+\n$")
                else:
                    self.assertEqual(run.stdout, head + wayback_search(0, warning)
                                     + unique_total(0) + NOTHING_FOUND)
                self.assertRequests(run, [WAYBACK_QUERY])


class FatalStopTest(HerdscanTest):
    """The start-up failures that end a run with a message on standard error."""

    def test_reference_url_answering_404(self):
        with Replica("reference-404") as replica:
            run = self.herdscan(replica=replica)
        self.assertStopped(run, BANNER + sources("all")
                           + f"[*] Fetching reference cow from {BASE}{REFERENCE_TARGET}\n",
                           "failed to fetch reference cow")
        self.assertIn("404", run.stderr)
        self.assertRequests(run, [REFERENCE_TARGET])

    def test_unreadable_reference_file(self):
        with tempfile.TemporaryDirectory() as scratch:
            not_utf8 = Path(scratch) / "latin1-cow.txt"
            not_utf8.write_bytes(b"< Muuh! Gr\xfc\xdfe von der Weide >\n")
            with Replica("archives") as replica:
                for path in (not_utf8, Path(scratch) / "no-such-cow.txt"):
                    with self.subTest(path=path.name):
                        run = self.herdscan("--reference", str(path), replica=replica)
                        self.assertStopped(run, BANNER + sources("all")
                                           + f"[*] Loading reference cow from {path}\n",
                                           "failed to read reference file")
                        self.assertRequests(run, [])

    def test_collection_list_that_is_not_json(self):
        with Replica("bad-index-list") as replica:
            run = self.herdscan("--sources", "cc", "--reference", str(REFERENCE), replica=replica)
        self.assertStopped(run, BANNER + sources("cc") + loaded_reference(REFERENCE)
                           + "[*] Fetching Common Crawl index list...\n",
                           "failed to parse CC index list")
        self.assertRequests(run, [COLLECTION_LIST])


class CommandLineTest(HerdscanTest):

    def test_invalid_sources_contact_nothing(self):
        with Replica("archives") as replica:
            for value in ("CC", "both", "Wayback", ""):
                with self.subTest(sources=value):
                    run = self.herdscan("--sources", value, replica=replica)
                    self.assertFinished(run, BANNER + INVALID_SOURCES)
                    self.assertRequests(run, [])

    def test_help(self):
        run = self.herdscan("--help")
        self.assertEqual(run.status, 0)
        self.assertIn("Search Common Crawl and Wayback Machine for /cow.txt and compare against "
                      "a reference cow", run.stdout)
        for option, help_text in [
                ("--latest", "Only search the N most recent crawl indices (Common Crawl only)"),
                ("--list-only", "Just list discovered URLs, don't fetch/compare"),
                ("--reference", "Path to local reference cow.txt file"),
                ("--fetch-live", "Also try fetching URLs live (in addition to archived content)"),
                ("--threshold", "Similarity threshold to flag as potential match (0.0-1.0)"),
                ("--sources", 'Data sources to search: "cc", "wayback", or "all"')]:
            self.assertIn(option, run.stdout)
            self.assertIn(help_text, run.stdout)
        # the options are listed in declaration order; the default shows in --threshold's entry
        threshold_entry = run.stdout.rsplit("--threshold", 1)[1].split("--sources", 1)[0]
        self.assertIn("0.8", threshold_entry, "the threshold's default is not shown")
        self.assertNotIn(EQUALS_RULE, run.stdout)

    def test_rejected_command_lines(self):
        for args in (["--latest", "abc"], ["--latest", "-1"], ["--latest", "1.5"],
                     ["--threshold", "high"], ["--no-such-option"], ["stray.txt"]):
            with self.subTest(args=args):
                run = self.herdscan(*args)
                self.assertNotEqual(run.status, 0)
                self.assertNotIn(EQUALS_RULE, run.stdout)  # stopped before the banner
                self.assertNotEqual(run.stdout + run.stderr, "")


class DemoSiteTest(HerdscanTest):
    """The site the README's demo runs against, end to end with default options."""

    def test_demo_run(self):
        with Replica("demo") as replica:
            run = self.herdscan(replica=replica)
        barn, dairy = "http://barn.example/cow.txt", "http://dairy.example/cow.txt"
        farm, goats = "http://farm.example/cow.txt", "http://goats.example/cow.txt"
        gone, meadow = "http://gone.example/cow.txt", "http://meadow.example/cow.txt"
        moved, ours = "http://moved.example/cow.txt", "https://herdscan.example/cow.txt"
        pasture = "https://pasture.example/cow.txt"
        self.assertFinished(run, "".join([
            BANNER, sources("all"), fetched_reference(REFERENCE_SIZE),
            collection_list(3),
            collection_searches(("CC-MAIN-2024-22", 3), ("CC-MAIN-2024-18", 3),
                                ("CC-MAIN-2024-10", 2)),
            wayback_search(4),
            unique_total(9),
            listing((barn, "200", "20240612083015", "text/plain"),
                    (dairy, "200", "20240521093412", "text/plain"),
                    (farm, "200", "20240416120733", "text/plain"),
                    (goats, "200", "20240522174501", "text/plain"),
                    (gone, "404", "20240524031958", "text/html"),
                    (meadow, "200", "20231105144210", "text/plain"),
                    (moved, "301", "20240418220105", "text/html"),
                    (ours, "200", "20240419064250", "text/plain"),
                    (pasture, "200", "20220817052233", "text/plain")),
            COMPARISON_HEADER,
            fetched(barn, "WB", close("96.8", "Wayback")),
            fetched(dairy, "CC", exact("CC WARC")),
            fetched(farm, "CC", close("96.8", "CC WARC")),
            fetched(goats, "CC", different("55.5")),
            skipped_status(gone, "404"),
            fetched(meadow, "WB", exact("Wayback")),
            skipped_status(moved, "301"),
            skipped_ours(ours),
            fetched(pasture, "WB", different("79.5")),
            results(("96.8%", barn), ("EXACT", dairy), ("96.8%", farm), ("EXACT", meadow)),
        ]))
        self.assertRequests(run, [
            REFERENCE_TARGET, COLLECTION_LIST,
            *map(collection_query, ("CC-MAIN-2024-22", "CC-MAIN-2024-18", "CC-MAIN-2024-10")),
            WAYBACK_QUERY,
            capture("20240612083015", barn),
            warc_request("demo", "CC-MAIN-2024-22", dairy),
            warc_request("demo", "CC-MAIN-2024-18", farm),
            warc_request("demo", "CC-MAIN-2024-22", goats),
            capture("20231105144210", meadow),
            capture("20220817052233", pasture),
        ])
        self.assertPaced(run, [1] * 6)


if __name__ == "__main__":
    unittest.main()
