"""The bridge's stream framing: every message is a two-byte little-endian body
length followed by one encoded VelkorMessage."""

from typing import Iterator, List, Optional, Sequence

from .VelkorMessage_pb2 import VelkorMessage

RequestType = VelkorMessage.Request.RequestType
ResponseType = VelkorMessage.Response.ResponseType

LENGTH_PREFIX = 2
# The largest body the bridge reads from a client.
MAX_REQUEST_BODY = 1024


class ProtocolError(Exception):
    """The stream holds something that is not a bridge message."""


def encode(message: VelkorMessage) -> bytes:
    body = message.SerializeToString()
    if len(body) > MAX_REQUEST_BODY:
        raise ValueError(f"request of {len(body)} bytes exceeds the bridge's {MAX_REQUEST_BODY}")
    return len(body).to_bytes(LENGTH_PREFIX, "little") + body


def request(kind: int, request_id: int = 0, if_name: str = "",
            frame: Optional[VelkorMessage.CanFrame] = None,
            options: Optional[VelkorMessage.NotifyOptions] = None,
            periodic: Optional[VelkorMessage.PeriodicTiming] = None, task_id: int = 0,
            frames: Sequence[VelkorMessage.CanFrame] = ()) -> VelkorMessage:
    message = VelkorMessage()
    message.request.requestType = kind
    message.request.requestID = request_id
    if if_name:
        message.request.ifName = if_name
    if frame is not None:
        message.request.canFrame.CopyFrom(frame)
    if options is not None and options.ByteSize():  # options that ask for nothing: none
        message.request.notifyOptions.CopyFrom(options)
    if periodic is not None:
        message.request.periodic.CopyFrom(periodic)
    if task_id:
        message.request.taskID = task_id
    message.request.frames.extend(frames)
    return message


class StreamDecoder:
    """Turns the bytes of a connection, in whatever pieces TCP delivers them,
    into whole messages."""

    def __init__(self) -> None:
        self._buffer = bytearray()

    def feed(self, data: bytes) -> Iterator[VelkorMessage]:
        self._buffer += data
        messages: List[VelkorMessage] = []
        offset = 0
        while len(self._buffer) - offset >= LENGTH_PREFIX:
            length = int.from_bytes(self._buffer[offset:offset + LENGTH_PREFIX], "little")
            end = offset + LENGTH_PREFIX + length
            if len(self._buffer) < end:
                break
            message = VelkorMessage()
            try:
                message.ParseFromString(bytes(self._buffer[offset + LENGTH_PREFIX:end]))
            except Exception as error:  # the library raises its own DecodeError
                raise ProtocolError(f"undecodable message of {length} bytes: {error}") from error
            messages.append(message)
            offset = end
        del self._buffer[:offset]
        return iter(messages)
