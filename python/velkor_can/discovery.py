"""Finding bridges on the local network: velkor-server announces itself over
DNS-SD (service type _velkor._tcp) with its version, the CAN interfaces that
are up and its optional features in the TXT record. Browsing needs
python3-zeroconf (the PyPI package "zeroconf"); without it nothing is found
and the log says why."""

import logging
import threading
import time
from typing import Dict, List, Optional

SERVICE_TYPE = "_velkor._tcp.local."
# How long a browse listens for answers, in seconds.
DISCOVERY_TIMEOUT = 2.0

logger = logging.getLogger("can.velkor")
_hinted = False


def _text(value: Optional[bytes]) -> str:
    return value.decode("utf-8", "replace") if value else ""


def _items(value: Optional[bytes]) -> List[str]:
    return [item for item in _text(value).split(",") if item]


def find_bridges(timeout: float = DISCOVERY_TIMEOUT) -> List[Dict[str, object]]:
    """The bridges that answer within timeout seconds, one dict each:
    name, address (IPv4), port, version, interfaces, features; sorted by name
    and address. Empty (with a hint in the log, once) without zeroconf."""
    global _hinted
    try:
        from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf
    except ImportError:
        if not _hinted:
            logger.warning("velkor: finding bridges on the network needs python3-zeroconf "
                           "(pip: zeroconf); none listed")
            _hinted = True
        return []

    names = set()
    lock = threading.Lock()

    # zeroconf calls handlers with these keywords.
    def on_change(zeroconf, service_type, name, state_change):  # noqa: ARG001
        if state_change is not ServiceStateChange.Removed:
            with lock:
                names.add(name)

    # IPv4: the bridge listens on IPv4.
    zc = Zeroconf(ip_version=IPVersion.V4Only)
    bridges = []
    try:
        browser = ServiceBrowser(zc, SERVICE_TYPE, handlers=[on_change])
        time.sleep(timeout)
        browser.cancel()
        with lock:
            found = sorted(names)
        for name in found:
            info = zc.get_service_info(SERVICE_TYPE, name, timeout=int(timeout * 1000))
            if info is None:
                continue
            properties = info.properties or {}
            for address in info.parsed_addresses(IPVersion.V4Only):
                bridges.append({
                    "name": name[:-len(SERVICE_TYPE) - 1] if name.endswith("." + SERVICE_TYPE) else name,
                    "address": address,
                    "port": info.port,
                    "version": _text(properties.get(b"version")),
                    "interfaces": _items(properties.get(b"interfaces")),
                    "features": _items(properties.get(b"features")),
                })
    finally:
        zc.close()
    return sorted(bridges, key=lambda bridge: (bridge["name"], bridge["address"]))


def detect_configs(timeout: float = DISCOVERY_TIMEOUT) -> List[Dict[str, object]]:
    """python-can's configurations: one for each bridge and CAN interface
    (at the bridge's first address, where it has several), ready for
    can.Bus(**config)."""
    first: Dict[str, Dict[str, object]] = {}
    for bridge in find_bridges(timeout):
        first.setdefault(str(bridge["name"]), bridge)
    return [{
        "interface": "velkor",
        "channel": f"{bridge['address']}:{bridge['port']}/{interface}",
        "board": bridge["name"],
        "version": bridge["version"],
        "features": bridge["features"],
    } for bridge in first.values() for interface in bridge["interfaces"]]
