#!/usr/bin/env bash
# Builds a small Linux guest with the SPICE agent for the display tests, from Debian packages
# (downloaded with apt-get download and unpacked, never installed on the host) and the host's
# own Xvfb: OUTDIR/agent.iso, an EFI-bootable ISO whose GRUB boots the kernel and initrd (also
# left in OUTDIR as vmlinuz and initrd.gz). The guest starts Xvfb, spice-vdagentd and
# spice-vdagent, reports on its serial port "GUEST-READY" and what its clipboard held first
# ("GUEST-CLIPBOARD-FIRST:<text>"), puts "copied in the guest" there and reports every change
# of its clipboard as "GUEST-CLIPBOARD:<text>", every change of the display mode its virtio GPU
# prefers (what QEMU makes of the client's display size) as "GUEST-MODE:<width>x<height>", and
# the agents' debug output. A clipboard text "echo:<text>" is answered by copying
# "echoed:<text>" in the guest.
# With a network card it takes 10.0.2.15 (QEMU's user network) and serves /www on port 80;
# with a 9p folder tagged "halvern" it mounts it, reads from-host.txt, tries to write
# from-guest.txt and publishes both outcomes in /www/status ("share-read:…", "share-write:ok"
# or "share-write:refused"), then the folder's owner as the guest sees it ("share-owner:U:G")
# and whether its first user (1000) could write from-user.txt there ("share-user-write:…"),
# for the sharing tests, which see no serial port.
# Files the agent receives land in /root/Downloads (the user's download folder, as a desktop's
# user-dirs.dirs names it); their checksums are reported as "GUEST-FILES:<md5sum lines>". A PNG
# picture on the clipboard is reported as "GUEST-PICTURE:<md5 of its bytes>"; text reading
# "put the guest's picture on the clipboard" puts OUTDIR/guest-picture.png there.
# Does nothing when the files exist and were made by this version of the script (and of
# tests/support/debian-guest.sh); one build at a time per OUTDIR.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../support/debian-guest.sh"
debian_guest_begin "$1" agent.iso guest-picture.png vmlinuz initrd.gz
debian_guest_unpack spice-vdagent busybox-static xclip

mkdir -p initrd/{bin,usr/bin,lib/modules,proc,sys,dev,run,tmp,root,var/lib/xkb,usr/share/X11}
cp unpacked/bin/busybox initrd/bin/
cp unpacked/usr/bin/spice-vdagent unpacked/usr/bin/xclip unpacked/usr/sbin/spice-vdagentd \
   /usr/bin/Xvfb /usr/bin/xkbcomp initrd/usr/bin/
# In load order: each after the ones it needs.
for module in virtio/virtio_ring virtio/virtio virtio/virtio_pci_modern_dev \
              virtio/virtio_pci_legacy_dev virtio/virtio_pci char/virtio_console gpu/drm/drm \
              gpu/drm/drm_kms_helper gpu/drm/drm_shmem_helper virtio/virtio_dma_buf \
              gpu/drm/virtio/virtio-gpu net/net_failover net/virtio_net; do
  cp "$modules/drivers/$module.ko" initrd/lib/modules/
done
for module in net/core/failover net/9p/9pnet net/9p/9pnet_virtio fs/netfs/netfs fs/fscache/fscache \
              fs/9p/9p; do
  cp "$modules/$module.ko" initrd/lib/modules/
done
debian_guest_copy_libraries initrd/usr/bin/*
cp -r /usr/share/X11/xkb initrd/usr/share/X11/
# 24 × 16 pixels in four colours.
base64 -d > initrd/guest-picture.png <<'PNG'
iVBORw0KGgoAAAANSUhEUgAAABgAAAAQCAIAAACDRijCAAAAKElEQVR42mO4o6FBEGkssCGIGEYNGtEGaQTcIYg+nNAgiEYNGtEGAQA5lQWf7guh/QAAAABJRU5ErkJggg==
PNG
mkdir -p initrd/root/.config initrd/root/Downloads
echo 'XDG_DOWNLOAD_DIR="$HOME/Downloads"' > initrd/root/.config/user-dirs.dirs

cat > initrd/init <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
export PATH=/bin:/usr/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /var/lib/xkb
mkdir -p /etc
printf 'root:x:0:0::/root:/bin/sh\nuser:x:1000:1000::/tmp:/bin/sh\n' > /etc/passwd
printf 'root:x:0:\nuser:x:1000:\n' > /etc/group
for module in virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci \
              virtio_console drm drm_kms_helper drm_shmem_helper virtio_dma_buf virtio-gpu; do
  insmod /lib/modules/$module.ko
done
for module in failover net_failover virtio_net 9pnet 9pnet_virtio netfs fscache 9p; do
  insmod /lib/modules/$module.ko
done
# Without a serial port (as Halvern itself runs it) the reports go nowhere, and the rest goes on.
say() { echo "$*" > /dev/ttyS0 2>/dev/null || true; }
mkdir -p /www
: > /www/status
ip link set lo up
if ip link set eth0 up 2>/dev/null; then
  ip addr add 10.0.2.15/24 dev eth0
  ip route add default via 10.0.2.2
  httpd -p 80 -h /www
fi
mkdir -p /mnt/halvern
if mount -t 9p -o trans=virtio,version=9p2000.L halvern /mnt/halvern 2>/dev/null; then
  echo "share-read:$(cat /mnt/halvern/from-host.txt)" >> /www/status
  if echo "written by the guest" > /mnt/halvern/from-guest.txt 2>/dev/null; then
    echo "share-write:ok" >> /www/status
  else
    echo "share-write:refused" >> /www/status
  fi
  echo "share-owner:$(stat -c %u:%g /mnt/halvern)" >> /www/status
  if su user -c 'echo "written by the user" > /mnt/halvern/from-user.txt' 2>/dev/null; then
    echo "share-user-write:ok" >> /www/status
  else
    echo "share-user-write:refused" >> /www/status
  fi
fi
# No udev here: name the agent's port the way udev would.
mkdir -p /dev/virtio-ports
for port in /sys/class/virtio-ports/*; do
  [ "$(cat $port/name 2>/dev/null)" = com.redhat.spice.0 ] &&
    ln -s /dev/$(basename $port) /dev/virtio-ports/com.redhat.spice.0
done
Xvfb :0 -screen 0 1024x768x24 -nolisten tcp -fp built-ins > /dev/ttyS0 2>&1 &
sleep 3
export DISPLAY=:0 HOME=/root XDG_RUNTIME_DIR=/run
mkdir -p /run/spice-vdagentd
spice-vdagentd -x -X -d -f -u /dev/null > /dev/ttyS0 2>&1 &
sleep 1
# Nothing here could open the folder a file arrived in.
spice-vdagent -x -d -o 0 > /dev/ttyS0 2>&1 &
sleep 3
say "GUEST-READY"
# What the host had copied before the agent was up is offered once the agent is: wait for it
# (or half a minute) and report it before putting the guest's own text there.
for i in $(seq 30); do
  [ -n "$(xclip -o -selection clipboard 2>/dev/null)" ] && break
  sleep 1
done
say "GUEST-CLIPBOARD-FIRST:$(xclip -o -selection clipboard 2>/dev/null)"
echo -n "copied in the guest" | xclip -selection clipboard
last=""
lastMode=""
lastFiles=""
lastPicture=""
while true; do
  now=$(xclip -o -selection clipboard 2>/dev/null)
  if [ "$now" != "$last" ]; then
    say "GUEST-CLIPBOARD:$now"
    last="$now"
    case "$now" in
      echo:*) echo -n "echoed:${now#echo:}" | xclip -selection clipboard ;;
      "put the guest's picture on the clipboard")
        xclip -selection clipboard -t image/png -i /guest-picture.png ;;
    esac
  fi
  picture=""
  xclip -o -selection clipboard -t TARGETS 2>/dev/null | grep -qx image/png &&
    picture=$(xclip -o -selection clipboard -t image/png 2>/dev/null | md5sum | cut -d' ' -f1)
  [ "$picture" != "$lastPicture" ] && say "GUEST-PICTURE:$picture" && lastPicture="$picture"
  files=$(cd /root/Downloads && md5sum * 2>/dev/null | tr '\n' ';')
  [ "$files" != "$lastFiles" ] && say "GUEST-FILES:$files" && lastFiles="$files"
  mode=$(head -n 1 /sys/class/drm/card0-Virtual-1/modes 2>/dev/null)
  [ "$mode" != "$lastMode" ] && say "GUEST-MODE:$mode" && lastMode="$mode"
  sleep 1
done
INIT
chmod +x initrd/init
cp initrd/guest-picture.png "$out/guest-picture.png"
debian_guest_pack

mkdir -p iso/boot/grub
cp "$out/vmlinuz" "$out/initrd.gz" iso/
cat > iso/boot/grub/grub.cfg <<'GRUB'
set timeout=0
menuentry "agent guest" {
  linux /vmlinuz console=ttyS0 quiet
  initrd /initrd.gz
}
GRUB
grub-mkrescue -o "$out/agent.iso.part" iso > grub-mkrescue.log 2>&1 ||
  { cat grub-mkrescue.log >&2; exit 1; }
mv "$out/agent.iso.part" "$out/agent.iso"
debian_guest_done
