#!/usr/bin/env bash
# The installer under Wine, in the prefix of tools/with-wine.sh (WINEPREFIX set, one wine
# server for the run):
#   installer_test.sh <setup.exe> <vantor-setup-driver.exe>
# installs quietly, checks the files, the Start-menu entry and the document types in the
# registry; upgrades over it keeping extra\; runs two setups at once (the second is
# refused); updates the way the program does (the setup waits for the program, installs,
# starts the new version); uninstalls quietly and finds nothing of its own left, the
# user's default handler and data untouched. Prints how long each step took.
set -uo pipefail
setup=$1
driver=$2
: "${WINEPREFIX:?run under tools/with-wine.sh}"
wine=/usr/lib/wine/wine64
# Wine's menu builder would mirror the shortcut and the document types into the real
# home's desktop menus: not part of this prefix, not ours to touch.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=};winemenubuilder.exe=d"

failures=0
check() { # check <what> <command...>: the command must succeed
  local what=$1
  shift
  if ! "$@" >/dev/null 2>&1; then
    echo "not ok: $what"
    failures=$((failures + 1))
  fi
}
refute() { # refute <what> <command...>: the command must fail
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then
    echo "not ok: $what"
    failures=$((failures + 1))
  fi
}
step_started=0
step() {
  local now
  now=$(date +%s.%N)
  [ "$step_started" = 0 ] || awk -v a="$step_started" -v b="$now" 'BEGIN { printf "  (%.1f s)\n", b - a }'
  step_started=$now
  [ -z "${1:-}" ] || echo "== $1"
}
win_env() { "$wine" cmd /c echo "%$1%" 2>/dev/null | tr -d '\r'; }
unix_path() { "$wine" winepath -u "$1" 2>/dev/null; }
win_path() { "$wine" winepath -w "$1" 2>/dev/null; }
reg() { "$wine" reg "$@" 2>/dev/null | tr -d '\r'; }
has_key() { "$wine" reg query "$1" >/dev/null 2>&1; }
has_value() { "$wine" reg query "$1" /v "$2" >/dev/null 2>&1; }
value_is() { reg query "$1" "${@:3}" | grep -qF -- "$2"; }

step "prefix"
local_appdata_win=$(win_env LOCALAPPDATA)
instdir_win="$local_appdata_win\\Programs\\VantorOffice"
instdir=$(unix_path "$instdir_win")
appdata=$(unix_path "$(win_env APPDATA)")
local_appdata=$(unix_path "$local_appdata_win")
start_menu="$appdata/Microsoft/Windows/Start Menu/Programs"
classes='HKCU\Software\Classes'
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\kr.vantor.office'
types=(hwp hwpx docx odt xlsx pdf pptx)
# The user's own: a default handler for .docx, settings and logs of the program.
reg add "$classes\\.docx" /ve /d Word.Document.12 /f >/dev/null
mkdir -p "$appdata/kr.vantor.office" "$local_appdata/kr.vantor.office/logs"
echo '{"language":"ko"}' >"$appdata/kr.vantor.office/language.json"
echo 'a line' >"$local_appdata/kr.vantor.office/logs/updater.log"

step "quiet install"
"$wine" "$setup" /S
check "setup /S ends with 0" test $? = 0
for file in vantor-office.exe libsodium.dll WebView2Loader.dll uninstall.exe site/index.html; do
  check "installed $file" test -f "$instdir/$file"
done
check "an empty extra\\" test -d "$instdir/extra"
check "a Start-menu entry" test -f "$start_menu/VantorOffice.lnk"
for type in "${types[@]}"; do
  check ".$type offers the program" has_value "$classes\\.$type\\OpenWithProgids" VantorOffice.Document
done
check "the document opens with the program" value_is \
  "$classes\\VantorOffice.Document\\shell\\open\\command" "\"$instdir_win\\vantor-office.exe\" \"%1\"" /ve
check "the user's default for .docx stays" value_is "$classes\\.docx" Word.Document.12 /ve
check "listed with its version" value_is "$uninstall_key" 0.4.7 /v DisplayVersion
check "listed with its publisher" value_is "$uninstall_key" vantor /v Publisher
check "listed with its name" value_is "$uninstall_key" VantorOffice /v DisplayName
check "listed with a quiet uninstaller" value_is "$uninstall_key" "uninstall.exe\" /S" /v QuietUninstallString
for value in DisplayIcon UninstallString NoModify NoRepair EstimatedSize InstallLocation; do
  check "listed with $value" has_value "$uninstall_key" "$value"
done

step "upgrade keeps extra\\"
echo '{"url":"https://r.example","pubkey":"k"}' >"$instdir/extra/update.json"
echo 'from the old version' >"$instdir/site/old.js"
"$wine" "$setup" /S
check "the upgrade ends with 0" test $? = 0
check "extra\\update.json kept" grep -q r.example "$instdir/extra/update.json"
check "the old version's site file gone" test ! -e "$instdir/site/old.js"
check "the program replaced" test -f "$instdir/vantor-office.exe"

step "two setups at once"
"$wine" "$driver" race "$(win_path "$setup")"
check "the first installs, the second is refused" test $? = 0

step "update: the setup waits for the program, installs, starts it"
log="$WINEPREFIX/drive_c/vantor-stand-in.log"
rm -f "$log"
VANTOR_STAND_IN_LOG='C:\vantor-stand-in.log' \
  "$wine" "$driver" update "$(win_path "$setup")" "$instdir_win\\vantor-office.exe"
check "the program hands over to the setup program" test $? = 0
# The setup program, then the version it started.
"$wine" "$driver" wait vantor-office-setup-
"$wine" "$driver" wait "$instdir_win\\vantor-office.exe"
check "the new version started" grep -qF "$instdir_win\\vantor-office.exe" "$log"
check "extra\\ still kept" test -f "$instdir/extra/update.json"

step "quiet uninstall"
"$wine" "$instdir/uninstall.exe" /S
check "uninstall.exe /S ends with 0" test $? = 0
# It runs on from a copy of itself in the temporary folder (~nsu*.tmp).
"$wine" "$driver" wait '\~nsu'
check "the installation folder gone" test ! -e "$instdir"
check "the Start-menu entry gone" test ! -e "$start_menu/VantorOffice.lnk"
for type in "${types[@]}"; do
  refute ".$type no longer offers the program" has_value "$classes\\.$type\\OpenWithProgids" VantorOffice.Document
done
for type in hwp hwpx odt xlsx pdf pptx; do
  refute "no .$type key left" has_key "$classes\\.$type"
done
check "the user's default for .docx stays" value_is "$classes\\.docx" Word.Document.12 /ve
refute "no OpenWithProgids left under .docx" has_key "$classes\\.docx\\OpenWithProgids"
for key in "$classes\\VantorOffice.Document" "$classes\\Applications\\vantor-office.exe" \
  'HKCU\Software\kr.vantor.office' "$uninstall_key" \
  'HKCU\Software\Microsoft\Windows\CurrentVersion\App Paths\vantor-office.exe'; do
  refute "$key gone" has_key "$key"
done
refute "not in RegisteredApplications" has_value 'HKCU\Software\RegisteredApplications' VantorOffice
check "the user's settings stay" test -f "$appdata/kr.vantor.office/language.json"
check "the user's logs stay" test -f "$local_appdata/kr.vantor.office/logs/updater.log"
step ""

if [ "$failures" -ne 0 ]; then
  echo "$failures checks failed"
  exit 1
fi
echo "all checks passed"
