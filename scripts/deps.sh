#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when any is missing.
set -euo pipefail
packages=(build-essential cmake pkg-config libsqlite3-dev sqlite3 libgtest-dev libgmock-dev
          libbenchmark-dev nlohmann-json3-dev libpng-dev libfreetype-dev bubblewrap
          libcpp-httplib-dev chromium)
packages+=(libpixman-1-dev)  # the drawing benchmarks' peer
packages+=(g++-arm-linux-gnueabihf qemu-user)  # the 32-bit ARM build and its emulator
packages+=(clang libfuzzer-14-dev libclang-rt-14-dev)  # the fuzz targets (preset fuzz) and their sanitizer runtimes
packages+=(lld)  # links the host builds in a fraction of the GNU linker's time
packages+=(libreadline-dev)  # line editing and history at phone-sim's prompt
packages+=(fonts-wqy-microhei)  # Chinese text in the web page's side panes
packages+=(adb)  # the real client the adb suites drive the phone with
packages+=(python3)  # its json, csv and xml readers read engtest-report's outputs back
packages+=(android-liblog-dev android-libcutils-dev android-platform-system-core-headers)  # the Android backend's own headers and liblog
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js for the web suite: Debian's, unless the machine has one of its own.
command -v npm >/dev/null || missing+=(nodejs npm)
# The 32-bit ARM build's SQLite and GoogleTest (unpacked, not installed: see the script).
"$(dirname "$0")/armhf-libs.sh"
[ ${#missing[@]} -eq 0 ] && exit 0
echo "installing: ${missing[*]}" >&2
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "need root or sudo to install: ${missing[*]}" >&2; exit 1; }
    sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
