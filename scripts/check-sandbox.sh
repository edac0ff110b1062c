#!/usr/bin/env bash
# The emulated phone runs the program under bubblewrap, which needs root or
# unprivileged user namespaces.
if ! why=$(bwrap --ro-bind /usr /usr --symlink usr/lib64 /lib64 --symlink usr/lib /lib \
        --symlink usr/bin /bin --unshare-user --unshare-pid --proc /proc --dev /dev \
        /bin/true 2>&1); then
    cat >&2 <<MSG
The emulated phone cannot start its sandbox: bubblewrap needs either root or
unprivileged user namespaces.
  bwrap: ${why:-no message}
Run as root, or enable them with
  sudo sysctl -w kernel.unprivileged_userns_clone=1        (Debian)
  sudo sysctl -w kernel.apparmor_restrict_unprivileged_userns=0   (where AppArmor restricts them)
A container needs to allow them too (for Docker, e.g. --security-opt seccomp=unconfined).
MSG
    exit 1
fi
