#!/usr/bin/env bash
# Builds the front end into web/dist (what the desktop shell embeds), unless nothing it is made
# from changed since the last build.
set -euo pipefail
cd "$(dirname "$0")/.."
stamp=node_modules/.web-dist-built
if [ ! -d node_modules ]; then
  echo "web: node_modules is missing: run bash scripts/setup" >&2
  exit 1
fi
inputs=()
for f in index.html vite.config.ts tsconfig.json package.json package-lock.json src data public; do
  [ -e "$f" ] && inputs+=("$f")
done
if [ -f "$stamp" ] && [ -f dist/index.html ] && [ -z "$(find "${inputs[@]}" -newer "$stamp" -print -quit)" ]; then
  exit 0
fi
# a class styled from two sheets, or without its sheet's prefix, would style every component that
# uses it: no build then
node scripts/check-styles.mjs
npx --no-install vite build --logLevel warn
touch "$stamp"
