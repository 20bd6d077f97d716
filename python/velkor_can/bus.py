"""python-can interface "velkor": the CAN interfaces of a remote bridge
(velkor-server) as one python-can bus.

One TCP connection per bus. A reader thread decodes everything the bridge
sends: frames go to the receive queue that recv() takes from, answers and
transmit confirmations to the send() call waiting for them.

The bus asks the bridge for what its INFO answer lists among the optional
features: the kernel's receive times ("rx-times"), error frames
("error-frames"), identifier filters at the bridge ("filters") and periodic
tasks timed by the board's kernel ("periodic-tx"). Without them (an older
bridge) frames are stamped on arrival and filtered here, and send_periodic
times its frames with python-can's thread.
"""

import errno
import logging
import os
import queue
import re
import socket
import threading
import time
import weakref
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple, Union

import can
from can.broadcastmanager import (CyclicSendTaskABC, LimitedDurationCyclicSendTaskABC,
                                  ModifiableCyclicTaskABC, RestartableCyclicTaskABC)
from can import BusState, CanInitializationError, CanOperationError, CanTimeoutError

from .protocol import (MAX_REQUEST_BODY, ProtocolError, RequestType, ResponseType, StreamDecoder, encode,
                       request)
from .VelkorMessage_pb2 import VelkorMessage
from .health import BUS_STATES, FEATURE_BUS_HEALTH, BusStatistics

log = logging.getLogger("can.velkor")

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 23636
# Received frames held for recv(); beyond this the newest are dropped (and
# counted) rather than stalling the answers that send() waits for.
RECEIVE_QUEUE_LIMIT = 100_000

# Optional features a bridge lists in its INFO answer.
FEATURE_RX_TIMES = "rx-times"
FEATURE_ERROR_FRAMES = "error-frames"
FEATURE_FILTERS = "filters"
FEATURE_PERIODIC_TX = "periodic-tx"
FEATURE_PERIODIC_TASKS = "periodic-tasks"

# The bridge's periodic tasks: the shortest period it takes (microseconds).
MIN_PERIOD_US = 1000

# linux/can/error.h: error classes (the identifier of an error frame) and the
# controller state bits of its data byte 1.
CAN_ERR_CRTL = 0x004
CAN_ERR_BUSOFF = 0x040
CAN_ERR_RESTARTED = 0x100
CAN_ERR_CRTL_RX_WARNING = 0x04
CAN_ERR_CRTL_TX_WARNING = 0x08
CAN_ERR_CRTL_RX_PASSIVE = 0x10
CAN_ERR_CRTL_TX_PASSIVE = 0x20
CAN_ERR_CRTL_ACTIVE = 0x40

_CHANNEL = re.compile(r"^(?:(?P<host>\[[^\]]+\]|[^:/\[\]]+)(?::(?P<port>\d+))?/)?(?P<names>[^/]+)$")


def parse_channel(channel: Union[str, Sequence[str]]) -> Tuple[Optional[str], Optional[int], List[str]]:
    """ "vcan0", "vcan0,vcan1", "HOST/vcan0", "HOST:PORT/vcan0,vcan1" or
    "[IPv6]:PORT/vcan0"; or a list of interface names. Returns host and port
    (None where the channel names none) and the interface names."""
    if not isinstance(channel, str):
        names = [str(name) for name in channel]
        host = port = None
    else:
        match = _CHANNEL.match(channel.strip())
        if not match:
            raise ValueError(f"not a velkor channel: {channel!r} (HOST:PORT/IFACE[,IFACE...])")
        host = match["host"].strip("[]") if match["host"] else None
        port = int(match["port"]) if match["port"] else None
        names = [name.strip() for name in match["names"].split(",")]
    if not names or not all(names):
        raise ValueError(f"no interface name in channel {channel!r}")
    if len(set(names)) != len(names):
        raise ValueError(f"interface named twice in channel {channel!r}")
    return host, port, names


def to_wire(msg: can.Message) -> VelkorMessage.CanFrame:
    frame = VelkorMessage.CanFrame(
        canID=msg.arbitration_id, isEFFFRAME=msg.is_extended_id, isRTRFRAME=msg.is_remote_frame,
        isERRFRAME=msg.is_error_frame, isCanFD=msg.is_fd,
        isCanFDBRS=msg.is_fd and msg.bitrate_switch, isCanFDESI=msg.is_fd and msg.error_state_indicator)
    # The bridge takes a remote frame's length code from its payload length.
    frame.data = bytes(msg.dlc) if msg.is_remote_frame else bytes(msg.data)
    return frame


def from_wire(frame: VelkorMessage.CanFrame, channel: str, is_rx: bool = True,
              rx_timestamp_ns: int = 0) -> can.Message:
    """The frame as python-can has it. Its time is the bridge's receive time
    where the bridge gave one (ns since the Unix epoch), else now."""
    return can.Message(
        timestamp=rx_timestamp_ns / 1e9 if rx_timestamp_ns else time.time(),
        arbitration_id=frame.canID, is_extended_id=frame.isEFFFRAME,
        is_remote_frame=frame.isRTRFRAME, is_error_frame=frame.isERRFRAME, is_fd=frame.isCanFD,
        bitrate_switch=frame.isCanFDBRS, error_state_indicator=frame.isCanFDESI,
        dlc=len(frame.data), data=None if frame.isRTRFRAME else frame.data,
        channel=channel, is_rx=is_rx)


def filters_to_wire(filters: Optional[can.typechecking.CanFilters]) -> Optional[List[VelkorMessage.CanFilter]]:
    """python-can's can_filters as the bridge takes them; None when one of
    them does not fit the bridge's 32-bit fields (such a list is applied
    here instead, with python-can's exact semantics)."""
    wire = []
    for entry in filters or ():
        can_id, can_mask = entry["can_id"], entry["can_mask"]
        if not (0 <= can_id <= 0xFFFFFFFF and 0 <= can_mask <= 0xFFFFFFFF):
            return None
        item = VelkorMessage.CanFilter(canID=can_id, canMask=can_mask)
        if "extended" in entry:
            item.extended = bool(entry["extended"])
        wire.append(item)
    return wire


def controller_state(frame: VelkorMessage.CanFrame) -> Optional[BusState]:
    """The controller state an error frame reports, or None when it reports
    none (a protocol error, an overflow, a lost arbitration...)."""
    classes = frame.canID
    if classes & CAN_ERR_BUSOFF:
        return BusState.ERROR
    if classes & CAN_ERR_CRTL and len(frame.data) > 1:
        problem = frame.data[1]
        if problem & (CAN_ERR_CRTL_RX_PASSIVE | CAN_ERR_CRTL_TX_PASSIVE):
            return BusState.PASSIVE
        # Down to error warning or error active: active again (python-can
        # knows no warning level).
        if problem & (CAN_ERR_CRTL_ACTIVE | CAN_ERR_CRTL_RX_WARNING | CAN_ERR_CRTL_TX_WARNING):
            return BusState.ACTIVE
    if classes & CAN_ERR_RESTARTED:
        return BusState.ACTIVE
    return None


class _PendingRequest:
    """One request waiting for its answer and, for a transmission, its
    confirmation."""

    def __init__(self) -> None:
        self.answer: Optional[VelkorMessage.Response] = None
        self.confirmation: Optional[VelkorMessage.Response] = None
        self.changed = threading.Condition()


class VelkorBus(can.BusABC):
    """A bus over one or more CAN interfaces of a velkor-server.

    :param channel: interface names, with the bridge's address in front if
        it is not the default: "vcan0", "vcan0,vcan1", "10.0.0.2/can0",
        "10.0.0.2:23636/can0,can1", "[::1]:23636/vcan0". An address in the
        channel overrides ``host`` and ``port``.
    :param host: the bridge's address (default 127.0.0.1).
    :param port: the bridge's TCP port (default 23636).
    :param can_filters: python-can's filters; the bridge applies them when it
        offers "filters", this bus otherwise.
    :param receive_own_messages: also deliver this bus's own transmissions
        (once the bridge confirms them), with ``is_rx`` false.
    :param ignore_rx_error_frames: ask for no error frames (by default the
        bus asks for them where the bridge offers "error-frames").
    :param connect_timeout: seconds for connecting and the set-up exchange.
    """

    @staticmethod
    def _detect_available_configs() -> List[Dict[str, Any]]:
        """One configuration for each bridge announced on the local network
        and each of its interfaces that is up (see velkor_can.discovery)."""
        from .discovery import detect_configs
        return detect_configs()

    def __init__(self, channel: Union[str, Sequence[str]], can_filters=None,
                 host: str = DEFAULT_HOST, port: int = DEFAULT_PORT,
                 receive_own_messages: bool = False, ignore_rx_error_frames: bool = False,
                 connect_timeout: float = 10.0, **kwargs: Any) -> None:
        channel_host, channel_port, self.interfaces = parse_channel(channel)
        self.host = channel_host or host
        self.port = int(channel_port or port)
        self.receive_own_messages = receive_own_messages
        self.ignore_rx_error_frames = ignore_rx_error_frames
        self.channel_info = f"velkor {self.host}:{self.port}/{','.join(self.interfaces)}"
        # Interface name -> whether the bridge last reported it connected.
        self.link_up: Dict[str, bool] = {name: True for name in self.interfaces}
        # Interface name -> the controller state its last error frame reported.
        self.controller_state: Dict[str, BusState] = {name: BusState.ACTIVE for name in self.interfaces}
        self.bridge_features: List[str] = []
        self.dropped = 0  # received frames dropped because nobody called recv()

        # Received frames with the filter generation the bridge applied to
        # them (None: not filtered there); None alone marks the end.
        self._inbox: "queue.Queue[Optional[Tuple[can.Message, Optional[int]]]]" = queue.Queue(
            RECEIVE_QUEUE_LIMIT)
        self._pending: Dict[int, _PendingRequest] = {}
        self._lock = threading.Lock()  # guards _pending and _counter
        self._write_lock = threading.Lock()  # one message on the socket at a time
        self._counter = 0
        self._task_numbers = 0  # the last number given to a periodic task
        self._prefix = 0
        self._failure: Optional[str] = None  # why the connection is unusable
        self._closed = False
        self._shutting_down = False
        self._info_answer = _PendingRequest()
        self._connect_timeout = connect_timeout
        self._subscribed = False
        # Frames carry the generation of the filters the bridge applied to
        # them; recv() trusts the bridge's filtering only for frames of the
        # current generation (set_filters starts a new one).
        self._filter_generation = 0
        self._bridge_filtered: Optional[int] = None  # generation the bridge applies
        # send_periodic's tasks that python-can's threads run (see shutdown).
        self._thread_tasks: "weakref.WeakSet[can.broadcastmanager.ThreadBasedCyclicSendTask]" = weakref.WeakSet()

        try:
            self._socket = socket.create_connection((self.host, self.port), timeout=connect_timeout)
        except OSError as error:
            raise CanInitializationError(
                f"cannot reach the bridge at {self.host}:{self.port}: {error.strerror or error}",
                error_code=error.errno) from error
        self._socket.settimeout(None)
        self._socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._reader = threading.Thread(target=self._read_loop, name=f"velkor {self.channel_info}",
                                        daemon=True)
        self._reader.start()
        try:
            self._start_session(connect_timeout)
            # Subscribes to the interfaces, through _apply_filters.
            super().__init__(channel=channel, can_filters=can_filters, **kwargs)
            self._watch_states(connect_timeout)
        except Exception:
            self._closed = True
            self._close_socket()
            self._reader.join(timeout=5)
            raise

    # -- set-up ---------------------------------------------------------------

    def _start_session(self, timeout: float) -> None:
        """Learns the session prefix that every request id carries and the
        features the bridge offers."""
        ask = request(RequestType.INFO)
        # A bridge without the feature list answers the plain INFO: no features.
        ask.request.listFeatures = True
        self._write(ask)
        info = self._await(self._info_answer, "answer", time.monotonic() + timeout, "INFO")
        self._prefix = info.velkorInfo.sessionPrefix
        self.bridge_version = info.velkorInfo.version
        self.bridge_interfaces = list(info.velkorInfo.interfaces)
        self.bridge_features = list(info.velkorInfo.features)
        unknown = [name for name in self.interfaces if name not in self.bridge_interfaces]
        if unknown:
            raise CanInitializationError(
                f"the bridge manages no interface {', '.join(unknown)} "
                f"(it has: {', '.join(self.bridge_interfaces) or 'none'})")

    def _notify_options(self, filters: Optional[List[VelkorMessage.CanFilter]]) -> VelkorMessage.NotifyOptions:
        """What the subscriptions ask for: only what the bridge offers."""
        options = VelkorMessage.NotifyOptions()
        options.receiveTimes = FEATURE_RX_TIMES in self.bridge_features
        options.errorFrames = (FEATURE_ERROR_FRAMES in self.bridge_features
                               and not self.ignore_rx_error_frames)
        if filters:
            options.filters.extend(filters)
        return options

    def _apply_filters(self, filters: Optional[can.typechecking.CanFilters]) -> None:
        """Subscribes to the bus's interfaces (the first call, from BusABC's
        constructor) or, where the bridge filters, subscribes again with the
        new filters, which replace the old ones. Where the bridge does not
        take them, recv() applies them here."""
        self._filter_generation += 1
        generation = self._filter_generation
        wire = filters_to_wire(filters) if FEATURE_FILTERS in self.bridge_features else None
        if wire:
            probe = request(RequestType.NOTIFY_START, 0xFFFFFFFF, max(self.interfaces, key=len))
            probe.request.notifyOptions.CopyFrom(self._notify_options(wire))
            if len(probe.SerializeToString()) > MAX_REQUEST_BODY:
                log.warning("%d filters exceed the bridge's request size: filtering in the client",
                            len(wire))
                wire = None
        if self._subscribed and not wire and self._bridge_filtered is None:
            return  # nothing changes at the bridge
        for name in self.interfaces:
            answer = self._call(RequestType.NOTIFY_START, name, timeout=self._connect_timeout,
                                options=self._notify_options(wire))
            if answer.responseType != ResponseType.SUCCESS:
                error = CanOperationError if self._subscribed else CanInitializationError
                raise error(f"subscription to {name} refused: {answer.description}")
        self._subscribed = True
        self._bridge_filtered = generation if wire else None

    # -- python-can interface -------------------------------------------------

    def _recv_internal(self, timeout: Optional[float]) -> Tuple[Optional[can.Message], bool]:
        try:
            if timeout is not None and timeout <= 0:
                item = self._inbox.get_nowait()
            else:
                item = self._inbox.get(timeout=timeout)
        except queue.Empty:
            return None, False
        if item is None:  # the connection ended: tell every later call too
            self._inbox.put_nowait(None)
            raise CanOperationError(self._failure or "bus is shut down")
        msg, generation = item
        # Error frames pass every identifier filter, as on SocketCAN.
        return msg, msg.is_error_frame or generation == self._filter_generation

    def send(self, msg: can.Message, timeout: Optional[float] = None) -> None:
        """Asks the bridge to transmit msg and waits until it has left the
        interface. Raises CanOperationError when the bridge refuses the frame
        or the transmission fails (error_code = the kernel's error number),
        CanTimeoutError when no confirmation comes within timeout (None waits
        as long as it takes)."""
        if_name = self._channel_of(msg)
        deadline = None if timeout is None else time.monotonic() + timeout
        pending, request_id = self._submit(RequestType.CAN_TX, if_name, to_wire(msg))
        try:
            answer = self._await(pending, "answer", deadline, f"CAN_TX on {if_name}")
            if answer.responseType != ResponseType.ACK:
                raise CanOperationError(
                    f"the bridge refused the frame for {if_name}: "
                    f"{answer.description or 'unknown interface'}")
            # The bus is subscribed to if_name, so the outcome comes back.
            done = self._await(pending, "confirmation", deadline, f"confirmation of CAN_TX on {if_name}")
        finally:
            with self._lock:
                self._pending.pop(request_id, None)
        if done.responseType == ResponseType.CAN_TX_ERR:
            code = _error_number(done.description)
            raise CanOperationError(
                f"transmission on {if_name} failed: {os.strerror(code) if code else done.description}",
                error_code=code)

    @property
    def state(self) -> BusState:
        """The worst state of the bus's interfaces: ERROR while the bridge
        reports one of them disconnected or its controller bus-off, PASSIVE
        while one is error passive, else ACTIVE. Where the bridge offers
        "bus-health" the states are the ones it reports (see
        velkor_can.health.BUS_STATES: error-warning is ACTIVE; bus-off,
        stopped and sleeping are ERROR), else those of the error frames."""
        states = [BusState.ERROR if not self.link_up[name] else self.controller_state[name]
                  for name in self.interfaces]
        for worst in (BusState.ERROR, BusState.PASSIVE):
            if worst in states:
                return worst
        return BusState.ACTIVE

    @state.setter
    def state(self, new_state: BusState) -> None:
        raise NotImplementedError("the bridge sets no bus state")

    def _watch_states(self, timeout: float) -> None:
        """Has the bridge report each change of the controllers' states."""
        if FEATURE_BUS_HEALTH not in self.bridge_features:
            return
        for name in self.interfaces:
            answer = self._call(RequestType.HEALTH_START, name, timeout)
            if answer.responseType != ResponseType.SUCCESS:
                raise CanInitializationError(f"{name}: {answer.description}")

    def get_stats(self, channel: Optional[str] = None, timeout: float = 5.0) -> BusStatistics:
        """The figures of one of the bus's interfaces (default: the first)
        as the bridge reads them from its driver: state, error counters, bit
        rates, device and interface statistics, and the bus load while a
        watch counts it. Needs a bridge that offers "bus-health"."""
        name = channel or self.interfaces[0]
        if FEATURE_BUS_HEALTH not in self.bridge_features:
            raise CanOperationError("the bridge reports no bus health")
        answer = self._call(RequestType.HEALTH_GET, name, timeout)
        if answer.responseType != ResponseType.HEALTH:
            raise CanOperationError(f"{name}: {answer.description}")
        return BusStatistics.from_wire(name, answer.busHealth)

    def _state_change(self, response: VelkorMessage.Response) -> None:
        state = BUS_STATES.get(response.busHealth.state)
        if response.ifName not in self.controller_state or state is None:
            return
        log.info("%s: controller %s", response.ifName,
                 VelkorMessage.BusHealth.CanState.Name(response.busHealth.state))
        self.controller_state[response.ifName] = state

    def shutdown(self) -> None:
        # The tasks' stop() raises for none that is not running: the end of
        # the connection ends them all anyway.
        self._shutting_down = True
        try:
            super().shutdown()  # stops the tasks that send_periodic stored
        finally:
            self._close()

    def _close(self) -> None:
        if self._closed:
            return
        # python-can's threads, stored or not, end before the connection: a
        # frame on its way is still confirmed, and no thread fails on a
        # closed bus.
        for task in list(self._thread_tasks):
            task.stop()
            if task.thread is not None and task.thread is not threading.current_thread():
                task.thread.join(timeout=self._connect_timeout)
        self._closed = True
        self._close_socket()
        # The reader's thread may be the one closing: python-can's __del__
        # shuts down a bus that was not, on whichever thread drops it last.
        if self._reader is not threading.current_thread():
            self._reader.join(timeout=5)

    def ping(self, timeout: float = 5.0) -> float:
        """Round trip to the bridge in seconds."""
        start = time.monotonic()
        answer = self._call(RequestType.PING, timeout=timeout)
        if answer.responseType != ResponseType.PONG:
            raise CanOperationError(f"no PONG from the bridge: {answer.description}")
        return time.monotonic() - start

    def _send_periodic_internal(self, msgs: Union[Sequence[can.Message], can.Message], period: float,
                                duration: Optional[float] = None, autostart: bool = True,
                                modifier_callback: Optional[Callable[[can.Message], None]] = None
                                ) -> CyclicSendTaskABC:
        """send_periodic: the messages are sent in turn by a task of the
        bridge, timed by the board's kernel, where the bridge offers
        "periodic-tasks" (a single message also where it offers only
        "periodic-tx"). A modifier callback (newer python-can), a bridge
        without the features, or a sequence too long for one request:
        python-can's thread, which sends each frame with send()."""
        messages = [msgs] if isinstance(msgs, can.Message) else list(msgs)
        if modifier_callback is None and self._bridge_runs(messages):
            return BridgeCyclicTask(self, messages, period, duration, autostart=autostart)
        # python-can before 4.3 passes neither argument and takes neither.
        newer = {}
        if not autostart:
            newer["autostart"] = False
        if modifier_callback is not None:
            newer["modifier_callback"] = modifier_callback
        task = super()._send_periodic_internal(msgs, period, duration, **newer)
        self._thread_tasks.add(task)
        return task

    def _bridge_runs(self, messages: List[can.Message]) -> bool:
        """Whether a task of the bridge can send these messages in turn."""
        if FEATURE_PERIODIC_TASKS in self.bridge_features:
            try:
                encode(request(RequestType.PERIODIC_START, self._prefix | 0xFFFF, self._channel_of(messages[0]),
                               periodic=VelkorMessage.PeriodicTiming(periodUs=0xFFFFFFFF, count=0xFFFFFFFF),
                               task_id=0xFFFFFFFF, frames=[to_wire(msg) for msg in messages]))
                return True
            except ValueError:
                log.warning("%d frames make a request too long for the bridge: python-can's thread sends them",
                            len(messages))
                return False
        return FEATURE_PERIODIC_TX in self.bridge_features and len(messages) == 1

    def _next_task_number(self) -> int:
        with self._lock:
            self._task_numbers = self._task_numbers % 0xFFFFFFFF + 1
            return self._task_numbers

    def _channel_of(self, msg: can.Message) -> str:
        """The interface a message goes out on: its channel if that is one of
        the bus's interfaces, else the first one."""
        return msg.channel if msg.channel in self.interfaces else self.interfaces[0]

    # -- requests -------------------------------------------------------------

    def _call(self, kind: int, if_name: str = "", timeout: Optional[float] = None,
              options: Optional[VelkorMessage.NotifyOptions] = None,
              frame: Optional[VelkorMessage.CanFrame] = None,
              periodic: Optional[VelkorMessage.PeriodicTiming] = None,
              **task: Any) -> VelkorMessage.Response:
        pending, request_id = self._submit(kind, if_name, frame, options, periodic, **task)
        try:
            deadline = None if timeout is None else time.monotonic() + timeout
            return self._await(pending, "answer", deadline, f"{RequestType.Name(kind)} {if_name}".strip())
        finally:
            with self._lock:
                self._pending.pop(request_id, None)

    def _submit(self, kind: int, if_name: str = "", frame=None,
                options: Optional[VelkorMessage.NotifyOptions] = None,
                periodic: Optional[VelkorMessage.PeriodicTiming] = None,
                **task: Any) -> Tuple[_PendingRequest, int]:
        """Registers a request under a fresh id (before its answer can come)
        and sends it."""
        pending = _PendingRequest()
        with self._lock:
            self._raise_if_unusable()
            self._counter = self._counter % 0xFFFF + 1  # 1..0xFFFF: never a bare prefix
            request_id = self._prefix | self._counter
            self._pending[request_id] = pending
        try:
            self._write(request(kind, request_id, if_name, frame, options, periodic, **task))
        except Exception:
            with self._lock:
                self._pending.pop(request_id, None)
            raise
        return pending, request_id

    def _await(self, pending: _PendingRequest, field: str, deadline: Optional[float],
               what: str) -> VelkorMessage.Response:
        with pending.changed:
            while getattr(pending, field) is None:
                if self._failure is not None:
                    raise CanOperationError(self._failure)
                left = None if deadline is None else deadline - time.monotonic()
                if left is not None and left <= 0:
                    raise CanTimeoutError(f"no {what} from the bridge in time")
                pending.changed.wait(left)
            return getattr(pending, field)

    def _write(self, message: VelkorMessage) -> None:
        data = encode(message)
        with self._write_lock:
            self._raise_if_unusable()
            try:
                self._socket.sendall(data)
                return
            except OSError as error:
                failure = error
        self._fail(f"connection to the bridge lost: {failure.strerror or failure}")
        raise CanOperationError(self._failure, error_code=failure.errno) from failure

    def _raise_if_unusable(self) -> None:
        if self._closed:
            raise CanOperationError("bus is shut down")
        if self._failure is not None:
            raise CanOperationError(self._failure)

    # -- reading --------------------------------------------------------------

    def _read_loop(self) -> None:
        decoder = StreamDecoder()
        reason = "connection to the bridge closed"
        try:
            while True:
                data = self._socket.recv(65536)
                if not data:
                    break
                for message in decoder.feed(data):
                    self._dispatch(message.response)
        except (OSError, ProtocolError) as error:
            reason = f"connection to the bridge lost: {error}"
        if self._closed:
            reason = "bus is shut down"
        self._fail(reason)

    def _dispatch(self, response: VelkorMessage.Response) -> None:
        kind = response.responseType
        if kind == ResponseType.CAN_RX:
            msg = from_wire(response.canFrame, response.ifName, rx_timestamp_ns=response.rxTimestampNs)
            if msg.is_error_frame:
                self._error_frame(response.ifName, response.canFrame)
            # Stamped with the filters the bridge applied to it, if any.
            self._deliver(msg, self._bridge_filtered)
        elif kind in (ResponseType.CAN_TX, ResponseType.CAN_TX_ERR):
            self._confirmation(response)
        elif kind in (ResponseType.CAN_IF_CONNECTED, ResponseType.CAN_IF_DISCONNECTED):
            self._link_event(response.ifName, kind == ResponseType.CAN_IF_CONNECTED)
        elif kind == ResponseType.INFO:
            self._resolve(self._info_answer, "answer", response)
        elif kind == ResponseType.CAN_STATE:
            self._state_change(response)
        else:
            with self._lock:
                pending = self._pending.get(response.responseID)
            if pending is not None:
                self._resolve(pending, "answer", response)
            else:
                log.debug("answer to no waiting request: %s", response)

    def _confirmation(self, response: VelkorMessage.Response) -> None:
        mine = response.responseID >> 16 == self._prefix >> 16
        if mine:
            with self._lock:
                pending = self._pending.get(response.responseID)
            if pending is not None:
                self._resolve(pending, "confirmation", response)
        # A confirmed frame is traffic on the interface: another client's
        # always, this bus's own only when asked for (like SocketCAN's loopback).
        if response.responseType == ResponseType.CAN_TX and (not mine or self.receive_own_messages):
            # The bridge never filters confirmations: recv() does.
            self._deliver(from_wire(response.canFrame, response.ifName, is_rx=not mine), None)

    def _link_event(self, if_name: str, up: bool) -> None:
        if if_name not in self.link_up:
            return
        self.link_up[if_name] = up
        if up:
            # A reopened interface starts error active.
            self.controller_state[if_name] = BusState.ACTIVE
            log.info("%s: interface connected", if_name)
        else:
            log.warning("%s: interface disconnected", if_name)

    def _error_frame(self, if_name: str, frame: VelkorMessage.CanFrame) -> None:
        state = controller_state(frame)
        if if_name not in self.controller_state or state is None:
            return
        if state != self.controller_state[if_name]:
            log.log(logging.INFO if state == BusState.ACTIVE else logging.WARNING,
                    "%s: controller %s", if_name,
                    {BusState.ACTIVE: "error active", BusState.PASSIVE: "error passive",
                     BusState.ERROR: "bus-off"}[state])
        self.controller_state[if_name] = state

    def _deliver(self, msg: can.Message, generation: Optional[int]) -> None:
        try:
            self._inbox.put_nowait((msg, generation))
        except queue.Full:
            self.dropped += 1
            if self.dropped == 1 or self.dropped % 10_000 == 0:
                log.warning("receive queue full: %d frames dropped so far", self.dropped)

    @staticmethod
    def _resolve(pending: _PendingRequest, field: str, response: VelkorMessage.Response) -> None:
        with pending.changed:
            setattr(pending, field, response)
            pending.changed.notify_all()

    def _fail(self, reason: str) -> None:
        """Marks the connection unusable and wakes everything that waits on it."""
        if self._failure is None:
            self._failure = reason
            if not self._closed:
                log.error("%s: %s", self.channel_info, reason)
        with self._lock:
            waiting = list(self._pending.values())
        for pending in waiting + [self._info_answer]:
            with pending.changed:
                pending.changed.notify_all()
        while True:  # make room for the end marker: recv() must not block on a dead link
            try:
                self._inbox.put_nowait(None)
                break
            except queue.Full:
                self._inbox.get_nowait()

    def _close_socket(self) -> None:
        try:
            self._socket.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._socket.close()


class BridgeCyclicTask(ModifiableCyclicTaskABC, LimitedDurationCyclicSendTaskABC, RestartableCyclicTaskABC):
    """Frames that the bridge's kernel sends in turn, one a period: what
    send_periodic returns where the bridge offers "periodic-tasks" (or, for
    one message, "periodic-tx").

    Where the bridge offers "periodic-tasks" the task has a number of this
    bus's own, so tasks of one identifier run side by side, as on python-can's
    socketcan interface, whose tasks' start(), stop() and modify_data() this
    one's follow: start() starts the task afresh, running or not (the first
    frame at once, its duration from then on); stop() of a task that is not
    running raises CanOperationError; modify_data() with as many messages
    puts them in the old ones' places from the next period on, and a stopped
    task keeps them for start(). Where the bridge offers only "periodic-tx",
    the bridge names a one-frame task by its interface and the frame's
    identifier: one task per identifier and interface on the board.

    At most 16 tasks per connection, a period of at least 1 ms; the bridge
    refuses anything else, and a refusal raises CanOperationError with its
    reason. The task ends when stop() is called, when its duration has
    passed (the bridge ends it by itself), and with the bus's connection,
    however that ends. Its frames reach every client subscribed to the
    interface, this bus included, as received frames."""

    def __init__(self, bus: VelkorBus, messages: Union[Sequence[can.Message], can.Message], period: float,
                 duration: Optional[float] = None, autostart: bool = True) -> None:
        super().__init__(messages, period, duration)
        self.bus = bus
        self.channel = bus._channel_of(self.messages[0])
        self.is_extended_id = self.messages[0].is_extended_id
        numbered = FEATURE_PERIODIC_TASKS in bus.bridge_features
        self.task_id = bus._next_task_number() if numbered else 0
        self._timing = VelkorMessage.PeriodicTiming(periodUs=_in_units(period, 1e6, "period"))
        if duration:  # python-can: no duration (or 0) runs until stopped
            self._timing.durationMs = _in_units(duration, 1e3, "duration")
        self._started_at: Optional[float] = None  # None: stopped
        if autostart:
            self.start()

    def _running(self) -> bool:
        """Whether the bridge still runs the task, as far as this side
        knows: started, not stopped, and its duration not yet over (counted
        from before the request left, so never later than at the bridge)."""
        if self._started_at is None:
            return False
        return not self.duration or time.monotonic() - self._started_at < self._timing.durationMs / 1000

    def _request(self, kind: int, **fields: Any) -> VelkorMessage.Response:
        if self.task_id:
            frames = [] if kind == RequestType.PERIODIC_STOP else [to_wire(msg) for msg in self.messages]
            return self.bus._call(kind, self.channel, timeout=self.bus._connect_timeout,
                                  task_id=self.task_id, frames=frames, **fields)
        return self.bus._call(kind, self.channel, timeout=self.bus._connect_timeout,
                              frame=to_wire(self.messages[0]), **fields)

    def start(self) -> None:
        """Starts the task afresh, whether it runs or not: the first frame
        goes out at once, the duration counts from now."""
        if self._started_at is not None and not self.task_id:
            # A task of the identifier's name cannot be started again as it runs.
            self._stop_at_bridge()
        started_at = time.monotonic()
        answer = self._request(RequestType.PERIODIC_START, periodic=self._timing)
        if answer.responseType != ResponseType.SUCCESS:
            self._started_at = None
            raise CanOperationError(
                f"the bridge refused the periodic task 0x{self.arbitration_id:X} on {self.channel}: "
                f"{answer.description}")
        self._started_at = started_at

    def stop(self) -> None:
        """Ends the task; raises CanOperationError when it is not running
        (stopped, or never started). A task that ended by its duration is
        stopped without a word, and so is any after the bus's connection
        ended (the bridge ended the task with it)."""
        if self._started_at is None:
            if self.bus._shutting_down or self.bus._closed or self.bus._failure is not None:
                return
            raise CanOperationError(
                f"the periodic task 0x{self.arbitration_id:X} on {self.channel} is not running", errno.EINVAL)
        self._started_at = None
        self._stop_at_bridge()

    def _stop_at_bridge(self) -> None:
        try:
            self._request(RequestType.PERIODIC_STOP)
        except CanOperationError:
            pass  # shut down or connection lost: the task ended with the session
        # ERR "No such periodic task": it has ended by itself.

    def modify_data(self, messages: Union[Sequence[can.Message], can.Message]) -> None:
        """Gives the task new messages, as many as it has, which the bridge
        sends from the task's next period on, each in its predecessor's turn,
        without a gap or a doubled frame. A stopped task keeps them for
        start()."""
        messages = self._check_and_convert_messages(messages)
        self._check_modified_messages(messages)
        if not self.task_id and messages[0].is_extended_id != self.is_extended_id:
            raise ValueError("The identifier format of the cyclic message cannot be changed")
        previous, self.messages = self.messages, messages
        if not self._running():
            return
        try:
            answer = self._request(RequestType.PERIODIC_MODIFY)
        except Exception:
            self.messages = previous
            raise
        if answer.responseType != ResponseType.SUCCESS:
            self.messages = previous
            raise CanOperationError(
                f"the bridge refused the new data of periodic task 0x{self.arbitration_id:X} on "
                f"{self.channel}: {answer.description}")


def _in_units(seconds: float, per_second: float, what: str) -> int:
    """Seconds as a whole number of the bridge's units (at least 1)."""
    value = max(1, round(seconds * per_second)) if seconds > 0 else 0
    if not 0 < value <= 0xFFFFFFFF:
        raise ValueError(f"{what} of {seconds} s is out of range for the bridge's periodic tasks")
    return value


def _error_number(description: str) -> Optional[int]:
    """The bridge reports a failed write's error number in signed decimal."""
    try:
        return abs(int(description))
    except ValueError:
        return None
