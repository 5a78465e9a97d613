#!/usr/bin/env bash
# Checks a udev rules file: with `udevadm verify` where the installed udev has it, otherwise
# line by line: every rule is comma-separated KEY[{attribute}] OPERATOR "value" pairs with keys
# udev knows, match operators on match keys, assignments on assignment keys, and at least one
# of each. Then the rules this project needs, each on a line of its own.
set -euo pipefail
rules=$1
name=$(basename "$rules")
fail() {
  echo "$name: $*"
  exit 1
}

if command -v udevadm >/dev/null 2>&1 && udevadm verify --help >/dev/null 2>&1; then
  udevadm verify "$rules" || fail "udevadm verify rejects it"
  echo "udevadm verify: ok"
else
  match_keys=' ACTION DEVPATH KERNEL KERNELS NAME SYMLINK SUBSYSTEM SUBSYSTEMS DRIVER DRIVERS ATTR ATTRS SYSCTL TAG TAGS TEST PROGRAM RESULT ENV CONST '
  assign_keys=' NAME SYMLINK OWNER GROUP MODE TAG ENV ATTR SYSCTL RUN LABEL GOTO IMPORT OPTIONS SECLABEL '
  with_attribute=' ATTR ATTRS ENV SYSCTL CONST SECLABEL IMPORT '
  attribute_optional=' TEST RUN '
  pair_re='^[[:space:]]*([A-Z_]+)(\{([^}]*)\})?[[:space:]]*(==|!=|\+=|-=|:=|=)[[:space:]]*"([^"\\]|\\.)*"[[:space:]]*$'
  number=0
  while IFS= read -r line || [ -n "$line" ]; do
    number=$((number + 1))
    [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
    [[ $line == *\\ ]] && fail "line $number: continued lines are not used here"
    # Split on the commas between pairs: a comma inside a quoted value stays.
    pairs=()
    current= quoted=0
    for ((i = 0; i < ${#line}; i++)); do
      c=${line:i:1}
      if [ "$c" = '"' ]; then
        quoted=$((1 - quoted))
      elif [ "$c" = , ] && [ $quoted -eq 0 ]; then
        pairs+=("$current")
        current=
        continue
      fi
      current+=$c
    done
    [ $quoted -eq 0 ] || fail "line $number: unbalanced quotes"
    pairs+=("$current")
    matches=0 assigns=0
    for pair in "${pairs[@]}"; do
      [[ $pair =~ $pair_re ]] || fail "line $number: not KEY OPERATOR \"value\": '$pair'"
      key=${BASH_REMATCH[1]} attribute=${BASH_REMATCH[3]} op=${BASH_REMATCH[4]}
      if [[ $with_attribute == *" $key "* ]]; then
        [ -n "$attribute" ] || fail "line $number: $key needs {attribute}"
      elif [[ $attribute_optional != *" $key "* ]] && [ -n "${BASH_REMATCH[2]}" ]; then
        fail "line $number: $key takes no {attribute}"
      fi
      case $op in
      == | !=)
        [[ $match_keys == *" $key "* ]] || fail "line $number: $key cannot be matched"
        matches=$((matches + 1))
        ;;
      *)
        [[ $assign_keys == *" $key "* ]] || fail "line $number: $key cannot be assigned"
        assigns=$((assigns + 1))
        ;;
      esac
    done
    [ $matches -gt 0 ] || fail "line $number: a rule without a match applies to every device"
    [ $assigns -gt 0 ] || fail "line $number: a rule that assigns nothing does nothing"
  done <"$rules"
  echo "rule syntax: ok (no udevadm verify here)"
fi

number=${name%%-*}
[[ $number =~ ^[0-9]+$ ]] && [ "$number" -lt 73 ] || fail "must be numbered below 73 so the seat rules apply uaccess"

# rule VENDOR SUBSYSTEM_RE [PRODUCT]: the one line matching it.
rule() {
  local vendor=$1 subsystem=$2 product=${3:-} lines
  lines=$(grep -v '^[[:space:]]*#' "$rules" | grep -E "ATTRS?\{idVendor\}==\"$vendor\"" || true)
  [ -n "$product" ] && lines=$(grep -E "ATTRS?\{idProduct\}==\"$product\"" <<<"$lines" || true)
  [ -n "$lines" ] || fail "no rule matching vendor $vendor${product:+ product $product}"
  [ "$(wc -l <<<"$lines")" -eq 1 ] || fail "more than one rule for vendor $vendor"
  grep -qE "SUBSYSTEMS?==\"$subsystem\"" <<<"$lines" || fail "the rule for $vendor does not match the $subsystem subsystem"
  grep -q 'TAG+="uaccess"' <<<"$lines" || fail "the rule for $vendor does not add the uaccess tag"
  echo "$lines"
}
axolon=$(rule 24ff usb)
grep -q 'ENV{ID_MM_DEVICE_IGNORE}="1"' <<<"$axolon" || fail "the Axolon rule does not keep the modem manager away"
rule 1fc9 hidraw 0130 >/dev/null
echo "ok: $name"
