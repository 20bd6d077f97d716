#include "CanFrame.hpp"

#include <cstring>
#include <stdexcept>
#include <utility>

namespace {

constexpr uint8_t kClassicMaxLength = CAN_MAX_DLEN;  // 8
constexpr uint8_t kFdMaxLength = CANFD_MAX_DLEN;     // 64

uint8_t maxLength(bool canFd) {
    return canFd ? kFdMaxLength : kClassicMaxLength;
}

}  // namespace

CanFrame::CanFrame(const can_frame& frame) {
    length = frame.can_dlc;
    setFlagsFromCanId(frame.can_id);
    copyData(frame.data, length);
}

CanFrame::CanFrame(const canfd_frame& frame) {
    isCanFd = true;
    length = frame.len;
    isCanFdBRS = (frame.flags & CANFD_BRS) != 0;
    isCanFdESI = (frame.flags & CANFD_ESI) != 0;
    setFlagsFromCanId(frame.can_id);
    copyData(frame.data, length);
}

void CanFrame::assign(const can_frame& frame) {
    isCanFd = false;
    isCanFdBRS = false;
    isCanFdESI = false;
    setFlagsFromCanId(frame.can_id);
    refillData(frame.data, frame.can_dlc);
}

void CanFrame::assign(const canfd_frame& frame) {
    isCanFd = true;
    isCanFdBRS = (frame.flags & CANFD_BRS) != 0;
    isCanFdESI = (frame.flags & CANFD_ESI) != 0;
    setFlagsFromCanId(frame.can_id);
    refillData(frame.data, frame.len);
}

void CanFrame::refillData(const uint8_t* src, uint8_t len) {
    if (len > maxLength(isCanFd)) throw std::invalid_argument("Data too long");
    if (!data || capacity < kFdMaxLength) {
        data = std::make_unique<uint8_t[]>(kFdMaxLength);
        capacity = kFdMaxLength;
    }
    if (len > 0) std::memcpy(data.get(), src, len);
    length = len;
}

CanFrame::CanFrame(const CanFrame& cf)
    : canID(cf.canID),
      isEFFFrame(cf.isEFFFrame),
      isRTRFrame(cf.isRTRFrame),
      isERRFrame(cf.isERRFrame),
      isCanFd(cf.isCanFd),
      isCanFdESI(cf.isCanFdESI),
      isCanFdBRS(cf.isCanFdBRS),
      length(cf.length) {
    // A frame with no payload set stays without one (null, not empty).
    if (cf.data) copyData(cf.data.get(), cf.length);
}

void CanFrame::setFlagsFromCanId(uint32_t _canID) {
    isEFFFrame = (_canID & CAN_EFF_FLAG) != 0;
    isRTRFrame = (_canID & CAN_RTR_FLAG) != 0;
    isERRFrame = (_canID & CAN_ERR_FLAG) != 0;
    canID = _canID & (isEFFFrame ? CAN_EFF_MASK : CAN_SFF_MASK);
}

void CanFrame::copyData(const uint8_t* src, uint8_t len) {
    if (len > maxLength(isCanFd)) throw std::invalid_argument("Data too long");
    auto block = std::make_unique<uint8_t[]>(len);  // throws std::bad_alloc
    if (len > 0) std::memcpy(block.get(), src, len);
    length = len;
    capacity = len;
    data = std::move(block);
}

int CanFrame::getStructSize() const {
    return isCanFd ? CANFD_MTU : CAN_MTU;
}

void CanFrame::toStruct(void* out) const {
    const uint32_t idLimit = isEFFFrame ? CAN_EFF_MASK : CAN_SFF_MASK;
    if (canID > idLimit)
        throw std::logic_error(isCanFd ? "CANFD ID is out of range" : "CAN ID is out of range");
    if (length > maxLength(isCanFd)) throw std::length_error("Data length too large");

    canid_t id = canID;
    if (isEFFFrame) id |= CAN_EFF_FLAG;
    if (isRTRFrame) id |= CAN_RTR_FLAG;
    if (isERRFrame) id |= CAN_ERR_FLAG;

    std::memset(out, 0, getStructSize());
    if (isCanFd) {
        auto* frame = static_cast<canfd_frame*>(out);
        frame->can_id = id;
        frame->len = length;
        frame->flags = (isCanFdESI ? CANFD_ESI : 0) | (isCanFdBRS ? CANFD_BRS : 0);
        if (length > 0 && data) std::memcpy(frame->data, data.get(), length);
    } else {
        auto* frame = static_cast<can_frame*>(out);
        frame->can_id = id;
        frame->can_dlc = length;
        if (length > 0 && data) std::memcpy(frame->data, data.get(), length);
    }
}

void* CanFrame::asStruct() const {
    if (isCanFd) {
        auto frame = std::make_unique<canfd_frame>();
        toStruct(frame.get());
        return frame.release();
    }
    auto frame = std::make_unique<can_frame>();
    toStruct(frame.get());
    return frame.release();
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
    for (uint8_t i = 0; i < length && data; ++i) {
        if (i > 0) text += ", ";
        text += kHex[data[i] >> 4];
        text += kHex[data[i] & 0x0F];
    }
    text += ']';
    return text;
}
