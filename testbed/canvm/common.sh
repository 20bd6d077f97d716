# Shared by testbed/canvm/prepare and testbed/canvm/run (sourced, not run).

# Where the kernel and initramfs are cached: $CANVM_CACHE if set; the
# machine-wide /var/cache/canvm for root, or when root has prepared it; the
# user's cache directory otherwise.
canvm_cache_dir() {
  if [ -n "${CANVM_CACHE:-}" ]; then
    echo "$CANVM_CACHE"
  elif [ "$(id -u)" -eq 0 ] || [ -e /var/cache/canvm/current/ready ]; then
    echo /var/cache/canvm
  else
    echo "${XDG_CACHE_HOME:-$HOME/.cache}/canvm"
  fi
}

# Names the initramfs recipe: the scripts that build it and the busybox in it.
canvm_recipe() {
  local dir
  dir=$(dirname "${BASH_SOURCE[0]}")
  cat "$dir/prepare" "$dir/init" "$dir/common.sh" /bin/busybox | sha256sum | cut -c1-12
}

# Modules loaded in the VM, in this order (their own dependencies are added
# ahead of them by prepare): SocketCAN with vcan, the emulated SJA1000
# controllers of --sja1000 (kvaser_pci and its sja1000 core), the serial
# line CAN driver of --slcan (slcan, a line discipline), the kernel's
# ISO-TP sockets, the token bucket qdisc that tests use to make vcan refuse
# frames, the network emulator qdisc that benchmarks use to add delay, virtio over PCI,
# the 9p share of the host's root, virtio-net for forwarded TCP ports, and a
# virtio serial port that carries the command's output.
CANVM_MODULES=(
  can can-raw can-bcm can-dev vcan kvaser_pci slcan can-isotp sch_tbf sch_netem
  virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci
  netfs fscache 9pnet 9pnet_virtio 9p
  failover net_failover virtio_net
  virtio_console
)
# Of those, the ones a kernel may lack as modules of their own: Linux 6.8
# merged fscache into netfs (Debian 13's kernel is 6.12).
CANVM_OPTIONAL_MODULES=(fscache)
