#!/bin/sh
# The tool from the shell: vtokend, vtokenctl, and a program built against the real libusb-0.1 that sees the
# virtual bus through LD_PRELOAD. Arguments: emulator (or "-"), vtokend, vtokenctl, probe, libvusb.so.
set -eu
emu=$1 vtokend=$2 ctl=$3 probe=$4 vusb=$5
run() { if [ "$emu" = "-" ]; then "$@"; else "$emu" "$@"; fi; }
dir=$(mktemp -d /tmp/vtoken-sh-XXXXXX)
export VTOKEN_SOCKET="$dir/sock"
run "$vtokend" "$VTOKEN_SOCKET" &
daemon=$!
trap 'kill $daemon 2>/dev/null || true; rm -rf "$dir"' EXIT
i=0
until run "$ctl" list >/dev/null 2>&1; do
    i=$((i + 1))
    [ $i -lt 300 ] || { echo "daemon did not start"; exit 1; }
    sleep 0.1
done
# A second daemon started in the background by vtokenctl, stopped by a shutdown request.
second=$(run "$ctl" -s "$dir/second" start)
[ -n "$second" ] && run "$ctl" -s "$dir/second" list >/dev/null
run "$ctl" -s "$dir/second" shutdown
run "$ctl" plug --framing hid --bus 007 --dev 011 >/dev/null
run "$ctl" plug --framing ccid --bus 007 >/dev/null
# A preloaded stand-in must not trip the sanitizer runtime's link-order check (sanitizer builds).
out=$(ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" LD_PRELOAD="$vusb" run "$probe")
expected="011:007 class 03
002:007 class 0b"
if [ "$out" != "$expected" ]; then
    echo "probe saw:"; echo "$out"; exit 1
fi
run "$ctl" fault 1 sw 0x6A82 --match "00 A4" >/dev/null
run "$ctl" fault 1 delay 50 --match "00 84" >/dev/null
run "$ctl" record 2 dev/label 4142
[ "$(run "$ctl" record 2 dev/label)" = "41 42" ] || { echo "record not kept"; exit 1; }
run "$ctl" save 2 "$dir/state"
[ -f "$dir/state/token-state.txt" ] || { echo "no saved state"; exit 1; }
run "$ctl" unplug 1
[ "$(run "$ctl" list | wc -l)" -eq 1 ] || { echo "unplug not seen"; exit 1; }
run "$ctl" shutdown
wait $daemon
trap - EXIT
rm -rf "$dir"
echo ok
