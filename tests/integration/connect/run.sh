#!/usr/bin/env bash
# Rig of the connect tests: the namespace rig of scripts/lib/nsrig.sh, whose service namespace
# runs the simulator with its tunnel end (our own engine, obfuscation on). The test program runs
# in the client namespace with a private /etc.
#
#   run.sh AWGTUN DEVSERVICE TESTBIN [gtest args...]
set -euo pipefail

AWGTUN=$1
DEVSERVICE=$2
TESTBIN=$3
shift 3
RIG_TAG=cn
source "$(dirname "$0")/../../../scripts/lib/nsrig.sh"

why=$(rig_unavailable)
[ -z "$why" ] || rig_skip "$why"
rig_init  # KEEP_RIG=1 keeps the rig folder for a look afterwards

rig_up
rig_start_service --tunnel-obfs

# The test program calls the admin API through this (it answers on loopback only).
cat >"$RIG_DIR/admin" <<ADMIN
#!/bin/sh
exec ip netns exec "$RIG_SRV" curl -sf -X POST -H 'Content-Type: application/json' \
  --data-binary @- "http://127.0.0.1:$RIG_PORT/admin/\$1"
ADMIN
chmod +x "$RIG_DIR/admin"

mkdir -p "$RIG_DIR/ring" "$RIG_DIR/tmp" "$RIG_DIR/appdata" "$RIG_DIR/config"
export TMPDIR="$RIG_DIR/tmp" APPDATA="$RIG_DIR/appdata" XDG_CONFIG_HOME="$RIG_DIR/config"
export CN_IT_RING_DIR="$RIG_DIR/ring" CN_IT_API="$RIG_URL" CN_IT_ADMIN="$RIG_DIR/admin" \
  CN_IT_TUN_IP="$RIG_TUN_IP" CN_IT_LOCAL_IP="$RIG_LOCAL_IP" CN_IT_CLI_IP="$RIG_CLI_IP"
set +e
rig_client_exec "$TESTBIN" "$@" 2>&1 | tee "$RIG_DIR/test.log"
rc=${PIPESTATUS[0]}
set -e
exit "$rc"
