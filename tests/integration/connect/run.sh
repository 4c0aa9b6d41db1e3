#!/usr/bin/env bash
# Rig of the connect test: a client namespace and a server namespace joined by a veth pair. The
# server namespace runs our own engine (awgtun) as the tunnel's server end and the service
# simulator, whose account hands out a configuration for that server. The test program runs in
# the client namespace, in a mount namespace of its own whose /etc is an overlay.
#
#   run.sh AWGTUN DEVSERVICE TESTBIN [gtest args...]
set -euo pipefail

AWGTUN=$1
DEVSERVICE=$2
TESTBIN=$3
shift 3

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces and TUN devices"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
command -v wg >/dev/null || skip "wg (wireguard-tools) is needed for key generation"
command -v unshare >/dev/null || skip "unshare is needed"
command -v curl >/dev/null || skip "curl is needed for the simulator's admin calls"

ID=$(printf '%04x' $(( ($$ ^ RANDOM) & 0xffff )))
CLI="cnic-$ID"
SRV="cnis-$ID"
DIR=$(mktemp -d /tmp/cnint.XXXXXX)
PIDS=()

cleanup() {
  local rc=$?
  set +e
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${PIDS[@]}"; do
    for _ in $(seq 30); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$p" 2>/dev/null
  done
  ip netns del "$CLI" 2>/dev/null
  ip netns del "$SRV" 2>/dev/null
  if [ $rc -ne 0 ] && [ $rc -ne 77 ]; then
    for log in "$DIR"/*.log; do
      [ -f "$log" ] && { echo "---- $log ----" >&2; tail -n 40 "$log" >&2; }
    done
  fi
  rm -rf "$DIR"
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$CLI"
ip netns add "$SRV"
ip -n "$CLI" link set lo up
ip -n "$SRV" link set lo up
ip link add "c1-$ID" type veth peer name "s1-$ID"
ip link set "c1-$ID" netns "$CLI"
ip link set "s1-$ID" netns "$SRV"
ip -n "$CLI" addr add 10.99.8.2/24 dev "c1-$ID"
ip -n "$SRV" addr add 10.99.8.1/24 dev "s1-$ID"
ip -n "$CLI" link set "c1-$ID" up
ip -n "$SRV" link set "s1-$ID" up
ip -n "$CLI" route add default via 10.99.8.1 dev "c1-$ID" metric 10

SRV_PRIV=$(wg genkey)
SRV_PUB=$(echo "$SRV_PRIV" | wg pubkey)
CLI_PRIV=$(wg genkey)
CLI_PUB=$(echo "$CLI_PRIV" | wg pubkey)
hex() { echo "$1" | base64 -d | od -An -tx1 -v | tr -d ' \n'; }

cat >"$DIR/srv.uapi" <<UAPI
private_key=$(hex "$SRV_PRIV")
listen_port=51820
public_key=$(hex "$CLI_PUB")
allowed_ip=10.101.0.0/24
UAPI
ip netns exec "$SRV" "$AWGTUN" --socket-dir "$DIR" --config "$DIR/srv.uapi" srvtun \
  >"$DIR/awgtun.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do [ -S "$DIR/srvtun.sock" ] && break; sleep 0.1; done
[ -S "$DIR/srvtun.sock" ] || { echo "awgtun did not start" >&2; exit 1; }
ip -n "$SRV" addr add 10.101.0.1/24 dev srvtun
ip -n "$SRV" link set srvtun up

ip netns exec "$SRV" "$DEVSERVICE" --listen 0.0.0.0:8787 >"$DIR/devservice.out" \
  2>"$DIR/devservice.log" &
PIDS+=($!)
for _ in $(seq 50); do grep -q devservice-url "$DIR/devservice.out" 2>/dev/null && break; sleep 0.1; done
grep -q devservice-url "$DIR/devservice.out" || { echo "devservice did not start" >&2; exit 1; }

PRODUCT="it$ID"
API="http://10.99.8.1:8787"
# The admin API answers on loopback only: it is called from inside the server namespace.
cat >"$DIR/admin" <<ADMIN
#!/bin/sh
exec ip netns exec "$SRV" curl -sf -X POST -H 'Content-Type: application/json' \
  --data-binary @- "http://127.0.0.1:8787/admin/\$1"
ADMIN
chmod +x "$DIR/admin"
python3 - "$PRODUCT" "$API" <<'PY' | "$DIR/admin" document >/dev/null
import json, sys
product, api = sys.argv[1], sys.argv[2]
cfg = {"product_name": product, "api_base_url": api,
       "connections": [{"title": "Main", "relative_path": "client-api/v1/download-awg-key",
                        "key_type": product, "vpn_type": "awg"}],
       "is_background_config_refresh_enabled": True, "config_refresh_interval_minutes": 720}
print(json.dumps({"product": product, "kind": "config", "body": json.dumps(cfg)}))
PY

mkdir -p "$DIR/etc-upper" "$DIR/etc-work" "$DIR/ring" "$DIR/tmp" "$DIR/appdata" "$DIR/config"
export TMPDIR="$DIR/tmp" APPDATA="$DIR/appdata" XDG_CONFIG_HOME="$DIR/config"
export CN_IT_SRV_PUB="$SRV_PUB" CN_IT_CLI_PRIV="$CLI_PRIV" CN_IT_RING_DIR="$DIR/ring" \
  CN_IT_PRODUCT="$PRODUCT" CN_IT_API="$API" CN_IT_ADMIN="$DIR/admin"
set +e
ip netns exec "$CLI" unshare -m sh -c '
  mount --make-rprivate / &&
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/etc-upper,workdir=$1/etc-work" /etc &&
  shift && exec "$@"' sh "$DIR" "$TESTBIN" "$@" 2>&1 | tee "$DIR/test.log"
rc=${PIPESTATUS[0]}
set -e
exit "$rc"
