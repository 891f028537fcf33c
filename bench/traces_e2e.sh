#!/usr/bin/env bash
# A traces build against CPython's decode of the same recording, whole process against whole
# process: the 2025 Mexico City Qualifying is pulled from the tests' local archive over
# 127.0.0.1 and rehearsed into a recording (and, with --tiled K, that recording's lines repeated
# K times into a second one); each round then runs bench/traces_reference.py and
# bench/traces_build.cpp (and, with --before DIR, the traces_build of another build folder)
# over each recording in turn. Prints each measure's median and the same-round ratios.
#   bench/traces_e2e.sh [--rounds N] [--build DIR] [--before DIR] [--tiled K]
# Run it under `taskset -c 6,7` on this machine; the load average is printed with it.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=5 build=build before= tiled=0
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --before) before=$2; shift 2 ;;
    --tiled) tiled=$2; shift 2 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
session=2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying
engine="$PWD/$build/kvt-engine"
archive="$PWD/$build/archive"
/usr/bin/python3 tests/archive/build_archive.py --data ../shared/data --out "$archive" >/dev/null
work=$(mktemp -d)
trap 'exec 3>&-; [ -n "${spid:-}" ] && wait "$spid" 2>/dev/null; rm -rf "$work"' EXIT
mkfifo "$work/server.in"
"$PWD/$build/tests/kvt-archive-server" --root "$archive" <"$work/server.in" >"$work/url" &
spid=$!
exec 3>"$work/server.in"
for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.05; done
export KVT_FEED_URL=$(head -1 "$work/url") KVT_DATA="$work/root"
echo e30.e30.tok | "$engine" --token-stdin pull "$session" >/dev/null 2>&1
exec 3>&-
wait "$spid"
spid=
"$engine" rehearse "$session" --speed 1000000 --out "$work/one.jsonl" >/dev/null
recordings=(one)
if [ "$tiled" -gt 0 ]; then
  for _ in $(seq "$tiled"); do cat "$work/one.jsonl"; done >"$work/tiled.jsonl"
  recordings+=(tiled)
fi
for r in "${recordings[@]}"; do echo "$r: $(stat -c %s "$work/$r.jsonl") bytes"; done
log="$work/log"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
# One line per measure: "<recording> <round> <what> <seconds> <peak KB> <CPU seconds>".
timed() {  # what, command...
  local what=$1; shift
  /usr/bin/time -o "$work/t" -f "%e %M %U %S" "$@" >"$work/out" 2>"$work/err" || { cat "$work/err" >&2; return 1; }
  read -r e m u sy <"$work/t"
  echo "$rec $round $what $e $m $(echo "$u + $sy" | bc -l)" >>"$log"
}
for round in $(seq "$rounds"); do
  for rec in "${recordings[@]}"; do
    timed cpython /usr/bin/python3 bench/traces_reference.py "$work/$rec.jsonl"
    rm -rf "$work/traces"
    timed build "$PWD/$build/bench/traces_build" "$work/$rec.jsonl" "$session" "$work/traces"
    if [ -n "$before" ]; then
      rm -rf "$work/traces"
      timed before "$before/bench/traces_build" "$work/$rec.jsonl" "$session" "$work/traces"
    fi
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 - "$log" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    rec, r, what, secs, kb, cpu = line.split()[:6]
    rows.setdefault(rec, {}).setdefault(int(r), {})[what] = (float(secs), int(kb), float(cpu))
for rec, by_round in rows.items():
    print(f"\n{rec}  ({len(by_round)} rounds; medians, ratios taken per round)")
    for k in ('cpython', 'build', 'before'):
        v = [m[k] for m in by_round.values() if k in m]
        if v:
            print(f"  {k:8} {statistics.median(x[0] for x in v):7.3f} s   CPU {statistics.median(x[2] for x in v):7.3f} s"
                  f"   peak {statistics.median(x[1] for x in v) / 1024:7.1f} MiB")
    for a, b in (('build', 'cpython'), ('before', 'cpython'), ('build', 'before')):
        v = [m[a][0] / m[b][0] for m in by_round.values() if a in m and b in m]
        if v:
            print(f"  ratio {a} / {b}: {statistics.median(v):5.2f}x (range {min(v):.2f}-{max(v):.2f})")
PY
