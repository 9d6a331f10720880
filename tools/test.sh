#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: core unit tests, page script
# tests and end-to-end tests of the real program in a real WebKitGTK window under Xvfb;
# then the Windows edition, cross-built, with its tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
# What each stage cost, printed as it ends (the README quotes these).
stage_started=$SECONDS
stage_done() {
  echo "== $1: $((SECONDS - stage_started)) s"
  stage_started=$SECONDS
}
tools/install-deps.sh
# The test's own packages (a real OpenID provider), pinned by tests/package-lock.json.
npm ci --prefix tests --no-audit --no-fund
cmake --preset debug
cmake --build --preset debug
ctest --preset debug -j2
stage_done "install, Linux debug build and tests"
# The core tests and the end-to-end suite once more with an ASan+UBSan build, and the core
# tests under TSan; each build makes only what its tests run. The sanitizers write their
# reports into the build folder (a program's own test may not look at its stderr), and any
# report fails the run.
core_tests=(vantor-auth-tests documents_test migrate_test vantor-serve-tests vantor-shell-tests
            vantor-update-tests vantor-url_probe vantor-form_probe)
sanitized() {  # preset, ctest label pattern, tests left out (a pattern, or ''), targets
  local preset=$1 labels=$2 leave_out=$3
  shift 3
  local reports="build/$preset/sanitizer-reports"
  cmake --preset "$preset"
  cmake --build --preset "$preset" --target "$@"
  rm -rf "$reports"
  mkdir -p "$reports"
  local status=0
  ctest --preset "$preset" -L "$labels" ${leave_out:+-E "$leave_out"} -j2 || status=$?
  if compgen -G "$reports/*" > /dev/null; then
    echo "Sanitizer reports of the $preset run:"
    cat "$reports"/*
    status=1
  fi
  return "$status"
}
sanitized asan-ubsan '^(core|e2e)$' '' "${core_tests[@]}" vantor-office vantor-drag-source
stage_done "ASan+UBSan build and tests"
sanitized tsan '^(core|threads)$' '' "${core_tests[@]}" vantor-linux-leased-bytes-tests
stage_done "TSan build and tests"
# Each fuzz target for a few seconds in the clang build made for fuzzing (tools/fuzz-long.sh
# runs them long).
cmake --preset fuzz
cmake --build --preset fuzz
ctest --preset fuzz -L fuzz -j2
stage_done "fuzz build and runs"
# The Windows edition: cross-built with mingw-w64, then the core tests, the ports' contracts,
# the Windows services, the installer and the program's start-up under Wine, in one private
# prefix with one warm wine server for the whole run.
cmake --preset windows
cmake --build --preset windows --target all installer
stage_done "Windows cross-build"
# Wine on a loaded machine now and then fails to start a program (status non-zero within
# 0.03 s, not a line printed, the same test passing when run again): each test may run a
# second time, so that only a test that fails twice fails the run.
tools/with-wine.sh ctest --preset windows -j2 --repeat until-pass:2
stage_done "Windows tests under Wine"
