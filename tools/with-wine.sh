#!/usr/bin/env bash
# Runs a command with a private Wine prefix and one warm wine server, as the Windows tests
# need: nothing of the user's own Wine is touched, and every Windows program the command
# starts shares the server (a cold start costs seconds per program). The prefix is made
# fresh for the run and removed afterwards unless VANTOR_KEEP_WINEPREFIX is set.
#   tools/with-wine.sh ctest --preset windows
set -euo pipefail
prefix=$(mktemp -d "${TMPDIR:-/tmp}/vantor-wine.XXXXXX")
export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all} WINEARCH=win64
# No Mono or Gecko installer prompts: the programs under test need neither.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
wine=/usr/lib/wine/wine64
cleanup() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  [ -n "${VANTOR_KEEP_WINEPREFIX:-}" ] || rm -rf "$prefix"
}
trap cleanup EXIT
# The persistent server first (once wineboot has started one, `wineserver -p` finds it
# running and fails), then the boot, its output sent away: the services it starts live as
# long as the server and would otherwise hold the caller's output pipe open (ctest then
# waits for ever).
wineserver -p
"$wine" wineboot --init </dev/null >/dev/null 2>&1
status=0
"$@" || status=$?
exit "$status"
