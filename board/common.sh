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
# Of those, the ones a kernel may lack as modules of their own: Linux 6.8
# merged fscache into netfs (Debian 13's kernel is 6.12).
BOARD_OPTIONAL_MODULES=(fscache)

# apt-get or apt-cache over the package lists of Debian release DIST for
# ARCH, kept in the cache apart from the machine's own (which may be of
# another release, or lack ARCH); the sources are the machine's own with
# DIST's name (scripts/apt-sources). Lists older than a day are refreshed.
#   board_apt DIST ARCH apt-get|apt-cache ARG...
board_apt() {
  local dist=$1 arch=$2 tool=$3 dir opts
  shift 3
  dir=$(board_cache_dir)/apt-$dist-$arch
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
  [ -e "$dir/status" ] || : >"$dir/status"
  opts=(-o Dir::Etc::SourceList="$dir/sources.list" -o Dir::Etc::SourceParts=/nonexistent
        -o Dir::State::Lists="$dir/lists" -o Dir::State::Status="$dir/status"
        -o Dir::Cache="$dir/cache" -o APT::Architecture="$arch" -o APT::Architectures="$arch"
        -o APT::Sandbox::User=root -o Acquire::Languages=none)
  if [ ! -s "$dir/sources.list" ] || [ -n "$(find "$dir/sources.list" -mmin +1440)" ]; then
    "$board_repo/scripts/apt-sources" "$dist" >"$dir/sources.list.new" && [ -s "$dir/sources.list.new" ] ||
      { echo "board: no Debian source in apt's configuration" >&2; return 1; }
    mv "$dir/sources.list.new" "$dir/sources.list"
    apt-get "${opts[@]}" -qq update </dev/null >&2 || return 1
  fi
  "$tool" "${opts[@]}" "$@"
}

# A directory with Debian's kernel of release DIST for ARCH: package.deb (its
# modules), kernel (what qemu boots) and version. Debian 12's amd64 kernel is
# the CAN test bed's.
#   board_kernel DIST ARCH
board_kernel() {
  local dist=$1 arch=$2 cache canvm version kdir out
  cache=$(board_cache_dir)
  if [ "$dist" = bookworm ] && [ "$arch" = amd64 ]; then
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
  board_release_kernel "$dist" "$arch"
}

# The kernel package that linux-image-ARCH of release DIST depends on,
# fetched with apt (board_apt).
board_release_kernel() {
  local dist=$1 arch=$2 cache package out version
  cache=$(board_cache_dir)
  package=$(board_apt "$dist" "$arch" apt-cache depends "linux-image-$arch" 2>/dev/null |
    sed -n 's/^ *|\?Depends: \(linux-image-[0-9][^ :]*\).*$/\1/p' | head -n1)
  [ -n "$package" ] || { echo "board: cannot resolve linux-image-$arch of $dist" >&2; return 1; }
  out=$cache/kernel-$arch-${package#linux-image-}
  if [ ! -e "$out/ready" ]; then
    rm -rf "$out" && mkdir -p "$out/deb"
    (cd "$out/deb" && board_apt "$dist" "$arch" apt-get download -qq "$package" </dev/null) ||
      return 1
    mv "$out"/deb/*.deb "$out/package.deb"
    rmdir "$out/deb"
    mkdir "$out/x"
    dpkg-deb -x "$out/package.deb" "$out/x"
    # (Debian 13's kernel package keeps its modules in /usr/lib.)
    version=$(ls "$out/x/lib/modules" 2>/dev/null || ls "$out/x/usr/lib/modules")
    cp "$out/x/boot/vmlinuz-$version" "$out/kernel"
    echo "$version" >"$out/version"
    rm -rf "$out/x"
    touch "$out/ready"
  fi
  echo "$out"
}

# A static busybox for ARCH (the host's for amd64), printed as a path.
#   busybox_for_arch DIST ARCH WORK
busybox_for_arch() {
  local dist=$1 arch=$2 work=$3
  if [ "$arch" = "$(dpkg --print-architecture)" ]; then
    echo /bin/busybox
    return 0
  fi
  mkdir -p "$work/busybox"
  (cd "$work/busybox" && board_apt "$dist" "$arch" apt-get download -qq busybox-static </dev/null) ||
    return 1
  dpkg-deb -x "$work"/busybox/busybox-static_*.deb "$work/busybox/x"
  echo "$work/busybox/x/bin/busybox"
}
