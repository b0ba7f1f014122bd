# need_gdal WHAT TOOL...: skips the test (status 77) when a GDAL tool is
# missing, except in CI, where GDAL is installed and its absence is a failure.
need_gdal() {
  local what=$1 tool
  shift
  for tool in "$@"; do
    command -v "$tool" >/dev/null && continue
    if [ "${CI:-}" = true ]; then
      echo "FAIL: $tool is needed in CI (Debian gdal-bin)" >&2
      exit 1
    fi
    echo "SKIP: GDAL's $tool is not installed (Debian gdal-bin); $what is not checked"
    exit 77
  done
}
