#!/usr/bin/env bash
# Draws a picture of the page (build-web/web/index.html) after it has
# converted a DEM, in headless Chromium, for the README.
#
# usage: tools/page_picture.sh [PAGE [DEM [PNG]]]
#   defaults: build-web/web/index.html, examples/jacksboro.dem, docs/page.png
# Needs node and chromium, and the driver the page's tests use
# (npm ci in tests/web).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
page=${1:-build-web/web/index.html}
dem=${2:-examples/jacksboro.dem}
png=${3:-docs/page.png}
[ -f "$page" ] || { echo "page_picture: $page is missing: build the page first" >&2; exit 1; }
[ -d "$root/tests/web/node_modules" ] ||
  { echo "page_picture: run npm ci in tests/web first" >&2; exit 1; }
mkdir -p "$(dirname "$png")"
node "$root/tools/page_picture.mjs" "$page" "$dem" "$png"
echo "page_picture: wrote $png"
