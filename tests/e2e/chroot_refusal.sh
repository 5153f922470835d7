#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# remotefs-peer run as root inside a plain chroot: the kernel refuses a new
# user namespace to a chrooted process, and the tool must name the chroot as
# the cause, not the sysctl for unprivileged user namespaces. The chroot is a
# tmpfs of a private mount and PID namespace holding /usr (read-only), /proc,
# /dev/null, a devpts of its own and a copy of the tool and the daemon; nothing of it is the
# host's to write.
# Usage: chroot_refusal.sh REMOTEFS-PEER MORVASH-REMOTEFS
set -euo pipefail
tool=$1 daemon=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

namespace=(unshare -m -p -f --mount-proc)
[ "$(id -u)" -eq 0 ] || namespace=(unshare -r -m -p -f --mount-proc)
status=0
out=$("${namespace[@]}" bash -euc '
    root=$1/root
    mount --make-rprivate /
    mkdir "$root"
    mount -t tmpfs chroot-root "$root"
    mkdir -p "$root/usr" "$root/proc" "$root/dev" "$root/tool"
    mount --rbind /usr "$root/usr"
    mount -o remount,bind,ro "$root/usr"
    for dir in lib lib64 lib32 libx32 bin sbin; do
        [ -L "/$dir" ] && ln -s "$(readlink "/$dir")" "$root/$dir"
    done
    [ -e "$root/lib" ] || { echo "chroot_refusal: /lib is no link into /usr here" >&2; exit 3; }
    mount -t proc proc "$root/proc"
    touch "$root/dev/null"
    mount --bind /dev/null "$root/dev/null"
    # The pseudo-terminal of the channel: a devpts instance for the chroot alone.
    mkdir "$root/dev/pts"
    mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
    ln -s pts/ptmx "$root/dev/ptmx"
    cp "$2" "$root/tool/remotefs-peer"
    cp "$3" "$root/tool/morvash-remotefs"
    # A child of this shell, which stays the first process of the PID namespace
    # outside the chroot, as init is on a machine (the exit after it keeps
    # bash from running the last command in its own place).
    # The daemon named here: a run under another daemon (the ARM builds
    # under qemu-user) names one by a host path the chroot does not have.
    chroot "$root" /usr/bin/env -u REMOTEFS_DAEMON -u REMOTEFS_DAEMON_WRAPPER \
        /tool/remotefs-peer --daemon /tool/morvash-remotefs ls /
    exit $?
' chroot_refusal "$work" "$tool" "$daemon" 2>&1) || status=$?
echo "$out"
[ "$status" -ne 3 ] || exit 1
[ "$status" -ne 0 ] || { echo "chroot_refusal: the tool ran a session inside a chroot" >&2; exit 1; }
grep -q "chroot" <<<"$out" || { echo "chroot_refusal: the refusal does not name the chroot" >&2; exit 1; }
! grep -q "unprivileged_userns_clone" <<<"$out" \
    || { echo "chroot_refusal: the refusal blames kernel.unprivileged_userns_clone" >&2; exit 1; }
[ "$(wc -l <<<"$out")" -eq 1 ] || { echo "chroot_refusal: more than one line" >&2; exit 1; }
echo "chroot_refusal: ok"
