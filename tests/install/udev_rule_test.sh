#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks the udev rule landed where udev
# reads packaged rules, early enough for the seat rules, granting Axolon devices to the
# logged-in user.
set -euo pipefail
build_dir=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build_dir" --prefix "$prefix" >/dev/null

rules=("$prefix"/lib/udev/rules.d/*axolon*.rules)
[ -f "${rules[0]}" ] || { echo "no Axolon udev rule under $prefix/lib/udev/rules.d"; exit 1; }
[ ${#rules[@]} -eq 1 ] || { echo "more than one Axolon rule file: ${rules[*]}"; exit 1; }
name=$(basename "${rules[0]}")
number=${name%%-*}
[[ $number =~ ^[0-9]+$ ]] && [ "$number" -lt 73 ] ||
  { echo "$name: must be numbered below 73 so the seat rules apply uaccess"; exit 1; }

# One rule line (comments aside) that matches vendor 24ff on the usb subsystem and tags it.
line=$(grep -v '^[[:space:]]*#' "${rules[0]}" | grep -E 'ATTRS?\{idVendor\}=="24ff"' || true)
[ -n "$line" ] || { echo "$name: no rule matching idVendor 24ff"; exit 1; }
grep -q 'SUBSYSTEMS\?=="usb"' <<<"$line" || { echo "$name: the vendor rule does not match the usb subsystem"; exit 1; }
grep -q 'TAG+="uaccess"' <<<"$line" || { echo "$name: the vendor rule does not add the uaccess tag"; exit 1; }
grep -q 'ENV{ID_MM_DEVICE_IGNORE}="1"' <<<"$line" ||
  { echo "$name: the vendor rule does not keep the modem manager away"; exit 1; }

# Only the program and its packaging: nothing of the test lab is installed.
unexpected=$(find "$prefix" -type f ! -path "*/rules.d/*" ! -name updater | head -n 5)
[ -z "$unexpected" ] || { echo "installed but not wanted: $unexpected"; exit 1; }
echo "ok: $name"
