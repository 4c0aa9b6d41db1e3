#!/usr/bin/env bash
# Rig of the VLESS connect tests: the namespace rig of scripts/lib/nsrig.sh, whose service
# namespace runs the simulator with both server ends (our own engine for AmneziaWG, Debian's
# v2ray for VLESS), plus a third namespace behind the service's: its HTTP server is reachable
# from the service namespace only (that namespace does not forward), so the client reaches it
# through the VLESS server and no other way. The test program runs in the client namespace.
#
#   run.sh AWGTUN DEVSERVICE TESTBIN [gtest args...]
set -euo pipefail

AWGTUN=$1
DEVSERVICE=$2
TESTBIN=$3
shift 3
V2RAY=${V2RAY:-/usr/bin/v2ray}
RIG_TAG=vl
source "$(dirname "$0")/../../../scripts/lib/nsrig.sh"

why=$(rig_unavailable)
[ -z "$why" ] || rig_skip "$why"
[ -x "$V2RAY" ] || rig_skip "$V2RAY is missing (scripts/install-deps)"
rig_init  # KEEP_RIG=1 keeps the rig folder for a look afterwards

rig_up
rig_start_service --tunnel-obfs --v2ray "$V2RAY" --v2ray-dir "$RIG_DIR/v2ray" --vless-port 10443

# The hidden server: 10.99.9.2:8080, behind the service namespace (10.99.9.1).
HID=$(rig_ns h)
rig_veth "$RIG_SRV" 10.99.9.1/24 "$HID" 10.99.9.2/24
ip netns exec "$RIG_SRV" sysctl -qw net.ipv4.ip_forward=0
ip netns exec "$HID" "$DEVSERVICE" --listen 10.99.9.2:8080 >"$RIG_DIR/hidden.out" 2>"$RIG_DIR/hidden.log" &
RIG_PIDS+=($!)
for _ in $(seq 100); do
  ip netns exec "$RIG_SRV" curl -s -o /dev/null http://10.99.9.2:8080/ip && break
  sleep 0.1
done

# The test program calls the admin API through this (it answers on loopback only).
cat >"$RIG_DIR/admin" <<ADMIN
#!/bin/sh
exec ip netns exec "$RIG_SRV" curl -sf -X POST -H 'Content-Type: application/json' \
  --data-binary @- "http://127.0.0.1:$RIG_PORT/admin/\$1"
ADMIN
chmod +x "$RIG_DIR/admin"

mkdir -p "$RIG_DIR/ring" "$RIG_DIR/tmp" "$RIG_DIR/appdata" "$RIG_DIR/localappdata" "$RIG_DIR/config"
export TMPDIR="$RIG_DIR/tmp" APPDATA="$RIG_DIR/appdata" LOCALAPPDATA="$RIG_DIR/localappdata" \
  XDG_CONFIG_HOME="$RIG_DIR/config"
export VL_IT_RING_DIR="$RIG_DIR/ring" VL_IT_API="$RIG_URL" VL_IT_ADMIN="$RIG_DIR/admin" \
  VL_IT_TUN_IP="$RIG_TUN_IP" VL_IT_SRV_IP="$RIG_SRV_IP" VL_IT_CLI_IP="$RIG_CLI_IP" \
  VL_IT_HIDDEN="10.99.9.2:8080" VL_IT_V2RAY_LOG="$RIG_DIR/v2ray/v2ray-access.log"
set +e
rig_client_exec "$TESTBIN" "$@" 2>&1 | tee "$RIG_DIR/test.log"
rc=${PIPESTATUS[0]}
set -e
exit "$rc"
