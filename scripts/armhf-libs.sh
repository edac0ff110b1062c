#!/usr/bin/env bash
# Unpacks Debian's armhf SQLite and GoogleTest development packages into
# build/armhf-sysroot, for the 32-bit ARM build (preset arm32).
#
# They are unpacked, not installed: installing an armhf -dev package beside the native
# one (multiarch) pulls in the armhf C library, and Debian keeps such "Multi-Arch: same"
# packages at one version for every architecture, so the install would also upgrade the
# host's own libc6, libssl3 and Kerberos libraries. Only the static archives and headers
# are kept; the ARM programs link them statically and take the C and C++ runtime from the
# cross compiler's /usr/arm-linux-gnueabihf. That runtime has no character converters, so
# those of Debian's armhf C library are kept too (GCONV_PATH, set by the toolchain file),
# for the suites that check text against them.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)/build/armhf-sysroot"
packages=(libsqlite3-dev:armhf libgtest-dev:armhf libc6:armhf)
stamp="$root/.packages"
[ -f "$stamp" ] && [ "$(cat "$stamp")" = "${packages[*]}" ] && exit 0

as_root=()
[ "$(id -u)" -ne 0 ] && as_root=(sudo)
# apt knows armhf packages only once the architecture is added and its lists fetched.
if ! apt-cache show libsqlite3-dev:armhf >/dev/null 2>&1; then
    echo "adding the armhf package lists" >&2
    dpkg --print-foreign-architectures | grep -qx armhf || "${as_root[@]}" dpkg --add-architecture armhf
    "${as_root[@]}" apt-get update -qq
fi

debs="$(mktemp -d)"
trap 'rm -rf "$debs"' EXIT
# Fetched by the calling user into a private directory, which apt's own user cannot enter;
# once more after fetching the lists anew when the mirror no longer has what they name.
fetch() { (cd "$debs" && apt-get download -qq -o APT::Sandbox::User="$(id -un)" "${packages[@]}"); }
if ! fetch; then
    "${as_root[@]}" apt-get update -qq
    fetch
fi
rm -rf "$root"
mkdir -p "$root"
for deb in "$debs"/*-dev_*.deb; do dpkg-deb -x "$deb" "$root"; done
# The shared-library links point at runtime packages that are not unpacked.
find "$root" -name '*.so' -delete
rm -rf "$root/usr/share" "$root/usr/src"
dpkg-deb -x "$debs"/libc6_*.deb "$debs/libc"
cp -a "$debs/libc/usr/lib/arm-linux-gnueabihf/gconv" "$root/usr/lib/arm-linux-gnueabihf/"
echo "${packages[*]}" >"$stamp"
