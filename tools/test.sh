#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: core unit tests, page script
# tests and end-to-end tests of the real program in a real WebKitGTK window under Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
# The test's own packages (a real OpenID provider), pinned by tests/package-lock.json.
npm ci --prefix tests --no-audit --no-fund
cmake --preset debug
cmake --build --preset debug
ctest --preset debug -j2
# Each fuzz target for a few seconds in the clang build made for fuzzing (tools/fuzz-long.sh
# runs them long).
cmake --preset fuzz
cmake --build --preset fuzz
ctest --preset fuzz -L fuzz -j2
