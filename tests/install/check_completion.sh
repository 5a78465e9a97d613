#!/usr/bin/env bash
# Loads a bash completion script for updater into a fresh bash and completes the words a user
# would type: options, the values of -t, serial ports for -s, BIRD images for -f, directories
# for -i. An `updater` first on PATH records any run, as completing must never run it (it
# would reach devices and the server).
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "completion: $*"
  exit 1
}

mkdir -p "$work/bin" "$work/files/sub dir" "$work/files/store"
printf '#!/bin/sh\ntouch "%s/ran"\n' "$work" >"$work/bin/updater"
chmod +x "$work/bin/updater"
touch "$work/files/a.bird" "$work/files/b.txt" "$work/files/with blank.bird"

# complete WORD... : the candidates for the last word, sorted, one a line.
complete_words() {
  PATH="$work/bin:$PATH" bash --norc --noprofile -c '
    set -u
    source "$1"; shift
    spec=$(complete -p updater) || exit 3
    [ "$spec" = "complete -F _updater updater" ] || { echo "spec: $spec" >&2; exit 4; }
    COMP_WORDS=(updater "$@"); COMP_CWORD=$#
    COMP_LINE="updater $*"; COMP_POINT=${#COMP_LINE}
    _updater updater "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}" | LC_ALL=C sort' bash "$script" "$@"
}

expect() {
  local want=$1 got
  shift
  got=$(complete_words "$@") || fail "bash failed on: $*"
  [ "$got" = "$want" ] || fail "updater $*<TAB>: got [$got], want [$want]"
}

expect $'RECOVER\nTCPIP\nUSB' -D -t ''
expect 'TCPIP' -D -t T
expect $'--debug-log\n--help\n-B\n-C\n-D\n-G\n-H\n-I\n-J\n-L\n-N\n-OVERRIDE\n-U\n-X\n-Z\n-b\n-d\n-e\n-f\n-h\n-i\n-k\n-l\n-m\n-n\n-o\n-r\n-s\n-t\n-u' -
expect '-OVERRIDE' -U -d 40F5849A -O
expect $'--debug-log\n--help' -D --
expect '--debug-log' -U --deb
expect "$work/files/a.bird"$'\n'"$work/files/store"$'\n'"$work/files/sub dir"$'\n'"$work/files/with blank.bird" \
  -U -d 40F5849A -f "$work/files/"
expect "$work/files/store"$'\n'"$work/files/sub dir" -B -i "$work/files/"
expect '/dev/null' -N -s /dev/nul
expect "$work/files/b.txt" --debug-log "$work/files/b"
expect "$work/files/store"$'\n'"$work/files/sub dir" -N -s "$work/files/"
expect '' -G -d ''
expect '115200' -N -s /dev/ttyS0 -o 1152

[ ! -e "$work/ran" ] || fail "completing ran updater"
echo "ok: completion"
