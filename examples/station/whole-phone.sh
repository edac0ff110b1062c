#!/bin/sh
# whole-phone.sh FLEET_JSON OUT_DIR: the whole-phone test on every phone of a fleet, as
# a line station runs it, through adb alone: the keys and the finger stroke with
# sendevent, the screen with screencap, the verdicts with pull. Every phone's
# database goes to OUT_DIR/SERIAL.db and its last screen to OUT_DIR/SERIAL.png; the
# line is then gated by engtest-report --require-pass, whose status is this script's
# (0 every phone passed every test, 1 some verdict failed or is missing, 2 a database
# could not be read).
#
#   phone-sim fleet 4 --root line &
#   sh examples/station/whole-phone.sh line/fleet.json results
#
# ANDROID_ADB_SERVER_PORT chooses the adb server (default 15037, so that a developer's
# own is left alone); ENGTEST_REPORT names engtest-report when it is not on PATH.
set -eu
[ $# -eq 2 ] || { echo "usage: whole-phone.sh FLEET_JSON OUT_DIR" >&2; exit 64; }
fleet=$1
out=$2
export ANDROID_ADB_SERVER_PORT="${ANDROID_ADB_SERVER_PORT:-15037}"
report="${ENGTEST_REPORT:-engtest-report}"
mkdir -p "$out"

# fleet.json holds one "adb": "HOST:PORT" line a phone.
addresses=$(sed -n 's/^ *"adb": "\([0-9.:]*\)",*$/\1/p' "$fleet")
[ -n "$addresses" ] || { echo "whole-phone.sh: no phone in $fleet" >&2; exit 2; }

# Waits up to $2 seconds for the phone's log to hold a FACTORY record matching $1.
wait_log() {
    tries=$(($2 * 4))
    while ! adb -s "$phone" logcat -d -s FACTORY | grep -q "$1"; do
        tries=$((tries - 1))
        [ $tries -gt 0 ] || { echo "$phone: no \"$1\" in the log" >&2; return 1; }
        sleep 0.25
    done
}

# One key, pressed and let go, as the keypad reports it.
key() {
    adb -s "$phone" shell "sendevent $keypad 1 $1 1; sendevent $keypad 0 0 0;" \
        "sendevent $keypad 1 $1 0; sendevent $keypad 0 0 0" ||
        { echo "$phone: key $1 not sent (status $?)" >&2; return 1; }
}

# One finger along the panel's four edges, a frame every 20 pixels (multi-touch protocol
# A: each contact closed by SYN_MT_REPORT, the lift an empty report), run in the phone's
# own shell so the stroke is not slowed by a round trip a point.
stroke() {
    adb -s "$phone" shell "
        frame() { sendevent $touch 3 53 \$1; sendevent $touch 3 54 \$2; sendevent $touch 3 48 8;
                  sendevent $touch 0 2 0; sendevent $touch 0 0 0; }
        y=5; while [ \$y -le 845 ]; do frame 10 \$y; y=\$((y + 20)); done
        x=10; while [ \$x -le 470 ]; do frame \$x 845; x=\$((x + 20)); done
        y=845; while [ \$y -ge 5 ]; do frame 470 \$y; y=\$((y - 20)); done
        x=470; while [ \$x -ge 10 ]; do frame \$x 5; x=\$((x - 20)); done
        frame 10 5
        sendevent $touch 0 2 0; sendevent $touch 0 0 0"
}

# The whole-phone test of one phone, every verdict prompt passed with the menu key.
test_phone() {
    phone=$1
    adb connect "$phone" >/dev/null || { echo "$phone: adb connect failed" >&2; return 1; }
    adb -s "$phone" wait-for-device || { echo "$phone: adb wait-for-device failed" >&2; return 1; }
    until [ "$(adb -s "$phone" shell getprop sys.boot_completed)" = 1 ]; do sleep 0.25; done
    serial=$(adb -s "$phone" shell getprop ro.serialno) ||
        { echo "$phone: no serial number" >&2; return 1; }
    # Start-up has read the stored verdicts: the root menu takes keys.
    wait_log ': <14>-TEST_WIFI,' 60
    nodes=$(adb -s "$phone" shell getevent -p) ||
        { echo "$phone: getevent -p failed (status $?)" >&2; return 1; }
    keypad=$(echo "$nodes" | awk '/^add device/ {node = $4} /name: *"vlmr-keys"/ {print node}')
    touch=$(echo "$nodes" | awk '/^add device/ {node = $4} /ABS_MT_POSITION_X|0035 *:/ {print node; exit}')
    [ -n "$keypad" ] && [ -n "$touch" ] || { echo "$phone: no keypad or touch panel" >&2; return 1; }

    key 116  # the root menu's first item, the whole-phone test
    wait_log 'tp width=' 30
    for attempt in 1 2 3 4; do
        stroke || { echo "$phone: the stroke was not sent (status $?)" >&2; return 1; }
        if wait_log ': rect_cnt=66$' 10 2>/dev/null; then break; fi
        [ $attempt -lt 4 ] || { echo "$phone: the touch test never took the stroke" >&2; return 1; }
    done
    for code in 114 115 116 139 158 172; do key "$code"; done  # the key test
    # Every later prompt is passed until the sequence has handed over to the background
    # results and the root menu is back (a menu key there does nothing).
    tries=720
    until adb -s "$phone" logcat -d -s FACTORY | sed -n '/break, id=14/,$p' | grep -q NO_ACTION; do
        tries=$((tries - 1))
        [ $tries -gt 0 ] || { echo "$phone: the whole-phone test did not end" >&2; return 1; }
        key 139
        sleep 0.25
    done
    adb -s "$phone" exec-out screencap -p >"$out/$serial.png" ||
        { echo "$phone: screencap failed" >&2; return 1; }
    adb -s "$phone" pull /productinfo/engtest.db "$out/$serial.db" >/dev/null ||
        { echo "$phone: the database could not be pulled" >&2; return 1; }
    echo "$phone ($serial): done"
}

# One server for every phone, started before they are tested side by side.
adb start-server >/dev/null 2>&1
status=0
pids=
for address in $addresses; do
    test_phone "$address" &
    pids="$pids $!"
done
for pid in $pids; do wait "$pid" || status=1; done
[ $status -eq 0 ] || echo "whole-phone.sh: a phone did not finish its test" >&2

# The line's gate: every verdict of every phone passed.
set +e
"$report" --require-pass "$out"/*.db
gate=$?
[ $status -eq 0 ] || [ $gate -ne 0 ] || gate=1
exit $gate
