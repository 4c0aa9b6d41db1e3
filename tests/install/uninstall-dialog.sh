#!/usr/bin/env bash
# The uninstall's confirmation dialog for real: `ostrel --uninstall` under Xvfb shows the GTK
# question with the product's prompt, the test answers No through the X server (xdotool), and
# nothing of the installation changes. Without a display the same command does not ask, says so
# on stderr, and changes nothing either.
#
# usage: uninstall-dialog.sh OSTREL_EXE   (run under xvfb-run)
set -euo pipefail
exe=$1
command -v xdotool >/dev/null || { echo "SKIP: xdotool is not installed"; exit 77; }
[ -n "${DISPLAY:-}" ] || { echo "SKIP: needs a display (run under xvfb-run)"; exit 77; }

root=$(mktemp -d /tmp/ostrel-uninstall-dialog.XXXXXX)
installed="$root/appdata/ostrel/ostrel"
cleanup() {
  local p
  for p in /proc/[0-9]*; do
    [ "$(readlink "$p/exe" 2>/dev/null)" = "$installed" ] && kill -9 "${p#/proc/}" 2>/dev/null
  done
  rm -rf "$root"
}
trap cleanup EXIT
export HOME="$root/home" APPDATA="$root/appdata" LOCALAPPDATA="$root/localappdata"
export XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" XDG_STATE_HOME="$root/state"
export XDG_RUNTIME_DIR="$root/run" TMPDIR="$root/tmp"
mkdir -p "$HOME/Desktop" "$APPDATA/ostrel" "$LOCALAPPDATA" "$XDG_DATA_HOME/applications" \
  "$XDG_CONFIG_HOME/ostrel-registry" "$XDG_STATE_HOME" "$TMPDIR"
chmod 700 "$XDG_RUNTIME_DIR" 2>/dev/null || mkdir -m 700 "$XDG_RUNTIME_DIR"

# An installation as the installer leaves it: the program with its signature and its launchers.
cp "$exe" "$installed"
cp "$exe.sig" "$installed.sig"
printf '[Desktop Entry]\nType=Application\nName=ostrel\nExec="%s"\n' "$installed" >"$HOME/Desktop/ostrel.desktop"
cp "$HOME/Desktop/ostrel.desktop" "$XDG_DATA_HOME/applications/ostrel.desktop"
snapshot() { (cd "$root" && find appdata home data config -print | sort && md5sum "$installed"); }

fail() { echo "FAIL: $*"; exit 1; }

# 1. Under the display: the dialog appears; answering No ends with 0 and changes nothing.
before=$(snapshot)
"$installed" --uninstall >"$root/out" 2>"$root/err" &
pid=$!
win=$(timeout 20 xdotool search --sync --onlyvisible --name '^ostrel$' | head -n 1) || true
[ -n "$win" ] || fail "no dialog window titled ostrel appeared; stderr: $(cat "$root/err")"
xdotool windowfocus --sync "$win" 2>/dev/null || xdotool windowfocus "$win"
sleep 0.3
xdotool key --clearmodifiers Escape
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "the uninstaller still runs after the answer"
rc=0
wait "$pid" || rc=$?
[ "$rc" -eq 0 ] || fail "exit status $rc after No; stderr: $(cat "$root/err")"
grep -q '\[uninstall\] start product=ostrel silent=false' "$root/err" || fail "no start line: $(cat "$root/err")"
grep -q '\[uninstall\] cancelled by user' "$root/err" || fail "no cancel line: $(cat "$root/err")"
sleep 1
[ "$(snapshot)" = "$before" ] || fail "answering No changed the installation"
echo "ok: the dialog appeared, No changed nothing"

# 2. Without a display: not confirmed, said on stderr, nothing changed.
rc=0
env -u DISPLAY -u WAYLAND_DISPLAY "$installed" --uninstall >"$root/out" 2>"$root/err" || rc=$?
[ "$rc" -eq 0 ] || fail "exit status $rc without a display"
grep -q 'no display to ask for confirmation: not confirmed' "$root/err" || fail "no line on stderr: $(cat "$root/err")"
[ "$(snapshot)" = "$before" ] || fail "an unconfirmed uninstall changed the installation"
echo "ok: without a display nothing is asked and nothing changes"
