#!/usr/bin/env bash
# The emulated phone runs the program under bubblewrap, in a user namespace of its
# own, or, for root where none can be made (inside a chroot), as root itself; in a
# chroot whose / is no mount, from a private bind of / as phone-sim does.
probe=(--ro-bind /usr /usr --symlink usr/lib64 /lib64 --symlink usr/lib /lib
       --symlink usr/bin /bin --unshare-pid --proc /proc --dev /dev /bin/true)
why=$(bwrap --unshare-user "${probe[@]}" 2>&1) && exit 0
if [ "$(id -u)" -eq 0 ]; then
    if mountpoint -q /; then
        root_why=$(bwrap "${probe[@]}" 2>&1) && exit 0
    else
        root_why=$(unshare --mount --propagation unchanged -- /bin/sh -c \
            'mount --make-private /proc && mount --rbind / /proc && exec chroot /proc "$@"' \
            sh bwrap "${probe[@]}" 2>&1) && exit 0
    fi
    cat >&2 <<MSG
The emulated phone cannot start its sandbox. Running as root, bubblewrap could make
no user namespace and no sandbox without one either.
  with a user namespace: ${why:-no message}
  as root:               ${root_why:-no message}
Root needs /proc mounted and the right to mount (CAP_SYS_ADMIN).
MSG
    exit 1
fi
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
