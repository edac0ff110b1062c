#!/usr/bin/env bash
# Builds the OCI image of the emulated phone: the release build of factorytest, phone-sim
# and engtest-report over a Debian 12 root made by debootstrap from Debian's packages
# alone (no registry, no base image pulled), committed by buildah.
#
#   scripts/image.sh [--tag NAME] [--archive FILE]
#
# The image is left in the local container storage under NAME (default
# localhost/velmora-phone:latest), and with --archive also written as an OCI archive.
# It holds the build at the paths it was built at, since phone-sim finds its program,
# shim, tools and profiles where the build put them.
set -euo pipefail
project=$(cd "$(dirname "$0")/.." && pwd)
tag=localhost/velmora-phone:latest
archive=
while [ $# -gt 0 ]; do
    case "$1" in
        --tag) [ $# -ge 2 ] || { echo "image.sh: --tag needs a name" >&2; exit 64; }; tag=$2; shift 2 ;;
        --archive) [ $# -ge 2 ] || { echo "image.sh: --archive needs a file" >&2; exit 64; }; archive=$2; shift 2 ;;
        --help|-h) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
        *) echo "image.sh: unknown argument \"$1\" (scripts/image.sh --help)" >&2; exit 64 ;;
    esac
done

# What building the image takes on the host, from Debian.
need=()
for p in debootstrap buildah; do command -v "$p" >/dev/null || need+=("$p"); done
if [ ${#need[@]} -gt 0 ]; then
    [ "$(id -u)" -eq 0 ] || { echo "image.sh: needs ${need[*]} (apt-get install ${need[*]})" >&2; exit 69; }
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

# What the phone needs at run time: the libraries the three programs link (found by
# ldd, so a new dependency cannot be forgotten), bubblewrap for the sandbox, the shell
# and file tools the program's commands run (in minbase), sqlite3 and adb for a look
# from inside the container.
cd "$project"
cmake --preset release >/dev/null
cmake --build --preset release -j"$(nproc)" \
    --target factorytest phone-sim phonesim_shim phonesim-tool engtest-report >/dev/null
release=$project/build/release
programs=("$release/sim/phone-sim" "$release/factorytest" "$release/tools/report/engtest-report")
packages=(bubblewrap sqlite3 ca-certificates)
# dpkg knows a library by the path its package ships it at, /lib or /usr/lib.
while read -r lib; do
    pkg=$( (dpkg-query -S "$lib" || dpkg-query -S "${lib#/usr}") 2>/dev/null | head -n1 | cut -d: -f1) || true
    [ -n "$pkg" ] || { echo "image.sh: no Debian package holds $lib" >&2; exit 69; }
    packages+=("$pkg")
done < <(ldd "${programs[@]}" | awk '$3 ~ /^\// {print $3}' | xargs -r realpath | sort -u)
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | sort -u)

# The Debian mirror the host's apt uses, so a local mirror or proxy serves both.
mirror=$(awk '/^URIs:/ && $2 ~ /\/debian\/?$/ {print $2; exit}' /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
[ -n "$mirror" ] || mirror=$(awk '$1 == "deb" && $3 == "bookworm" {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian

# The root is kept between runs while its package list is the same.
work=$release/image
rootfs=$work/rootfs
stamp=$(printf '%s\n' "$mirror" "${packages[@]}" | sha256sum | cut -c1-16)
mkdir -p "$work"
if [ "$(cat "$work/rootfs.stamp" 2>/dev/null)" != "$stamp" ]; then
    rm -rf "$rootfs" "$work/rootfs.stamp"
    echo "image.sh: debootstrap bookworm with ${packages[*]}" >&2
    include=$(IFS=,; echo "${packages[*]}")
    debootstrap --variant=minbase --include="$include" bookworm "$rootfs.new" "$mirror" \
        >"$work/debootstrap.log" 2>&1 || { tail -n 20 "$work/debootstrap.log" >&2; exit 69; }
    # Nothing of apt's downloads or lists belongs in the image.
    rm -rf "$rootfs.new"/var/cache/apt/archives/*.deb "$rootfs.new"/var/lib/apt/lists/*
    mv "$rootfs.new" "$rootfs"
    echo "$stamp" >"$work/rootfs.stamp"
fi

ctr=$(buildah from scratch)
trap 'buildah umount "$ctr" >/dev/null 2>&1; buildah rm "$ctr" >/dev/null 2>&1 || true' EXIT
# Filled through its mount rather than by buildah run, which needs a container runtime
# and cgroups that a build machine may not offer.
mnt=$(buildah mount "$ctr")
cp -a "$rootfs"/. "$mnt"/
# The build's files at their own paths: the programs, the shim, the phone's tools and
# libraries, the profiles (the web page is compiled in).
files=("$release/factorytest" "$release/sim/phone-sim" "$release/tools/report/engtest-report")
files+=("$(find "$release/sim" -name libphonesim_shim.so -print -quit)")
files+=("$(find "$release/sim" -name phonesim-tool -type f -print -quit)")
for f in "${files[@]}"; do
    [ -f "$f" ] || { echo "image.sh: the build has no $f" >&2; exit 69; }
    install -D -m 0755 "$f" "$mnt$f"
done
mkdir -p "$mnt$release" "$mnt$project/sim"
cp -a "$release/phone-lib" "$mnt$release/"
cp -a "$project/sim/profiles" "$mnt$project/sim/"
ln -sf "$release/sim/phone-sim" "$mnt/usr/local/bin/phone-sim"
ln -sf "$release/tools/report/engtest-report" "$mnt/usr/local/bin/engtest-report"
# The phone roots of a container live in its /phones (a volume to keep them), the
# user "phone" (1000)'s: the sandbox needs no root, only a user namespace of its own.
grep -q '^phone:' "$mnt/etc/passwd" || echo 'phone:x:1000:1000:phone:/phones:/usr/sbin/nologin' >>"$mnt/etc/passwd"
grep -q '^phone:' "$mnt/etc/group" || echo 'phone:x:1000:' >>"$mnt/etc/group"
mkdir -p "$mnt/phones"
chown 1000:1000 "$mnt/phones"
buildah umount "$ctr" >/dev/null
buildah config \
    --workingdir /phones --env TMPDIR=/tmp --user 1000:1000 \
    --entrypoint '["/usr/local/bin/phone-sim"]' --cmd '["--help"]' \
    --label org.opencontainers.image.title=velmora-phone \
    --label org.opencontainers.image.description="the factory test on the emulated phone" \
    --label org.opencontainers.image.revision="$(git -C "$project" rev-parse HEAD 2>/dev/null || echo unknown)" \
    "$ctr"
buildah commit --quiet "$ctr" "$tag" >/dev/null
echo "image.sh: built $tag" >&2
if [ -n "$archive" ]; then
    rm -f "$archive"
    buildah push --quiet "$tag" "oci-archive:$archive:$tag" >/dev/null
    echo "image.sh: wrote $archive" >&2
fi
