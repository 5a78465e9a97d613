#!/usr/bin/env bash
# The main job, end to end, on the bundled virtual lab: builds the updater, the local update
# server and the virtual device, plugs the device into a virtual USB bus (the libusb test
# double, so no real USB device is ever touched), starts the server with its sample catalogue,
# and runs what a user would: list the devices, list the server's builds, download the
# recommended build and write it into the device (progress bar on the terminal), then list the
# devices again to show the new firmware. Everything runs in a private network namespace with
# only a loopback interface, so nothing reaches the machine's real network; the script stops
# what it started and removes the namespace and its temporary files.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "run as root: the demo makes a private network namespace" >&2
  exit 1
fi
bash scripts/install-deps.sh
cmake --preset ci >/dev/null
cmake --build --preset ci -j "$(nproc)" --target updater sim_server sim_device sim_usb_double

build=$PWD/build/ci
work=$(mktemp -d)
ns=axodemo-$$
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # Whatever still runs in the namespace would outlive its name: stop it by pid, bounded.
  local left=()
  mapfile -t left < <(ip netns pids "$ns" 2>/dev/null)
  if [ "${#left[@]}" -gt 0 ]; then
    kill "${left[@]}" 2>/dev/null || true
    for _ in $(seq 50); do
      mapfile -t left < <(ip netns pids "$ns" 2>/dev/null)
      [ "${#left[@]}" -eq 0 ] && break
      sleep 0.1
    done
    [ "${#left[@]}" -eq 0 ] || kill -KILL "${left[@]}" 2>/dev/null || true
  fi
  ip netns delete "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
ip netns exec "$ns" ip link set lo up
in_ns() { ip netns exec "$ns" "$@"; }
# Simulators are started with `ip netns exec ... &` itself, not through in_ns: ip execs the
# program, so $! is the simulator's pid; a backgrounded function would give a subshell's.

# Waits for a simulator's "READY <endpoint>" line and prints the endpoint.
ready() {
  local out=$1 endpoint=
  for _ in $(seq 100); do
    endpoint=$(sed -n 's/^READY //p' "$out")
    [ -n "$endpoint" ] && { echo "$endpoint"; return 0; }
    sleep 0.1
  done
  echo "a simulator did not start: $out" >&2
  return 1
}

ip netns exec "$ns" "$build/sim_server" --sample >"$work/server.out" 2>&1 &
pids+=($!)
url=$(ready "$work/server.out")

store=$work/store
mkdir -p "$work/bus"
# The device: AxoHub 4, serial 40F5849A, running 2.10.5; after the update it runs what the
# downloaded image says.
ip netns exec "$ns" "$build/sim_device" --usb "$work/bus/axohub.sock" --serial 40F5849A \
  --model 13 --version 2F020A05 --build 100 --name "bench hub" --loader-leave silent \
  --loader-image "$store/updater/40F5849A/120.bird" >"$work/device.out" 2>&1 &
pids+=($!)
ready "$work/device.out" >/dev/null

run() {
  echo
  echo "\$ updater $*"
  in_ns env LD_PRELOAD="$build/libsim_usb_double.so" AXOLON_SIM_USB_BUS="$work/bus" \
    "$build/updater" -u "$url" -i "$store" "$@"
}
echo "Local update server at $url; virtual USB bus in $work/bus; store in $store/updater"
run -D
run -B -d 40F5849A
run -G -U -d 40F5849A
# The device restarts into its new firmware and comes back on the bus.
for _ in $(seq 50); do
  [ "$(grep -c '^PLUGGED' "$work/device.out" || true)" -ge 2 ] && break
  sleep 0.1
done
run -D
