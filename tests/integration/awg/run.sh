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

RIG_TAG=awg
source "$(dirname "$0")/../../../scripts/lib/nsrig.sh"
rig_init
command -v wg >/dev/null || rig_skip "wg (wireguard-tools) is needed for key generation"
command -v unshare >/dev/null || rig_skip "unshare is needed"

DIR=$RIG_DIR
CLI=$(rig_ns c)
SRV=$(rig_ns s)
VETH1="c1-$RIG_ID"
VETH2="c2-$RIG_ID"
rig_veth "$CLI" 10.99.7.2/24 "$SRV" 10.99.7.1/24 "$VETH1" "s1-$RIG_ID"
rig_veth "$CLI" 10.98.7.2/24 "$SRV" 10.98.7.1/24 "$VETH2" "s2-$RIG_ID"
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
RIG_PIDS+=($!)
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
RIG_PIDS+=($!)

mkdir -p "$DIR/ring" "$DIR/tmp"
export TMPDIR="$DIR/tmp"  # the configuration file folder goes there
export AWG_IT_SRV_PUB="$SRV_PUB" AWG_IT_CLI_PRIV="$CLI_PRIV" AWG_IT_VETH1="$VETH1" \
  AWG_IT_VETH2="$VETH2" AWG_IT_RING_DIR="$DIR/ring" AWG_IT_PRODUCT="it$RIG_ID"
set +e
rig_ns_exec "$CLI" --etc "$TESTBIN" "$@" 2>&1 | tee "$DIR/test.log"
rc=${PIPESTATUS[0]}
set -e
exit "$rc"
