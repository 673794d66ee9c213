#!/usr/bin/env bash
# One power-on of the bench machine: boot.sh KERNEL INITRD SHARE LOG [SECONDS]
# qemu-system-arm -M virt with Debian's armhf kernel and the bench's initramfs;
# SHARE is the host directory the guest mounts over 9p; the serial console is
# appended to LOG. Exits with qemu's status (124 when the time ran out).
set -uo pipefail
kernel=${1:?} initrd=${2:?} share=${3:?} log=${4:?} seconds=${5:-120}
timeout --kill-after=5 "$seconds" qemu-system-arm -M virt -cpu cortex-a15 -smp 1 -m 384 \
  -kernel "$kernel" -initrd "$initrd" -append 'console=ttyAMA0 panic=-1 loglevel=1' \
  -fsdev "local,id=s,path=$share,security_model=none" -device virtio-9p-device,fsdev=s,mount_tag=s \
  -nographic -no-reboot -monitor none -serial stdio -nodefaults </dev/null >>"$log" 2>&1
