#!/usr/bin/env bash
# Rig of the AmneziaWG manager tests: a client namespace and a server namespace joined by two
# veth pairs; the server end is our own engine (awgtun) with an HTTP server behind it. The test
# program runs inside the client namespace, in a mount namespace of its own whose /etc is an
# overlay, so that the resolver file and hosts file it changes are never the machine's.
#
#   run.sh AWGTUN TESTBIN [gtest args...]
set -euo pipefail

AWGTUN=$1
TESTBIN=$2
shift 2

skip() { echo "SKIP: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root for network namespaces and TUN devices"
[ -c /dev/net/tun ] || skip "no /dev/net/tun"
command -v wg >/dev/null || skip "wg (wireguard-tools) is needed for key generation"
command -v unshare >/dev/null || skip "unshare is needed"

ID=$(printf '%04x' $(( ($$ ^ RANDOM) & 0xffff )))
CLI="awgic-$ID"
SRV="awgis-$ID"
DIR=$(mktemp -d /tmp/awgint.XXXXXX)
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

veth() {  # veth CLI-NAME CLI-ADDR SRV-NAME SRV-ADDR
  ip link add "$1" type veth peer name "$3"
  ip link set "$1" netns "$CLI"
  ip link set "$3" netns "$SRV"
  ip -n "$CLI" addr add "$2" dev "$1"
  ip -n "$SRV" addr add "$4" dev "$3"
  ip -n "$CLI" link set "$1" up
  ip -n "$SRV" link set "$3" up
}
VETH1="c1-$ID"
VETH2="c2-$ID"
veth "$VETH1" 10.99.7.2/24 "s1-$ID" 10.99.7.1/24
veth "$VETH2" 10.98.7.2/24 "s2-$ID" 10.98.7.1/24
ip -n "$CLI" route add default via 10.99.7.1 dev "$VETH1" metric 10

SRV_PRIV=$(wg genkey)
SRV_PUB=$(echo "$SRV_PRIV" | wg pubkey)
CLI_PRIV=$(wg genkey)
CLI_PUB=$(echo "$CLI_PRIV" | wg pubkey)
hex() { echo "$1" | base64 -d | od -An -tx1 -v | tr -d ' \n'; }

cat >"$DIR/srv.uapi" <<UAPI
private_key=$(hex "$SRV_PRIV")
listen_port=51820
public_key=$(hex "$CLI_PUB")
allowed_ip=10.100.0.0/24
UAPI
ip netns exec "$SRV" "$AWGTUN" --socket-dir "$DIR" --config "$DIR/srv.uapi" srvtun \
  >"$DIR/awgtun.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 50); do [ -S "$DIR/srvtun.sock" ] && break; sleep 0.1; done
[ -S "$DIR/srvtun.sock" ] || { echo "awgtun did not start" >&2; exit 1; }
ip -n "$SRV" addr add 10.100.0.1/24 dev srvtun
ip -n "$SRV" link set srvtun up

# An HTTP server on the server's tunnel address that answers with the client's address.
cat >"$DIR/webserver.py" <<'PY'
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = self.client_address[0].encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.HTTPServer((sys.argv[1], 8080), H).serve_forever()
PY
ip netns exec "$SRV" python3 "$DIR/webserver.py" 10.100.0.1 >"$DIR/webserver.log" 2>&1 &
PIDS+=($!)

mkdir -p "$DIR/etc-upper" "$DIR/etc-work" "$DIR/ring" "$DIR/tmp"
export TMPDIR="$DIR/tmp"  # the configuration file folder goes there
export AWG_IT_SRV_PUB="$SRV_PUB" AWG_IT_CLI_PRIV="$CLI_PRIV" AWG_IT_VETH1="$VETH1" \
  AWG_IT_VETH2="$VETH2" AWG_IT_RING_DIR="$DIR/ring" AWG_IT_PRODUCT="it$ID"
set +e
ip netns exec "$CLI" unshare -m sh -c '
  mount --make-rprivate / &&
  mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/etc-upper,workdir=$1/etc-work" /etc &&
  shift && exec "$@"' sh "$DIR" "$TESTBIN" "$@" 2>&1 | tee "$DIR/test.log"
rc=${PIPESTATUS[0]}
set -e
exit "$rc"
