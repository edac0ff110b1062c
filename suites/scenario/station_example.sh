#!/bin/sh
# The station example on a fleet of 4: examples/station/whole-phone.sh runs the
# whole-phone test on every phone through adb alone and passes the line; each phone's
# database and last screen come back. Run by ctest with the build's programs:
#   station_example.sh PHONE_SIM ENGTEST_REPORT WHOLE_PHONE_SH
set -eu
phone_sim=$1
report=$2
station=$3
dir=$(mktemp -d /tmp/station-example-XXXXXX)
# An adb server of this run's own, on a port no other run of it takes.
export ANDROID_ADB_SERVER_PORT=$((40000 + $$ % 20000))
fleet_pid=
cleanup() {
    adb kill-server >/dev/null 2>&1 || true
    [ -z "$fleet_pid" ] || kill "$fleet_pid" 2>/dev/null || true
    [ -z "$fleet_pid" ] || wait "$fleet_pid" 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT
mkfifo "$dir/input"
"$phone_sim" fleet 4 --root "$dir/line" --adb-base 0 --port 0 <"$dir/input" >"$dir/fleet.out" 2>"$dir/fleet.err" &
fleet_pid=$!
exec 3>"$dir/input"  # the fleet's input stays open until the end
tries=600
until grep -q '^3 VLMR03 ' "$dir/fleet.out" 2>/dev/null; do
    tries=$((tries - 1))
    [ $tries -gt 0 ] && kill -0 "$fleet_pid" 2>/dev/null || { cat "$dir/fleet.err" >&2; echo "the fleet did not boot" >&2; exit 1; }
    sleep 0.1
done
status=0
ENGTEST_REPORT=$report sh "$station" "$dir/line/fleet.json" "$dir/results" >"$dir/station.out" 2>&1 || status=$?
if [ $status -ne 0 ]; then
    cat "$dir/station.out" "$dir/fleet.err" >&2
    echo "the station gated the line with status $status" >&2
    exit 1
fi
for i in 00 01 02 03; do
    [ -s "$dir/results/VLMR$i.db" ] || { echo "no database of VLMR$i" >&2; exit 1; }
    head -c 8 "$dir/results/VLMR$i.png" | od -An -c | grep -q 'P   N   G' ||
        { echo "no screen of VLMR$i" >&2; exit 1; }
done
grep -c '15 passed, 0 failed, 0 untested' "$dir/station.out" | grep -qx 4 ||
    { cat "$dir/station.out" >&2; echo "not every phone passed all fifteen" >&2; exit 1; }
echo 'quit' >&3
echo "the line of 4 passed"
