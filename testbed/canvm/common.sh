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

# Modules loaded in the VM, in this order (their own dependencies are added
# ahead of them by prepare): SocketCAN with vcan, virtio over PCI, the 9p
# share of the host's root, and virtio-net for forwarded TCP ports.
CANVM_MODULES=(
  can can-raw can-dev vcan
  virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci
  netfs fscache 9pnet 9pnet_virtio 9p
  failover net_failover virtio_net
)
