#!/usr/bin/env bash
# The ring log of a client that runs as a normal user (nobody) whose program holds only the file
# capability cap_net_admin, as an installation grants it: the tunnel comes up in a namespace of
# the rig, the console gets one last line that names the ring log, the ring log lands in the
# user's own state folder readable by the user alone, and `ostrel --dump-log` prints it.
#
#   run.sh RINGLOG_USER_RUN OSTREL
set -euo pipefail
HELPER=$1
OSTREL=$2
RIG_TAG=rl
source "$(dirname "$0")/../../../scripts/lib/nsrig.sh"
rig_init
for tool in setcap setpriv; do
  command -v $tool >/dev/null || rig_skip "$tool is missing (libcap2-bin, util-linux)"
done
USER_ID=65534
NS=$(rig_ns u)

# Everything the user needs is reachable for them; their home is theirs.
chmod 755 "$RIG_DIR"
mkdir -p "$RIG_DIR/bin" "$RIG_DIR/home"
chown "$USER_ID:$USER_ID" "$RIG_DIR/home"
cp "$HELPER" "$OSTREL" "$RIG_DIR/bin/"
chmod 755 "$RIG_DIR/bin"/*
setcap cap_net_admin+ep "$RIG_DIR/bin/$(basename "$HELPER")" ||
  rig_skip "this file system does not keep file capabilities"
cat >"$RIG_DIR/tunnel.conf" <<'CONF'
[Interface]
PrivateKey = MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=
Address = 10.77.0.2/32

[Peer]
PublicKey = ZmVkY2JhOTg3NjU0MzIxMGZlZGNiYTk4NzY1NDMyMTA=
AllowedIPs = 10.77.0.0/24
Endpoint = 10.77.1.1:51820
CONF
chmod 644 "$RIG_DIR/tunnel.conf"

# The TUN device node as Debian's udev leaves it (0666; access is decided by cap_net_admin). It
# replaces /dev/net/tun only in the user's own mount namespace: the host's node stays as it is.
mknod "$RIG_DIR/tun" c 10 200
chmod 666 "$RIG_DIR/tun"

as_user() {
  ip netns exec "$NS" unshare -m sh -c 'mount --bind "$1" /dev/net/tun && shift && exec "$@"' sh \
    "$RIG_DIR/tun" setpriv --reuid="$USER_ID" --regid="$USER_ID" --clear-groups \
    env -i HOME="$RIG_DIR/home" PATH=/usr/bin:/bin "$@"
}

TUNNEL="rl$RIG_ID"
as_user "$RIG_DIR/bin/$(basename "$HELPER")" "$RIG_DIR/tunnel.conf" "$TUNNEL" \
  >"$RIG_DIR/run.out" 2>"$RIG_DIR/console.log" ||
  { cat "$RIG_DIR/run.out" "$RIG_DIR/console.log"; rig_fail "the tunnel run as uid $USER_ID failed"; }
grep -qx "uid=$USER_ID elevated=1" "$RIG_DIR/run.out" ||
  rig_fail "not a normal user with cap_net_admin: $(cat "$RIG_DIR/run.out")"

echo "== the console's last line names the ring log"
LOG="$RIG_DIR/home/.local/state/ostrel/log.bin"
last=$(tail -n 1 "$RIG_DIR/console.log")
echo "$last"
[[ "$last" == *"further log lines go to the tunnel's ring log $LOG; read it with \"ostrel --dump-log\""* ]] ||
  rig_fail "the console's last line does not name $LOG"
! grep -q "Startup complete" "$RIG_DIR/console.log" || rig_fail "the console still gets the tunnel's lines"

echo "== the ring log is the user's alone"
[ "$(stat -c '%u %a' "$LOG")" = "$USER_ID 600" ] || rig_fail "log.bin: $(stat -c '%U %a' "$LOG")"
[ "$(stat -c '%u %a' "$(dirname "$LOG")")" = "$USER_ID 700" ] ||
  rig_fail "its folder: $(stat -c '%U %a' "$(dirname "$LOG")")"

echo "== ostrel --dump-log prints it"
as_user "$RIG_DIR/bin/$(basename "$OSTREL")" --dump-log >"$RIG_DIR/dump.txt"
grep -q "\[TUN\] \[$TUNNEL\] Starting WireGuard/" "$RIG_DIR/dump.txt" || rig_fail "no start line in the dump"
grep -q "\[TUN\] \[$TUNNEL\] Startup complete" "$RIG_DIR/dump.txt" || rig_fail "no 'Startup complete' in the dump"
grep -q "\[TUN\] \[$TUNNEL\] Shutting down" "$RIG_DIR/dump.txt" || rig_fail "no 'Shutting down' in the dump"
sed -n '1,3p' "$RIG_DIR/dump.txt"
echo "PASS"
