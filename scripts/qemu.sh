#!/usr/bin/env bash
# Boots the driver on real UEFI firmware: builds the PE32+ driver image (preset uefi), a FAT disk
# with the image, a startup.nsh, the kernel and an initramfs, and boots QEMU's q35 machine (TCG)
# with OVMF. The UEFI shell loads the driver and starts Linux; the initramfs mounts efivarfs, runs
# the guest tests and powers off. The NVRAM flash is a host file behind an ivshmem-plain device
# and is kept between runs.
#
#   scripts/qemu.sh [--flash FILE] [--fresh] [--tests LIST] [--log FILE] [--timeout SECONDS]
#
#   --flash FILE   the flash file (default build/qemu/flash.bin); created erased when missing
#   --fresh        start from an erased flash file
#   --tests LIST   comma-separated guest tests of qemu/guest/tests: write (boot 1 of a flash
#                  file), verify (a later boot), selftests (the kernel's efivarfs selftests);
#                  default write
#   --log FILE     the serial log (default build/qemu/boot.log)
#   --append ARGS  more kernel command-line arguments (efi=debug prints the runtime maps)
#   --cut AFTER MS cut the power (kill QEMU) MS milliseconds after the guest printed the line
#                  "NVRAM-TEST: BEGIN AFTER"; the run then counts as passed when the cut happened
#
# The kernel, its efivarfs module, busybox and bash come from Debian packages (apt-get download,
# dpkg-deb -x) into build/qemu/; nothing is installed for them. Exit status 0 when every test
# passed, 1 when one failed or the boot did not finish.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
source scripts/deps.sh
NVRAM_PACKAGES+=(lld qemu-system-x86 ovmf mtools dosfstools cpio gcc libc6-dev xz-utils)
nvram_ensure_deps

work=$root/build/qemu
flash=$work/flash.bin
fresh=0
tests=write
log=$work/boot.log
timeout_s=240
kernel_args=
cut_after=
cut_ms=0
while [ $# -gt 0 ]; do
  case "$1" in
    --flash) flash=$(realpath -m "$2"); shift 2 ;;
    --fresh) fresh=1; shift ;;
    --tests) tests=$2; shift 2 ;;
    --log) log=$(realpath -m "$2"); shift 2 ;;
    --timeout) timeout_s=$2; shift 2 ;;
    --append) kernel_args=$2; shift 2 ;;
    --cut) cut_after=$2; cut_ms=$3; shift 3 ;;
    -h|--help) sed -n '2,24p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "qemu.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
flash_size=$((0x40000))
mkdir -p "$work/debs" "$work/pkgs"

# ---- the driver image ------------------------------------------------------------------------
cmake --preset uefi >/dev/null
cmake --build --preset uefi >/dev/null
image=$root/build/uefi/qemu/NvramDxe.efi

# ---- guest packages --------------------------------------------------------------------------
# Unpacks Debian package $1 into build/qemu/pkgs/$1 once.
fetch() {
  local pkg=$1 dir=$work/pkgs/$1
  [ -d "$dir" ] && return 0
  if ! ls "$work"/debs/"${pkg}"_*.deb >/dev/null 2>&1; then
    (cd "$work/debs" && { apt-get download -q "$pkg" >/dev/null 2>&1 || { apt-get update -q >/dev/null && apt-get download -q "$pkg" >/dev/null; }; })
  fi
  rm -rf "$dir.tmp"
  dpkg-deb -x "$work"/debs/"${pkg}"_*.deb "$dir.tmp"
  mv "$dir.tmp" "$dir"
}
kernel_pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
if [ -z "$kernel_pkg" ]; then apt-get update -q >/dev/null; kernel_pkg=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ {print $2; exit}'); fi
fetch "$kernel_pkg"
fetch busybox-static
fetch bash-static
kernel_dir=$work/pkgs/$kernel_pkg
kver=${kernel_pkg#linux-image-}
vmlinuz=$kernel_dir/boot/vmlinuz-$kver
efivarfs_ko=$(find "$kernel_dir/lib/modules/$kver" -name 'efivarfs.ko*' | head -1)
[ -n "$efivarfs_ko" ] || { echo "qemu.sh: no efivarfs module in $kernel_pkg" >&2; exit 1; }

# The kernel's efivarfs selftests, from the kernel's own source package, built static.
if [[ ",$tests," == *,selftests,* ]]; then
  series=$(echo "$kver" | cut -d. -f1-2)
  st=$work/selftests-$series
  if [ ! -x "$st/efivarfs/open-unlink" ]; then
    fetch "linux-source-$series"
    rm -rf "$st" && mkdir -p "$st"
    tar -xJf "$work/pkgs/linux-source-$series/usr/src/linux-source-$series.tar.xz" -C "$st" --strip-components=4 \
      "linux-source-$series/tools/testing/selftests/efivarfs"
    for prog in create-read open-unlink; do gcc -static -O2 -o "$st/efivarfs/$prog" "$st/efivarfs/$prog.c"; done
  fi
fi

# ---- initramfs -------------------------------------------------------------------------------
rootfs=$work/initramfs
rm -rf "$rootfs"
mkdir -p "$rootfs"/{bin,sbin,lib/modules,tests,proc,sys,dev,tmp}
cp "$work/pkgs/busybox-static/bin/busybox" "$rootfs/bin/busybox"
for applet in $("$rootfs/bin/busybox" --list); do [ "$applet" = busybox ] || ln -sf busybox "$rootfs/bin/$applet"; done
cp "$work/pkgs/bash-static/bin/bash-static" "$rootfs/bin/bash"
gcc -static -O2 -Wall -Wextra -Werror -o "$rootfs/bin/chattr" qemu/guest/chattr.c
cp "$efivarfs_ko" "$rootfs/lib/modules/"
case "$efivarfs_ko" in *.xz) xz -d "$rootfs/lib/modules/$(basename "$efivarfs_ko")" ;; esac
install -m 755 qemu/guest/init "$rootfs/init"
cp qemu/guest/tests/*.sh "$rootfs/tests/"
if [[ ",$tests," == *,selftests,* ]]; then mkdir -p "$rootfs/selftests" && cp -r "$st/efivarfs" "$rootfs/selftests/"; fi
(cd "$rootfs" && find . | cpio -o -H newc --quiet) | gzip -1 > "$work/initrd.img"

# ---- FAT disk --------------------------------------------------------------------------------
printf '@echo -off\r\nfs0:\r\nload NvramDxe.efi\r\nvmlinuz initrd=\\initrd.img console=ttyS0 quiet panic=-1 nvram.tests=%s %s\r\n' \
  "$tests" "$kernel_args" > "$work/startup.nsh"
rm -f "$work/esp.img"
mkfs.fat -C -n NVRAMQEMU "$work/esp.img" $((64 * 1024)) >/dev/null
mcopy -i "$work/esp.img" "$image" "$work/startup.nsh" ::/
mcopy -i "$work/esp.img" "$vmlinuz" ::/vmlinuz
mcopy -i "$work/esp.img" "$work/initrd.img" ::/initrd.img

# ---- flash file and firmware -----------------------------------------------------------------
mkdir -p "$(dirname "$flash")"
if [ "$fresh" = 1 ] || [ ! -e "$flash" ]; then
  head -c "$flash_size" /dev/zero | tr '\000' '\377' > "$flash"
fi
[ "$(stat -c %s "$flash")" = "$flash_size" ] || { echo "qemu.sh: $flash is not $flash_size bytes" >&2; exit 2; }
cp /usr/share/OVMF/OVMF_VARS_4M.fd "$work/OVMF_VARS_4M.fd"

# ---- boot ------------------------------------------------------------------------------------
mkdir -p "$(dirname "$log")"
start=$(date +%s%N)
qemu=(qemu-system-x86_64 -machine q35,accel=tcg -m 1024 -smp 1 -no-reboot
  -drive if=pflash,format=raw,unit=0,readonly=on,file=/usr/share/OVMF/OVMF_CODE_4M.fd
  -drive if=pflash,format=raw,unit=1,file="$work/OVMF_VARS_4M.fd"
  -drive file="$work/esp.img",format=raw,media=disk
  -object memory-backend-file,id=nvram,share=on,mem-path="$flash",size=$flash_size
  -device ivshmem-plain,memdev=nvram
  -serial stdio -display none -monitor none -nic none)
set +e
if [ -z "$cut_after" ]; then
  timeout "$timeout_s" "${qemu[@]}" < /dev/null 2>&1 | tr -d '\033' | tee "$log"
  qemu_rc=${PIPESTATUS[0]}
else
  # The power cut: QEMU is killed outright, so the flash file keeps exactly what was written.
  "${qemu[@]}" < /dev/null > "$log" 2>&1 &
  pid=$!
  polls=$((timeout_s * 20))
  while [ $polls -gt 0 ] && kill -0 "$pid" 2>/dev/null && ! grep -q "^NVRAM-TEST: BEGIN $cut_after" "$log"; do
    sleep 0.05
    polls=$((polls - 1))
  done
  sleep "$(printf '%d.%03d' $((cut_ms / 1000)) $((cut_ms % 1000)))"
  cut=0
  kill -0 "$pid" 2>/dev/null && ! grep -q '^NVRAM-TEST: DONE' "$log" && cut=1
  kill -KILL "$pid" 2>/dev/null
  { wait "$pid"; } 2>/dev/null
  qemu_rc=$?
  tr -d '\033' < "$log" > "$log.tmp" && mv "$log.tmp" "$log"
  echo "qemu.sh: power cut ${cut_ms} ms into $cut_after: $([ $cut = 1 ] && echo done || echo 'too late, the guest had finished')"
  [ "$cut" = 1 ]
  exit $?
fi
set -e
ms=$(( ($(date +%s%N) - start) / 1000000 ))
passed=$(grep -c '^NVRAM-TEST: PASS' "$log" || true)
failed=$(grep -c '^NVRAM-TEST: FAIL' "$log" || true)
printf 'qemu.sh: tests %s: %d passed, %d failed; boot %d.%d s (QEMU exit %d); flash %s\n' \
  "$tests" "$passed" "$failed" $((ms / 1000)) $((ms % 1000 / 100)) "$qemu_rc" "$flash"
grep -q '^NVRAM-TEST: DONE' "$log" || { echo "qemu.sh: the guest did not finish (see $log)" >&2; exit 1; }
[ "$failed" = 0 ] && [ "$passed" -gt 0 ]
