"""python-can interface "velkor": CAN interfaces of a velkor-server bridge.

    import can
    bus = can.Bus(interface="velkor", channel="vcan0")  # 127.0.0.1:23636
"""

from .bus import VelkorBus, parse_channel

__all__ = ["VelkorBus", "parse_channel"]
__version__ = "1.1.0"
