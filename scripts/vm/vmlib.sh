# The virtual-machine test bed, sourced by the scripts that boot a guest.
#
# vm_setup NAME SRC BLD WORK makes WORK/root, the guest's initramfs tree: busybox, the
# ext2, virtio and nbd modules, a static zelvar-nbd, the init and /guestlib.sh (helpers of
# the guest scripts). The caller adds its guest script as WORK/root/guest-test.sh and its
# files in WORK/disks, then vm_boot packs the disks onto a virtio disk as a tar stream,
# boots the host's Debian kernel under qemu (KVM only where the host has hardware
# virtualisation, else plain emulation), and unpacks what the guest sends back (the files
# it lists in /work/transfer-back) into WORK/back. The console is WORK/console.log.
#
# Settings: ZELVAR_VM_TIMEOUT (seconds for the whole boot, default 240), ZELVAR_VM_NBDS
# (nbd devices, default 2), ZELVAR_VM_MEMORY (MiB, default 512), ZELVAR_VM_TRANSFER
# (MiB of the transfer disk, default 64).

vm_skip() {
  echo "SKIPPED: $*"
  exit 77
}
vm_die() {
  echo "FAIL: $*" >&2
  exit 1
}

# The tools of the host side; exits 77 when qemu cannot run here at all.
vm_check_host() {
  command -v qemu-system-x86_64 >/dev/null || vm_skip "qemu-system-x86_64 is not installed"
  # busybox-static's binary: the guest has no shared libraries.
  [ -x /bin/busybox ] || vm_die "busybox (busybox-static) is not installed"
  for t in sfdisk mke2fs debugfs e2fsck cpio xz modprobe; do
    command -v $t >/dev/null || vm_die "$t is missing (scripts/install-deps installs it)"
  done
  # qemu must at least start; everything after this point is a real failure.
  qemu-system-x86_64 -machine help >/dev/null 2>&1 || vm_skip "qemu-system-x86_64 cannot start"
}

# VM_KVER: the newest kernel that ships the nbd module, of those installed, or of those
# unpacked under ZELVAR_VM_KROOT (a folder holding boot/vmlinuz-VER and lib/modules/VER
# with its modules.dep, as bench/vm/fetch-kernel leaves one); VM_KERNEL: its ELF image
# for a PVH boot (much faster than the bzImage under emulation), cut out of the bzImage's
# xz stream, or the bzImage itself.
vm_find_kernel() {
  VM_KROOT=${ZELVAR_VM_KROOT:-}
  VM_KVER=""
  for k in "$VM_KROOT"/boot/vmlinuz-*; do
    v=${k#"$VM_KROOT"/boot/vmlinuz-}
    ls "$VM_KROOT"/lib/modules/"$v"/kernel/drivers/block/nbd.ko* >/dev/null 2>&1 && VM_KVER=$v
  done
  [ -n "$VM_KVER" ] || vm_die "no ${VM_KROOT}/boot/vmlinuz-* with its nbd module (install linux-image-amd64)"
  image=$VM_KROOT/boot/vmlinuz-$VM_KVER
  vmlinux=$VM_WORK/vmlinux
  off=$(grep -obUaP '\xfd7zXZ\x00' "$image" | head -n 1 | cut -d: -f1)
  [ -n "$off" ] && tail -c +$((off + 1)) "$image" | xz -dcq >"$vmlinux" 2>/dev/null || true
  if [ "$(head -c 4 "$vmlinux" 2>/dev/null | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then
    VM_KERNEL=$vmlinux
  else
    VM_KERNEL=$image
  fi
}

# A static, unsanitised zelvar-nbd (its build tree shared by every boot) and the
# disconnect helper for the guest.
vm_build_tools() {
  echo "$VM_NAME: building the guest's zelvar-nbd"
  cmake -S "$VM_SRC" -B "$VM_BLD/vm-tool" -DCMAKE_BUILD_TYPE=Release -DZELVAR_TESTS=OFF -DZELVAR_SANITIZE=OFF \
    -DCMAKE_EXE_LINKER_FLAGS=-static >"$VM_WORK/tool-build.log" 2>&1 || vm_die "configure failed: $VM_WORK/tool-build.log"
  cmake --build "$VM_BLD/vm-tool" -j4 --target zelvar-nbd >>"$VM_WORK/tool-build.log" 2>&1 ||
    vm_die "build failed: $VM_WORK/tool-build.log"
  cp "$VM_BLD/vm-tool/zelvar-nbd" "$VM_ROOT/bin/"
  ${CXX:-c++} -O2 -static -o "$VM_ROOT/bin/nbddisconnect" "$VM_SRC/tests/tools/nbddisconnect.cpp" ||
    vm_die "cannot build nbddisconnect"
}

# Modules: the ext2 driver (ext4 and its dependencies), virtio for the transfer disk,
# nbd; in dependency order, decompressed for busybox insmod.
vm_add_modules() {
  : >"$VM_ROOT/modules/order"
  for m in ext4 virtio_pci virtio_blk nbd; do
    modprobe -d "${VM_KROOT:-/}" -S "$VM_KVER" --show-depends "$m" | while read -r cmd path args; do
      [ "$cmd" = insmod ] || continue
      name=$(basename "$path" | sed 's/\.ko\..*$/.ko/')
      grep -q "^$name " "$VM_ROOT/modules/order" && continue
      grep -q "^$name\$" "$VM_ROOT/modules/order" && continue
      case "$path" in
        *.ko.xz) xz -dc "$path" >"$VM_ROOT/modules/$name" ;;
        *.ko.zst) zstd -dcq "$path" >"$VM_ROOT/modules/$name" ;;
        *.ko.gz) gzip -dc "$path" >"$VM_ROOT/modules/$name" ;;
        *) cp "$path" "$VM_ROOT/modules/$name" ;;
      esac
      [ "$m" = nbd ] && args="nbds_max=${ZELVAR_VM_NBDS:-2}"
      echo "$name $args" >>"$VM_ROOT/modules/order"
    done
  done
}

# A dynamically linked host program with the libraries it loads, for a guest that has
# none of its own.
vm_add_program() {
  prog=$(command -v "$1") || vm_die "$1 is not installed"
  cp "$prog" "$VM_ROOT/bin/"
  ldd "$prog" | awk '/=> \// { print $3 } /^\t\/lib/ { print $1 }' | while read -r lib; do
    mkdir -p "$VM_ROOT$(dirname "$lib")"
    cp -L "$lib" "$VM_ROOT$lib"
  done
}

vm_setup() {
  VM_NAME=$1
  VM_SRC=$(cd "$2" && pwd)
  VM_BLD=$(cd "$3" && pwd)
  VM_WORK=$4
  VM_ROOT=$VM_WORK/root
  vm_check_host
  rm -rf "$VM_WORK"
  mkdir -p "$VM_ROOT/bin" "$VM_ROOT/modules" "$VM_ROOT/expected" "$VM_WORK/disks" "$VM_WORK/home"
  mkdir -p "$VM_ROOT/proc" "$VM_ROOT/sys" "$VM_ROOT/dev" "$VM_ROOT/mnt" "$VM_ROOT/tmp"
  export HOME="$VM_WORK/home"
  vm_find_kernel
  vm_build_tools
  cp /bin/busybox "$VM_ROOT/bin/busybox"
  for a in $(/bin/busybox --list); do
    [ -e "$VM_ROOT/bin/$a" ] || ln -s busybox "$VM_ROOT/bin/$a"
  done
  vm_add_modules
  cp "$VM_SRC/scripts/vm/init" "$VM_ROOT/init"
  cp "$VM_SRC/scripts/vm/guestlib.sh" "$VM_ROOT/guestlib.sh"
  chmod +x "$VM_ROOT/init"
  # /dev/console must exist before devtmpfs is mounted: the kernel opens it for init.
  mknod "$VM_ROOT/dev/console" c 5 1 || vm_die "cannot make /dev/console for the initramfs (needs root)"
}

# Boots once. Returns 0 when the guest finished in time (its verdict is in the console),
# else fails the script.
vm_boot() {
  (cd "$VM_ROOT" && find . | cpio -o -H newc --quiet) >"$VM_WORK/initramfs.cpio"
  (cd "$VM_WORK/disks" && tar -cf "$VM_WORK/transfer.img" .)
  [ "$(stat -c %s "$VM_WORK/transfer.img")" -le $((${ZELVAR_VM_TRANSFER:-64} << 20)) ] ||
    vm_die "the disks do not fit the ${ZELVAR_VM_TRANSFER:-64} MiB transfer disk"
  truncate -s "${ZELVAR_VM_TRANSFER:-64}M" "$VM_WORK/transfer.img"
  accel="-accel tcg"
  # The hardware KVM modules load only on a processor that has the extensions.
  if { [ -d /sys/module/kvm_intel ] || [ -d /sys/module/kvm_amd ]; } && [ -w /dev/kvm ]; then
    accel="-accel kvm -cpu host"
  elif [ -n "${ZELVAR_VM_ICOUNT:-}" ]; then
    # The guest's clock counts instructions (2^N ns each) instead of following the host's,
    # so its timings depend on the work done in the guest alone, not on the host's load.
    accel="$accel -icount shift=$ZELVAR_VM_ICOUNT,sleep=off"
  fi
  timeout=${ZELVAR_VM_TIMEOUT:-240}
  echo "$VM_NAME: booting $VM_KVER ($accel)"
  set +e
  # shellcheck disable=SC2086
  timeout "$timeout" qemu-system-x86_64 $accel -m "${ZELVAR_VM_MEMORY:-512}" -smp 1 -nographic -no-reboot -nic none \
    -kernel "$VM_KERNEL" -initrd "$VM_WORK/initramfs.cpio" \
    -append "console=ttyS0 quiet panic=-1 rdinit=/init" \
    -drive "file=$VM_WORK/transfer.img,format=raw,if=virtio" </dev/null >"$VM_WORK/console.log" 2>&1
  qrc=$?
  set -e
  [ $qrc = 124 ] && vm_die "the virtual machine did not finish within ${timeout}s: $VM_WORK/console.log"
  grep -q "VMTEST: done" "$VM_WORK/console.log" || vm_die "the guest did not finish: $VM_WORK/console.log"
  mkdir -p "$VM_WORK/back"
  (cd "$VM_WORK/back" && tar -xf "$VM_WORK/transfer.img") || vm_die "nothing came back from the guest"
}
