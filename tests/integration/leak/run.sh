#!/usr/bin/env bash
# What leaves the client's namespace while the tunnel is up. Two namespaces joined by a veth
# pair (the "physical" link, with IPv4 and IPv6); the far side holds Debian's wireguard-go as the
# tunnel's server, a resolver reached through the tunnel (answers 198.18.77.7) and the "LAN
# resolver" on the physical link (answers 192.0.2.99, logs every query). The client side
# (client.sh) runs a real systemd-resolved on a D-Bus system bus of its own in a private mount
# namespace, and the tunnel through our tunnel service.
#
#   run.sh LEAK_CLIENT
set -euo pipefail

CLIENT=$1
RIG_TAG=leak
source "$(dirname "$0")/../../../scripts/lib/nsrig.sh"
RESOLVED_ROOT=${OSTREL_RESOLVED_ROOT:-/var/cache/ostrel-test-resolved}

why=$(rig_unavailable)
[ -z "$why" ] || rig_skip "$why"
for tool in dnsmasq tcpdump wg wireguard-go dbus-daemon nft python3 curl; do
  command -v "$tool" >/dev/null || rig_skip "$tool is missing (scripts/install-deps)"
done
[ -x "$RESOLVED_ROOT/lib/systemd/systemd-resolved" ] ||
  rig_skip "no unpacked systemd-resolved in $RESOLVED_ROOT (scripts/install-deps)"
rig_init

C=$(rig_ns c)
S=$(rig_ns s)
PHYS=lc$RIG_ID
FAR=ls$RIG_ID
rig_veth "$C" 10.99.8.2/24 "$S" 10.99.8.1/24 "$PHYS" "$FAR"
ip -n "$C" route add default via 10.99.8.1 dev "$PHYS"
ip -n "$C" addr add 2001:db8:8::2/64 dev "$PHYS" nodad
ip -n "$S" addr add 2001:db8:8::1/64 dev "$FAR" nodad
ip -n "$C" -6 route add default via 2001:db8:8::1 dev "$PHYS"
ip -n "$S" addr add 2001:db8:99::1/128 dev lo  # a host on the IPv6 internet
ip -n "$S" addr add 203.0.113.1/32 dev lo      # a host on the IPv4 internet, with a download
head -c 16000000 /dev/zero >"$RIG_DIR/big"
ip netns exec "$S" python3 -m http.server -b 0.0.0.0 -d "$RIG_DIR" 8080 >/dev/null 2>&1 &
RIG_PIDS+=($!)

# The tunnel's server end.
WGS=ws$RIG_ID
srvkey=$(genkey)
clikey=$(genkey)
echo "$srvkey" >"$RIG_DIR/server.key"
server_up() {
  start_wggo "$S" "$WGS" 10.66.0.1/24
  echo "${RIG_PIDS[-1]}" >"$RIG_DIR/wg.pid"
  ip netns exec "$S" wg set "$WGS" private-key "$RIG_DIR/server.key" listen-port 51820 \
    peer "$(pubkey "$clikey")" allowed-ips 10.66.0.2/32
}
server_up
# The client side cannot reach the server's namespace from its private mounts: it asks for the
# server to be killed or started again through files in the rig folder.
(
  while sleep 0.1; do
    if [ -e "$RIG_DIR/ctl-kill" ]; then
      kill -9 "$(cat "$RIG_DIR/wg.pid")"
      for _ in $(seq 50); do ip -n "$S" link show "$WGS" >/dev/null 2>&1 || break; sleep 0.1; done
      rm -f "/var/run/wireguard/$WGS.sock"  # left by the kill; the next start waits for a new one
      rm -f "$RIG_DIR/ctl-kill"
    fi
    if [ -e "$RIG_DIR/ctl-start" ]; then
      server_up >>"$RIG_DIR/server-restart.log" 2>&1 || true
      rm -f "$RIG_DIR/ctl-start"
    fi
  done
) &
RIG_PIDS+=($!)

# The two resolvers.
dns() {
  local addr=$1 answer=$2 log=$3
  ip netns exec "$S" dnsmasq --keep-in-foreground --no-resolv --no-hosts --bind-interfaces \
    --listen-address="$addr" --address="/#/$answer" --log-queries --log-facility="$log" \
    --pid-file= --user=root --group=root >/dev/null 2>&1 &
  RIG_PIDS+=($!)
}
dns 10.66.0.1 198.18.77.7 "$RIG_DIR/tunnel-dns.log"
dns 10.99.8.1 192.0.2.99 "$RIG_DIR/lan-dns.log"

# A client configuration without IPv6: IPv6 must still not leave outside the tunnel.
cat >"$RIG_DIR/client.conf" <<CONF
[Interface]
PrivateKey = $clikey
Address = 10.66.0.2/32
DNS = 10.66.0.1

[Peer]
PublicKey = $(pubkey "$srvkey")
AllowedIPs = 0.0.0.0/0
Endpoint = 10.99.8.1:51820
PersistentKeepalive = 5
CONF

set +e
ip netns exec "$C" unshare -m bash "$(dirname "$0")/client.sh" "$RIG_DIR" "$RESOLVED_ROOT" \
  "$CLIENT" "$PHYS" "tun$RIG_ID" 2>&1 | tee "$RIG_DIR/test.log"
rc=${PIPESTATUS[0]}
set -e
kill "$(cat "$RIG_DIR/wg.pid")" 2>/dev/null || true
exit "$rc"
