#!/usr/bin/env bash
# The page's connect flow through a real tunnel: builds the namespace rig (scripts/lib/nsrig.sh)
# with the simulator and its tunnel end (our own engine, obfuscation on) in the service
# namespace, then runs the page tests' runner in the client namespace. OSTREL_E2E_RIG tells the
# runner that the namespaces and the simulator exist and which one-time code the simulator gives;
# OSTREL_E2E_RIG_ADMIN names a command that reaches the simulator's admin API (loopback only, so
# out of the client namespace's reach): `admin GET|POST ACTION`, a POST's JSON body on stdin.
#
#   connect-rig.sh AWGTUN DEVSERVICE NODE [run.mjs arguments...]
# E2E_RIG_FLOW chooses the flow (default connect; vless-connect adds the VLESS server).
# Exit status: the runner's (0 passed, 1 failed, 77 skipped).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
AWGTUN=$1
DEVSERVICE=$2
NODE=$3
shift 3
OTP_CODE=4817

skip() { echo "SKIP: $*"; exit 77; }
for bin in "$AWGTUN" "$DEVSERVICE"; do [ -x "$bin" ] || skip "$bin is not built"; done
command -v "$NODE" >/dev/null || skip "node is not installed"

RIG_DIR=$(mktemp -d /tmp/ostrel-e2e-connect.XXXXXX)
# shellcheck source=../../scripts/lib/nsrig.sh
. "$HERE/../../scripts/lib/nsrig.sh"

finish() {
  local rc=$?
  set +e
  [ "$rc" -ne 0 ] && [ "$rc" -ne 77 ] && rig_logs
  rig_down
  rm -rf "$RIG_DIR"
  exit "$rc"
}
trap finish EXIT
trap 'exit 130' INT TERM

why=$(rig_unavailable)
[ -z "$why" ] || skip "$why"

rig_up
# The simulator's log is shown on failure (rig_logs), not mixed into the runner's output.
exec 3>/dev/null
# The VLESS flow adds the simulator's VLESS server (Debian's v2ray) beside the tunnel end.
FLOW=${E2E_RIG_FLOW:-connect}
SERVICE_ARGS=()
if [ "$FLOW" = vless-connect ]; then
  [ -x /usr/bin/v2ray ] || skip "/usr/bin/v2ray is missing (scripts/install-deps)"
  SERVICE_ARGS=(--v2ray /usr/bin/v2ray --v2ray-dir "$RIG_DIR/v2ray")
  export OSTREL_E2E_V2RAY_LOG="$RIG_DIR/v2ray/v2ray-access.log"
fi
RIG_SERVICE_LOG_FD=3 rig_start_service --otp-code "$OTP_CODE" --tunnel-obfs --refresh-minutes 1 \
  "${SERVICE_ARGS[@]}"

cat >"$RIG_DIR/admin" <<ADMIN
#!/bin/sh
url="http://127.0.0.1:$RIG_PORT/admin/\$2"
if [ "\$1" = GET ]; then
  exec ip netns exec "$RIG_SRV" curl -sS --fail-with-body "\$url"
fi
exec ip netns exec "$RIG_SRV" curl -sS --fail-with-body -X POST -H 'Content-Type: application/json' \
  --data-binary @- "\$url"
ADMIN
chmod +x "$RIG_DIR/admin"

set +e
OSTREL_E2E_RIG=$OTP_CODE OSTREL_E2E_RIG_ADMIN=$RIG_DIR/admin rig_client_exec "$NODE" "$HERE/run.mjs" --flow "$FLOW" "$@"
rc=$?
set -e
exit "$rc"
