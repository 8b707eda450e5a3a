#!/usr/bin/env bash
# Builds a small Linux guest that runs QEMU's guest agent, for the tests of what the host asks
# of it, from Debian packages (downloaded with apt-get download and unpacked, never installed
# on the host): OUTDIR/vmlinuz and OUTDIR/initrd.gz, which TestGuests.cpp boots from an ISO.
# The guest loads the virtio console, names the agent's port the way udev would and runs
# qemu-ga on it, with a freeze hook that appends "freeze" and "thaw" to /run/freeze.log (read
# through the agent's guest-file commands). Its clock starts from the RTC, as any guest's.
# Does nothing when the files exist and were made by this version of the script (and of
# tests/support/debian-guest.sh); one build at a time per OUTDIR.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../support/debian-guest.sh"
debian_guest_begin "$1" vmlinuz initrd.gz
debian_guest_unpack qemu-guest-agent busybox-static

mkdir -p initrd/{bin,sbin,usr/sbin,lib/modules,proc,sys,dev,run,tmp,etc}
cp unpacked/bin/busybox initrd/bin/
cp unpacked/usr/sbin/qemu-ga initrd/usr/sbin/
# In load order: each after the ones it needs.
for module in virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci; do
  cp "$modules/drivers/virtio/$module.ko" initrd/lib/modules/
done
cp "$modules/drivers/char/virtio_console.ko" initrd/lib/modules/
debian_guest_copy_libraries initrd/usr/sbin/qemu-ga

cat > initrd/etc/freeze-hook <<'HOOK'
#!/bin/busybox sh
echo "$1" >> /run/freeze.log
HOOK
chmod +x initrd/etc/freeze-hook

cat > initrd/init <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/usr/sbin
# The agent writes the guest's clock to the RTC through this very path.
ln -s /bin/busybox /sbin/hwclock
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
hwclock -s -u
for module in virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci \
              virtio_console; do
  insmod /lib/modules/$module.ko
done
# No udev here: name the agent's port the way udev would, once the driver has found it.
mkdir -p /dev/virtio-ports
port=/dev/virtio-ports/org.qemu.guest_agent.0
while [ ! -e $port ]; do
  for entry in /sys/class/virtio-ports/*; do
    [ "$(cat $entry/name 2>/dev/null)" = org.qemu.guest_agent.0 ] &&
      ln -sf /dev/$(basename $entry) $port
  done
  [ -e $port ] || sleep 1
done
while true; do
  qemu-ga -m virtio-serial -p $port -t /run -f /run/qemu-ga.pid -F/etc/freeze-hook
  sleep 1
done
INIT
chmod +x initrd/init
debian_guest_pack
debian_guest_done
