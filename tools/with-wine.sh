#!/usr/bin/env bash
# Runs a command with a private Wine prefix, one warm wine server and a virtual display,
# as the Windows tests need: nothing of the user's own Wine is touched, and every Windows program the command
# starts shares the server (a cold start costs seconds per program). The prefix is made
# fresh for the run and removed afterwards unless VANTOR_KEEP_WINEPREFIX is set.
#   tools/with-wine.sh ctest --preset windows
set -euo pipefail
prefix=$(mktemp -d "${TMPDIR:-/tmp}/vantor-wine.XXXXXX")
export WINEPREFIX=$prefix WINEDEBUG=${WINEDEBUG:--all} WINEARCH=win64
# No Mono or Gecko installer prompts (the programs under test need neither), and no menu
# entries or document types copied into the real desktop of the user running the tests.
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver64
display_pid=
cleanup() {
  [ -z "$display_pid" ] || kill "$display_pid" 2>/dev/null || true
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
  [ -n "${VANTOR_KEEP_WINEPREFIX:-}" ] || rm -rf "$prefix"
}
trap cleanup EXIT
# A virtual display of the run's own, there before the prefix boots: Wine's desktop process
# binds to the display it starts on, and the tests' windows (message boxes, the installer)
# need one. The display number is the first free one from 120 on.
for number in $(seq 120 199); do
  [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ] || break
done
Xvfb ":$number" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
display_pid=$!
export DISPLAY=":$number"
for _ in $(seq 100); do
  xdpyinfo >/dev/null 2>&1 && break
  sleep 0.1
done
# A server that stays up between programs, then the prefix booted with its output sent
# away: Wine's services would otherwise hold the caller's output pipe open (ctest then
# waits for ever).
"$wineserver" -p
"$wine" wineboot --init </dev/null >/dev/null 2>&1
status=0
"$@" || status=$?
exit "$status"
