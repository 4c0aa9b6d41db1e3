#!/usr/bin/env bash
# The kill switch's firewall table in a pair of namespaces. The client namespace reaches the far
# one over its "physical" link and over a second link that stands in for the tunnel device; the
# far one holds the tunnel's server (203.0.113.10), an Internet host (198.51.100.1,
# 2001:db8:99::1), the system's (public) resolvers (198.51.100.53, 2001:db8:99::53) and the LAN's
# gateway (10.99.8.1). Every case sends one datagram (or opens one connection) from the client
# and looks whether it arrived: with the table of a connected tunnel, and with the table of a
# connect in progress (no tunnel yet, the resolvers let through).
#
#   killswitch.sh KILLSWITCH_TOOL
set -euo pipefail

TOOL=$1
RIG_TAG=ks
source "$(dirname "$0")/../../../scripts/lib/nsrig.sh"
why=$(rig_unavailable)
[ -z "$why" ] || rig_skip "$why"
command -v nft >/dev/null || rig_skip "nft is missing (scripts/install-deps)"
rig_init

C=$(rig_ns c)
S=$(rig_ns s)
rig_veth "$C" 10.99.8.2/24 "$S" 10.99.8.1/24 "kc$RIG_ID" "kf$RIG_ID"
TUN=kt$RIG_ID
rig_veth "$C" 10.66.0.2/24 "$S" 10.66.0.1/24 "$TUN" "ku$RIG_ID"
ip -n "$C" route add default via 10.99.8.1
ip -n "$C" addr add 2001:db8:8::2/64 dev "kc$RIG_ID" nodad
ip -n "$S" addr add 2001:db8:8::1/64 dev "kf$RIG_ID" nodad
ip -n "$C" -6 route add default via 2001:db8:8::1
for a in 203.0.113.10/32 198.51.100.1/32 198.51.100.53/32; do ip -n "$S" addr add "$a" dev lo; done
ip -n "$S" addr add 2001:db8:99::1/128 dev lo
ip -n "$S" addr add 2001:db8:99::53/128 dev lo
# Someone else's table, which must survive everything.
ip netns exec "$C" nft add table inet other

# name  proto  address  port  mark  allowed-connected  allowed-connecting
CASES="
server      udp 203.0.113.10 51820 - yes yes
server-tcp  tcp 203.0.113.10 443   - yes yes
other-port  udp 203.0.113.10 9999  - no  no
internet    udp 198.51.100.1 5301  - no  no
internet6   udp 2001:db8:99::1 5305 - no no
web         tcp 198.51.100.1 8080  - no  no
lan         udp 10.99.8.1    5302  - yes yes
tunnel      udp 10.66.0.1    5303  - yes yes
marked      udp 198.51.100.1 5304  m yes yes
dns         udp 198.51.100.53 53   - no  yes
dns-tcp     tcp 198.51.100.53 53   - no  yes
dns6        udp 2001:db8:99::53 53 - no  yes
dns-other   udp 198.51.100.53 5353 - no  no
"
while read -r name proto addr port mark want wantc; do
  [ -n "$name" ] || continue
  # Each on its own address: the resolvers' cases share port 53.
  if [[ "$addr" == *:* ]]; then fam=6 bind="[$addr]"; else fam=4 bind=$addr; fi
  if [ "$proto" = udp ]; then
    ip netns exec "$S" socat -u "UDP$fam-RECV:$port,bind=$bind" "OPEN:$RIG_DIR/got-$name,creat,append" &
  else
    ip netns exec "$S" socat "TCP$fam-LISTEN:$port,bind=$bind,fork,reuseaddr" \
      "OPEN:$RIG_DIR/got-$name,creat,append" &
  fi
  RIG_PIDS+=($!)
done <<<"$CASES"
sleep 0.5

# Always inside the client namespace: never the machine's own firewall.
ks() { ip netns exec "$C" "$TOOL" "$@"; }
MARK=$(printf '%d' 0x6f73726c)
fails=0
# check PHASE TABLE (off, connected or connecting): sends every case and compares with what
# should arrive.
check() {
  local phase=$1 table=$2 name proto addr port mark want wantc opt target got
  while read -r name proto addr port mark want wantc; do
    [ -n "$name" ] || continue
    opt=""
    [ "$mark" = m ] && opt=",setsockopt-int=1:36:$MARK"
    [[ "$addr" == *:* ]] && target="[$addr]" || target=$addr
    rm -f "$RIG_DIR/got-$name.before"
    cp "$RIG_DIR/got-$name" "$RIG_DIR/got-$name.before" 2>/dev/null || touch "$RIG_DIR/got-$name.before"
    if [ "$proto" = udp ]; then
      echo "$phase-$name" | ip netns exec "$C" socat -u - "UDP-SENDTO:$target:$port$opt" 2>/dev/null || true
    else
      echo "$phase-$name" | ip netns exec "$C" timeout 3 socat -u - "TCP:$target:$port,connect-timeout=2$opt" \
        2>/dev/null || true
    fi
    sleep 0.2
    grep -q "^$phase-$name\$" "$RIG_DIR/got-$name" 2>/dev/null && got=yes || got=no
    [ "$table" = connecting ] && want=$wantc
    [ "$table" = off ] && want=yes
    if [ "$got" = "$want" ]; then echo "ok: $phase: $name arrived=$got"; else
      echo "FAIL: $phase: $name arrived=$got, expected $want"
      fails=$((fails + 1))
    fi
  done <<<"$CASES"
}

[ "$(ks available)" = yes ] && echo "ok: available with the right to change the firewall" ||
  { echo "FAIL: not available as root"; fails=$((fails + 1)); }
[ "$(ip netns exec "$C" setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all \
  --bounding-set=-all "$TOOL" available 2>/dev/null)" = no ] && echo "ok: not available without the right" ||
  { echo "FAIL: available without the right"; fails=$((fails + 1)); }
check off off
# A connect in progress: no tunnel yet, the resolvers pass (port 53 only).
ks apply - udp:203.0.113.10:51820 tcp:203.0.113.10:443 dns:198.51.100.53 dns:2001:db8:99::53
check connecting connecting
ks apply "$TUN" udp:203.0.113.10:51820 tcp:203.0.113.10:443
[ "$(ks present)" = yes ] || { echo "FAIL: the table is not in place"; fails=$((fails + 1)); }
check on connected
ip netns exec "$C" ping -c 1 -W 1 127.0.0.1 >/dev/null && echo "ok: loopback passes" ||
  { echo "FAIL: loopback refused"; fails=$((fails + 1)); }
# Applying again (the tunnel device changed, the servers moved) replaces the table in one step.
ks apply "$TUN" udp:203.0.113.10:51820 tcp:203.0.113.10:443
[ "$(ip netns exec "$C" nft list tables | grep -c 'inet ostrel')" = 1 ] ||
  { echo "FAIL: the table is not there exactly once"; fails=$((fails + 1)); }
# The process that applied it is gone (as after a crash): the table stays until removed.
[ "$(ks present)" = yes ] && echo "ok: the table outlives its process" ||
  { echo "FAIL: the table went with its process"; fails=$((fails + 1)); }
ks remove
ks remove  # nothing left: still fine
[ "$(ks present)" = no ] || { echo "FAIL: the table is still there"; fails=$((fails + 1)); }
check removed off
ip netns exec "$C" nft list tables | grep -q 'inet other' && echo "ok: the other table is untouched" ||
  { echo "FAIL: the other table is gone"; fails=$((fails + 1)); }
# A bad interface name is refused without touching anything.
ks apply 'x" accept; oifname "y' 2>/dev/null && { echo "FAIL: bad name accepted"; fails=$((fails + 1)); }
[ "$(ks present)" = no ] || { echo "FAIL: a refused change left a table"; fails=$((fails + 1)); }
[ $fails -eq 0 ] || exit 1
echo PASS
