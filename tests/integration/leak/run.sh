#!/usr/bin/env bash
# What leaves the client's namespace while the tunnel is up. Two namespaces joined by a veth
# pair (the "physical" link, with IPv4 and IPv6); the far side holds Debian's wireguard-go as the
# tunnel's server (on a public address, 203.0.113.10, that the kill switch's LAN rule does not
# pass, so that only its server rule can let the tunnel through), a resolver reached through the tunnel (answers 198.18.77.7) and the "LAN
# resolver" on the physical link (answers 192.0.2.99, logs every query). The client side
# (client.sh) runs a real systemd-resolved on a D-Bus system bus of its own in a private mount
# namespace, and the tunnel through our tunnel service. Then the same for the VLESS transport's
# proxy core: Debian's v2ray as its server on the far side, and a resolver there that the client
# reaches only through it (answers 198.18.77.8); without v2ray that part is left out.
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
SERVER=203.0.113.10                            # the tunnel's and the VLESS server's address
ip -n "$S" addr add "$SERVER/32" dev lo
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
# The VLESS server (see below), started here and again on the client's request.
V2RAY=${V2RAY:-/usr/bin/v2ray}
VCONF=
v2ray_up() {
  ip netns exec "$S" "$V2RAY" -config "$RIG_DIR/v2ray.json" >>"$RIG_DIR/v2ray.log" 2>&1 &
  echo $! >"$RIG_DIR/v2ray.pid"
  for _ in $(seq 50); do
    ip netns exec "$S" bash -c "exec 3<>/dev/tcp/$SERVER/10001" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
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
    if [ -e "$RIG_DIR/ctl-vkill" ]; then
      kill -9 "$(cat "$RIG_DIR/v2ray.pid")" 2>/dev/null || true
      rm -f "$RIG_DIR/ctl-vkill"
    fi
    if [ -e "$RIG_DIR/ctl-vstart" ]; then
      v2ray_up || true
      rm -f "$RIG_DIR/ctl-vstart"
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

# The VLESS server (TCP, port 10001) and the resolver behind it: 10.77.0.53 answers nothing to
# the client's network, so only what v2ray relays reaches it.
if [ -x "$V2RAY" ]; then
  UUID=6c1c4a5e-2f4b-4c55-9d39-0a5b8f6f7e12
  ip -n "$S" addr add 10.77.0.53/32 dev lo
  ip -n "$S" rule add from 10.77.0.53 to 10.99.8.0/24 prohibit
  dns 10.77.0.53 198.18.77.8 "$RIG_DIR/vless-dns.log"
  cat >"$RIG_DIR/v2ray.json" <<JSON
{"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "$SERVER", "port": 10001, "protocol": "vless",
   "settings": {"clients": [{"id": "$UUID"}], "decryption": "none"},
   "streamSettings": {"network": "tcp"}}],
 "outbounds": [{"protocol": "freedom"}]}
JSON
  v2ray_up
  RIG_PIDS+=("$(cat "$RIG_DIR/v2ray.pid")")
  # No IPv6 in the core: IPv6 must not leave beside its TUN either.
  VCONF=$RIG_DIR/vless.json
  cat >"$VCONF" <<JSON
{"mode": "rule", "log-level": "info", "ipv6": false,
 "proxies": [{"name": "v", "type": "vless", "server": "$SERVER", "port": 10001,
   "uuid": "$UUID", "udp": true}],
 "rules": ["MATCH,v"],
 "dns": {"enable": true, "nameserver": ["udp://10.77.0.53:53"]},
 "tun": {"enable": true, "device": "vl$RIG_ID", "stack": "system", "mtu": 1500,
   "inet4-address": "172.19.0.1/30", "auto-route": true, "auto-detect-interface": true,
   "dns-hijack": ["any:53"]}}
JSON
else
  echo "note: $V2RAY is missing, the VLESS part is left out (scripts/install-deps)"
fi

# A client configuration without IPv6: IPv6 must still not leave outside the tunnel.
cat >"$RIG_DIR/client.conf" <<CONF
[Interface]
PrivateKey = $clikey
Address = 10.66.0.2/32
DNS = 10.66.0.1

[Peer]
PublicKey = $(pubkey "$srvkey")
AllowedIPs = 0.0.0.0/0
Endpoint = $SERVER:51820
PersistentKeepalive = 5
CONF

set +e
ip netns exec "$C" unshare -m bash "$(dirname "$0")/client.sh" "$RIG_DIR" "$RESOLVED_ROOT" \
  "$CLIENT" "$PHYS" "tun$RIG_ID" "$SERVER" "$VCONF" 2>&1 | tee "$RIG_DIR/test.log"
rc=${PIPESTATUS[0]}
set -e
kill "$(cat "$RIG_DIR/wg.pid")" 2>/dev/null || true
kill "$(cat "$RIG_DIR/v2ray.pid" 2>/dev/null)" 2>/dev/null || true
exit "$rc"
