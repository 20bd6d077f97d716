"""The bus health that velkor-server reports ("bus-health"): the controller
state in python-can's terms and the figures of one interface."""

from dataclasses import dataclass
from typing import Optional

from can import BusState

from .VelkorMessage_pb2 import VelkorMessage

FEATURE_BUS_HEALTH = "bus-health"

_Health = VelkorMessage.BusHealth

# python-can's BusState has three values. Error-warning is still error
# active (the controller takes part in the bus as before); bus-off, and an
# interface that is stopped (down) or sleeping, take no part: ERROR.
BUS_STATES = {
    _Health.ERROR_ACTIVE: BusState.ACTIVE,
    _Health.ERROR_WARNING: BusState.ACTIVE,
    _Health.ERROR_PASSIVE: BusState.PASSIVE,
    _Health.BUS_OFF: BusState.ERROR,
    _Health.STOPPED: BusState.ERROR,
    _Health.SLEEPING: BusState.ERROR,
}


@dataclass(frozen=True)
class BusStatistics:
    """The figures of one interface, as the bridge read them from its driver.
    A figure the driver does not report is None (vcan: no state, no bit
    rate, no device statistics, no bus load)."""

    channel: str
    #: "ERROR_ACTIVE", "ERROR_WARNING", "ERROR_PASSIVE", "BUS_OFF", "STOPPED", "SLEEPING"
    can_state: Optional[str]
    state: Optional[BusState]
    tx_error_counter: Optional[int]
    rx_error_counter: Optional[int]
    #: the counters are those of the latest error frame (the driver has none)
    counters_from_error_frame: bool
    bitrate: Optional[int]
    sample_point: Optional[float]  # 0.875
    data_bitrate: Optional[int]
    data_sample_point: Optional[float]
    ctrl_mode: Optional[int]  # CAN_CTRLMODE_* flags
    restart_ms: Optional[int]
    restarts: Optional[int]
    bus_errors: Optional[int]
    error_warning: Optional[int]
    error_passive: Optional[int]
    bus_off: Optional[int]
    arbitration_lost: Optional[int]
    rx_packets: Optional[int]
    rx_bytes: Optional[int]
    rx_errors: Optional[int]
    rx_dropped: Optional[int]
    rx_overruns: Optional[int]
    tx_packets: Optional[int]
    tx_bytes: Optional[int]
    tx_errors: Optional[int]
    tx_dropped: Optional[int]
    bridge_drops: int
    #: fraction of the last interval the bus was busy, while a watch counts
    bus_load: Optional[float]
    is_up: bool
    has_carrier: bool

    @classmethod
    def from_wire(cls, channel: str, h: "VelkorMessage.BusHealth") -> "BusStatistics":
        def opt(field: str, scale: float = 1.0):
            if not h.HasField(field):
                return None
            value = getattr(h, field)
            return value if scale == 1.0 else value * scale

        d = h.deviceStats if h.HasField("deviceStats") else None
        link = h.linkStats if h.HasField("linkStats") else None
        state = _Health.CanState.Name(h.state) if h.HasField("state") else None
        return cls(
            channel=channel,
            can_state=state,
            state=BUS_STATES.get(h.state) if h.HasField("state") else None,
            tx_error_counter=opt("txErrorCounter"),
            rx_error_counter=opt("rxErrorCounter"),
            counters_from_error_frame=h.countersFromErrorFrame,
            bitrate=opt("bitrate"),
            sample_point=opt("samplePoint", 0.001),
            data_bitrate=opt("dataBitrate"),
            data_sample_point=opt("dataSamplePoint", 0.001),
            ctrl_mode=opt("ctrlMode"),
            restart_ms=opt("restartMs"),
            restarts=d.restarts if d else None,
            bus_errors=d.busError if d else None,
            error_warning=d.errorWarning if d else None,
            error_passive=d.errorPassive if d else None,
            bus_off=d.busOff if d else None,
            arbitration_lost=d.arbitrationLost if d else None,
            rx_packets=link.rxPackets if link else None,
            rx_bytes=link.rxBytes if link else None,
            rx_errors=link.rxErrors if link else None,
            rx_dropped=link.rxDropped if link else None,
            rx_overruns=link.rxOverErrors if link else None,
            tx_packets=link.txPackets if link else None,
            tx_bytes=link.txBytes if link else None,
            tx_errors=link.txErrors if link else None,
            tx_dropped=link.txDropped if link else None,
            bridge_drops=h.bridgeDrops,
            bus_load=opt("busLoadPpm", 1e-6),
            is_up=h.isUp,
            has_carrier=h.hasCarrier,
        )
