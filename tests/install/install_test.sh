#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what landed there: exactly the program,
# the udev rules, the manual page, the bash completion and the package's documents, each in its
# conventional place with its mode, and nothing of the test lab. Then each installed file does
# its job: the rules are valid udev rules, the manual page documents the installed program, the
# completion completes.
set -euo pipefail
build_dir=$1
here=$(cd "$(dirname "$0")" && pwd)
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build_dir" --prefix "$prefix" >/dev/null
fail() {
  echo "install: $*"
  exit 1
}

expected='bin/updater 755
lib/udev/rules.d/70-axolon.rules 644
share/bash-completion/completions/updater 644
share/doc/axolon-updater/changelog.gz 644
share/doc/axolon-updater/copyright 644
share/man/man1/updater.1.gz 644'
installed=$(cd "$prefix" && find . -mindepth 1 ! -type d -printf '%P %m\n' | LC_ALL=C sort)
[ "$installed" = "$expected" ] || fail "installed files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$installed"))"
odd_dirs=$(cd "$prefix" && find . -mindepth 1 -type d ! -perm 755 -printf '%P %m\n')
[ -z "$odd_dirs" ] || fail "directories not 755: $odd_dirs"

# The checker must refuse broken rules, or passing it would prove nothing.
broken=$(mktemp -d)
for rule in 'SUBSYSTEM=="usb", ATTR{idVendor}=="24ff", TAG+="uaccess' \
  'SUBSYSTEM=="usb", ATTR=="24ff", TAG+="uaccess"' \
  'SUBSYSTEM="usb", ATTR{idVendor}=="24ff", TAG+="uaccess"' \
  'SUBSYSTEM=="usb" ATTR{idVendor}=="24ff", TAG+="uaccess"' \
  'SUBSYTEM=="usb", ATTR{idVendor}=="24ff", TAG+="uaccess"'; do
  printf '%s\n' "$rule" >"$broken/70-axolon.rules"
  if bash "$here/check_udev_rules.sh" "$broken/70-axolon.rules" >/dev/null 2>&1; then
    rm -rf "$broken"
    fail "the rules check accepts: $rule"
  fi
done
rm -rf "$broken"

bash "$here/check_udev_rules.sh" "$prefix/lib/udev/rules.d/70-axolon.rules"
bash "$here/check_man_page.sh" "$prefix/share/man/man1/updater.1.gz" "$prefix/bin/updater"
bash "$here/check_completion.sh" "$prefix/share/bash-completion/completions/updater"
echo "ok: install"
