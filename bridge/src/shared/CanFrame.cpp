/*
 * Converts frames between the kernel's CAN structures and the bridge's own value type, and prints
 * them. Incoming structures have their identifier split into flags and bare id, then their payload
 * copied under the limit of their kind. The fields are public and may change afterwards, so the
 * way back checks id and length again before building a structure.
 */
#include "CanFrame.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace {

uint8_t maxLength(bool canFd) {
    return canFd ? CanFrame::maxFdLength : CanFrame::maxClassicLength;
}

}  // namespace

CanFrame::CanFrame(const can_frame& frame) {
    setFlagsFromCanId(frame.can_id);
    copyData(frame.data, frame.can_dlc);
}

CanFrame::CanFrame(const canfd_frame& frame) {
    // Must come before copyData, which picks its limit by kind: a 12-byte payload would throw
    // while this is still false.
    isCanFd = true;
    isCanFdBRS = (frame.flags & CANFD_BRS) != 0;
    isCanFdESI = (frame.flags & CANFD_ESI) != 0;
    setFlagsFromCanId(frame.can_id);
    copyData(frame.data, frame.len);
}

void CanFrame::setFlagsFromCanId(uint32_t _canID) {
    isEFFFrame = (_canID & CAN_EFF_FLAG) != 0;
    isRTRFrame = (_canID & CAN_RTR_FLAG) != 0;
    isERRFrame = (_canID & CAN_ERR_FLAG) != 0;
    // The mask follows the EFF bit alone, also for error frames.
    canID = _canID & (isEFFFrame ? CAN_EFF_MASK : CAN_SFF_MASK);
}

void CanFrame::copyData(const uint8_t* src, uint8_t len) {
    if (len > maxLength(isCanFd)) throw std::invalid_argument("Data too long");
    // The source may overlap this frame's own data, hence memmove; with len 0 it is not read.
    if (len > 0) std::memmove(data.data(), src, len);
    // Bytes beyond the payload stay zero, so equal frames hold equal arrays.
    if (len < length) std::fill(data.begin() + len, data.begin() + length, uint8_t{0});
    // Updated last because the fill needs the old length: going from 8 bytes to 3 clears data[3]
    // to data[7].
    length = len;
}

int CanFrame::getStructSize() const {
    return isCanFd ? CANFD_MTU : CAN_MTU;
}

canfd_frame CanFrame::asStruct() const {
    const uint32_t idLimit = isEFFFrame ? CAN_EFF_MASK : CAN_SFF_MASK;
    // An id of 0x800 without isEFFFrame throws here, as the 11-bit limit is 0x7FF; unchecked,
    // larger ids could spill into the flag bits.
    if (canID > idLimit)
        throw std::logic_error(isCanFd ? "CANFD ID is out of range" : "CAN ID is out of range");
    if (length > maxLength(isCanFd)) throw std::length_error("Data length too large");

    canfd_frame frame{};
    frame.can_id = canID;
    if (isEFFFrame) frame.can_id |= CAN_EFF_FLAG;
    if (isRTRFrame) frame.can_id |= CAN_RTR_FLAG;
    if (isERRFrame) frame.can_id |= CAN_ERR_FLAG;
    // Byte 4 is can_dlc of a can_frame and len of a canfd_frame; byte 5 is
    // padding in a can_frame and must stay zero there.
    frame.len = length;
    if (isCanFd) frame.flags = (isCanFdESI ? CANFD_ESI : 0) | (isCanFdBRS ? CANFD_BRS : 0);
    std::memcpy(frame.data, data.data(), length);
    return frame;
}

std::string CanFrame::toString() const {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(40 + 4 * length);
    text += isCanFd ? "CANFD" : "CAN";
    text += " frame: { ";
    if (isRTRFrame) text += "RTR ";
    if (isERRFrame) text += "ERR ";
    text += isEFFFrame ? "EFF " : "SFF ";
    if (isCanFdESI) text += "ESI ";
    if (isCanFdBRS) text += "BRS ";
    text += "}[ ";
    if (length < 10) text += '0';
    text += std::to_string(length);
    text += " ] :[";
    const char* separator = "";
    // A length set to 70 prints as 70 above, but payload() stops at 64 bytes.
    for (uint8_t byte : payload()) {
        text += separator;
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0F];
        separator = ", ";
    }
    text += ']';
    return text;
}
