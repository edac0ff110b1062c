#!/usr/bin/env bash
# Builds the image (scripts/image.sh) and runs N phones from it (default 16), each
# answering Debian's adb client on 127.0.0.1: as one fleet in one container where the
# image's phone-sim has `fleet`, else as one container a phone. Each phone must give
# its own serial and the board's name over adb; every container is stopped at the end.
#
#   scripts/image-test.sh [--phones N] [--adb-base PORT] [--no-build]
#
# PODMAN names the engine and its global options (default "podman"); PODMAN_RUN_OPTS
# adds options to every run, for a machine whose engine needs them (see the README).
set -euo pipefail
project=$(cd "$(dirname "$0")/.." && pwd)
phones=16
base=21500
build=true
while [ $# -gt 0 ]; do
    case "$1" in
        --phones) phones=$2; shift 2 ;;
        --adb-base) base=$2; shift 2 ;;
        --no-build) build=false; shift ;;
        *) echo "image-test.sh: unknown argument \"$1\"" >&2; exit 64 ;;
    esac
done
read -r -a podman <<<"${PODMAN:-podman}"
read -r -a extra <<<"${PODMAN_RUN_OPTS:-}"
image=localhost/velmora-phone:latest
$build && "$project/scripts/image.sh" --tag "$image"
command -v adb >/dev/null || { echo "image-test.sh: needs adb (apt-get install adb)" >&2; exit 69; }

# What the sandbox needs of the container and nothing more: a /proc that the phone's
# new PID namespace may mount again (unmask), no capability, no privilege to gain; the
# host's network, so that the phones' loopback ports are the host's loopback.
run=("${podman[@]}" run -d --rm --network host --cap-drop ALL
     --security-opt no-new-privileges --security-opt 'unmask=/proc/*' "${extra[@]}")

names=()
export ANDROID_ADB_SERVER_PORT=$((base - 1))
cleanup() {
    adb kill-server >/dev/null 2>&1 || true
    for n in "${names[@]}"; do "${podman[@]}" stop -t 5 "$n" >/dev/null 2>&1 || true; done
}
trap cleanup EXIT

if "${podman[@]}" run --rm "${extra[@]}" "$image" fleet --help >/dev/null 2>&1; then
    names+=(velmora-fleet-$$)
    # -i: its prompt's input stays open, as a fleet may end at the end of its input.
    "${run[@]}" -i --name "${names[0]}" "$image" \
        fleet "$phones" --root /phones/fleet --adb-base "$base" >/dev/null
    serial() { echo ""; }  # the fleet's serials are its own, from its prefix and index
else
    echo "image-test.sh: the image's phone-sim has no fleet; one container a phone" >&2
    for ((i = 0; i < phones; i++)); do
        names+=(velmora-phone-$$-$i)
        "${run[@]}" --name "velmora-phone-$$-$i" "$image" \
            serve --quiet --port 0 --adb $((base + i)) --set "product.serialno=VLMR-IMG-$i" >/dev/null
    done
    serial() { echo "VLMR-IMG-$1"; }
fi

failed=0
for ((i = 0; i < phones; i++)); do
    addr=127.0.0.1:$((base + i))
    for _ in $(seq 1 120); do
        adb connect "$addr" 2>/dev/null | grep -q '^connected' && break
        sleep 0.5
    done
    # A station's wait for the boot: a fleet answers adb on every port before each of
    # its phones has booted.
    timeout 120 sh -c "until [ \"\$(adb -s $addr shell getprop sys.boot_completed 2>/dev/null | tr -d '\r')\" = 1 ]; do sleep 0.5; done" || true
    got=$(timeout 60 adb -s "$addr" shell 'getprop ro.serialno; getprop ro.hardware' 2>&1) || true
    sn=$(sed -n 1p <<<"$got")
    board=$(sed -n 2p <<<"$got")
    want=$(serial "$i")
    if [ "$board" != vlmr ] || [ -z "$sn" ] || { [ -n "$want" ] && [ "$sn" != "$want" ]; }; then
        echo "image-test.sh: phone $i on $addr answered \"$got\" (want ${want:-a serial} and vlmr)" >&2
        failed=1
    fi
done
adb devices -l | sed -n '2,$p' | grep -c ' device ' | {
    read -r listed
    echo "image-test.sh: $listed of $phones phones listed by adb devices" >&2
    [ "$listed" -eq "$phones" ]
} || failed=1
[ $failed -eq 0 ] && echo "image-test.sh: $phones phones from $image answer adb" >&2
exit $failed
