#!/usr/bin/env bash
# Empty data root to tables, as a user runs it: `kvt-engine pull` of a session from the tests'
# local archive over 127.0.0.1, then `kvt-engine session`, two processes, in rounds alternating
# with (a) the decode floor of the same streams (bench/decode_floor.cpp: strict base64, raw
# inflate, simdjson, one thread) and (b) DuckDB reading the written laps and telemetry tables on
# one thread, beside the engine's own read of the telemetry table (bench/pq_read_file.cpp).
# Each session with car data is also served, from a second local archive, with twice the
# telemetry (bench/double_telemetry.py), and its pull + session run in the same rounds.
# Prints each round, then the medians and same-run ratios.
#   bench/session_e2e.sh [--rounds N] [--build DIR] [--no-twice] [SESSION]...
# SESSION defaults to the 2025 Mexico City Qualifying and the 2023 Azerbaijan Sprint (no car
# data). Run it under `taskset -c 2-7` on this machine; the load average is printed with it.
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=5 build=build twice=1 sessions=()
while [ $# -gt 0 ]; do
  case $1 in
    --rounds) rounds=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --no-twice) twice=0; shift ;;
    *) sessions+=("$1"); shift ;;
  esac
done
[ ${#sessions[@]} -gt 0 ] || sessions=(2025/2025-10-26_Mexico_City_Grand_Prix/2025-10-25_Qualifying/
                                       2023/2023-04-30_Azerbaijan_Grand_Prix/2023-04-29_Sprint/)
engine="$PWD/$build/kvt-engine"
archive="$PWD/$build/archive"
/usr/bin/python3 tests/archive/build_archive.py --data ../shared/data --out "$archive" >/dev/null
doubled=()
if [ "$twice" = 1 ]; then
  for s in "${sessions[@]}"; do
    if [ -e "$archive/$s/CarData.z.jsonStream" ]; then doubled+=("$s"); fi
  done
  if [ ${#doubled[@]} -gt 0 ]; then
    /usr/bin/python3 bench/double_telemetry.py --archive "$archive" --out "$archive-x2" "${doubled[@]}" >/dev/null
  fi
fi
work=$(mktemp -d)
trap 'exec 3>&- 4>&-; [ -n "${spid:-}" ] && wait "$spid" 2>/dev/null; [ -n "${spid2:-}" ] && wait "$spid2" 2>/dev/null; rm -rf "$work"' EXIT
serve() {  # root, name: starts a server on fd 3 or 4 and writes its URL to $work/<name>.url
  mkfifo "$work/$2.in"
  "$PWD/$build/tests/kvt-archive-server" --root "$1" <"$work/$2.in" >"$work/$2.url" &
}
serve "$archive" one; spid=$!; exec 3>"$work/one.in"
if [ ${#doubled[@]} -gt 0 ]; then serve "$archive-x2" two; spid2=$!; exec 4>"$work/two.in"; fi
for _ in $(seq 100); do [ -s "$work/one.url" ] && { [ -z "${spid2:-}" ] || [ -s "$work/two.url" ]; } && break; sleep 0.05; done
url_one=$(head -1 "$work/one.url") url_two=$([ -z "${spid2:-}" ] || head -1 "$work/two.url")
export KVT_FEED_URL=$url_one KVT_DATA="$work/root"
log="$work/log"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
# One line per measure: "<session> <round> <what> <seconds> <peak KB> <minor faults> <CPU seconds>".
timed() {  # what, command...
  local what=$1; shift
  /usr/bin/time -o "$work/t" -f "%e %M %R %U %S" "$@" >"$work/out" 2>"$work/err" || { cat "$work/err" >&2; return 1; }
  read -r e m f u sy <"$work/t"
  echo "$s $r $what $e $m $f $(echo "$u + $sy" | bc -l)" >>"$log"
}
for r in $(seq "$rounds"); do
  for s in "${sessions[@]}"; do
    rm -rf "$KVT_DATA"
    timed floor "$PWD/$build/bench/decode_floor" "$archive/$s"
    echo "$s $r floor_inner $(cut -d' ' -f2 "$work/out") 0 0 0" >>"$log"
    echo e30.e30.tok >"$work/tok"
    timed pull "$engine" --token-stdin pull "$s" <"$work/tok"
    timed session "$engine" session "$s"
    samples=$(grep -o '[0-9]* samples' "$work/err" | cut -d' ' -f1 || true)
    echo "$s $r samples ${samples:-0} 0 0 0" >>"$log"
    files=("$KVT_DATA/$s/laps.parquet")
    [ -f "$KVT_DATA/$s/telemetry.parquet" ] && files+=("$KVT_DATA/$s/telemetry.parquet")
    node bench/session_e2e.mjs 1 "${files[@]}" | while read -r _ name secs rows; do
      echo "$s $r duckdb_${name%.parquet} $secs 0 0 0" >>"$log"
    done
    if [ -f "$KVT_DATA/$s/telemetry.parquet" ]; then
      timed engine_read_proc "$PWD/$build/bench/pq_read_file" "$KVT_DATA/$s/telemetry.parquet"
      echo "$s $r engine_telemetry $(cut -d' ' -f2 "$work/out") 0 0 0" >>"$log"
    fi
    if printf '%s\n' "${doubled[@]}" | grep -qxF -- "$s"; then
      rm -rf "$KVT_DATA"
      KVT_FEED_URL=$url_two timed pull_x2 "$engine" --token-stdin pull "$s" <"$work/tok"
      timed session_x2 "$engine" session "$s"
      samples=$(grep -o '[0-9]* samples' "$work/err" | cut -d' ' -f1 || true)
      echo "$s $r samples_x2 ${samples:-0} 0 0 0" >>"$log"
    fi
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
/usr/bin/python3 - "$log" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    s, r, what, secs, kb, faults, cpu = line.split()[:7]
    rows.setdefault(s, {}).setdefault(int(r), {})[what] = (float(secs), int(kb), int(faults), float(cpu))
def med(xs): return statistics.median(xs) if xs else float('nan')
for s, by_round in rows.items():
    print(f"\n{s}  ({len(by_round)} rounds; medians, ratios taken per round)")
    keys = ['floor', 'floor_inner', 'pull', 'session', 'duckdb_laps', 'duckdb_telemetry', 'engine_telemetry',
            'pull_x2', 'session_x2']
    for k in keys:
        v = [m[k] for m in by_round.values() if k in m]
        if v:
            print(f"  {k:18} {med([x[0] for x in v]):8.3f} s" + (f"   CPU {med([x[3] for x in v]):6.3f} s   peak {max(x[1] for x in v)/1024:7.1f} MiB   minor faults {int(med([x[2] for x in v]))}" if v[0][1] else ""))
    ps = [m['pull'][0] + m['session'][0] for m in by_round.values()]
    print(f"  {'pull + session':18} {med(ps):8.3f} s")
    # A floor below the timer's 10 ms step reads as 0: such rounds give no ratio.
    print(f"  ratio pull+session / floor     {med([(m['pull'][0] + m['session'][0]) / m['floor'][0] for m in by_round.values() if m['floor'][0] > 0]):6.2f}x   "
          f"(CPU {med([(m['pull'][3] + m['session'][3]) / m['floor'][3] for m in by_round.values() if m['floor'][3] > 0]):6.2f}x)")
    samples = max(m['samples'][0] for m in by_round.values())
    if 'engine_telemetry' in next(iter(by_round.values())):
        print(f"  ratio engine / duckdb telemetry read {med([m['engine_telemetry'][0] / m['duckdb_telemetry'][0] for m in by_round.values()]):6.2f}x")
    if samples:
        peak = max(m['session'][1] for m in by_round.values()) * 1024
        print(f"  telemetry rows {int(samples)}; session peak RSS per row {peak / samples:6.1f} B")
    twice = [m for m in by_round.values() if 'session_x2' in m]
    if twice:
        def ratio(f): return med([f(m) for m in twice])
        print(f"  twice the telemetry ({int(max(m['samples_x2'][0] for m in twice))} rows), x2 / x1 per round:")
        for k in ('pull', 'session'):
            print(f"    {k:14} time {ratio(lambda m: m[k + '_x2'][0] / m[k][0]):5.2f}x   CPU {ratio(lambda m: m[k + '_x2'][3] / m[k][3]):5.2f}x"
                  f"   peak RSS {ratio(lambda m: m[k + '_x2'][1] / m[k][1]):5.2f}x")
        print(f"    {'pull + session':14} time {ratio(lambda m: (m['pull_x2'][0] + m['session_x2'][0]) / (m['pull'][0] + m['session'][0])):5.2f}x"
              f"   CPU {ratio(lambda m: (m['pull_x2'][3] + m['session_x2'][3]) / (m['pull'][3] + m['session'][3])):5.2f}x"
              f"   peak RSS (larger of the two) {ratio(lambda m: max(m['pull_x2'][1], m['session_x2'][1]) / max(m['pull'][1], m['session'][1])):5.2f}x")
PY
