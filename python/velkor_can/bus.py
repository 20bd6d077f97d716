"""python-can interface "velkor": the CAN interfaces of a remote bridge
(velkor-server) as one python-can bus.

One TCP connection per bus. A reader thread decodes everything the bridge
sends: frames go to the receive queue that recv() takes from, answers and
transmit confirmations to the send() call waiting for them.
"""

import logging
import os
import queue
import re
import socket
import threading
import time
from typing import Any, Dict, List, Optional, Sequence, Tuple, Union

import can
from can import BusState, CanInitializationError, CanOperationError, CanTimeoutError

from .protocol import ProtocolError, RequestType, ResponseType, StreamDecoder, encode, request
from .VelkorMessage_pb2 import VelkorMessage

log = logging.getLogger("can.velkor")

DEFAULT_HOST = "127.0.0.1"
DEFAULT_PORT = 23636
# Received frames held for recv(); beyond this the newest are dropped (and
# counted) rather than stalling the answers that send() waits for.
RECEIVE_QUEUE_LIMIT = 100_000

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


def from_wire(frame: VelkorMessage.CanFrame, channel: str, is_rx: bool = True) -> can.Message:
    return can.Message(
        timestamp=time.time(), arbitration_id=frame.canID, is_extended_id=frame.isEFFFRAME,
        is_remote_frame=frame.isRTRFRAME, is_error_frame=frame.isERRFRAME, is_fd=frame.isCanFD,
        bitrate_switch=frame.isCanFDBRS, error_state_indicator=frame.isCanFDESI,
        dlc=len(frame.data), data=None if frame.isRTRFRAME else frame.data,
        channel=channel, is_rx=is_rx)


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
    :param receive_own_messages: also deliver this bus's own transmissions
        (once the bridge confirms them), with ``is_rx`` false.
    :param connect_timeout: seconds for connecting and the set-up exchange.
    """

    def __init__(self, channel: Union[str, Sequence[str]], can_filters=None,
                 host: str = DEFAULT_HOST, port: int = DEFAULT_PORT,
                 receive_own_messages: bool = False, connect_timeout: float = 10.0,
                 **kwargs: Any) -> None:
        channel_host, channel_port, self.interfaces = parse_channel(channel)
        self.host = channel_host or host
        self.port = int(channel_port or port)
        self.receive_own_messages = receive_own_messages
        self.channel_info = f"velkor {self.host}:{self.port}/{','.join(self.interfaces)}"
        # Interface name -> whether the bridge last reported it connected.
        self.link_up: Dict[str, bool] = {name: True for name in self.interfaces}
        self.dropped = 0  # received frames dropped because nobody called recv()

        self._inbox: "queue.Queue[Union[can.Message, None]]" = queue.Queue(RECEIVE_QUEUE_LIMIT)
        self._pending: Dict[int, _PendingRequest] = {}
        self._lock = threading.Lock()  # guards _pending and _counter
        self._write_lock = threading.Lock()  # one message on the socket at a time
        self._counter = 0
        self._prefix = 0
        self._failure: Optional[str] = None  # why the connection is unusable
        self._closed = False
        self._info_answer = _PendingRequest()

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
        except Exception:
            self._closed = True
            self._close_socket()
            self._reader.join(timeout=5)
            raise
        super().__init__(channel=channel, can_filters=can_filters, **kwargs)

    # -- set-up ---------------------------------------------------------------

    def _start_session(self, timeout: float) -> None:
        """Learns the session prefix that every request id carries, then
        subscribes to the bus's interfaces."""
        self._write(request(RequestType.INFO))
        info = self._await(self._info_answer, "answer", time.monotonic() + timeout, "INFO")
        self._prefix = info.velkorInfo.sessionPrefix
        self.bridge_version = info.velkorInfo.version
        self.bridge_interfaces = list(info.velkorInfo.interfaces)
        unknown = [name for name in self.interfaces if name not in self.bridge_interfaces]
        if unknown:
            raise CanInitializationError(
                f"the bridge manages no interface {', '.join(unknown)} "
                f"(it has: {', '.join(self.bridge_interfaces) or 'none'})")
        for name in self.interfaces:
            answer = self._call(RequestType.NOTIFY_START, name, timeout=timeout)
            if answer.responseType != ResponseType.SUCCESS:
                raise CanInitializationError(f"subscription to {name} refused: {answer.description}")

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
        return item, False

    def send(self, msg: can.Message, timeout: Optional[float] = None) -> None:
        """Asks the bridge to transmit msg and waits until it has left the
        interface. Raises CanOperationError when the bridge refuses the frame
        or the transmission fails (error_code = the kernel's error number),
        CanTimeoutError when no confirmation comes within timeout (None waits
        as long as it takes)."""
        if_name = msg.channel if msg.channel in self.interfaces else self.interfaces[0]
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
        """ERROR while the bridge reports one of the bus's interfaces
        disconnected, else ACTIVE."""
        return BusState.ACTIVE if all(self.link_up.values()) else BusState.ERROR

    @state.setter
    def state(self, new_state: BusState) -> None:
        raise NotImplementedError("the bridge sets no bus state")

    def shutdown(self) -> None:
        super().shutdown()
        if self._closed:
            return
        self._closed = True
        self._close_socket()
        self._reader.join(timeout=5)

    def ping(self, timeout: float = 5.0) -> float:
        """Round trip to the bridge in seconds."""
        start = time.monotonic()
        answer = self._call(RequestType.PING, timeout=timeout)
        if answer.responseType != ResponseType.PONG:
            raise CanOperationError(f"no PONG from the bridge: {answer.description}")
        return time.monotonic() - start

    # -- requests -------------------------------------------------------------

    def _call(self, kind: int, if_name: str = "", timeout: Optional[float] = None) -> VelkorMessage.Response:
        pending, request_id = self._submit(kind, if_name)
        try:
            deadline = None if timeout is None else time.monotonic() + timeout
            return self._await(pending, "answer", deadline, RequestType.Name(kind))
        finally:
            with self._lock:
                self._pending.pop(request_id, None)

    def _submit(self, kind: int, if_name: str = "", frame=None) -> Tuple[_PendingRequest, int]:
        """Registers a request under a fresh id (before its answer can come)
        and sends it."""
        pending = _PendingRequest()
        with self._lock:
            self._raise_if_unusable()
            self._counter = self._counter % 0xFFFF + 1  # 1..0xFFFF: never a bare prefix
            request_id = self._prefix | self._counter
            self._pending[request_id] = pending
        try:
            self._write(request(kind, request_id, if_name, frame))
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
            self._deliver(from_wire(response.canFrame, response.ifName))
        elif kind in (ResponseType.CAN_TX, ResponseType.CAN_TX_ERR):
            self._confirmation(response)
        elif kind in (ResponseType.CAN_IF_CONNECTED, ResponseType.CAN_IF_DISCONNECTED):
            self._link_event(response.ifName, kind == ResponseType.CAN_IF_CONNECTED)
        elif kind == ResponseType.INFO:
            self._resolve(self._info_answer, "answer", response)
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
            self._deliver(from_wire(response.canFrame, response.ifName, is_rx=not mine))

    def _link_event(self, if_name: str, up: bool) -> None:
        if if_name not in self.link_up:
            return
        self.link_up[if_name] = up
        if up:
            log.info("%s: interface connected", if_name)
        else:
            log.warning("%s: interface disconnected", if_name)

    def _deliver(self, msg: can.Message) -> None:
        try:
            self._inbox.put_nowait(msg)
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


def _error_number(description: str) -> Optional[int]:
    """The bridge reports a failed write's error number in signed decimal."""
    try:
        return abs(int(description))
    except ValueError:
        return None
