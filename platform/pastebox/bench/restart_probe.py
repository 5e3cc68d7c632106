# Asks for one page over a keep-alive connection as fast as the service answers, for the
# database-restart run of run_bench.sh: restart_probe.py PORT PATH SECONDS OUT_FILE
# Writes one line per answer: "<epoch seconds> <status>" (status 0: no answer: refused,
# reset or no answer within a second).
import http.client
import sys
import time

port, path, seconds, out = int(sys.argv[1]), sys.argv[2], float(sys.argv[3]), sys.argv[4]
end = time.time() + seconds
lines = []
conn = None
while time.time() < end:
    try:
        if conn is None:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
        conn.request("GET", path)
        response = conn.getresponse()
        response.read()
        lines.append(f"{time.time():.4f} {response.status}\n")
    except (OSError, http.client.HTTPException):
        lines.append(f"{time.time():.4f} 0\n")
        if conn is not None:
            conn.close()
        conn = None
        time.sleep(0.002)
with open(out, "w") as f:
    f.writelines(lines)
