#!/usr/bin/env bash
# Runs the fuzz targets long: each until it has executed RUNS inputs (10 million unless
# told), one after another, keeping what they find in build/fuzz/fuzz/corpus/<target>.
# Afterwards the URL inputs found are held against Node's URL.
# Usage: tools/fuzz-long.sh [runs] [target...]   (targets: site_server bridge url release
# minisign manifest; all when none is named). Crashes land in build/fuzz/fuzz/crashes.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-10000000}"
shift || true
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(site_server bridge url release minisign manifest)

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
work=build/fuzz/fuzz
status=0
for target in "${targets[@]}"; do
  mkdir -p "$work/corpus/$target" "$work/crashes"
  log="$work/long-$target.log"
  started=$(date +%s)
  # The bridge target keeps one shell whose threads hold memory across inputs, so libFuzzer's
  # leak check after inputs that allocate more than they free scans it over and over: two
  # thirds of the run's time. Leaks are no part of its oracle; the check at exit still runs.
  extra=()
  [ "$target" != bridge ] || extra=(-detect_leaks=0)
  if ! "$work/fuzz_$target" -runs="$runs" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1 "${extra[@]}" \
      -artifact_prefix="$work/crashes/$target-" "$work/corpus/$target" "fuzz/seeds/$target" \
      >"$log" 2>&1; then
    status=1
    echo "$target: FAILED, see $log"
  fi
  seconds=$(( $(date +%s) - started ))
  executed=$(sed -n 's/^stat::number_of_executed_units: //p' "$log")
  echo "$target: ${executed:-?} executions in ${seconds} s" \
       "($(( ${executed:-0} / (seconds > 0 ? seconds : 1) ))/s)," \
       "corpus $(ls "$work/corpus/$target" | wc -l) inputs"
done

if [[ " ${targets[*]} " == *" url "* ]]; then
  cmake --preset debug >/dev/null
  cmake --build --preset debug --target vantor-url_probe
  node fuzz/url_compare.mjs build/debug/tests/core/url/vantor-url_probe \
    "$work/corpus/url" fuzz/seeds/url || status=1
fi
exit "$status"
