# Summarises the database-restart run of run_bench.sh from wrk's answers per second and the
# probe's answers: restart_report.py TIMELINE_FILE PROBE_FILE DOWN_AT READY_AT
#   TIMELINE_FILE lines: "<epoch second> <200 answers> <other answers>" (timeline.lua)
#   PROBE_FILE lines: "<epoch seconds> <status>" (restart_probe.py; 0: no answer)
#   DOWN_AT, READY_AT: epoch seconds when PostgreSQL was told to stop and when it accepted
#   connections again
import statistics
import sys

timeline_file, probe_file = sys.argv[1], sys.argv[2]
down_at, ready_at = float(sys.argv[3]), float(sys.argv[4])
timeline = [tuple(int(v) for v in line.split()) for line in open(timeline_file)]
answers = [(float(t), int(s)) for t, s in (line.split() for line in open(probe_file))]
start = timeline[0][0]

# Whole seconds only: the first and last are cut by the run's start and end.
whole = timeline[1:-1]
before = [ok for second, ok, _ in whole if second + 1 <= down_at]
full = statistics.median(before) if before else 0
back = next((second for second, ok, _ in whole if second >= int(ready_at) and ok >= 0.9 * full),
            None)
ok_total = sum(ok for _, ok, _ in timeline)
other_total = sum(other for _, _, other in timeline)

ok_times = [t for t, s in answers if s == 200]
gaps = [(b - a, a) for a, b in zip(ok_times, ok_times[1:])]
longest, gap_start = max(gaps) if gaps else (0.0, 0.0)
first_ok_after = next((t for t in ok_times if t >= ready_at), None)

print(f"  wrk, 64 connections: {ok_total} answered 200, {other_total} answered otherwise; "
      f"full rate {full:.0f}/s (median of the seconds before the restart)")
print(f"  PostgreSQL stopped at t={down_at - start:.1f} s, accepting connections again at "
      f"t={ready_at - start:.1f} s")
for second, ok, other in timeline:
    print(f"    t={second - start:3d} s  {ok:6d} answered 200  {other:6d} otherwise")
print(f"  probe (one connection): {len(answers)} requests, "
      f"{sum(1 for _, s in answers if s != 200)} not answered 200; longest time without a "
      f"200 {longest:.3f} s (from t={gap_start - start:.1f} s)")
if first_ok_after is not None:
    print(f"  the probe's first 200 came {first_ok_after - ready_at:.3f} s after PostgreSQL "
          f"accepted connections")
if back is not None:
    print(f"  back to >= 90 % of the full rate in the second starting {back - ready_at:+.1f} s "
          f"from then")
else:
    print("  the rate did not come back to 90 % of the full rate")
