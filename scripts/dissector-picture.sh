#!/usr/bin/env bash
# A picture of a capture as the dissector decodes it, for the README:
#
#   scripts/dissector-picture.sh CAPTURE [OUT.png]     (default docs/dissector.png)
#
# tshark's packet list of the capture's last ROWS packets (default 18) and the
# details of its first monitoring packet and first malformed datagram, as a web
# page, screenshot by headless Chromium. A capture of the namespace lab comes from
#   PW_KEEP_LAB_CAPTURE=/tmp/lab.pcapng build/clang/tests/dissector/dissector_netns_tests
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,9s/^# \{0,1\}//p' "$0"; }
if [ "${1:-}" = --help ]; then
  usage
  exit 0
fi
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  usage >&2
  exit 2
fi
capture=$1
out=${2:-docs/dissector.png}
rows=${ROWS:-18}
[ -r "$capture" ] || { echo "dissector-picture.sh: cannot read $capture" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/pw-dissector-picture.XXXXXX")
trap 'rm -rf "$work"' EXIT
cp tools/dissector/pacewire-cuebell.lua "$capture" "$work/"
chmod 755 "$work" && chmod 644 "$work"/*
capture=$work/$(basename "$capture")

# tshark warns against Lua run as root: as root it runs as nobody.
tshark() {
  local as=()
  [ "$(id -u)" -ne 0 ] || as=(setpriv --reuid=nobody --regid=nogroup --clear-groups --reset-env)
  "${as[@]}" /usr/bin/tshark -n -X "lua_script:$work/pacewire-cuebell.lua" -r "$capture" "$@"
}
first() { tshark -Y "$1" -T fields -e frame.number | head -n 1; }

monitoring=$(first "pacewire.type == 2")
malformed=$(first "pacewire.unknown_type || pacewire.size_mismatch || pacewire.short")
escape() { sed 's/&/\&amp;/g; s/</\&lt;/g; s/>/\&gt;/g'; }
{
  echo '<!DOCTYPE html><meta charset="utf-8"><style>'
  echo 'body{margin:0;padding:14px 18px;background:#fff;font:13px/1.35 monospace;color:#222}'
  echo 'h2{font:bold 13px sans-serif;margin:10px 0 4px;color:#345}'
  echo 'pre{margin:0;padding:6px 8px;background:#f4f6f8;border:1px solid #d8dde3;white-space:pre}'
  echo '</style>'
  echo "<h2>tshark -r $(basename "$capture"): the last $rows packets</h2><pre>"
  tshark | tail -n "$rows" | escape
  echo "</pre><h2>Frame $monitoring in detail</h2><pre>"
  tshark -Y "frame.number == $monitoring" -O pacewire | grep -v '^Frame\|^Linux\|^Internet\|^User' |
    escape
  echo "</pre><h2>Frame $malformed in detail</h2><pre>"
  tshark -Y "frame.number == $malformed" -O pacewire | grep -v '^Frame\|^Linux\|^Internet\|^User' |
    escape
  echo '</pre>'
} >"$work/page.html"

lines=$(grep -c '' "$work/page.html")
mkdir -p "$work/profile" "$(dirname "$out")"
chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$work/profile" --hide-scrollbars --window-size=1180,$((lines * 17 + 40)) \
  --screenshot="$(realpath "$out")" "file://$work/page.html" 2>/dev/null
echo "dissector-picture.sh: $out"
