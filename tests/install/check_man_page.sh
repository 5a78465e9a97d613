#!/usr/bin/env bash
# Checks the manual page against the program it documents: it renders without a warning
# (groff with warnings on, man, and mandoc's lint where installed), carries the program's
# version, describes every option of the usage text and every debug package with its mask, and
# has the sections users look for.
set -euo pipefail
page=$1
updater=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() {
  echo "$(basename "$page"): $*"
  exit 1
}

case $page in
*.gz) zcat "$page" >"$work/page.1" ;;
*) cp "$page" "$work/page.1" ;;
esac

warnings=$(groff -t -ww -z -man "$work/page.1" 2>&1) || fail "groff failed: $warnings"
[ -z "$warnings" ] || fail "groff warns: $warnings"
warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null) || fail "man failed: $warnings"
[ -z "$warnings" ] || fail "man warns: $warnings"
if command -v mandoc >/dev/null 2>&1; then
  warnings=$(mandoc -T lint "$work/page.1" 2>&1) || fail "mandoc lint: $warnings"
  [ -z "$warnings" ] || fail "mandoc lint: $warnings"
fi

# Wide enough that no option or mask is broken across lines.
MANWIDTH=200 man -l "$page" 2>/dev/null | col -b >"$work/page.txt"
usage=$("$updater" -u http://127.0.0.1:1/cgi/u -i "$work" -X 1 -h 2>&1 >"$work/version")
version=$(sed -n 's/^Updater (Version: \([0-9.]*\) .*/\1/p' "$work/version")
[ -n "$version" ] || fail "no version line from $updater"
grep -q "updater $version" "$work/page.txt" || fail "does not carry the program's version $version"

for section in NAME SYNOPSIS DESCRIPTION COMMANDS OPTIONS TRANSPORTS FILES PERMISSIONS "EXIT STATUS" \
  "DEBUG PACKAGES" EXAMPLES; do
  grep -q "^$section\$" "$work/page.txt" || fail "no section $section"
done

# Every option the usage text names, as a word of its own in the page.
options=$(grep -oE '^[[:space:]]*-[A-Za-z]+|[[:space:]]-[A-Za-z]+[[:space:]]+or[[:space:]]' <<<"$usage" |
  grep -oE -- '-[A-Za-z]+' | sort -u)
[ "$(wc -l <<<"$options")" -ge 20 ] || fail "read only $(wc -l <<<"$options") options from the usage text"
for option in $options; do
  grep -qE -- "(^|[^A-Za-z-])$option([^A-Za-z]|\$)" "$work/page.txt" || fail "does not describe $option"
done
for option in --help -J -Z -n --debug-log; do # options the usage text leaves out
  grep -qE -- "(^|[^A-Za-z-])$option([^A-Za-z]|\$)" "$work/page.txt" || fail "does not describe $option"
done

# Every debug package with its mask, as the extended usage lists them.
masks=$(grep -oE 'DEBUG_[A-Za-z_]+[[:space:]]+0x[0-9A-Fa-f]{8}' <<<"$usage" | sed 's/[[:space:]]\+/ /')
[ "$(wc -l <<<"$masks")" -ge 14 ] || fail "read only $(wc -l <<<"$masks") debug packages from the usage text"
while read -r package mask; do
  grep -qE "$package[[:space:]]+$mask" "$work/page.txt" || fail "does not list $package $mask"
done <<<"$masks"

for word in USB TCPIP RECOVER dialout 70-axolon.rules CREATED_TIME UPDATED_TIME LATEST_DOWNLOAD \
  LAST_DOWNLOAD_DATE LATEST_TRANSFER LAST_TRANSFER_DATE '~/.tervane/updater/SERIAL/BUILD.bird' \
  '~/.tervane/updater/SERIAL/.settings'; do
  grep -qF -- "$word" "$work/page.txt" || fail "does not mention $word"
done
echo "ok: manual page"
