#!/usr/bin/env bash
# Our engine under a flood of valid handshake initiations (well above its load threshold of 500
# a second), from a third namespace: the flood gets cookie replies that open with its own MAC1,
# the established session keeps carrying traffic, and an initiator that starts afresh during the
# flood gets a cookie too, returns it and completes its handshake.
source "$(dirname "$0")/lib.sh"
rig_init

A=$(rig_ns a)  # the responder
B=$(rig_ns b)  # an honest initiator
C=$(rig_ns c)  # the flood
rig_veth "$A" 10.99.0.1/24 "$B" 10.99.0.2/24
rig_veth "$A" 10.98.0.1/24 "$C" 10.98.0.2/24
ka=$(genkey); kb=$(genkey)
EA="awa$RIG_ID"; EB="awb$RIG_ID"
PEER_B="public_key=$(hexkey "$(pubkey "$ka")")
endpoint=10.99.0.1:51820
allowed_ip=10.100.0.1/32"

start_awgtun "$A" "$EA" 10.100.0.1/24 "private_key=$(hexkey "$ka")
listen_port=51820
public_key=$(hexkey "$(pubkey "$kb")")
allowed_ip=10.100.0.2/32"
start_awgtun "$B" "$EB" 10.100.0.2/24 "private_key=$(hexkey "$kb")
$PEER_B"

echo "== session before the flood"
wait_ping "$B" 10.100.0.1 10 || fail "no tunnel before the flood"

flood_field() { tail -n 1 "$RIG_DIR/flood.log" 2>/dev/null | sed -n "s/.*$1=\([0-9]*\).*/\1/p"; }

echo "== flood of valid initiations"
ip netns exec "$C" "$HS_FLOOD" --to 10.98.0.1:51820 --pub "$(hexkey "$(pubkey "$ka")")" \
  --rate 4000 --seconds 60 >"$RIG_DIR/flood.log" 2>&1 &
FLOOD=$!
RIG_PIDS+=("$FLOOD")
for _ in $(seq 50); do
  [ "$(flood_field valid_replies)" -gt 0 ] 2>/dev/null && break
  sleep 0.2
done
[ "$(flood_field valid_replies)" -gt 0 ] 2>/dev/null ||
  fail "no cookie replies under load: $(tail -n 1 "$RIG_DIR/flood.log")"
echo "flood: $(tail -n 1 "$RIG_DIR/flood.log")"

echo "== the established session carries traffic during the flood"
got=$(ip netns exec "$B" ping -c 20 -i 0.2 -W 1 10.100.0.1 | sed -n 's/.* \([0-9]*\) received.*/\1/p')
echo "ping B -> A during the flood: $got of 20 answered"
[ "$got" -ge 16 ] || fail "the flood stopped the established session: $got of 20 answered"

echo "== a fresh initiator returns the cookie and completes its handshake during the flood"
[ "$(uapi "$EB" "set=1
replace_peers=true
$PEER_B")" = "errno=0" ] || fail "cannot reset B's peer"
[ "$(uapi_field "$EB" last_handshake_time_sec)" = "0" ] || fail "B still has a session"
wait_ping "$B" 10.100.0.1 25 || fail "no handshake under load"
[ "$(uapi_field "$EB" last_handshake_time_sec)" != "0" ] || fail "B has no new session"
grep -q "Received cookie reply" "$RIG_DIR/$EB.log" ||
  fail "B completed its handshake without the cookie path (not under load?)"
kill -0 "$FLOOD" 2>/dev/null || fail "the flood ended before the handshake: $(tail -n 1 "$RIG_DIR/flood.log")"
sent=$(flood_field sent)
replies=$(flood_field valid_replies)
echo "flood so far: $sent initiations, $replies valid cookie replies"
# Above the threshold initiations are answered with cookies, not handshakes (a loaded machine
# may drop some on the way).
[ "$replies" -ge $((sent / 4)) ] || fail "too few cookie replies: $replies for $sent initiations"
echo "PASS"
