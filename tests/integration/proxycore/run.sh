#!/usr/bin/env bash
# Rig of the proxy core's namespace test (and of bench/vless-throughput.sh): the two namespaces
# of scripts/lib/nsrig.sh; the service namespace holds Debian's v2ray as the VLESS server (plain
# TCP, TLS, WebSocket inbounds), an HTTP server and a DNS server of the test program on
# addresses that answer only through the proxy.
#
#   run.sh TESTBIN [gtest args...]
set -euo pipefail

TESTBIN=$1
shift
RIG_DIR=$(mktemp -d /tmp/pcint.XXXXXX)
source "$(dirname "$0")/../../../scripts/lib/nsrig.sh"
source "$(dirname "$0")/rig.sh"

why=$(rig_unavailable)
[ -z "$why" ] && ! command -v v2ray >/dev/null && why="v2ray is missing (scripts/install-deps)"
if [ -n "$why" ]; then
  rm -rf "$RIG_DIR"
  echo "SKIP: $why"
  exit 77
fi

cleanup() {
  local rc=$?
  [ $rc -ne 0 ] && rig_logs
  rig_down
  if [ -n "${KEEP_RIG:-}" ]; then echo "rig folder kept: $RIG_DIR"; else rm -rf "$RIG_DIR"; fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

rig_up
pc_rig_up "$TESTBIN"

set +e
rig_client_exec "$TESTBIN" "$@" 2>&1 | tee "$RIG_DIR/test.log"
rc=${PIPESTATUS[0]}
set -e
exit "$rc"
