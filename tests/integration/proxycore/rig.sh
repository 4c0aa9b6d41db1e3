# rig.sh: the proxy core's additions to the namespace rig (sourced after scripts/lib/nsrig.sh
# and rig_up). In the service namespace:
#   10.77.0.1   HTTP server (port 8080: /ip answers the caller's address, /bytes?n=N, /stream)
#   10.77.0.2   the same server, reachable directly too (for DIRECT rules)
#   10.77.0.53  DNS server, port 5353 (every A question: 10.77.0.1), the core's nameserver
#   10.77.0.54  the same DNS server, for the UDP exchange through the proxy
#   RIG_SRV_IP  v2ray: VLESS on 10001 (TCP), 10002 (TLS), 10003 (WebSocket, path /ws)
# Answers from 10.77.0.1 and .53/.54 to the client's network are prohibited, so the client
# reaches them only through v2ray. Exports PC_* for the test program; pc_v2ray stop|start.

PC_UUID=6c1c4a5e-2f4b-4c55-9d39-0a5b8f6f7e11

pc_rig_up() {
  local bin=$1
  local a
  for a in 10.77.0.1 10.77.0.2 10.77.0.53 10.77.0.54; do ip -n "$RIG_SRV" addr add "$a/32" dev lo; done
  for a in 10.77.0.1 10.77.0.53 10.77.0.54; do
    ip -n "$RIG_SRV" rule add from "$a" to 10.99.8.0/24 prohibit
  done
  # Self-signed certificate for the TLS inbound; the core pins its SHA-256.
  PC_FINGERPRINT=$("$bin" --gen-cert "$RIG_DIR/cert.pem" "$RIG_DIR/key.pem")
  cat >"$RIG_DIR/v2ray.json" <<JSON
{
  "log": {"loglevel": "warning"},
  "dns": {"hosts": {"web.test": "10.77.0.1"}},
  "inbounds": [
    {"listen": "$RIG_SRV_IP", "port": 10001, "protocol": "vless",
     "settings": {"clients": [{"id": "$PC_UUID"}], "decryption": "none"},
     "streamSettings": {"network": "tcp"}},
    {"listen": "$RIG_SRV_IP", "port": 10002, "protocol": "vless",
     "settings": {"clients": [{"id": "$PC_UUID"}], "decryption": "none"},
     "streamSettings": {"network": "tcp", "security": "tls",
       "tlsSettings": {"certificates": [{"certificateFile": "$RIG_DIR/cert.pem", "keyFile": "$RIG_DIR/key.pem"}]}}},
    {"listen": "$RIG_SRV_IP", "port": 10003, "protocol": "vless",
     "settings": {"clients": [{"id": "$PC_UUID"}], "decryption": "none"},
     "streamSettings": {"network": "ws", "wsSettings": {"path": "/ws"}}}
  ],
  "outbounds": [{"protocol": "freedom", "settings": {"domainStrategy": "UseIP"}}]
}
JSON
  v2ray -test -config "$RIG_DIR/v2ray.json" >"$RIG_DIR/v2ray-test.log" 2>&1
  ip netns exec "$RIG_SRV" "$bin" --serve 10.77.0.1,10.77.0.2 8080 10.77.0.53,10.77.0.54 5353 \
    >"$RIG_DIR/servers.log" 2>&1 &
  RIG_PIDS+=($!)
  pc_v2ray start
  local _
  for _ in $(seq 50); do
    ip netns exec "$RIG_SRV" curl -s -o /dev/null http://10.77.0.1:8080/ip && break
    sleep 0.1
  done

  cat >"$RIG_DIR/v2ray-ctl" <<CTL
#!/bin/bash
# stop: kill the VLESS server; start: start it again.
case "\$1" in
  stop) kill -9 \$(cat "$RIG_DIR/v2ray.pid") 2>/dev/null; sleep 0.2 ;;
  start) ip netns exec "$RIG_SRV" v2ray -config "$RIG_DIR/v2ray.json" >>"$RIG_DIR/v2ray.log" 2>&1 &
         echo \$! >"$RIG_DIR/v2ray.pid"
         for i in \$(seq 50); do ip netns exec "$RIG_SRV" bash -c 'exec 3<>/dev/tcp/$RIG_SRV_IP/10001' 2>/dev/null && break; sleep 0.1; done ;;
esac
CTL
  chmod +x "$RIG_DIR/v2ray-ctl"
  export PC_UUID PC_FINGERPRINT PC_SERVER="$RIG_SRV_IP" PC_CLIENT_IP="$RIG_CLI_IP" \
    PC_V2RAY_CTL="$RIG_DIR/v2ray-ctl" PC_RIG_ID="$RIG_ID"
}

pc_v2ray() {
  if [ "$1" = start ]; then
    ip netns exec "$RIG_SRV" v2ray -config "$RIG_DIR/v2ray.json" >>"$RIG_DIR/v2ray.log" 2>&1 &
    echo $! >"$RIG_DIR/v2ray.pid"
    RIG_PIDS+=($!)
    local _
    for _ in $(seq 50); do
      ip netns exec "$RIG_SRV" bash -c "exec 3<>/dev/tcp/$RIG_SRV_IP/10001" 2>/dev/null && return 0
      sleep 0.1
    done
    echo "v2ray did not start" >&2
    return 1
  fi
  kill -9 "$(cat "$RIG_DIR/v2ray.pid")" 2>/dev/null || true
}
