#!/usr/bin/env bash
# The page's tests: builds the page with Emscripten, then drives it in
# headless Chromium, and in headless Firefox, against the native build's
# program (page_test.mjs). Without emscripten, node, npm, chromium or
# firefox the tests (or Firefox's) are skipped, saying which is missing;
# under CI (CI=true) that fails instead.
#   bash tests/web/run.sh NATIVE_BUILD [WEB_BUILD]   (default WEB_BUILD: build-web)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
native=$(cd "${1:?usage: run.sh NATIVE_BUILD [WEB_BUILD]}" && pwd)
web=${2:-$root/build-web}

missing=()
command -v emcmake >/dev/null || missing+=("emcmake (Debian: emscripten)")
command -v node >/dev/null || missing+=("node (Debian: nodejs)")
command -v npm >/dev/null || missing+=("npm (Debian: npm)")
if ! command -v chromium >/dev/null && [ -z "${CHROMIUM:-}" ]; then
  missing+=("chromium (Debian: chromium)")
fi
if [ "${#missing[@]}" -gt 0 ]; then
  list=$(printf '%s, ' "${missing[@]}")
  if [ "${CI:-}" = true ]; then
    echo "web: cannot run the page's tests: missing ${list%, }" >&2
    exit 1
  fi
  echo "web: the page's tests are skipped: missing ${list%, }"
  exit 0
fi

emcmake cmake -S "$root" -B "$web" >/dev/null
cmake --build "$web" -j"$(( $(nproc) < 8 ? $(nproc) : 8 ))"
# The driver, as the lock file pins it; it brings no browser of its own.
if [ ! -f "$here/node_modules/.package-lock.json" ] ||
   [ "$here/package-lock.json" -nt "$here/node_modules/.package-lock.json" ]; then
  (cd "$here" && npm ci --no-audit --no-fund)
fi
export TOPOCONV_PAGE="$web/web/index.html" TOPOCONV_NATIVE_BUILD="$native"
echo "web: the page in Chromium"
TOPOCONV_BROWSER=chromium timeout -k 10 900 node --test --test-concurrency=1 "$here/page_test.mjs"
if command -v firefox-esr >/dev/null || command -v firefox >/dev/null || [ -n "${FIREFOX:-}" ]; then
  echo "web: the page in Firefox"
  TOPOCONV_BROWSER=firefox timeout -k 10 900 node --test --test-concurrency=1 "$here/page_test.mjs"
elif [ "${CI:-}" = true ]; then
  echo "web: cannot run the page's tests in Firefox: missing firefox (Debian: firefox-esr)" >&2
  exit 1
else
  echo "web: the page's tests in Firefox are skipped: missing firefox (Debian: firefox-esr)"
fi
