#!/usr/bin/env bash
# The tunnel through a lossy, duplicating, reordering relay keeps working, and a peer that
# restarts (losing its sessions) is handshaken with again.
source "$(dirname "$0")/lib.sh"
rig_init

A=$(rig_ns a)
B=$(rig_ns b)
rig_veth "$A" 10.99.0.1/24 "$B" 10.99.0.2/24
ka=$(genkey); kb=$(genkey)
EA="awa$RIG_ID"; EB="awb$RIG_ID"
AWG="s1=5
s2=7
s4=3
h1=11-20
h2=21-30
h3=31-40
h4=41-5000
obfs_psk=$(head -c 32 /dev/urandom | od -An -tx1 -v | tr -d ' \n')"

# A reaches B only through the relay, which runs in A's namespace.
ip netns exec "$A" "$UDP_RELAY" --listen 40000 --to 10.99.0.2:51820 --loss 10 --dup 10 --reorder 20 \
  --delay-ms 2 >"$RIG_DIR/relay.log" 2>&1 &
RIG_PIDS+=($!)

start_awgtun "$A" "$EA" 10.100.0.1/24 "private_key=$(hexkey "$ka")
$AWG
public_key=$(hexkey "$(pubkey "$kb")")
endpoint=127.0.0.1:40000
allowed_ip=10.100.0.2/32"
CONF_B="private_key=$(hexkey "$kb")
listen_port=51820
$AWG
public_key=$(hexkey "$(pubkey "$ka")")
allowed_ip=10.100.0.1/32"
start_awgtun "$B" "$EB" 10.100.0.2/24 "$CONF_B"
PID_B=$(last_pid)

echo "== through the faulty relay"
wait_ping "$A" 10.100.0.2 20 || fail "no tunnel through the relay"
got=$(ip netns exec "$A" ping -c 40 -i 0.1 -W 1 10.100.0.2 | sed -n 's/.* \([0-9]*\) received.*/\1/p')
echo "ping A -> B: $got of 40 answered"
[ "$got" -ge 20 ] || fail "too few pings answered through the relay: $got"
got=$(ip netns exec "$B" ping -c 20 -i 0.1 -W 1 10.100.0.1 | sed -n 's/.* \([0-9]*\) received.*/\1/p')
[ "$got" -ge 10 ] || fail "too few pings B -> A: $got"
ip netns exec "$B" iperf3 -s -1 -D -I "$RIG_DIR/iperf.pid" >/dev/null
sleep 0.3
RIG_PIDS+=("$(cat "$RIG_DIR/iperf.pid")")
bytes=$(ip netns exec "$A" iperf3 -c 10.100.0.2 -t 3 -J | python3 -c \
  'import json,sys; print(int(json.load(sys.stdin)["end"]["sum_received"]["bytes"]))')
echo "iperf3 through the relay: $bytes bytes"
[ "$bytes" -gt 100000 ] || fail "TCP through the relay moved only $bytes bytes"

echo "== peer restart"
kill "$PID_B"
for _ in $(seq 50); do kill -0 "$PID_B" 2>/dev/null || break; sleep 0.1; done
kill -0 "$PID_B" 2>/dev/null && fail "awgtun did not stop on SIGTERM"
[ -S "$RIG_DIR/$EB.sock" ] && fail "UAPI socket left behind"
start_awgtun "$B" "$EB" 10.100.0.2/24 "$CONF_B"
# The restarted peer has no session; our side notices the silence and handshakes again.
wait_ping "$A" 10.100.0.2 40 || fail "no new handshake with the restarted peer"
[ "$(uapi_field "$EB" last_handshake_time_sec)" != "0" ] || fail "restarted peer has no session"
echo "PASS"
