#!/usr/bin/env bash
# Two of our engines with every AmneziaWG extension and the obfuscation layer on: the tunnel
# works; then each setting in turn is changed on one side only, and no session can carry data.
source "$(dirname "$0")/lib.sh"
rig_init

A=$(rig_ns a)
B=$(rig_ns b)
rig_veth "$A" 10.99.0.1/24 "$B" 10.99.0.2/24
ka=$(genkey); kb=$(genkey)
EA="awa$RIG_ID"; EB="awb$RIG_ID"
PSK=$(head -c 32 /dev/urandom | od -An -tx1 -v | tr -d ' \n')
AWG="jc=4
jmin=40
jmax=120
s1=23
s2=41
s3=17
s4=12
h1=1000-1999
h2=2000-2999
h3=3000-3999
h4=4000-99999
i1=<b 0xc0ffee><r 32>
i2=<rc 10><t>
obfs_psk=$PSK"
PEER_A="public_key=$(hexkey "$(pubkey "$kb")")
endpoint=10.99.0.2:51820
allowed_ip=10.100.0.2/32"
PEER_B="public_key=$(hexkey "$(pubkey "$ka")")
allowed_ip=10.100.0.1/32"

start_awgtun "$A" "$EA" 10.100.0.1/24 "private_key=$(hexkey "$ka")
listen_port=51820
$AWG
$PEER_A"
start_awgtun "$B" "$EB" 10.100.0.2/24 "private_key=$(hexkey "$kb")
listen_port=51820
$AWG
$PEER_B"

echo "== tunnel with every extension on"
wait_ping "$A" 10.100.0.2 10 || fail "no ping A -> B"
wait_ping "$B" 10.100.0.1 5 || fail "no ping B -> A"
ip netns exec "$B" iperf3 -s -1 -D -I "$RIG_DIR/iperf.pid" >/dev/null
sleep 0.3
RIG_PIDS+=("$(cat "$RIG_DIR/iperf.pid")")
bytes=$(ip netns exec "$A" iperf3 -c 10.100.0.2 -t 2 -J | python3 -c \
  'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bytes"]))')
[ "$bytes" -gt 1000000 ] || fail "iperf3 moved only $bytes bytes"

# Fresh peers on both sides, so that the next ping needs a new handshake.
reset_peers() {
  [ "$(uapi "$EA" "set=1
replace_peers=true
$PEER_A")" = "errno=0" ] || fail "reset A"
  [ "$(uapi "$EB" "set=1
replace_peers=true
$PEER_B")" = "errno=0" ] || fail "reset B"
}

check_mismatch() {  # KEY GOOD BAD BLOCKS-HANDSHAKE
  local key=$1 good=$2 bad=$3 blocks=$4
  echo "== mismatch: $key ($SECONDS s)"
  [ "$(uapi "$EB" "set=1
$key=$bad")" = "errno=0" ] || fail "cannot set $key=$bad"
  reset_peers
  if ip netns exec "$A" ping -c 3 -i 0.5 -W 1 10.100.0.2 >/dev/null 2>&1; then
    fail "$key mismatch: data still flows"
  fi
  [ "$(uapi_field "$EB" last_handshake_time_sec)" = "0" ] || fail "$key mismatch: responder completed a session"
  if [ "$blocks" = yes ]; then
    [ "$(uapi_field "$EA" last_handshake_time_sec)" = "0" ] || fail "$key mismatch: initiator got a response"
  fi
  [ "$(uapi "$EB" "set=1
$key=$good")" = "errno=0" ] || fail "cannot restore $key"
  reset_peers
  wait_ping "$A" 10.100.0.2 8 || fail "$key restored: no ping"
}

check_mismatch s1 23 24 yes
check_mismatch s2 41 40 yes
check_mismatch h1 1000-1999 500-999 yes
check_mismatch h2 2000-2999 100000-100500 yes
check_mismatch s4 12 13 no
check_mismatch h4 4000-99999 100000-200000 no
check_mismatch obfs_psk "$PSK" "$(head -c 32 /dev/urandom | od -An -tx1 -v | tr -d ' \n')" yes
echo "PASS"
