#!/usr/bin/env python3
"""Loopback replica of the public web archives herdscan talks to.

One small HTTP/1.1 server (Python standard library only) that answers the requests of the
Common Crawl index server (collection list, per-collection CDX queries), the Common Crawl data
server (WARC files read by byte range), the Wayback Machine (CDX query, `id_` captures), the
operator's reference cow and any "live" cow.txt URL, all from the files of one fixture site.

    replica.py --site DIR [--port P] [--log FILE] [--ready-file FILE]

  --port P          port on 127.0.0.1 (default 18431; 0 picks a free one)
  --site DIR        the fixture site (a folder holding routes.json)
  --log FILE        append one JSON object per request and line:
                      {"time": <time.monotonic() at arrival, float seconds>,
                       "method": "GET", "target": <request target exactly as received>,
                       "user_agent": <User-Agent or null>, "range": <Range or null>,
                       "status": <status answered>}
  --ready-file FILE written (atomically) with the port number once the server listens

The server binds 127.0.0.1 only, serves each connection on its own thread, keeps connections
alive, and exits cleanly on SIGTERM or SIGINT.

Site format: DIR/routes.json is one JSON object

    {
      "cc_data": "../cc-data",            optional: folder served under /cc-data/
      "routes": {
        "<request target>": <answer>,     exact path + query as the client sends it
        ...
      }
    }

A request whose target is a key of "routes" gets that answer (whatever its Range header).
Otherwise a GET of /cc-data/<path> serves the file <cc_data>/<path>: with `Range: bytes=a-b`
(also `a-` and `-n`) the answer is 206 with Content-Range and exactly those bytes, 416 with
`Content-Range: bytes */size` when the range starts beyond the file, and 200 with the whole file
without a Range header (a malformed range is ignored, as HTTP allows). Every other request is
answered 404 with a short text naming the target.

An answer is an object with these keys (all optional except one body source):

    "status":  HTTP status code (default 200)
    "text":    the body as inline UTF-8 text            \
    "json":    any JSON value, sent compactly            > at most one; no body source = empty body
    "file":    a file of the site (path relative to DIR) /
    "type":    Content-Type (default "application/json" for "json", else "text/plain")
    "headers": object of extra response headers, e.g. {"Location": "/elsewhere"}
    "delay":   seconds to wait before answering
    "close_after_head": true = send the status line and headers (with the full Content-Length)
               and then close the connection without any body, so the body cannot be read
    "expand":  true = replace @PORT@ in a "file" body as well (see below)

The text @PORT@ stands for the port the server listens on. It is replaced in route targets,
header values, "text" and "json" bodies, and in "file" bodies only when "expand" is true (files
may be binary), so fixtures can name URLs on this very server.
"""

from __future__ import annotations

import argparse
import json
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

PORT_PLACEHOLDER = "@PORT@"
ANSWER_KEYS = {"status", "text", "json", "file", "type", "headers", "delay", "close_after_head",
               "expand"}


class SiteError(Exception):
    pass


class Answer:
    def __init__(self, status: int, body: bytes, headers: list[tuple[str, str]], delay: float,
                 close_after_head: bool):
        self.status = status
        self.body = body
        self.headers = headers
        self.delay = delay
        self.close_after_head = close_after_head


def load_site(site_dir: Path, port: int) -> tuple[dict[str, Answer], Path | None]:
    """Reads DIR/routes.json into ready answers; raises SiteError naming the bad entry."""
    try:
        doc = json.loads((site_dir / "routes.json").read_text(encoding="utf-8"))
    except (OSError, ValueError) as e:
        raise SiteError(f"cannot read {site_dir / 'routes.json'}: {e}") from e
    if not isinstance(doc, dict) or set(doc) - {"cc_data", "routes"}:
        raise SiteError("routes.json must be an object with keys cc_data and routes only")

    def expand(text: str) -> str:
        return text.replace(PORT_PLACEHOLDER, str(port))

    cc_data = (site_dir / doc["cc_data"]).resolve() if "cc_data" in doc else None
    routes: dict[str, Answer] = {}
    for target, entry in doc.get("routes", {}).items():
        where = f"route {target!r}"
        if not isinstance(entry, dict):
            raise SiteError(f"{where}: the answer must be an object")
        if set(entry) - ANSWER_KEYS:
            raise SiteError(f"{where}: unknown keys {sorted(set(entry) - ANSWER_KEYS)}")
        sources = [k for k in ("text", "json", "file") if k in entry]
        if len(sources) > 1:
            raise SiteError(f"{where}: more than one body source {sources}")
        if "text" in entry:
            body = expand(entry["text"]).encode("utf-8")
            default_type = "text/plain"
        elif "json" in entry:
            body = expand(json.dumps(entry["json"], separators=(",", ":"))).encode("utf-8")
            default_type = "application/json"
        elif "file" in entry:
            path = site_dir / entry["file"]
            try:
                body = path.read_bytes()
            except OSError as e:
                raise SiteError(f"{where}: {e}") from e
            if entry.get("expand"):
                body = body.replace(PORT_PLACEHOLDER.encode(), str(port).encode())
            default_type = "text/plain"
        else:
            body = b""
            default_type = "text/plain"
        headers = [("Content-Type", entry.get("type", default_type))]
        headers += [(k, expand(str(v))) for k, v in entry.get("headers", {}).items()]
        routes[expand(target)] = Answer(int(entry.get("status", 200)), body, headers,
                                        float(entry.get("delay", 0)),
                                        bool(entry.get("close_after_head", False)))
    return routes, cc_data


def parse_range(value: str, size: int) -> tuple[int, int] | None | str:
    """A single `bytes=` range as (first, last) inclusive, None to ignore the header, or
    "unsatisfiable"."""
    if not value.startswith("bytes=") or "," in value:
        return None
    first_text, sep, last_text = value[len("bytes="):].strip().partition("-")
    if not sep or not (first_text.isdigit() or first_text == "") or \
            not (last_text.isdigit() or last_text == ""):
        return None
    if first_text == "":  # suffix range: the last n bytes
        if last_text == "":
            return None
        n = int(last_text)
        if n == 0 or size == 0:
            return "unsatisfiable"
        return max(0, size - n), size - 1
    first = int(first_text)
    last = int(last_text) if last_text else size - 1
    if last < first:
        return None
    if first >= size:
        return "unsatisfiable"
    return first, min(last, size - 1)


class ReplicaServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port: int, site_dir: Path, log_path: Path | None):
        super().__init__(("127.0.0.1", port), ReplicaHandler)
        self.routes, self.cc_data = load_site(site_dir, self.server_address[1])
        self.log_path = log_path
        self.log_lock = threading.Lock()

    def log_request_line(self, entry: dict) -> None:
        if self.log_path is None:
            return
        line = json.dumps(entry) + "\n"
        with self.log_lock, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(line)
            f.flush()


class ReplicaHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # Head and body go out in separate writes; without this, Nagle's algorithm and the
    # client's delayed ACK hold every answer back by about 40 ms.
    disable_nagle_algorithm = True
    server: ReplicaServer

    def log_message(self, format, *args):  # keep the console quiet; the JSON log tells all
        pass

    def do_GET(self):
        arrived = time.monotonic()
        target = self.path
        answer = self.server.routes.get(target)
        if answer is None:
            answer = self.cc_data_answer(target)
        if answer is None:
            answer = Answer(404, f"replica: no route for {target}\n".encode(),
                            [("Content-Type", "text/plain")], 0.0, False)
        self.server.log_request_line({
            "time": arrived, "method": self.command, "target": target,
            "user_agent": self.headers.get("User-Agent"), "range": self.headers.get("Range"),
            "status": answer.status,
        })
        self.send(answer)

    # Anything but GET is logged and refused: the archives' clients only ever read.
    def do_other(self):
        self.server.log_request_line({
            "time": time.monotonic(), "method": self.command, "target": self.path,
            "user_agent": self.headers.get("User-Agent"), "range": self.headers.get("Range"),
            "status": 405,
        })
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        self.send(Answer(405, b"replica: GET only\n", [("Content-Type", "text/plain")], 0, False))

    do_POST = do_PUT = do_DELETE = do_HEAD = do_PATCH = do_OPTIONS = do_other

    def cc_data_answer(self, target: str) -> Answer | None:
        root = self.server.cc_data
        if root is None or not target.startswith("/cc-data/"):
            return None
        path = (root / target[len("/cc-data/"):].split("?", 1)[0]).resolve()
        if not path.is_relative_to(root) or not path.is_file():
            return None
        data = path.read_bytes()
        size = len(data)
        kind = [("Content-Type", "application/octet-stream"), ("Accept-Ranges", "bytes")]
        wanted = self.headers.get("Range")
        chosen = parse_range(wanted, size) if wanted is not None else None
        if chosen is None:
            return Answer(200, data, kind, 0, False)
        if chosen == "unsatisfiable":
            return Answer(416, b"", kind + [("Content-Range", f"bytes */{size}")], 0, False)
        first, last = chosen
        return Answer(206, data[first:last + 1],
                      kind + [("Content-Range", f"bytes {first}-{last}/{size}")], 0, False)

    def send(self, answer: Answer) -> None:
        if answer.delay > 0:
            time.sleep(answer.delay)
        self.send_response(answer.status)
        for name, value in answer.headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(answer.body)))
        if answer.close_after_head:
            self.send_header("Connection", "close")
        self.end_headers()
        if answer.close_after_head:
            self.wfile.flush()
            self.close_connection = True
            return
        self.wfile.write(answer.body)


def main() -> int:
    parser = argparse.ArgumentParser(description="Loopback replica of the web archives")
    parser.add_argument("--port", type=int, default=18431)
    parser.add_argument("--site", type=Path, required=True)
    parser.add_argument("--log", type=Path)
    parser.add_argument("--ready-file", type=Path)
    args = parser.parse_args()

    try:
        server = ReplicaServer(args.port, args.site.resolve(), args.log)
    except SiteError as e:
        print(f"replica: {e}", file=sys.stderr)
        return 2
    except OSError as e:
        print(f"replica: cannot listen on 127.0.0.1:{args.port}: {e}", file=sys.stderr)
        return 2

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    serving = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05})
    serving.start()

    port = server.server_address[1]
    if args.ready_file is not None:
        partial = args.ready_file.with_name(args.ready_file.name + ".partial")
        partial.write_text(f"{port}\n")
        os.replace(partial, args.ready_file)

    while not stop.wait(0.5):
        pass
    server.shutdown()
    serving.join()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
