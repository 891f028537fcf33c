#!/usr/bin/env bash
# The SHA-256 of every file that `kvt-engine pull` and `kvt-engine session` write for each
# real session of the tests' local archive (topic tables, keyframes, laps, telemetry, events),
# one "<digest>  <session>/<file>" line each, sorted: run it before and after a change and diff
# the two lists. The manifest is left out: it holds the times of the pull.
#   bench/table_digests.sh [BUILD_DIR] > digests.txt
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
engine="$PWD/$build/kvt-engine"
server="$PWD/$build/tests/kvt-archive-server"
archive="$PWD/$build/archive"
/usr/bin/python3 tests/archive/build_archive.py --data ../shared/data --out "$archive" >/dev/null
work=$(mktemp -d)
trap 'exec 3>&-; [ -n "${spid:-}" ] && wait "$spid" 2>/dev/null; rm -rf "$work"' EXIT
# The server serves until its stdin closes.
mkfifo "$work/in"
"$server" --root "$archive" <"$work/in" >"$work/url" &
spid=$!
exec 3>"$work/in"
for _ in $(seq 100); do [ -s "$work/url" ] && break; sleep 0.05; done
export KVT_FEED_URL=$(head -1 "$work/url") KVT_DATA="$work/root"
mapfile -t sessions < <(cd "$archive" && find -L . -mindepth 3 -maxdepth 3 -type d | sed 's|^\./||; s|$|/|' | sort)
for s in "${sessions[@]}"; do
  echo e30.e30.tok | "$engine" --token-stdin pull "$s" >/dev/null 2>&1 || echo "pull failed: $s" >&2
  "$engine" session "$s" >/dev/null 2>&1 || echo "session failed: $s" >&2
done
cd "$KVT_DATA"
find . -type f \( -name '*.parquet' -o -path '*/keyframes/*' \) | sed 's|^\./||' | sort | xargs -d '\n' sha256sum
