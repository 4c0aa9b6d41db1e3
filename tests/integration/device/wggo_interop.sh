#!/usr/bin/env bash
# Our engine against Debian's wireguard-go with every AmneziaWG setting at its default:
# handshake, ping both ways, an iperf3 run, a rekey (shortened clock), endpoint roaming.
source "$(dirname "$0")/lib.sh"
rig_init
command -v wireguard-go >/dev/null || skip "wireguard-go is not installed"
command -v iperf3 >/dev/null || skip "iperf3 is not installed"

A=$(rig_ns a)
B=$(rig_ns b)
rig_veth "$A" 10.99.0.1/24 "$B" 10.99.0.2/24
ka=$(genkey); kb=$(genkey)
OURS="awa$RIG_ID"; THEIRS="wgb$RIG_ID"

# The rekey interval is cut to 8 s in this test build of awgtun.
AWGTUN=$AWGTUN_TESTCLOCK start_awgtun "$A" "$OURS" 10.100.0.1/24 "private_key=$(hexkey "$ka")
listen_port=51820
public_key=$(hexkey "$(pubkey "$kb")")
endpoint=10.99.0.2:51821
allowed_ip=10.100.0.2/32" AWGTUN_TEST_REKEY_AFTER_SECONDS=8
start_wggo "$B" "$THEIRS" 10.100.0.2/24
echo "$kb" >"$RIG_DIR/kb"
ip netns exec "$B" wg set "$THEIRS" private-key "$RIG_DIR/kb" listen-port 51821 \
  peer "$(pubkey "$ka")" allowed-ips 10.100.0.1/32 endpoint 10.99.0.1:51820

echo "== handshake and ping both ways"
wait_ping "$A" 10.100.0.2 10 || fail "no ping from our engine to wireguard-go"
wait_ping "$B" 10.100.0.1 10 || fail "no ping from wireguard-go to our engine"
[ "$(uapi_field "$OURS" last_handshake_time_sec)" != "0" ] || fail "no handshake recorded"

echo "== iperf3 through the tunnel"
ip netns exec "$B" iperf3 -s -1 -D -I "$RIG_DIR/iperf.pid" >/dev/null
sleep 0.3
RIG_PIDS+=("$(cat "$RIG_DIR/iperf.pid")")
bytes=$(ip netns exec "$A" iperf3 -c 10.100.0.2 -t 3 -J | python3 -c \
  'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bytes"]))')
[ "$bytes" -gt 1000000 ] || fail "iperf3 moved only $bytes bytes"

echo "== rekey after the (shortened) rekey time"
hs1=$(uapi_field "$OURS" last_handshake_time_sec)
their1=$(ip netns exec "$B" wg show "$THEIRS" latest-handshakes | awk '{print $2}')
ip netns exec "$A" ping -c 60 -i 0.2 -W 1 10.100.0.2 >"$RIG_DIR/rekey-ping.txt" || true
hs2=$(uapi_field "$OURS" last_handshake_time_sec)
their2=$(ip netns exec "$B" wg show "$THEIRS" latest-handshakes | awk '{print $2}')
[ "$hs2" -gt "$hs1" ] || fail "no new handshake on our side ($hs1 -> $hs2)"
[ "$their2" -gt "$their1" ] || fail "wireguard-go saw no new handshake ($their1 -> $their2)"
received=$(sed -n 's/.* \([0-9]*\) received.*/\1/p' "$RIG_DIR/rekey-ping.txt")
[ "$received" -ge 54 ] || fail "traffic suffered during rekey: $received of 60 pings answered"

echo "== endpoint roaming"
# The peer moves to another port (as behind a NAT that re-maps it); our engine must follow the
# source of its authenticated packets.
ip netns exec "$B" wg set "$THEIRS" listen-port 51822
wait_ping "$B" 10.100.0.1 10 || fail "no ping from the roamed wireguard-go"
ep=$(uapi_field "$OURS" endpoint)
[ "$ep" = "10.99.0.2:51822" ] || fail "our engine did not follow the peer: endpoint $ep"
wait_ping "$A" 10.100.0.2 5 || fail "no ping to the roamed peer"
echo "PASS"
