#!/usr/bin/env bash
# Soak run of -U over TCP/IP: RUNS consecutive updates of the virtual device, each with one
# fault the update absorbs by retrying, then RUNS without a fault. The device and the updater
# run in two network namespaces of their own joined by a veth pair; nothing leaves them. Each
# run is bounded by `timeout`; every success is checked against the flash the device wrote.
#
#   sudo bash tests/soak/soak.sh [--build DIR] [--runs N] [--timeout S] [--faults FILE] [--seed N]
#
# --faults FILE: one set of sim_device flags per line (a line is split at blanks), from which
# each faulted run takes one at random; "NMIN-MAX" in a line is replaced by a random number
# from MIN to MAX, as in "--loader-drop-reply data:N80-2600". Without it the built-in set is
# used. Not part of the test suite: run by hand (as root, for the namespaces).
set -u -o pipefail

BUILD=build/dev
RUNS=200
TIMEOUT=60
FAULTS=""
SEED=$$
while [ $# -gt 0 ]; do
    case "$1" in
    --build) BUILD=$2; shift 2 ;;
    --runs) RUNS=$2; shift 2 ;;
    --timeout) TIMEOUT=$2; shift 2 ;;
    --faults) FAULTS=$2; shift 2 ;;
    --seed) SEED=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--runs N] [--timeout S] [--faults FILE] [--seed N]" >&2; exit 2 ;;
    esac
done
RANDOM=$SEED

UPDATER=$BUILD/updater
SIM_DEVICE=$BUILD/sim_device
SIM_SERVER=$BUILD/sim_server
for exe in "$UPDATER" "$SIM_DEVICE" "$SIM_SERVER"; do
    [ -x "$exe" ] || { echo "soak: $exe is not built (cmake --build --preset dev --target updater sim_device sim_server)" >&2; exit 2; }
done
[ "$(id -u)" = 0 ] || { echo "soak: network namespaces need root" >&2; exit 2; }

# Faults the update recovers from: a lost reply of DATA, SUM or WRITE, or of the loader
# block's PREPARE; a DATA count one short; a wrong sum.
# The loader block gets one try, so its own replies (the first 79 DATA, the first SUM) are
# spared; a firmware block gets five.
# Then the cells of the fault matrix of -U that end in success: a reply lost, a wrong value,
# the link dropped or the device silent where the flow rides it out.
BUILTIN_FAULTS='--loader-drop-reply data:N80-2600
--loader-drop-reply sum:N2-65
--loader-drop-reply write:N1-64
--loader-drop-reply prepare:1
--loader-wrong-count N1-2600
--loader-wrong-sum N2-65
--loader-fault loader-prepare:lose-one
--loader-fault loader-data:wrong
--loader-fault load:lose-one
--loader-fault search:lose-one
--loader-fault search:wrong
--loader-fault search:drop
--loader-fault data:lose-one
--loader-fault data:wrong
--loader-fault sum:lose-one
--loader-fault sum:wrong
--loader-fault write:lose-one
--loader-fault write:wrong
--loader-fault reboot:drop
--loader-fault reboot:silent'

SERIAL=40F5849A
DEVICE_ADDRESS=10.78.0.1
HOST_ADDRESS=10.78.0.2
NS_DEVICE=soak-$$-d
NS_HOST=soak-$$-h
WORK=$(mktemp -d)
PIDS=()

cleanup() {
    for pid in "${PIDS[@]}"; do
        kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
    done
    ip netns del "$NS_HOST" 2>/dev/null
    ip netns del "$NS_DEVICE" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Discovery's multicast is routed over the veth pair on both sides.
make_namespaces() {
    ip netns add "$NS_DEVICE" && ip netns add "$NS_HOST" &&
        ip link add vethd netns "$NS_DEVICE" type veth peer name vethh netns "$NS_HOST" &&
        ip -n "$NS_DEVICE" addr add $DEVICE_ADDRESS/24 dev vethd &&
        ip -n "$NS_HOST" addr add $HOST_ADDRESS/24 dev vethh &&
        ip -n "$NS_DEVICE" link set lo up && ip -n "$NS_HOST" link set lo up &&
        ip -n "$NS_DEVICE" link set vethd up && ip -n "$NS_HOST" link set vethh up &&
        ip -n "$NS_DEVICE" route add 232.0.0.0/8 dev vethd &&
        ip -n "$NS_HOST" route add 232.0.0.0/8 dev vethh
}
if ! make_namespaces; then
    echo "soak: cannot make the namespaces" >&2
    exit 1
fi
for _ in $(seq 100); do
    ip -n "$NS_HOST" link show vethh | grep -q LOWER_UP && break
    sleep 0.02
done

# Starts a program in the background and waits (bounded) for its READY line.
# Sets STARTED to its pid.
start() {
    local log=$1
    shift
    "$@" >"$log" 2>&1 &
    STARTED=$!
    PIDS+=("$STARTED")
    for _ in $(seq 200); do
        grep -q '^READY ' "$log" && return 0
        kill -0 "$STARTED" 2>/dev/null || break
        sleep 0.02
    done
    echo "soak: $* did not start:" >&2
    cat "$log" >&2
    return 1
}
stop() {
    kill "$1" 2>/dev/null
    wait "$1" 2>/dev/null
    local kept=()
    for pid in "${PIDS[@]}"; do [ "$pid" = "$1" ] || kept+=("$pid"); done
    PIDS=("${kept[@]}")
}

# The image: the sample server's build 120 of the virtual device, a generic image, put in the
# store with -G (the server listens on the host namespace's loopback).
HOME_DIR=$WORK/home
mkdir -p "$HOME_DIR"
start "$WORK/server.log" ip netns exec "$NS_HOST" "$SIM_SERVER" --sample || exit 1
SERVER_PID=$STARTED
URL="$(sed -n "s/^READY //p" "$WORK/server.log" | head -1)/cgi/u"
ip netns exec "$NS_HOST" timeout -k 5 "$TIMEOUT" "$UPDATER" -u "$URL" -i "$HOME_DIR" -G -d $SERIAL -b 120 \
    >"$WORK/get.log" 2>&1 || { echo "soak: -G failed:" >&2; cat "$WORK/get.log" >&2; exit 1; }
stop "$SERVER_PID"
ENTRY=$HOME_DIR/updater/$SERIAL
IMAGE=$ENTRY/120.bird
[ -f "$IMAGE" ] || { echo "soak: no image in the store" >&2; exit 1; }
cp "$ENTRY/.settings" "$WORK/settings.base"

# The flash a success must leave, worked out from the image here: the firmware blocks, with
# the serial number written little-endian at the serial offset and its text in every second
# byte at the descriptor offset (own reader of the BIRD container: 6-byte header, zlib, then
# per block a type byte, a 4-byte big-endian length and the data).
python3 - "$IMAGE" "$SERIAL" "$WORK/expected.bin" <<'EOF' || { echo "soak: cannot read the image" >&2; exit 1; }
import struct, sys, zlib
image, serial, out = sys.argv[1], int(sys.argv[2], 16), sys.argv[3]
raw = open(image, "rb").read()
stream = zlib.decompress(raw[6:])
at, blocks, offsets = 4, {}, None
while at + 5 <= len(stream):
    kind, length = stream[at] & 0x1F, struct.unpack(">I", stream[at + 1:at + 5])[0]
    data = stream[at + 5:at + 5 + length]
    at += 5 + length
    if kind == 1:
        blocks[struct.unpack(">I", data[:4])[0]] = bytearray(data[4:])
    elif kind == 2 and length >= 8:
        offsets = struct.unpack(">II", data[:8])
if offsets is None:
    sys.exit("no serial offsets")
def put(address, value):
    for start, data in blocks.items():
        if start <= address < start + len(data):
            data[address - start] = value
            return
    sys.exit("offset outside the firmware")
for i in range(4):
    put(offsets[0] + i, (serial >> (8 * i)) & 0xFF)
for i, c in enumerate("%08X" % serial):
    put(offsets[1] + 2 * i, ord(c))
with open(out, "wb") as f:
    for address in sorted(blocks):
        f.write(struct.pack(">II", address, len(blocks[address])) + blocks[address])
EOF

if [ -n "$FAULTS" ]; then
    mapfile -t FAULT_SET < <(grep -v '^\s*\(#\|$\)' "$FAULTS")
else
    mapfile -t FAULT_SET <<<"$BUILTIN_FAULTS"
fi

declare -A FAILURES
SUCCESSES=0 FAILED=0 HANGS=0 WRONG=0 RECORDED_FAILURE=0
SLOWEST=0 SLOWEST_RUN="" SLOWEST_FLAGS=""
TIMES=$WORK/times.txt
: >"$TIMES"

# One -U run against a fresh device with the given flags.
one_run() {
    local label=$1
    shift
    local flash=$WORK/flash.bin
    rm -f "$flash" "$flash.partial"
    cp "$WORK/settings.base" "$ENTRY/.settings"
    start "$WORK/device.log" ip netns exec "$NS_DEVICE" "$SIM_DEVICE" --serial $SERIAL --model 13 \
        --version 2F020A03 --quiet --listen $DEVICE_ADDRESS --discovery --loader-image "$IMAGE" \
        --loader-flash-out "$flash" "$@" || { FAILURES["device did not start"]=$((${FAILURES["device did not start"]:-0} + 1)); FAILED=$((FAILED + 1)); return; }
    local device=$STARTED
    local t0 t1 status
    t0=$(date +%s.%N)
    ip netns exec "$NS_HOST" timeout -k 5 "$TIMEOUT" "$UPDATER" -u http://127.0.0.1:1/cgi/u -i "$HOME_DIR" \
        -U -d $SERIAL -b 120 >"$WORK/run.out" 2>"$WORK/run.err"
    status=$?
    t1=$(date +%s.%N)
    stop "$device"
    local seconds
    seconds=$(echo "$t1 - $t0" | bc)
    echo "$seconds" >>"$TIMES"
    if [ "$(echo "$seconds > $SLOWEST" | bc)" = 1 ]; then
        SLOWEST=$seconds SLOWEST_RUN=$label SLOWEST_FLAGS="$*"
    fi
    if [ $status = 124 ] || [ $status = 137 ]; then
        HANGS=$((HANGS + 1))
        FAILURES["hang (timeout ${TIMEOUT}s)"]=$((${FAILURES["hang (timeout ${TIMEOUT}s)"]:-0} + 1))
        echo "HANG $label: $*"
    elif [ $status = 0 ]; then
        if cmp -s "$flash" "$WORK/expected.bin" && grep -q '^LATEST_TRANSFER=120.bird$' "$ENTRY/.settings"; then
            SUCCESSES=$((SUCCESSES + 1))
        else
            WRONG=$((WRONG + 1))
            echo "WRONG FLASH OR RECORD $label: $*"
        fi
    else
        FAILED=$((FAILED + 1))
        local message
        # The user's message: the last line that is not the debug log's (NETWORK:, indented).
        message=$(grep -v '^\(NETWORK\|[[:space:]]\)' "$WORK/run.err" | tail -1)
        [ -n "$message" ] || message=$(tail -1 "$WORK/run.err")
        [ -n "$message" ] || message="exit status $status with nothing on standard error"
        FAILURES["$message"]=$((${FAILURES["$message"]:-0} + 1))
        grep -q '^LATEST_TRANSFER=' "$ENTRY/.settings" && RECORDED_FAILURE=$((RECORDED_FAILURE + 1))
        echo "FAILED $label ($*): $message"
        tail -5 "$WORK/run.err" | sed 's/^/    /'
    fi
}

report() {
    local title=$1 runs=$2
    echo "== $title: $runs runs"
    echo "successes (flash verified): $SUCCESSES"
    echo "wrong flash or record after success: $WRONG"
    echo "failures: $FAILED (of them recorded as a transfer: $RECORDED_FAILURE)"
    for message in "${!FAILURES[@]}"; do
        echo "  ${FAILURES[$message]}x $message"
    done
    echo "hangs: $HANGS"
    sort -n "$TIMES" | awk '{ t[NR] = $1 } END { if (NR) printf "run time: median %.2f s, range %.2f to %.2f s\n", t[int((NR + 1) / 2)], t[1], t[NR] }'
    echo "slowest: $SLOWEST s ($SLOWEST_RUN ${SLOWEST_FLAGS:-no fault})"
}

reset_counts() {
    FAILURES=()
    SUCCESSES=0 FAILED=0 HANGS=0 WRONG=0 RECORDED_FAILURE=0
    SLOWEST=0 SLOWEST_RUN="" SLOWEST_FLAGS=""
    : >"$TIMES"
}

TOTAL_BAD=0
for i in $(seq "$RUNS"); do
    line=${FAULT_SET[$((RANDOM % ${#FAULT_SET[@]}))]}
    # NMIN-MAX becomes a random number from MIN to MAX.
    while [[ $line =~ N([0-9]+)-([0-9]+) ]]; do
        low=${BASH_REMATCH[1]} high=${BASH_REMATCH[2]}
        line=${line/N$low-$high/$((low + (RANDOM * 32768 + RANDOM) % (high - low + 1)))}
    done
    # shellcheck disable=SC2086 # a line of flags splits at blanks
    one_run "fault run $i" $line
done
report "one absorbable fault each" "$RUNS"
TOTAL_BAD=$((TOTAL_BAD + HANGS + WRONG + RECORDED_FAILURE + FAILED))
reset_counts
for i in $(seq "$RUNS"); do
    one_run "fault-free run $i"
done
report "no fault" "$RUNS"
TOTAL_BAD=$((TOTAL_BAD + HANGS + WRONG + RECORDED_FAILURE + FAILED))
[ $TOTAL_BAD = 0 ]
