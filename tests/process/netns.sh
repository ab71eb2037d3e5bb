# Two network namespaces joined by a veth pair, for the watcher's tests and
# benchmark: the portal simulator in NS_PORTAL at 198.51.100.1 (a
# documentation range, inside the namespaces only), the program in
# NS_CLIENT at 198.51.100.2 with a default route via the portal. Sourced
# after lib.sh; needs root (ip netns).

NS_PORTAL="ronavi-portal-$$"
NS_CLIENT="ronavi-client-$$"
PORTAL_ADDR=198.51.100.1
CLIENT_ADDR=198.51.100.2
FWD_PID=

# netns_possible: true when namespaces can be made here.
netns_possible() {
  command -v ip >/dev/null || return 1
  ip netns add "ronavi-probe-$$" 2>/dev/null || return 1
  ip netns delete "ronavi-probe-$$"
}

netns_up() {
  ip netns add "$NS_PORTAL"
  ip netns add "$NS_CLIENT"
  ip link add vc-$$ netns "$NS_CLIENT" type veth peer name vp-$$ netns "$NS_PORTAL"
  ip -n "$NS_PORTAL" link set lo up
  ip -n "$NS_CLIENT" link set lo up
  ip -n "$NS_PORTAL" addr add "$PORTAL_ADDR/24" dev vp-$$
  ip -n "$NS_CLIENT" addr add "$CLIENT_ADDR/24" dev vc-$$
  ip -n "$NS_PORTAL" link set vp-$$ up
  ip -n "$NS_CLIENT" link set vc-$$ up
  ip -n "$NS_CLIENT" route add default via "$PORTAL_ADDR"
}

netns_down() {
  stop_pids "${FWD_PID:-}"
  ip netns delete "$NS_CLIENT" 2>/dev/null || true
  ip netns delete "$NS_PORTAL" 2>/dev/null || true
}

# start_portal_in_ns [simulator options...]: the simulator on the portal
# namespace's loopback, reachable from the client at http://$PORTAL_ADDR:8080
# (BASE); sim_ns talks to its admin endpoint from inside.
start_portal_in_ns() {
  rm -f "$T/sim.port"
  ip netns exec "$NS_PORTAL" "$PORTAL_SIM" --port 0 --port-file "$T/sim.port" "$@" >"$T/sim.log" 2>&1 &
  SIM_PID=$!
  wait_grep "$T/sim.port" . 200 || fail "simulator did not start: $(cat "$T/sim.log")"
  SIM_PORT=$(cat "$T/sim.port")
  ip netns exec "$NS_PORTAL" python3 "$RONAVI_SRC/tests/tools/tcp_forward.py" "$PORTAL_ADDR" 8080 "$SIM_PORT" \
    >"$T/fwd.log" 2>&1 &
  FWD_PID=$!
  wait_grep "$T/fwd.log" ready 200 || fail "forwarder did not start: $(cat "$T/fwd.log")"
  BASE="http://$PORTAL_ADDR:8080"
}

sim_ns() {
  local url="http://127.0.0.1:$SIM_PORT/__sim/$1"
  if [ $# -ge 2 ]; then
    ip netns exec "$NS_PORTAL" curl -fsS -X POST -H 'Content-Type: application/json' --data "$2" "$url"
  else
    ip netns exec "$NS_PORTAL" curl -fsS "$url"
  fi
}

# sim_session: the account the simulator has online ("None" when none).
sim_session() {
  sim_ns state | python3 -c 'import json,sys; print(json.load(sys.stdin)["session"])'
}

# flap_link: the client's link down and up, and the default route added
# again as DHCP would.
flap_link() {
  ip -n "$NS_CLIENT" link set vc-$$ down
  ip -n "$NS_CLIENT" link set vc-$$ up
  ip -n "$NS_CLIENT" route replace default via "$PORTAL_ADDR"
}
