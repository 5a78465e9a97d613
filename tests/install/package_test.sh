#!/usr/bin/env bash
# Builds the Debian package from a build tree with CPack and checks it as dpkg and a user would
# meet it: its name, version and computed dependencies; each file under /usr with its mode and
# owner, and no other; maintainer scripts that reload udev and do no harm where udev is absent;
# the documents Debian expects; lintian (where installed) without errors; and, unpacked into a
# temporary root, a program that runs and a manual page, rules and completion that pass the
# install checks.
set -euo pipefail
build_dir=$1
version=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "package: $*"
  exit 1
}

cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  fail "cpack failed:"$'\n'"$(cat "$work/cpack.log")"
arch=$(dpkg --print-architecture)
deb=$work/out/axolon-updater_${version}_$arch.deb
[ -f "$deb" ] || fail "no $(basename "$deb") among: $(ls "$work/out")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = axolon-updater ] || fail "package name $(field Package)"
[ "$(field Version)" = "$version" ] || fail "version $(field Version), the program is $version"
[ "$(field Architecture)" = "$arch" ] || fail "architecture $(field Architecture)"
depends=$(field Depends)
# Computed from the binary's shared libraries: the package of each library it needs is there.
needed=$(readelf -d "$build_dir/updater" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$needed" ] || fail "readelf lists no libraries for $build_dir/updater"
for library in $needed; do
  path=$(ldd "$build_dir/updater" | awk -v lib="$library" '$1 == lib {print $3}')
  owner=$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(readlink -f "$path")" 2>/dev/null || true)
  owner=${owner%%:*}
  [ -n "$owner" ] || continue # a library of no package (a local build): nothing to depend on
  [[ ", $depends," == *", $owner "* || ", $depends," == *", $owner,"* ]] || fail "Depends lacks $owner ($library): $depends"
done
for library in libusb-1.0-0 libcurl4; do
  [[ ", $depends," == *", $library "* ]] || fail "Depends lacks $library: $depends"
done
[ -n "$(field Maintainer)" ] && [ -n "$(field Section)" ] || fail "no Maintainer or Section"
[ "$(field Description | wc -l)" -ge 2 ] || fail "no long description"

# Each file with its mode, owned by root; directories 755.
expected='-rwxr-xr-x root/root ./usr/bin/updater
-rw-r--r-- root/root ./usr/lib/udev/rules.d/70-axolon.rules
-rw-r--r-- root/root ./usr/share/bash-completion/completions/updater
-rw-r--r-- root/root ./usr/share/doc/axolon-updater/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/axolon-updater/copyright
-rw-r--r-- root/root ./usr/share/man/man1/updater.1.gz'
listing=$(dpkg-deb -c "$deb")
files=$(awk '$1 !~ /^d/ {print $1, $2, $6}' <<<"$listing" | LC_ALL=C sort -k3)
expected=$(LC_ALL=C sort -k3 <<<"$expected")
[ "$files" = "$expected" ] || fail "package files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$files"))"
odd_dirs=$(awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root") {print}' <<<"$listing")
[ -z "$odd_dirs" ] || fail "directories not 755 root: $odd_dirs"

# Maintainer scripts: executable, valid, and quiet successes with udevadm missing or failing
# (a chroot, a container); with a working one they reload the rules and trigger the devices.
dpkg-deb -e "$deb" "$work/control"
for script in postinst postrm; do
  path=$work/control/$script
  [ -f "$path" ] || fail "no $script"
  [ "$(stat -c %a "$path")" = 755 ] || fail "$script mode $(stat -c %a "$path")"
  sh -n "$path" || fail "$script is not valid sh"
done
[ -f "$work/control/md5sums" ] || fail "no md5sums"
mkdir -p "$work/nobin" "$work/fakebin"
for tool in sh cat; do ln -s "$(command -v "$tool")" "$work/nobin/$tool"; done
cp -a "$work/nobin/." "$work/fakebin/"
# run_script SCRIPT ARGUMENT UDEVADM_EXIT: the calls udevadm got, one a line.
run_script() {
  rm -f "$work/calls"
  if [ "$3" = none ]; then
    PATH=$work/nobin sh "$work/control/$1" "$2" >"$work/out.txt" 2>&1 || fail "$1 $2 without udevadm: $(cat "$work/out.txt")"
  else
    printf '#!/bin/sh\necho "$*" >>"%s"\nexit %s\n' "$work/calls" "$3" >"$work/fakebin/udevadm"
    chmod +x "$work/fakebin/udevadm"
    PATH=$work/fakebin sh "$work/control/$1" "$2" >"$work/out.txt" 2>&1 || fail "$1 $2 with udevadm exiting $3: $(cat "$work/out.txt")"
  fi
  [ ! -s "$work/out.txt" ] || fail "$1 $2 printed: $(cat "$work/out.txt")"
  cat "$work/calls" 2>/dev/null || true
}
reload=$'control --reload-rules\ntrigger --subsystem-match=usb --subsystem-match=hidraw'
for case in "postinst configure" "postrm remove" "postrm purge"; do
  set -- $case
  [ "$(run_script "$1" "$2" 0)" = "$reload" ] || fail "$case does not reload and trigger udev"
  [ "$(run_script "$1" "$2" 1)" = "$reload" ] || fail "$case gives up when udevadm fails"
  [ -z "$(run_script "$1" "$2" none)" ] || fail "$case without udevadm"
done
[ -z "$(run_script postrm upgrade 0)" ] || fail "postrm upgrade should leave udev alone (postinst follows)"

# Unpacked into a temporary root: the program runs, documents and rules pass the install checks.
dpkg-deb -x "$deb" "$work/root"
usr=$work/root/usr
file "$usr/bin/updater" | grep -q ', stripped' || fail "the program is not stripped: $(file "$usr/bin/updater")"
"$usr/bin/updater" -u http://127.0.0.1:1/cgi/u -i "$work" -h >"$work/stdout" 2>"$work/stderr" ||
  fail "updater -h exited $?: $(cat "$work/stderr")"
grep -q "^Updater (Version: $version " "$work/stdout" || fail "version line: $(head -n1 "$work/stdout")"
grep -q '^Application Usage:' "$work/stderr" || fail "no usage text from -h"
[ "$(zcat "$usr/share/doc/axolon-updater/changelog.gz" | head -n1 | sed -n 's/^axolon-updater (\([^)]*\)).*/\1/p')" = "$version" ] ||
  fail "the changelog's latest entry is not $version"
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' \
  "$usr/share/doc/axolon-updater/copyright" || fail "copyright file is not in Debian's format"
bash "$here/check_udev_rules.sh" "$usr/lib/udev/rules.d/70-axolon.rules"
bash "$here/check_man_page.sh" "$usr/share/man/man1/updater.1.gz" "$usr/bin/updater"
bash "$here/check_completion.sh" "$usr/share/bash-completion/completions/updater"

if command -v lintian >/dev/null 2>&1; then
  lintian --fail-on error --allow-root "$deb" >"$work/lintian.txt" 2>&1 ||
    fail "lintian reports errors:"$'\n'"$(cat "$work/lintian.txt")"
  sed 's/^/lintian: /' "$work/lintian.txt"
else
  echo "lintian not installed: skipped"
fi
echo "ok: $(basename "$deb")"
