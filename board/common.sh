# Shared by board/build-image and board/boot-test (sourced, not run).

board_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
board_repo=$(cd "$board_dir/.." && pwd)

# Where images are cached: $BOARD_CACHE if set, else /var/cache/board.
board_cache_dir() {
  echo "${BOARD_CACHE:-/var/cache/board}"
}

# The files that make an image (their contents key the cache).
board_recipe_files() {
  (cd "$board_dir" && find build-image init common.sh rootfs -type f | LC_ALL=C sort |
    sed "s|^|$board_dir/|")
}

# Loaded by the initramfs: the VM's devices (root disk, console port that
# carries the test agent from early in the boot, network card, 9p share).
# The board's own (SocketCAN) come from rootfs/etc/modules-load.d.
BOARD_INITRAMFS_MODULES=(
  virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci
  virtio_blk crc32c_generic ext4 virtio_console
  failover net_failover virtio_net
  netfs fscache 9pnet 9pnet_virtio 9p
)

# apt's Debian 12 sources on this machine (main component), one-line form,
# read from apt's own view of its configuration (whatever the suite is
# called there: bookworm or stable): no mirror is named here.
board_apt_sources() {
  LC_ALL=C apt-cache policy 2>/dev/null |
    awk '$2 ~ /:\/\// && $3 ~ /\/main$/ && $5 == "Packages" { uri = $2; split($3, s, "/"); suite = s[1]; next }
         uri != "" && $1 == "release" {
           if ($2 ~ /(^|,)o=Debian(,|$)/ && $2 ~ /(^|,)n=bookworm(-updates|-security)?(,|$)/)
             print "deb " uri " " suite " main"
         }
         { uri = "" }' |
    sort -u
}

# A directory with Debian's kernel for ARCH: package.deb (its modules),
# kernel (what qemu boots) and version. amd64 takes the CAN test bed's.
board_kernel() {
  local arch=$1 cache canvm version kdir out
  cache=$(board_cache_dir)
  if [ "$arch" = amd64 ]; then
    "$board_repo/testbed/canvm/prepare" >&2 || return 1
    canvm=$(. "$board_repo/testbed/canvm/common.sh" && canvm_cache_dir)
    version=$(cat "$canvm/current/version") || return 1
    kdir=$canvm/kernels/linux-image-$version
    [ -e "$kdir/ready" ] || return 1
    out=$cache/kernel-amd64-$version
    if [ ! -e "$out/ready" ]; then
      rm -rf "$out" && mkdir -p "$out"
      cp "$kdir/package.deb" "$out/package.deb"
      if [ -e "$kdir/vmlinux" ]; then cp "$kdir/vmlinux" "$out/kernel"; else cp "$kdir/vmlinuz" "$out/kernel"; fi
      echo "$version" >"$out/version"
      touch "$out/ready"
    fi
    echo "$out"
    return 0
  fi
  board_foreign_kernel "$arch"
}

# Debian's current kernel package for a foreign ARCH, fetched with apt.
board_foreign_kernel() {
  local arch=$1 cache package out version
  cache=$(board_cache_dir)
  dpkg --print-foreign-architectures | grep -qx "$arch" || {
    echo "board: dpkg does not know $arch (scripts/package $arch adds it)" >&2
    return 1
  }
  package=$(apt-cache depends "linux-image-$arch:$arch" 2>/dev/null |
    sed -n 's/^ *|\?Depends: \(linux-image-[0-9][^ :]*\).*$/\1/p' | head -n1)
  [ -n "$package" ] || { echo "board: cannot resolve linux-image-$arch" >&2; return 1; }
  out=$cache/kernel-$arch-${package#linux-image-}
  if [ ! -e "$out/ready" ]; then
    rm -rf "$out" && mkdir -p "$out/deb"
    (cd "$out/deb" && apt-get download -qq -o APT::Sandbox::User=root "$package:$arch" </dev/null) ||
      return 1
    mv "$out"/deb/*.deb "$out/package.deb"
    rmdir "$out/deb"
    mkdir "$out/x"
    dpkg-deb -x "$out/package.deb" "$out/x"
    version=$(ls "$out/x/lib/modules")
    cp "$out/x/boot/vmlinuz-$version" "$out/kernel"
    echo "$version" >"$out/version"
    rm -rf "$out/x"
    touch "$out/ready"
  fi
  echo "$out"
}

# A static busybox for ARCH (the host's for amd64), printed as a path.
busybox_for_arch() {
  local arch=$1 work=$2
  if [ "$arch" = "$(dpkg --print-architecture)" ]; then
    echo /bin/busybox
    return 0
  fi
  mkdir -p "$work/busybox"
  (cd "$work/busybox" && apt-get download -qq -o APT::Sandbox::User=root "busybox-static:$arch" </dev/null) ||
    return 1
  dpkg-deb -x "$work"/busybox/busybox-static_*.deb "$work/busybox/x"
  echo "$work/busybox/x/bin/busybox"
}
